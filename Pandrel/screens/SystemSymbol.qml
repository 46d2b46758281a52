import QtQuick
import PandrelWarp.Effects

// A system symbol by its name ("laptopcomputer", "iphone", "lock.fill", "chevron.left", "xmark",
// "arrow.uturn.left", "arrow.up.right.square", "arrow.clockwise"):
// our own white drawing of it (symbols/NAME.svg), sized as the symbol would be at `pointSize`, drawn
// at `symbolOpacity`. With a visible `shadowColor` it casts a blurred shadow of that colour, `shadowRadius`
// wide, moved by the offsets.
Item {
    id: root

    property string name
    property real pointSize: 13
    property real symbolOpacity: 1
    property color shadowColor: "transparent"
    property real shadowRadius: 0
    property real shadowOffsetX: 0
    property real shadowOffsetY: 0

    // Width and height of each drawing, at the point size it was drawn for.
    readonly property var drawings: ({
        "laptopcomputer": [104, 64, 68],
        "iphone": [46, 86, 68],
        "lock.fill": [22, 30, 28],
        "chevron.left": [8, 13, 13],
        "xmark": [11, 11, 13],
        "arrow.uturn.left": [14, 13, 13],
        "arrow.up.right.square": [13, 13, 13],
        "arrow.clockwise": [36, 40, 42]
    })
    readonly property var drawing: drawings[name] || [pointSize, pointSize, pointSize]
    // No name, no drawing (a button without a symbol).
    readonly property url source: name.length > 0 ? Qt.resolvedUrl("symbols/" + name + ".svg") : ""

    implicitWidth: drawing[0] * pointSize / drawing[2]
    implicitHeight: drawing[1] * pointSize / drawing[2]

    Loader {
        active: root.shadowColor.a > 0 && root.shadowRadius > 0
        sourceComponent: shadow
    }

    Image {
        objectName: "glyph"
        anchors.fill: parent
        source: root.source
        sourceSize: Qt.size(Math.ceil(root.width), Math.ceil(root.height))
        opacity: root.symbolOpacity
        smooth: true
    }

    Component {
        id: shadow

        // The symbol's silhouette in the shadow colour, on a canvas large enough for the blur to
        // spread into, blurred and laid at the shadow's opacity.
        Item {
            readonly property real reach: root.shadowRadius
            x: root.shadowOffsetX - reach
            y: root.shadowOffsetY - reach
            width: root.width + 2 * reach
            height: root.height + 2 * reach

            Item {
                id: silhouette
                anchors.fill: parent

                Rectangle {
                    id: fill
                    x: parent.parent.reach
                    y: parent.parent.reach
                    width: root.width
                    height: root.height
                    color: Qt.rgba(root.shadowColor.r, root.shadowColor.g, root.shadowColor.b, 1)
                }
                Image {
                    id: mask
                    anchors.fill: fill
                    source: root.source
                    sourceSize: Qt.size(Math.ceil(root.width), Math.ceil(root.height))
                    smooth: true
                }
                AlphaMaskEffect {
                    anchors.fill: fill
                    source: fill
                    maskSource: mask
                }
            }

            BlurEffect {
                anchors.fill: parent
                source: silhouette
                radius: root.shadowRadius
                opacity: root.shadowColor.a
            }
        }
    }
}
