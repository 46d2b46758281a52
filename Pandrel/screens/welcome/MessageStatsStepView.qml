import QtQuick
import Pandrel.Screens

// The statistics step: the heading and one sentence about what was read on this Mac, over an empty
// band where the stamp cards float in a window of their own, then "Back" and "Continue". The sentence
// is shown verbatim, since it may be the engine's error text; "Continue" is always enabled.
//
// `summary` is undefined or null while the statistics are not read, else an object with `success`
// (bool) and `errorMessage` (a string, or undefined or null when there is none).
Item {
    id: root

    property var summary: null
    property var onBack
    property var onContinue
    property real contentInset: 34

    readonly property string sentence: {
        if (!summary || summary.success)
            return "A few things we found on this Mac. Pair your iPhone next to see the full picture."
        if (typeof summary.errorMessage === "string")
            return summary.errorMessage
        return "We couldn't read every detail, but you can keep going."
    }

    InsetTextStepLayout {
        anchors.fill: parent
        contentInset: root.contentInset
        title: qsTr("A first look at how you text")
        body: root.sentence
        onBack: root.onBack

        // The area the stamp cards float over: nothing is drawn there.
        visual: Item {
            Item {
                objectName: "stampArea"
                x: 28
                y: 138
                width: Math.max(0, parent.width - 56)
                height: Math.max(0, parent.height - 138)
            }
        }

        trailing: OnboardingPrimaryButton {
            objectName: "continueButton"
            title: "Continue"
            minWidth: 190
            isLoading: false
            action: () => { if (typeof root.onContinue === "function") root.onContinue() }
        }
    }
}
