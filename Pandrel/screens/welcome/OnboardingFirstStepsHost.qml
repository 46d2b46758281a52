import QtQuick
import Pandrel.Screens

// The first steps of onboarding as the coordinator moves through them: the screen of its current
// step (welcome, how it works, why access, restart, statistics), built with the coordinator's flags
// and wired to its operations. Other steps show nothing here. `coordinator` is the coordinator's
// QObject face; `summary` the statistics summary for the statistics step (see MessageStatsStepView).
Item {
    id: root

    property QtObject coordinator
    property var summary: null

    readonly property string step: coordinator ? coordinator.currentStep : ""

    Loader {
        objectName: "stepLoader"
        anchors.fill: parent
        sourceComponent: {
            switch (root.step) {
            case "welcome": return welcome
            case "howItWorks": return howItWorks
            case "whyAccess": return whyAccess
            case "restartForFullDiskAccess": return restart
            case "messageStats": return messageStats
            default: return null
            }
        }
    }

    Component {
        id: welcome
        WelcomeStepView {
            objectName: "welcomeStep"
            onPrimaryAction: () => root.coordinator.advanceFromIntro()
        }
    }

    Component {
        id: howItWorks
        HowItWorksStepView {
            objectName: "howItWorksStep"
            contentInset: 34
            onBack: () => root.coordinator.goBack()
            onContinue: () => root.coordinator.performPrimaryAction()
        }
    }

    Component {
        id: whyAccess
        WhyAccessStepView {
            objectName: "whyAccessStep"
            contentInset: 34
            hasOpenedSettings: root.coordinator.hasOpenedFullDiskAccessSettings
            isConfirmingGranted: root.coordinator.isConfirmingFullDiskAccess
            onBack: () => root.coordinator.goBack()
            onOpenSettings: () => root.coordinator.openFullDiskAccessSettings()
            onConfirmGranted: () => root.coordinator.confirmFullDiskAccess()
        }
    }

    Component {
        id: restart
        RestartForFullDiskAccessStepView {
            objectName: "restartStep"
            contentInset: 34
            onBack: () => root.coordinator.goBack()
            onQuitAndReopen: () => root.coordinator.restartForFullDiskAccess()
        }
    }

    Component {
        id: messageStats
        MessageStatsStepView {
            objectName: "messageStatsStep"
            contentInset: 34
            summary: root.summary
            onBack: () => root.coordinator.goBack()
            onContinue: () => root.coordinator.performPrimaryAction()
        }
    }
}
