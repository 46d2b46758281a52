// The application menu as the main window's context menu (application_menu.h): a right click opens
// it at the pointer; a press outside it or Escape closes it.
import QtQuick

Item {
    id: root
    required property QtObject menu
    property bool open: false

    anchors.fill: parent

    function close() { root.open = false }

    MouseArea {
        anchors.fill: parent
        // Closed, only right presses are taken, so the window's own content keeps every other press.
        acceptedButtons: root.open ? (Qt.LeftButton | Qt.RightButton) : Qt.RightButton
        onPressed: (mouse) => {
            if (root.open) {
                root.close()
                return
            }
            panel.x = Math.min(mouse.x, root.width - panel.width - 4)
            panel.y = Math.min(mouse.y, root.height - panel.height - 4)
            root.open = true
            panel.forceActiveFocus()
        }
    }

    Rectangle {
        id: panel
        objectName: "applicationMenuPanel"
        visible: root.open
        width: 240
        height: items.height + 10
        radius: 7
        color: "#ee2a2a2e"
        border.color: "#40ffffff"
        border.width: 1
        Keys.onEscapePressed: root.close()

        // Swallows presses on the panel's padding.
        MouseArea { anchors.fill: parent }

        Column {
            id: items
            x: 5
            y: 5
            width: parent.width - 10

            Repeater {
                model: [
                    { title: "Check for Updates...", shortcut: "", shown: root.menu.updatesConfigured,
                      enabled: root.menu.canCheckForUpdates, action: "checkForUpdates" },
                    { title: root.menu.quitTitle, shortcut: "Ctrl+Q", shown: true, enabled: true, action: "quit" }
                ]
                delegate: Rectangle {
                    required property var modelData
                    objectName: "applicationMenuItem"
                    visible: modelData.shown
                    width: items.width
                    height: visible ? 26 : 0
                    radius: 4
                    color: area.containsMouse && modelData.enabled ? "#f41384" : "transparent"
                    opacity: modelData.enabled ? 1 : 0.4

                    Text {
                        anchors.left: parent.left
                        anchors.leftMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.title  // "Quit <the name from the info list>"
                        textFormat: Text.PlainText
                        color: "white"
                        font.family: "DejaVu Sans"
                        font.pixelSize: 13
                    }
                    Text {
                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.shortcut
                        textFormat: Text.PlainText
                        color: "#b3ffffff"
                        font.family: "DejaVu Sans"
                        font.pixelSize: 12
                    }
                    MouseArea {
                        id: area
                        anchors.fill: parent
                        hoverEnabled: true
                        enabled: modelData.enabled
                        onClicked: {
                            root.close()
                            if (modelData.action === "checkForUpdates")
                                root.menu.checkForUpdates()
                            else
                                root.menu.quit()
                        }
                    }
                }
            }
        }
    }
}
