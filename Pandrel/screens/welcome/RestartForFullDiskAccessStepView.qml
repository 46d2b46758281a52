import QtQuick
import Pandrel.Screens

// Offered when Full Disk Access was granted but takes effect only in a new instance: two rings and a
// clockwise arrow, the explanation, and "Quit & Reopen Pandrel". The callbacks come from the host;
// the relaunch itself is not the screen's.
Item {
    id: root

    property real contentInset: 34
    property var onBack
    property var onQuitAndReopen

    readonly property color accent: BrandStyle.brandAccentColor

    InsetTextStepLayout {
        anchors.fill: parent
        contentInset: root.contentInset
        title: qsTr("Finish setup with a restart")
        body: qsTr("macOS applies Full Disk Access after Pandrel quits and reopens. Setup picks up from here.")
        onBack: root.onBack

        visual: Item {
            Rectangle {
                objectName: "outerRing"
                anchors.centerIn: parent
                width: 168
                height: 168
                radius: 84
                antialiasing: true
                color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.14)
            }
            Rectangle {
                objectName: "outerRingOutline"
                anchors.centerIn: parent
                width: 168
                height: 168
                radius: 84
                antialiasing: true
                color: "transparent"
                border.width: 1
                border.color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.24)
            }
            Rectangle {
                objectName: "innerRing"
                anchors.centerIn: parent
                width: 118
                height: 118
                radius: 59
                antialiasing: true
                color: Qt.rgba(1, 1, 1, 0.04)
            }
            SystemSymbol {
                objectName: "restartSymbol"
                anchors.centerIn: parent
                name: "arrow.clockwise"
                pointSize: 42
                symbolOpacity: 0.95
                shadowColor: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.25)
                shadowRadius: 18
            }
        }

        trailing: OnboardingPrimaryButton {
            objectName: "quitAndReopenButton"
            title: "Quit & Reopen Pandrel"
            minWidth: 240
            isLoading: false
            action: () => { if (typeof root.onQuitAndReopen === "function") root.onQuitAndReopen() }
        }
    }
}
