import QtQuick
import Pandrel.Screens
import PandrelWarp.Nebula

// The main window's content: the how-it-works screen over the nebula, the bottom darkened under its
// text and buttons, with the progress strip on its first phase along the bottom edge. Its buttons
// ask the window's host to go back or to move on through the two signals.
Item {
    id: root
    objectName: "rootView"

    signal goBackRequested()
    signal advanceFromIntroRequested()

    NebulaView {
        anchors.fill: parent
        isAnimating: true
        showsDarkMask: false
        transitionProgress: 0
    }

    OnboardingBottomFadeOverlay {
        anchors.fill: parent
    }

    HowItWorksStepView {
        objectName: "howItWorks"
        anchors.fill: parent
        contentInset: 34
        onBack: () => root.goBackRequested()
        onContinue: () => root.advanceFromIntroRequested()
    }

    OnboardingBottomProgressBar {
        objectName: "progressBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 6
        currentPhase: OnboardingProgressPhase.Mac
    }
}
