import QtQuick
import Pandrel.Screens

// The arrangement the access and statistics steps share: the stage layout with its band at 57 % of
// the height, a title and a wrapping body under it, and a footer of "Back" (calling `onBack`) at the
// left and the screen's own `trailing` item at the right. The screen gives the texts already
// translated where they are keys; they are shown as given.
OnboardingFadedStageLayout {
    id: root

    property string title
    property string body
    property var onBack
    property Item trailing

    visualHeightRatio: 0.57
    footerHeight: 58
    footerBottomInset: 40

    background: Item {}

    content: Item {
        Column {
            width: parent.width
            spacing: 6

            Text {
                objectName: "title"
                width: parent.width
                text: root.title
                textFormat: Text.PlainText
                color: Qt.rgba(1, 1, 1, 0.97)
                font.pixelSize: 22
                font.weight: Font.DemiBold
            }

            Text {
                objectName: "body"
                width: parent.width
                text: root.body
                textFormat: Text.PlainText
                color: Qt.rgba(1, 1, 1, 0.82)
                font.pixelSize: 15
                wrapMode: Text.WordWrap
            }
        }
    }

    footer: OnboardingFooterBar {
        objectName: "footerBar"
        leading: OnboardingSecondaryButton {
            objectName: "backButton"
            title: "Back"
            systemName: "chevron.left"
            action: () => { if (typeof root.onBack === "function") root.onBack() }
        }
        trailing: root.trailing
    }
}
