import QtQuick
import Pandrel.Screens

// The warp preview: only "Back to Finish" and "Done" at the bottom, 36 above the edge, while the
// window layer shows the message tunnel behind. It keeps no state.
Item {
    id: root

    property var onBack
    property var onDone

    function call(callback) {
        if (typeof callback === "function")
            callback()
    }

    Row {
        objectName: "buttonRow"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 36
        spacing: 12
        OnboardingSecondaryButton {
            objectName: "backToFinish"
            anchors.verticalCenter: parent.verticalCenter
            title: "Back to Finish"
            systemName: "arrow.uturn.left"
            action: () => root.call(root.onBack)
        }
        OnboardingPrimaryButton {
            objectName: "done"
            anchors.verticalCenter: parent.verticalCenter
            title: "Done"
            minWidth: 148
            action: () => root.call(root.onDone)
        }
    }
}
