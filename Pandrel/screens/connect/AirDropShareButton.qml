import QtQuick
import Pandrel.Screens

// The pairing link's share button: the symbol and `label` in white at 92 % on untinted glass in a
// rounded rectangle of radius 22, the look of a secondary button. Linux has no service that sends a
// link to a nearby device, so a click puts `url` on the clipboard as a link (PairingLinkClipboard);
// the host labels it "Copy Link".
//
// The button acts only once it is anchored: the window that holds it is reported on a later turn of
// the main queue after it is placed in one (and again when it moves to another), and a click before
// that does nothing.
OnboardingGlassButton {
    id: root

    property string label
    property string url
    // The window the button sits in, once reported; null until then.
    property var shareAnchor: null

    horizontalInset: 18
    isInteractive: false
    Accessible.name: label
    action: () => {
        if (!root.shareAnchor)
            return
        PairingLinkClipboard.copy(root.url)
    }

    Window.onWindowChanged: anchorReport.start(0)
    Component.onCompleted: anchorReport.start(0)

    MainQueueDelay {
        id: anchorReport
        onFired: root.shareAnchor = root.Window.window
    }

    SystemSymbol {
        objectName: "symbol"
        anchors.verticalCenter: parent.verticalCenter
        name: "shareplay"
        pointSize: 14
        symbolOpacity: 0.92
    }

    Text {
        objectName: "buttonTitle"
        anchors.verticalCenter: parent.verticalCenter
        text: root.label
        textFormat: Text.PlainText
        color: Qt.rgba(1, 1, 1, 0.92)
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }
}
