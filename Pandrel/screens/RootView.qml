import QtQuick
import PandrelWarp.Nebula

// The main window's content: the nebula fills the window.
Item {
    NebulaView {
        anchors.fill: parent
        isAnimating: true
        showsDarkMask: false
        transitionProgress: 0
    }
}
