import QtQuick

// A plain message screen for after the first sync: the product's mark, `title`, `message` (both
// shown as given) and the creator's action buttons (this item's children) in a column, all centred
// in the window. It keeps no state and decides nothing.
Item {
    id: root

    property string title
    property string message
    default property alias actions: actionColumn.data

    Column {
        objectName: "syncAgainContent"
        anchors.centerIn: parent
        width: Math.max(0, parent.width - 120)

        Image {
            objectName: "mark"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 56
            height: 56
            source: Qt.resolvedUrl("LaunchMarkExact.svg")
            sourceSize: Qt.size(56, 56)
            smooth: true
            Accessible.ignored: true
        }
        Item { width: 1; height: 24 }

        Text {
            objectName: "title"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width)
            text: root.title
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Qt.rgba(1, 1, 1, 0.97)
            font.pixelSize: 26
            font.weight: Font.DemiBold
        }
        Item { width: 1; height: 6 }

        Text {
            objectName: "message"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width, 440)
            text: root.message
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Qt.rgba(1, 1, 1, 0.82)
            font.pixelSize: 15
        }
        Item { width: 1; height: 32 }

        Column {
            id: actionColumn
            objectName: "actions"
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
        }
    }
}
