import QtQuick

// The share menu of a stamp: one entry, "Copy Image", shown in the window's top layer just below
// the anchor item's bottom edge, centred on it. A click outside it or Escape closes it.
Item {
    id: menu

    signal copyImage()
    readonly property bool isOpen: layer.visible

    function openAt(anchor) {
        const window = anchor.Window.contentItem
        if (!window) return
        layer.parent = window
        const bottom = anchor.mapToItem(window, anchor.width / 2, anchor.height)
        panel.x = Math.round(bottom.x - panel.width / 2)
        panel.y = Math.round(bottom.y + 6)
        layer.visible = true
        layer.forceActiveFocus()
    }
    function close() { layer.visible = false }

    Item {
        id: layer
        objectName: "shareMenu"
        visible: false
        anchors.fill: parent
        z: 1000
        Keys.onEscapePressed: menu.close()

        MouseArea {
            anchors.fill: parent
            onPressed: menu.close()
        }

        Rectangle {
            id: panel
            width: entry.implicitWidth + 28
            height: 30
            radius: 7
            color: Qt.rgba(0.16, 0.16, 0.18, 0.96)
            border.color: Qt.rgba(1, 1, 1, 0.14)

            Rectangle {
                anchors.fill: parent
                anchors.margins: 3
                radius: 5
                color: entryArea.containsMouse ? Qt.rgba(0.2, 0.45, 1, 0.9) : "transparent"
            }
            Text {
                id: entry
                objectName: "copyImageEntry"
                anchors.centerIn: parent
                text: qsTr("Copy Image")
                color: "white"
                font.pixelSize: 13
            }
            MouseArea {
                id: entryArea
                objectName: "copyImageArea"
                anchors.fill: parent
                hoverEnabled: true
                onClicked: {
                    menu.close()
                    menu.copyImage()
                }
            }
        }
    }
}
