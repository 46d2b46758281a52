import QtQuick

// Darkens the lower part of whatever lies beneath it, so text and buttons read over an animated
// backdrop: the top 24 % untouched, then ever darker down to black on the bottom edge. It has no
// size of its own; its owner fills it into the area to darken.
Rectangle {
    gradient: Gradient {
        GradientStop { position: 0.00; color: Qt.rgba(0, 0, 0, 0) }
        GradientStop { position: 0.24; color: Qt.rgba(0, 0, 0, 0) }
        GradientStop { position: 0.44; color: Qt.rgba(0, 0, 0, 0.12) }
        GradientStop { position: 0.62; color: Qt.rgba(0, 0, 0, 0.34) }
        GradientStop { position: 0.82; color: Qt.rgba(0, 0, 0, 0.68) }
        GradientStop { position: 0.94; color: Qt.rgba(0, 0, 0, 0.88) }
        GradientStop { position: 1.00; color: Qt.rgba(0, 0, 0, 1) }
    }
}
