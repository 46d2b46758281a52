import QtQuick
import Pandrel.Screens
import PandrelWarp.Effects

// Why Pandrel needs Full Disk Access: an illustration of the settings pane resting on the bottom of
// the band, fading out towards its lower edge, then the explanation and the footer. Before the pane
// was first opened the footer offers "Open Full Disk Access"; afterwards "Open Again" (the same
// callback) and "I've Granted Access", which shows its spinner while the check runs. The flags and
// callbacks come from the host; the screen decides nothing.
Item {
    id: root

    property real contentInset: 34
    property bool hasOpenedSettings: false
    property bool isConfirmingGranted: false
    property var onBack
    property var onOpenSettings
    property var onConfirmGranted

    function openSettings() {
        if (typeof onOpenSettings === "function")
            onOpenSettings()
    }

    InsetTextStepLayout {
        anchors.fill: parent
        contentInset: root.contentInset
        title: qsTr("Allow Full Disk Access")
        body: qsTr("To continue, allow Pandrel to access the Messages database on this Mac. We'll open the Full Disk Access page so you can drag Pandrel into the list.")
        onBack: root.onBack

        visual: Item {
            // The illustration in its padded frame (18 at the left, right and top), drawn 16 lower.
            Item {
                id: frame
                objectName: "illustrationFrame"
                y: 16
                width: parent.width
                height: parent.height

                // The illustration with its fade, twice: once to show, once as the shape of its shadow.
                FadedIllustration { id: shown; anchors.fill: parent }
                FadedIllustration { id: silhouetteShape; anchors.fill: parent }

                // The shadow: black at 34 %, 22 of blur, 10 lower, under the illustration.
                Item {
                    id: shadowArea
                    x: -22
                    y: 10 - 22
                    width: frame.width + 44
                    height: frame.height + 44
                    z: -1

                    Rectangle {
                        id: shadowFill
                        x: 22
                        y: 22
                        width: frame.width
                        height: frame.height
                        color: "black"
                    }
                    AlphaMaskEffect {
                        anchors.fill: shadowFill
                        source: shadowFill
                        maskSource: silhouetteShape
                    }
                }
                BlurEffect {
                    objectName: "illustrationShadow"
                    anchors.fill: shadowArea
                    z: -1
                    source: shadowArea
                    radius: 22
                    opacity: 0.34
                }
            }
        }

        trailing: Row {
            objectName: "trailingButtons"
            spacing: 12

            OnboardingPrimaryButton {
                objectName: "openSettingsButton"
                anchors.verticalCenter: parent.verticalCenter
                visible: !root.hasOpenedSettings
                title: "Open Full Disk Access"
                minWidth: 190
                isLoading: false
                action: () => root.openSettings()
            }
            OnboardingSecondaryButton {
                objectName: "openAgainButton"
                anchors.verticalCenter: parent.verticalCenter
                visible: root.hasOpenedSettings
                title: "Open Again"
                systemName: "arrow.up.right.square"
                action: () => root.openSettings()
            }
            OnboardingPrimaryButton {
                objectName: "confirmGrantedButton"
                anchors.verticalCenter: parent.verticalCenter
                visible: root.hasOpenedSettings
                title: "I've Granted Access"
                minWidth: 220
                isLoading: root.isConfirmingGranted
                action: () => { if (typeof root.onConfirmGranted === "function") root.onConfirmGranted() }
            }
        }
    }

    // The illustration fitted into the frame less its padding, scaled by 1.06 about its bottom centre,
    // faded by the vertical mask over the whole frame: whole to 68 %, 88 % at 80 %, 48 % at 92 %,
    // nothing at the bottom.
    component FadedIllustration: Item {
        Item {
            id: picture
            anchors.fill: parent

            Image {
                objectName: "illustration"
                x: 18
                y: 18
                width: parent.width - 36
                height: parent.height - 18
                source: "artwork/OnboardingFullDiskAccess.svg"
                sourceSize: Qt.size(1280, 800)
                fillMode: Image.PreserveAspectFit
                smooth: true
                transform: Scale {
                    origin.x: (parent.width - 36) / 2
                    origin.y: parent.height - 18
                    xScale: 1.06
                    yScale: 1.06
                }
            }
        }

        Rectangle {
            id: fade
            objectName: "illustrationFade"
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.rgba(1, 1, 1, 1) }
                GradientStop { position: 0.68; color: Qt.rgba(1, 1, 1, 1) }
                GradientStop { position: 0.8; color: Qt.rgba(1, 1, 1, 0.88) }
                GradientStop { position: 0.92; color: Qt.rgba(1, 1, 1, 0.48) }
                GradientStop { position: 1.0; color: Qt.rgba(1, 1, 1, 0) }
            }
        }

        AlphaMaskEffect {
            anchors.fill: parent
            source: picture
            maskSource: fade
        }
    }
}
