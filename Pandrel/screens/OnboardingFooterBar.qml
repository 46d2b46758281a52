import QtQuick

// The button row at the bottom of a screen: `leading` at the left edge, `trailing` at the right edge,
// both on the row's bottom line and never closer than 16 points to each other. An empty leading
// item (none, hidden or without width) leaves the trailing one at the right edge.
Item {
    id: root

    property Item leading
    property Item trailing

    readonly property real spacing: 16
    readonly property real leadingExtent: leading && leading.visible && leading.width > 0 ? leading.width + spacing : 0

    implicitWidth: leadingExtent + (trailing ? trailing.implicitWidth : 0)
    implicitHeight: Math.max(leading ? leading.implicitHeight : 0, trailing ? trailing.implicitHeight : 0)

    onLeadingChanged: {
        if (!leading)
            return
        leading.parent = root
        leading.x = 0
        leading.y = Qt.binding(() => root.height - leading.height)
    }
    onTrailingChanged: {
        if (!trailing)
            return
        trailing.parent = root
        trailing.x = Qt.binding(() => Math.max(root.width - trailing.width, root.leadingExtent))
        trailing.y = Qt.binding(() => root.height - trailing.height)
    }
}
