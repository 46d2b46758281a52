import QtQuick
import Pandrel.Screens

// The screen after the welcome: a Mac and an iPhone joined by an encrypted link, a title and two
// sentences on what Pandrel does, and "Back" and "Continue". It decides nothing: the buttons call
// `onBack` and `onContinue`, which its host passes. It draws no background of its own.
Item {
    id: root

    property real contentInset: 34
    property var onBack
    property var onContinue

    OnboardingFadedStageLayout {
        anchors.fill: parent
        visualHeightRatio: 0.57
        contentInset: root.contentInset
        footerHeight: 58
        footerBottomInset: 40

        background: Item {}

        visual: Item {
            Row {
                anchors.centerIn: parent
                anchors.verticalCenterOffset: 10
                spacing: 40

                DeviceTile {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "laptopcomputer"
                    caption: "Your Mac"
                }

                Column {
                    objectName: "link"
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10

                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 12
                        LinkLine { objectName: "leftLine"; anchors.verticalCenter: parent.verticalCenter }
                        SystemSymbol {
                            objectName: "lock"
                            anchors.verticalCenter: parent.verticalCenter
                            name: "lock.fill"
                            pointSize: 28
                            symbolOpacity: 0.9
                            shadowColor: Qt.rgba(BrandStyle.brandAccentColor.r, BrandStyle.brandAccentColor.g, BrandStyle.brandAccentColor.b, 0.18)
                            shadowRadius: 16
                            shadowOffsetY: 4
                        }
                        LinkLine { objectName: "rightLine"; anchors.verticalCenter: parent.verticalCenter }
                    }

                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: qsTr("Encrypted sync")
                        color: Qt.rgba(1, 1, 1, 0.74)
                        font.pixelSize: 14
                        font.weight: Font.Medium
                    }
                }

                DeviceTile {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "iphone"
                    caption: "Your iPhone"
                }
            }
        }

        content: Item {
            Column {
                width: parent.width
                spacing: 6

                Text {
                    objectName: "title"
                    width: parent.width
                    text: qsTr("How Pandrel works")
                    color: Qt.rgba(1, 1, 1, 0.97)
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                }

                Text {
                    objectName: "explanation"
                    width: parent.width
                    text: qsTr("Pandrel syncs your iPhone using messages on this Mac. They pass through our server end-to-end encrypted, so only your iPhone can read them.")
                    color: Qt.rgba(1, 1, 1, 0.82)
                    font.pixelSize: 15
                    wrapMode: Text.WordWrap
                }
            }
        }

        footer: OnboardingFooterBar {
            leading: OnboardingSecondaryButton {
                objectName: "backButton"
                title: "Back"
                systemName: "chevron.left"
                action: () => { if (typeof root.onBack === "function") root.onBack() }
            }
            trailing: OnboardingPrimaryButton {
                objectName: "continueButton"
                title: "Continue"
                minWidth: 190
                isLoading: false
                action: () => { if (typeof root.onContinue === "function") root.onContinue() }
            }
        }
    }

    // A device with its caption: the symbol with an accent glow, the caption under it.
    component DeviceTile: Column {
        property alias symbol: glyph.name
        property alias caption: captionText.text
        spacing: 16

        SystemSymbol {
            id: glyph
            objectName: "deviceSymbol"
            anchors.horizontalCenter: parent.horizontalCenter
            pointSize: 68
            symbolOpacity: 0.94
            shadowColor: Qt.rgba(BrandStyle.brandAccentColor.r, BrandStyle.brandAccentColor.g, BrandStyle.brandAccentColor.b, 0.18)
            shadowRadius: 20
            shadowOffsetY: 6
        }

        Text {
            id: captionText
            anchors.horizontalCenter: parent.horizontalCenter
            textFormat: Text.PlainText
            color: Qt.rgba(1, 1, 1, 0.78)
            font.pixelSize: 14
            font.weight: Font.Medium
        }
    }

    // One half of the link: a thin capsule fading from white into the accent and back. At 2 points
    // high its rounding is below a pixel, so it is drawn without edge smoothing, which would dim it.
    component LinkLine: Rectangle {
        width: 112
        height: 2
        radius: 1
        antialiasing: false
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: Qt.rgba(1, 1, 1, 0.1) }
            GradientStop { position: 0.5; color: Qt.rgba(BrandStyle.brandAccentColor.r, BrandStyle.brandAccentColor.g, BrandStyle.brandAccentColor.b, 0.48) }
            GradientStop { position: 1.0; color: Qt.rgba(1, 1, 1, 0.1) }
        }
    }
}
