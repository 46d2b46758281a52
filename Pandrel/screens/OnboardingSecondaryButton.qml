import QtQuick

// A neutral action such as "Back": a symbol and a title in white at 92 % on untinted glass. It
// follows the enabled state around it: disabled, it is drawn at half opacity and takes no clicks.
// The title is shown as given, never translated.
OnboardingGlassButton {
    id: root

    property string title
    property string systemName

    horizontalInset: 18
    opacity: enabled ? 1 : 0.5
    Accessible.name: title

    SystemSymbol {
        objectName: "symbol"
        anchors.verticalCenter: parent.verticalCenter
        name: root.systemName
        pointSize: 13
        symbolOpacity: 0.92
    }

    Text {
        objectName: "buttonTitle"
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        textFormat: Text.PlainText
        color: Qt.rgba(1, 1, 1, 0.92)
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }
}
