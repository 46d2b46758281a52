import QtQuick

// What a failed sync shows under the progress bar: the failure text (as given, centred, wrapping
// within the card's width) and, on one row below it, "Try Again" and "Copy Diagnostics". It holds
// no state: the buttons call `onRetry` and `onCopyDiagnostics`.
Column {
    id: root

    property string message
    property var onRetry
    property var onCopyDiagnostics

    spacing: 10
    topPadding: 4

    Text {
        objectName: "failureMessage"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, root.width)
        text: root.message
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        color: Qt.rgba(1, 1, 1, 0.74)
        font.pixelSize: 12
        font.weight: Font.Medium
    }

    Row {
        objectName: "failureButtons"
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8

        OnboardingInlineCapsuleButton {
            objectName: "tryAgain"
            title: "Try Again"
            action: () => { if (typeof root.onRetry === "function") root.onRetry() }
        }
        OnboardingInlineCapsuleButton {
            objectName: "copyDiagnostics"
            title: "Copy Diagnostics"
            action: () => { if (typeof root.onCopyDiagnostics === "function") root.onCopyDiagnostics() }
        }
    }
}
