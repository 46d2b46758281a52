import QtQuick
import Pandrel.Screens
import Pandrel.Screens.Sync
import PandrelWarp.Effects

// The screen after the first sync: this Mac linked to the phone by a check mark, "You're all set", a
// sentence on syncing later, "Back to Warp" and "Done", and a small "Copy Debug" that puts the
// diagnostics report from `reportSource` on the clipboard and reads "Copied" for 1.4 s. It draws no
// background of its own.
Item {
    id: root

    property var onShowWarpPreview
    property var onDone
    property OnboardingDiagnosticsReportSource reportSource

    readonly property alias controller: controller

    OnboardingSuccessStepController {
        id: controller
        reportSource: root.reportSource
    }

    Component.onDestruction: controller.disappear()

    function call(callback) {
        if (typeof callback === "function")
            callback()
    }

    component DeviceColumn: Column {
        property string symbol
        property string caption
        width: 140
        spacing: 14
        SystemSymbol {
            objectName: "deviceSymbol"
            anchors.horizontalCenter: parent.horizontalCenter
            name: parent.symbol
            pointSize: 64
            symbolOpacity: 0.94
            shadowColor: Qt.rgba(BrandStyle.brandAccentColor.r, BrandStyle.brandAccentColor.g, BrandStyle.brandAccentColor.b, 0.22)
            shadowRadius: 20
            shadowOffsetY: 6
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: parent.caption
            textFormat: Text.PlainText
            color: Qt.rgba(1, 1, 1, 0.78)
            font.pixelSize: 13
            font.weight: Font.Medium
        }
    }

    component LinkCapsule: Rectangle {
        width: 96
        height: 2
        radius: 1
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.06) }
            GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0.38) }
            GradientStop { position: 1; color: Qt.rgba(1, 1, 1, 0.06) }
        }
    }

    Column {
        objectName: "successContent"
        anchors.fill: parent
        topPadding: 12

        // 1. The devices and their connector, centred in the space the rest leaves.
        Item {
            width: parent.width
            height: Math.max(0, root.height - 12 - textBlock.height - footer.height)

            Row {
                objectName: "deviceRow"
                anchors.centerIn: parent
                spacing: 36

                DeviceColumn { anchors.verticalCenter: parent.verticalCenter; symbol: "laptopcomputer"; caption: "This Mac" }

                // The connector: two fading lines with the badge between them, in a 230 × 38 band at
                // the top of a 230 × 62 frame.
                Item {
                    objectName: "connector"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 230
                    height: 62

                    Item {
                        width: 230
                        height: 38
                        Row {
                            anchors.centerIn: parent
                            width: 230
                            height: 2
                            LinkCapsule {}
                            Item { width: 38; height: 2 }
                            LinkCapsule {}
                        }

                        // The badge: a white disc with a light rim, two soft shadows and the accent check mark.
                        Item {
                            objectName: "badge"
                            anchors.centerIn: parent
                            width: 38
                            height: 38

                            Repeater {
                                model: [
                                    { color: Qt.rgba(BrandStyle.brandAccentColor.r, BrandStyle.brandAccentColor.g, BrandStyle.brandAccentColor.b, 1), opacity: 0.24, radius: 10, y: 3 },
                                    { color: "black", opacity: 0.18, radius: 5, y: 1 }
                                ]
                                delegate: Item {
                                    required property var modelData
                                    x: -modelData.radius
                                    y: modelData.y - modelData.radius
                                    width: 38 + 2 * modelData.radius
                                    height: 38 + 2 * modelData.radius
                                    Item {
                                        id: disc
                                        anchors.fill: parent
                                        Rectangle {
                                            x: modelData.radius
                                            y: modelData.radius
                                            width: 38
                                            height: 38
                                            radius: 19
                                            color: modelData.color
                                        }
                                    }
                                    BlurEffect {
                                        anchors.fill: parent
                                        source: disc
                                        radius: modelData.radius
                                        opacity: modelData.opacity
                                    }
                                }
                            }

                            Rectangle {
                                objectName: "badgeDisc"
                                anchors.fill: parent
                                radius: 19
                                color: "white"
                                border.width: 1
                                border.color: Qt.rgba(1, 1, 1, 0.55)
                                antialiasing: true
                            }
                            Image {
                                objectName: "checkmark"
                                anchors.centerIn: parent
                                width: 22
                                height: 22
                                source: Qt.resolvedUrl("checkmark.accent.svg")
                                sourceSize: Qt.size(22, 22)
                                smooth: true
                            }
                        }
                    }
                }

                DeviceColumn { anchors.verticalCenter: parent.verticalCenter; symbol: "iphone"; caption: "Your iPhone" }
            }
        }

        // 2. The heading and the sentence.
        Column {
            id: textBlock
            objectName: "textBlock"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.max(0, parent.width - 80)
            spacing: 6

            Text {
                objectName: "heading"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, parent.width)
                text: qsTr("You're all set")
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                color: Qt.rgba(1, 1, 1, 0.97)
                font.pixelSize: 26
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "sentence"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, parent.width, 460)
                text: qsTr("Your messages are on your iPhone. To bring newer messages from this Mac later, open Pandrel and click Sync.")
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                color: Qt.rgba(1, 1, 1, 0.82)
                font.pixelSize: 15
            }
        }

        // 3. The buttons, then "Copy Debug".
        Column {
            id: footer
            objectName: "footer"
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 9
            topPadding: 28
            bottomPadding: 40

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
                OnboardingSecondaryButton {
                    objectName: "backToWarp"
                    anchors.verticalCenter: parent.verticalCenter
                    title: "Back to Warp"
                    systemName: "arrow.uturn.left"
                    action: () => root.call(root.onShowWarpPreview)
                }
                OnboardingPrimaryButton {
                    objectName: "done"
                    anchors.verticalCenter: parent.verticalCenter
                    title: "Done"
                    minWidth: 148
                    action: () => root.call(root.onDone)
                }
            }

            Text {
                objectName: "copyDebug"
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: 3
                bottomPadding: 3
                text: controller.didCopyDebug ? qsTr("Copied") : qsTr("Copy Debug")
                color: Qt.rgba(1, 1, 1, controller.didCopyDebug ? 0.72 : 0.46)
                font.pixelSize: 12
                font.weight: Font.Medium
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: controller.copyDebug()
                activeFocusOnTab: true
                Keys.onReturnPressed: controller.copyDebug()
                Keys.onEnterPressed: controller.copyDebug()
                Keys.onSpacePressed: controller.copyDebug()
                OnboardingFocusRing {
                    radius: 4
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: controller.copyDebug()
                }
            }
        }
    }
}
