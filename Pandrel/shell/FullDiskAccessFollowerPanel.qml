// The Full Disk Access guide panel's content: a bobbing arrow pointing up at the settings list, the
// instruction, and the chip that drags the program itself. Colours follow the system palette.
import QtQuick
import Pandrel.Shell

Item {
    id: root
    width: 520
    height: 124

    property string displayName: "Pandrel"
    property string accessibilityLabel: ""
    property bool animateArrow: false
    // The arrow's vertical offset: -2 while animateArrow is true, +2 while false, eased over 1.1 s
    // back and forth forever once the content is shown.
    property real arrowOffset: 2
    readonly property alias chip: chip
    readonly property alias arrow: arrow

    SystemPalette { id: palette; colorGroup: SystemPalette.Active }

    function withAlpha(color, alpha) { return Qt.rgba(color.r, color.g, color.b, alpha) }
    // The name comes from the program's info list, a file beside it: inside the styled sentence it is
    // text, never markup.
    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }

    Rectangle {
        anchors.fill: parent
        radius: 22
        color: root.withAlpha(palette.window, 0.94)
        border.color: root.withAlpha(palette.mid, 0.5)
        border.width: 1
    }

    Row {
        id: instruction
        x: 18
        y: 16
        width: parent.width - 36
        spacing: 10

        Image {
            id: arrow
            source: "qrc:/Pandrel/shell/arrow.up.svg"
            sourceSize: Qt.size(24, 32)
            width: 24
            height: 32
            anchors.verticalCenter: parent.verticalCenter
            transform: Translate { y: root.arrowOffset }
        }

        Text {
            objectName: "instruction"
            width: instruction.width - arrow.width - instruction.spacing
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.StyledText
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: 14
            color: palette.placeholderText
            text: "Drag <font color=\"" + palette.windowText + "\"><b>" + root.escaped(root.displayName)
                  + "</b></font> to the list above to allow <font color=\"" + palette.windowText
                  + "\"><b>Full Disk Access</b></font>"
        }
    }

    BundleDragChip {
        id: chip
        objectName: "chip"
        x: 18
        width: parent.width - 36
        height: 50
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        Accessible.role: Accessible.Button
        Accessible.name: root.accessibilityLabel

        Rectangle {
            id: chipBackground
            anchors.fill: parent
            radius: 13
            color: root.withAlpha(palette.base, 0.84)
            border.color: root.withAlpha(palette.mid, 0.45)
            border.width: 1
        }
        // The program's icon: the product's mark, white on the brand colour.
        Rectangle {
            id: icon
            objectName: "icon"
            x: 12
            width: 30
            height: 30
            radius: 7
            anchors.verticalCenter: parent.verticalCenter
            color: Qt.rgba(244 / 255, 19 / 255, 132 / 255, 1)
            Image {
                objectName: "iconMark"
                anchors.centerIn: parent
                width: 22
                height: 22
                source: "qrc:/Pandrel/shell/LaunchMarkExact.svg"
                sourceSize: Qt.size(22, 22)
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
        }
        Text {
            objectName: "title"
            anchors.left: icon.right
            anchors.leftMargin: 10
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: root.displayName
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: Font.Medium
            color: palette.windowText
            elide: Text.ElideRight
        }
    }

    SequentialAnimation on arrowOffset {
        running: root.animateArrow
        loops: Animation.Infinite
        NumberAnimation { from: 2; to: -2; duration: 1100; easing.type: Easing.InOutQuad }
        NumberAnimation { from: -2; to: 2; duration: 1100; easing.type: Easing.InOutQuad }
    }

    Component.onCompleted: animateArrow = true
}
