import QtQuick
import Pandrel.Screens

// The ring that shows which control the keyboard is on: a 2-point accent outline 3 points outside the
// control's shape (a rounded rectangle of `radius`, or a capsule), shown while the control has the
// keyboard focus. Fill it into the control.
Item {
    id: ring

    property real radius: 0
    property bool capsule: false
    readonly property bool shown: parent ? parent.activeFocus : false

    anchors.fill: parent
    anchors.margins: -3
    visible: shown

    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        radius: ring.capsule ? height / 2 : ring.radius + 3
        color: "transparent"
        border.width: 2
        border.color: BrandStyle.brandAccentColor
        antialiasing: true
    }
}
