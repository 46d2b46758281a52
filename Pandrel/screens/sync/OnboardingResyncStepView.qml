import QtQuick
import Pandrel.Screens
import Pandrel.Screens.Sync

// A later, manual sync: the first sync's stage and column with the status line, the bar (gliding
// linearly to each new value) and either the detail line or the failure card. `viewModel` is the
// resync view model's object; the screen starts it when it is made and never cancels it. 0.7 s after
// the sync succeeds the creator hears `synced`; leaving sooner says nothing.
Item {
    id: root

    property var viewModel

    signal synced()
    signal copyDiagnostics()

    readonly property alias controller: controller

    OnboardingResyncStepController {
        id: controller
        state: root.viewModel ? root.viewModel.state : "uploading"
        detailText: root.viewModel ? root.viewModel.detailText : ""
        onStartRequested: { if (root.viewModel) root.viewModel.start() }
        onSynced: root.synced()
    }

    Component.onCompleted: controller.appear()
    Component.onDestruction: controller.disappear()

    OnboardingSyncStageBackground {
        objectName: "stage"
        anchors.fill: parent
    }

    Column {
        objectName: "contentColumn"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 54
        width: Math.max(0, parent.width - 64)
        spacing: 12

        Text {
            objectName: "statusLine"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width)
            text: root.viewModel ? root.viewModel.statusText : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Qt.rgba(1, 1, 1, 0.9)
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }

        LiquidGlassLoadingBar {
            objectName: "progressBar"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 412
            height: 24
            progress: root.viewModel ? root.viewModel.progress : 0
            Behavior on progress {
                NumberAnimation {
                    duration: 1000 * controller.progressAnimationSeconds
                    easing.type: Easing.Linear
                }
            }
        }

        Text {
            objectName: "detailLine"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width)
            visible: controller.showsDetail
            text: root.viewModel ? root.viewModel.detailText : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Qt.rgba(1, 1, 1, 0.78)
            font.pixelSize: 12
            font.weight: Font.Medium
        }

        OnboardingSyncFailureCard {
            objectName: "failureCard"
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            visible: controller.showsFailureCard
            message: root.viewModel ? root.viewModel.failureMessage : ""
            onRetry: () => controller.retry()
            onCopyDiagnostics: () => root.copyDiagnostics()
        }
    }
}
