import QtQuick
import Pandrel.Screens
import Pandrel.Screens.Sync

// The first sync's screen: on the dark stage, a column at the bottom with the status line, the glass
// progress bar, and, as the view model's values call for them, the detail line, the failure card and
// "Reconnect iPhone". `viewModel` is the first sync's view model object (its values and start() and
// cancel()); the screen starts it when it is made and cancels it when it is destroyed, and its
// controller decides everything else. The creator hears `completed` (the page may change, after the
// finale when the backdrop shows), `pairingRequired` and `copyDiagnostics`.
Item {
    id: root

    property var viewModel
    property string targetDeviceId
    // Whether the tunnel backdrop window exists and is on screen.
    property bool backdropVisible: false

    signal completed()
    signal pairingRequired()
    signal copyDiagnostics()

    readonly property alias controller: controller

    OnboardingSyncingStepController {
        id: controller
        targetDeviceId: root.targetDeviceId
        backdropVisible: root.backdropVisible
        detailText: root.viewModel ? root.viewModel.detailText : ""
        errorMessage: root.viewModel ? root.viewModel.errorMessage : ""
        isComplete: root.viewModel ? root.viewModel.isComplete : false
        requiresPairing: root.viewModel ? root.viewModel.requiresPairing : false
        waitsForPhone: root.viewModel ? root.viewModel.waitsForPhone === true : false
        onStartRequested: (targetDeviceId) => { if (root.viewModel) root.viewModel.start(targetDeviceId) }
        onCancelRequested: { if (root.viewModel) root.viewModel.cancel() }
        onCompleted: root.completed()
        onPairingRequired: root.pairingRequired()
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
            // The view model says which steps of the bar glide (ease in and out).
            Behavior on progress {
                enabled: root.viewModel ? root.viewModel.progressAnimated === true : false
                NumberAnimation {
                    duration: 1000 * (root.viewModel && root.viewModel.progressAnimationSeconds ? root.viewModel.progressAnimationSeconds : 0.22)
                    easing.type: Easing.InOutQuad
                }
            }
        }

        Text {
            objectName: "detailLine"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width)
            text: root.viewModel ? root.viewModel.detailText : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Qt.rgba(1, 1, 1, 0.78)
            font.pixelSize: 12
            font.weight: Font.Medium
            // Inserted and removed with a fade.
            opacity: controller.showsDetail ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }

        OnboardingSyncFailureCard {
            objectName: "failureCard"
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            visible: controller.showsFailureCard
            message: root.viewModel ? root.viewModel.errorMessage : ""
            onRetry: () => controller.retry()
            onCopyDiagnostics: () => root.copyDiagnostics()
        }

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: controller.showsReconnect
            width: reconnect.implicitWidth
            height: reconnect.implicitHeight + 4
            OnboardingInlineCapsuleButton {
                id: reconnect
                objectName: "reconnect"
                y: 4
                width: implicitWidth
                height: implicitHeight
                title: "Reconnect iPhone"
                action: () => controller.reconnect()
            }
        }
    }
}
