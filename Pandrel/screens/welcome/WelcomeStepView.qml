import QtQuick
import Pandrel.Screens
import PandrelWarp.Effects
import PandrelWarp.Stars

// The first onboarding screen: the product mark, the product's name, its one-line claim and the
// "Get Started" capsule, centred over the twinkling star field. The capsule calls `onPrimaryAction`,
// which its host passes; the screen decides nothing.
Item {
    id: root

    property var onPrimaryAction

    StarField {
        objectName: "starField"
        anchors.fill: parent
    }

    // The stack, centred in the screen less 60 on the left and the right.
    Item {
        anchors.fill: parent
        anchors.leftMargin: 60
        anchors.rightMargin: 60

        Column {
            objectName: "welcomeStack"
            anchors.centerIn: parent
            width: parent.width
            spacing: 0

            Image {
                objectName: "launchMark"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 72
                height: 72
                source: "artwork/LaunchMarkExact.svg"
                sourceSize: Qt.size(72, 72)
                fillMode: Image.PreserveAspectFit
                smooth: true
                Accessible.ignored: true
            }

            Item { width: 1; height: 24 }

            Text {
                objectName: "productName"
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Pandrel")
                color: Qt.rgba(1, 1, 1, 0.97)
                font.pixelSize: 38
                font.weight: Font.DemiBold
            }

            Item { width: 1; height: 16 }

            // The claim over its own soft shadow: black at 35 %, 3 points of blur, 1 point down.
            Item {
                objectName: "claim"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(claimText.implicitWidth, parent.width)
                height: claimText.height

                Item {
                    id: claimShadowArea
                    x: -3
                    y: 1 - 3
                    width: parent.width + 6
                    height: parent.height + 6

                    Text {
                        id: claimShadowText
                        x: 3
                        y: 3
                        width: claimText.width
                        text: claimText.text
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        color: "black"
                        font: claimText.font
                    }
                }

                BlurEffect {
                    anchors.fill: claimShadowArea
                    source: claimShadowArea
                    radius: 3
                    opacity: 0.35
                }

                Text {
                    id: claimText
                    objectName: "claimText"
                    width: parent.width
                    text: qsTr("Relationship intelligence for your iMessages")
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    color: "white"
                    font.pixelSize: 18
                }
            }

            Item { width: 1; height: 32 }

            // A plain button: the title on the regular glass capsule, taking clicks anywhere inside
            // the capsule and nowhere outside its rounded ends.
            Item {
                id: getStarted
                objectName: "getStartedButton"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 230
                height: 48

                Accessible.role: Accessible.Button
                Accessible.name: title.text
                Accessible.onPressAction: root.primaryAction()

                // The step's forward action, which Return takes when no control has the keyboard.
                readonly property bool isDefaultAction: true
                function trigger() { root.primaryAction() }
                activeFocusOnTab: true
                Keys.onReturnPressed: root.primaryAction()
                Keys.onEnterPressed: root.primaryAction()
                Keys.onSpacePressed: root.primaryAction()

                OnboardingFocusRing {
                    capsule: true
                }

                LiquidGlassSurface {
                    objectName: "getStartedSurface"
                    anchors.fill: parent
                    capsule: true
                    isInteractive: true
                }

                Text {
                    id: title
                    objectName: "getStartedTitle"
                    anchors.centerIn: parent
                    text: qsTr("Get Started")
                    color: "white"
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    opacity: pointer.pressed && pointer.containsMouse ? 0.7 : 1
                }

                MouseArea {
                    id: pointer
                    anchors.fill: parent
                    containmentMask: QtObject {
                        function contains(point: point) : bool {
                            const r = getStarted.height / 2
                            if (point.y < 0 || point.y > getStarted.height)
                                return false
                            const dx = Math.max(r - point.x, point.x - (getStarted.width - r), 0)
                            const dy = point.y - r
                            return dx * dx + dy * dy <= r * r
                        }
                    }
                    onClicked: root.primaryAction()
                }
            }
        }
    }

    function primaryAction() {
        if (typeof onPrimaryAction === "function")
            onPrimaryAction()
    }
}
