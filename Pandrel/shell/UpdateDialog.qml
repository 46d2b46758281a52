import QtQuick

// The answer to a check for updates the user asked for: a heading, a sentence and one or two
// buttons. The shell sets the texts; the buttons report through the two signals. The texts carry the
// feed's version text, which nobody signs: they are shown as plain text, never as markup.
Rectangle {
    id: dialog
    objectName: "updateDialog"
    width: 440
    height: 168
    color: "#1c1c1f"

    property string heading: ""
    property string message: ""
    property bool offersInstall: false
    signal installRequested()
    signal dismissed()

    Column {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 8
        Text {
            objectName: "heading"
            width: parent.width
            text: dialog.heading
            textFormat: Text.PlainText
            color: Qt.rgba(1, 1, 1, 0.97)
            font.pixelSize: 17
            font.weight: Font.DemiBold
            wrapMode: Text.WordWrap
        }
        Text {
            objectName: "message"
            width: parent.width
            text: dialog.message
            textFormat: Text.PlainText
            color: Qt.rgba(1, 1, 1, 0.82)
            font.pixelSize: 13
            wrapMode: Text.WordWrap
        }
    }

    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        spacing: 10
        DialogButton {
            objectName: "laterButton"
            title: dialog.offersInstall ? "Later" : "OK"
            onClicked: dialog.dismissed()
        }
        DialogButton {
            objectName: "installButton"
            visible: dialog.offersInstall
            title: "Install and Relaunch"
            emphasized: true
            onClicked: dialog.installRequested()
        }
    }

    component DialogButton: Rectangle {
        id: button
        property string title: ""
        property bool emphasized: false
        signal clicked()
        width: label.implicitWidth + 28
        height: 30
        radius: 15
        color: emphasized ? Qt.rgba(244 / 255, 19 / 255, 132 / 255, 1) : Qt.rgba(1, 1, 1, 0.1)
        Text {
            id: label
            anchors.centerIn: parent
            text: button.title
            textFormat: Text.PlainText
            color: "white"
            font.pixelSize: 13
        }
        MouseArea {
            anchors.fill: parent
            onClicked: button.clicked()
        }
    }
}
