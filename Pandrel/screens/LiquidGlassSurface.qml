import QtQuick
import Pandrel.Screens

// The glass surface of onboarding controls, laid behind them (fill it into the control). Linux has no
// system glass, so it is always the drawn surface: the shape filled with the subtle shape style of
// `tint` and outlined 1 point wide (white at 16 % when tinted; else the primary colour at 10 % for
// the clear kind, 14 % for the regular one). The shape is a rounded rectangle of `radius`, or a
// capsule. `isInteractive` asks for the system glass's own response to the pointer, which the drawn
// surface does not have.
Item {
    id: root

    property real radius: 0
    property bool capsule: false
    property bool isClear: false
    // A colour, or undefined for none.
    property var tint: undefined
    property bool isInteractive: false

    readonly property bool tinted: tint !== undefined && tint !== null
    readonly property real cornerRadius: capsule ? Math.min(width, height) / 2 : Math.min(radius, width / 2, height / 2)

    Rectangle {
        objectName: "glassFill"
        anchors.fill: parent
        radius: root.cornerRadius
        antialiasing: true
        color: BrandStyle.subtleShapeStyle(root.tint, root.isClear)
    }

    Rectangle {
        objectName: "glassOutline"
        anchors.fill: parent
        radius: root.cornerRadius
        antialiasing: true
        color: "transparent"
        border.width: 1
        border.color: root.tinted ? Qt.rgba(1, 1, 1, 0.16)
                                  : Qt.rgba(BrandStyle.primaryColor.r, BrandStyle.primaryColor.g, BrandStyle.primaryColor.b,
                                            root.isClear ? 0.1 : 0.14)
    }
}
