import QtQuick
import Pandrel.Screens
import Pandrel.Screens.Sync
import PandrelWarp.Effects
import PandrelWarp.Nebula

// The whole content of the onboarding window: the screen of the step on the stage over the nebula
// (plain black with reduce motion), the bottom fade under the middle steps' footers and the progress
// strip along the bottom edge. `model` is the window's OnboardingViewObject: it says which step is on
// the stage and how the last change moved, and every button of the screens becomes a call of the
// coordinator (`model.coordinator`) or of the model. A step change slides the new screen in from the
// right (forward in the step order) or from the left (backward) while the old one leaves the other
// way, on a critically damped spring; with reduce motion the screens cross-fade. The stage takes no
// clicks while a change settles. A press on the background is left to the window (it moves the window).
Item {
    id: view
    objectName: "onboardingView"

    property QtObject model: null

    readonly property QtObject coordinator: model ? model.coordinator : null
    readonly property bool reduceMotion: ReduceMotion.enabled

    width: 720
    height: 488

    // The model the view has appeared to.
    property QtObject attachedModel: null

    function attachModel() {
        if (attachedModel === model)
            return
        if (attachedModel)
            attachedModel.disappear()
        attachedModel = model
        if (!model) {
            stage.clear()
            return
        }
        model.appear()
        if (!stage.current || stage.current.step !== model.displayedStep)
            stage.showAtOnce(model.displayedStep)
    }

    onModelChanged: attachModel()
    Component.onCompleted: attachModel()
    Component.onDestruction: if (attachedModel) attachedModel.disappear()

    // The keyboard: Tab and Shift+Tab go through the step's buttons (a focus ring shows the one
    // reached) and Return, Enter or Space press it. With no button reached the view itself has the
    // keyboard: Return or Enter take the step's forward action, Escape its "Back" where it has one.
    focus: true
    Keys.onReturnPressed: (event) => { event.accepted = view.pressStepButton(button => button.isDefaultAction === true) }
    Keys.onEnterPressed: (event) => { event.accepted = view.pressStepButton(button => button.isDefaultAction === true) }
    Keys.onEscapePressed: (event) => {
        event.accepted = view.pressStepButton(button => button.isDefaultAction === false && button.title === "Back")
    }

    // Presses the first button of the step on the stage (in the order Tab goes) that `matches`;
    // nothing while a change settles. Returns whether one was pressed.
    function pressStepButton(matches) {
        if (!stage.current || (model && model.isTransitioning))
            return false
        const pending = [stage.current]
        while (pending.length > 0) {
            const item = pending.pop()
            if (!item.visible || !item.enabled)
                continue
            if (item.activeFocusOnTab && typeof item.trigger === "function" && matches(item)) {
                item.trigger()
                return true
            }
            for (let i = item.children.length - 1; i >= 0; --i)
                pending.push(item.children[i])
        }
        return false
    }

    // A button that goes with its step leaves the keyboard to the view again.
    Connections {
        target: view.Window.window
        function onActiveFocusItemChanged() {
            const window = view.Window.window
            if (window && window.active && (!window.activeFocusItem || window.activeFocusItem === window.contentItem))
                view.forceActiveFocus()
        }
    }

    Connections {
        target: view.model
        function onStepShown(animated) {
            view.forceActiveFocus()
            if (animated)
                stage.slideTo(view.model.displayedStep)
            else
                stage.showAtOnce(view.model.displayedStep)
        }
    }

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        color: "black"
    }

    Loader {
        objectName: "nebulaLoader"
        anchors.fill: parent
        active: !view.reduceMotion
        sourceComponent: NebulaView {
            objectName: "nebula"
            isAnimating: view.model ? view.model.isNebulaAnimating : true
            showsDarkMask: false
            transitionProgress: 0
            // Mirrored and enlarged about the centre.
            transform: Scale {
                origin.x: view.width / 2
                origin.y: view.height / 2
                xScale: -1.2
                yScale: 1.2
            }
        }
    }

    OnboardingBottomFadeOverlay {
        objectName: "bottomFade"
        anchors.fill: parent
        opacity: bottomFadeShown.value
        visible: opacity > 0

        AnimatedValue {
            id: bottomFadeShown
            target: view.model && view.model.showsBottomFade ? 1 : 0
            response: view.model ? view.model.springResponse : 0.3
            duration: view.model ? view.model.easeOutSeconds : 0
            bezier: Motion.easeOut
        }
    }

    Item {
        id: stage
        objectName: "stage"
        anchors.fill: parent

        // The page leaving and the page on the stage; each page is one step's screen.
        property Item current: null

        function clear() {
            for (let i = children.length - 1; i >= 0; --i) {
                if (!children[i].gone) {
                    children[i].gone = true
                    children[i].destroy()
                }
            }
            current = null
        }

        function showAtOnce(step) {
            bottomFadeShown.jumpTo(view.model && view.model.showsBottomFade ? 1 : 0)
            clear()
            current = pageComponent.createObject(stage, { step: step, offset: 0, shown: 1 })
        }

        function slideTo(step) {
            const fades = view.reduceMotion || view.model.stepSlide === "fade"
            const direction = view.model.stepSlide === "backward" ? -1 : 1
            const settings = { response: view.model.springResponse, seconds: view.model.easeOutSeconds }
            // Pages still leaving from an earlier change go at once.
            for (let i = children.length - 1; i >= 0; --i) {
                if (children[i] !== current && !children[i].gone) {
                    children[i].gone = true
                    children[i].destroy()
                }
            }
            if (current)
                current.leave(fades ? 0 : -direction, settings)
            current = pageComponent.createObject(stage, {
                step: step,
                offset: fades ? 0 : direction,
                shown: fades ? 0 : 1,
                response: settings.response,
                seconds: settings.seconds
            })
            current.arrive()
        }
    }

    OnboardingBottomProgressBar {
        objectName: "progressBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 6
        visible: view.model ? view.model.progressPhase >= 0 : false
        currentPhase: view.model && view.model.progressPhase >= 0 ? view.model.progressPhase : OnboardingProgressPhase.Mac
        enabled: false
    }

    // While a change settles the stage ignores the mouse.
    MouseArea {
        objectName: "transitionShield"
        anchors.fill: parent
        enabled: view.model ? view.model.isTransitioning : false
        acceptedButtons: Qt.AllButtons
        hoverEnabled: enabled
        preventStealing: true
    }

    // One step's screen, placed by `offset` (in stage widths: 1 off to the right) and `shown`
    // (opacity), which move on the change's curve.
    Component {
        id: pageComponent

        Item {
            id: page
            objectName: "page_" + step

            property string step
            property real offset: 0
            property real shown: 1
            property real response: 0.3
            property real seconds: 0
            property bool leaving: false
            property bool gone: false

            width: stage.width
            height: stage.height
            // A screen's backdrop may reach past its edges; while it slides it must not cover the
            // other screen.
            clip: true
            x: position.value * width
            opacity: visibility.value

            function leftTheStage() {
                if (!leaving || gone || position.running || visibility.running)
                    return
                gone = true
                destroy()
            }
            function arrive() {
                position.target = 0
                visibility.target = 1
            }
            function leave(to, settings) {
                leaving = true
                position.response = settings.response
                position.duration = settings.seconds
                visibility.response = settings.response
                visibility.duration = settings.seconds
                position.target = to
                if (to === 0)
                    visibility.target = 0
            }

            AnimatedValue {
                id: position
                target: page.offset
                response: page.response
                duration: page.seconds
                bezier: Motion.easeOut
                onRunningChanged: page.leftTheStage()
            }
            AnimatedValue {
                id: visibility
                target: page.shown
                response: page.response
                duration: page.seconds
                bezier: Motion.easeOut
                onRunningChanged: page.leftTheStage()
            }

            Loader {
                objectName: "screenLoader"
                anchors.fill: parent
                sourceComponent: view.screens[page.step] || null
            }
        }
    }

    readonly property var screens: ({
        welcome: welcomeScreen,
        howItWorks: howItWorksScreen,
        whyAccess: whyAccessScreen,
        restartForFullDiskAccess: restartScreen,
        messageStats: messageStatsScreen,
        connectIPhone: connectIPhoneScreen,
        syncing: syncingScreen,
        ready: readyScreen,
        warpPreview: warpPreviewScreen,
        syncAgain: syncAgainScreen,
        resyncing: resyncingScreen,
        resynced: syncAgainScreen
    })

    // The screens' bindings read the model and its coordinator through a test for null: when the
    // window goes (a quit, the relaunch that follows granted access), its view object may go before
    // the screens do, and the bindings are evaluated once more on the way.
    Component {
        id: welcomeScreen
        WelcomeStepView {
            objectName: "welcomeStep"
            onPrimaryAction: () => view.coordinator.advanceFromIntro()
        }
    }

    Component {
        id: howItWorksScreen
        HowItWorksStepView {
            objectName: "howItWorksStep"
            contentInset: 34
            onBack: () => view.coordinator.goBack()
            onContinue: () => view.coordinator.advanceFromIntro()
        }
    }

    Component {
        id: whyAccessScreen
        WhyAccessStepView {
            objectName: "whyAccessStep"
            contentInset: 34
            hasOpenedSettings: view.coordinator ? view.coordinator.hasOpenedFullDiskAccessSettings : false
            isConfirmingGranted: view.coordinator ? view.coordinator.isConfirmingFullDiskAccess : false
            onBack: () => view.coordinator.goBack()
            onOpenSettings: () => view.coordinator.openFullDiskAccessSettings()
            onConfirmGranted: () => view.coordinator.confirmFullDiskAccess()
        }
    }

    Component {
        id: restartScreen
        RestartForFullDiskAccessStepView {
            objectName: "restartStep"
            contentInset: 34
            onBack: () => view.coordinator.goBack()
            onQuitAndReopen: () => view.coordinator.restartForFullDiskAccess()
        }
    }

    Component {
        id: messageStatsScreen
        MessageStatsStepView {
            objectName: "messageStatsStep"
            contentInset: 34
            summary: view.model ? view.model.messageStatsSummary : null
            onBack: () => view.coordinator.goBack()
            onContinue: () => view.coordinator.performPrimaryAction()
        }
    }

    Component {
        id: connectIPhoneScreen
        ConnectIPhoneStepView {
            id: connectStep
            objectName: "connectIPhoneStep"
            contentInset: 34
            step: view.model ? view.model.makeConnectIPhoneStep(connectStep) : null
        }
    }

    Component {
        id: syncingScreen
        OnboardingSyncingStepView {
            id: syncingStep
            objectName: "syncingStep"
            viewModel: view.model ? view.model.makeSyncingViewModel(syncingStep) : null
            targetDeviceId: view.coordinator ? view.coordinator.pairedIPhoneDeviceId : ""
            backdropVisible: view.model ? view.model.backdropVisible : false
            onCompleted: view.coordinator.completeOnboarding()
            onPairingRequired: view.coordinator.restartInitialSync()
            onCopyDiagnostics: view.coordinator.copyDiagnosticsReport()
        }
    }

    Component {
        id: readyScreen
        OnboardingSuccessStepView {
            objectName: "readyStep"
            reportSource: view.model ? view.model.diagnosticsReportSource : null
            onShowWarpPreview: () => view.coordinator.setCurrentStep("warpPreview")
            onDone: () => view.model.finishOnboarding()
        }
    }

    Component {
        id: warpPreviewScreen
        OnboardingWarpPreviewStepView {
            objectName: "warpPreviewStep"
            onBack: () => view.coordinator.setCurrentStep("ready")
            onDone: () => view.model.finishOnboarding()
        }
    }

    Component {
        id: syncAgainScreen
        OnboardingSyncAgainStepView {
            objectName: "syncAgainStep"
            title: view.model ? view.model.syncAgainTitle : ""
            message: view.model ? view.model.syncAgainMessage : ""

            Repeater {
                model: view.model ? view.model.syncAgainActions : []
                delegate: Loader {
                    id: actionLoader
                    required property var modelData
                    objectName: "syncAgainAction"
                    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
                    sourceComponent: actionLoader.modelData.primary ? primaryAction : secondaryAction
                    // "Sync" asks for a fresh permission status first; the others end onboarding.
                    readonly property var run: () => actionLoader.modelData.syncAgain ? view.model.syncAgain()
                                                                                      : view.model.finishOnboarding()
                    Component {
                        id: primaryAction
                        OnboardingPrimaryButton {
                            objectName: "action_" + actionLoader.modelData.title
                            title: actionLoader.modelData.title
                            minWidth: actionLoader.modelData.minimumWidth
                            action: actionLoader.run
                        }
                    }
                    Component {
                        id: secondaryAction
                        OnboardingSecondaryButton {
                            objectName: "action_" + actionLoader.modelData.title
                            title: actionLoader.modelData.title
                            systemName: actionLoader.modelData.systemSymbol
                            action: actionLoader.run
                        }
                    }
                }
            }
        }
    }

    Component {
        id: resyncingScreen
        OnboardingResyncStepView {
            id: resyncStep
            objectName: "resyncingStep"
            viewModel: view.model ? view.model.makeResyncViewModel(resyncStep) : null
            onSynced: view.coordinator.setCurrentStep("resynced")
            onCopyDiagnostics: view.coordinator.copyDiagnosticsReport()
        }
    }
}
