import QtQuick
import PandrelWarp.Effects

// The onboarding window's whole area: the hosted content (placed into contentHolder) clipped to a
// rounded rectangle of radius 26, with the transparent window showing through outside it. A press
// that no control of the content takes lands on the background, and the window (in C++) hands it to
// the window manager as the start of a move of the window.
Item {
    id: frame

    readonly property real cornerRadius: 26
    readonly property alias contentHolder: holder

    MouseArea {
        objectName: "onboardingWindowBackground"
        anchors.fill: parent
    }

    Item {
        id: holder
        anchors.fill: parent
    }

    // Over the content, which draws straight into the window.
    CornerMask {
        anchors.fill: parent
        radius: frame.cornerRadius
    }
}
