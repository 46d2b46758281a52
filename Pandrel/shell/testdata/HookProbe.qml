import QtQuick

// A test-only item the test hook loads over the main window: a button that, when clicked, puts a
// known text on the clipboard.
Item {
    Rectangle {
        objectName: "copyButton"
        x: 20
        y: 20
        width: 120
        height: 40
        color: "#2060c0"

        TapHandler {
            onTapped: {
                clipboardText.selectAll()
                clipboardText.copy()
            }
        }
    }

    TextInput {
        id: clipboardText
        visible: false
        text: "pandrel test hook: clicked"
    }
}
