import QtQuick
import Pandrel.Screens

// A screen's one forward action: white title on the accent-tinted glass, at least `minWidth` wide.
// While `isLoading` a small spinner stands before the title and the button takes no clicks; its
// surface stays as it is. The title is shown as given, never translated.
OnboardingGlassButton {
    id: root

    property string title
    property bool isLoading: false

    horizontalInset: 28
    tint: BrandStyle.brandAccentColor
    isInteractive: true
    isDefaultAction: true
    enabled: !isLoading
    Accessible.name: title

    OnboardingSpinner {
        objectName: "spinner"
        visible: root.isLoading
        running: root.isLoading
        anchors.verticalCenter: parent.verticalCenter
    }

    Text {
        objectName: "buttonTitle"
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }
}
