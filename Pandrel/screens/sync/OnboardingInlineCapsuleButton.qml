import QtQuick
import Pandrel.Screens

// A compact text button on a faint capsule, for secondary actions inside cards: `title` (shown as
// given) in white at 92 %, inset 14 left and right and 8 above and below, on white at 12 %. A click
// anywhere on the capsule calls `action`; so do Return, Enter and Space once Tab has reached it (a
// focus ring shows it).
Item {
    id: root

    property string title
    property var action

    implicitWidth: label.implicitWidth + 28
    implicitHeight: label.implicitHeight + 16

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: root.trigger()

    activeFocusOnTab: enabled
    Keys.onReturnPressed: root.trigger()
    Keys.onEnterPressed: root.trigger()
    Keys.onSpacePressed: root.trigger()

    function trigger() {
        if (enabled && typeof action === "function")
            action()
    }

    Rectangle {
        objectName: "capsule"
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(1, 1, 1, 0.12)
        antialiasing: true
    }

    OnboardingFocusRing {
        capsule: true
    }

    Text {
        id: label
        objectName: "capsuleTitle"
        anchors.centerIn: parent
        text: root.title
        textFormat: Text.PlainText
        color: Qt.rgba(1, 1, 1, 0.92)
        font.pixelSize: 12
        font.weight: Font.DemiBold
        opacity: pointer.pressed && pointer.containsMouse ? 0.7 : 1
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        onClicked: root.trigger()
    }
}
