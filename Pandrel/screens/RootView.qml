import QtQuick

// The main window's content.
Rectangle {
    color: "black"
}
