import QtQuick
import Pandrel.Screens

// The strip along the bottom of the onboarding window: one segment per onboarding phase, sharing the
// width with 2-point gaps. Phases done are white at 44 %, the current one is the accent, those to
// come are white at 16 %; a change of phase blends the colours over 0.24 s (ease in and out). To
// assistive technology it is one element named after the current phase.
Item {
    id: root

    // The raw value of the current OnboardingProgressPhase.
    property int currentPhase: OnboardingProgressPhase.Mac

    implicitHeight: 6

    Accessible.role: Accessible.ProgressBar
    Accessible.name: qsTr("Onboarding progress, %1").arg(OnboardingProgressPhase.spokenName(currentPhase))

    Row {
        id: segments
        anchors.fill: parent
        spacing: 2

        Repeater {
            model: OnboardingProgressPhase.allCases
            Rectangle {
                objectName: "segment"
                required property int modelData
                readonly property int count: OnboardingProgressPhase.allCases.length
                width: (segments.width - (count - 1) * segments.spacing) / count
                height: segments.height
                color: modelData < root.currentPhase ? Qt.rgba(1, 1, 1, 0.44)
                     : modelData === root.currentPhase ? BrandStyle.brandAccentColor
                     : Qt.rgba(1, 1, 1, 0.16)
                Behavior on color {
                    ColorAnimation {
                        duration: 240
                        easing.type: Easing.BezierSpline
                        easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
                    }
                }
            }
        }
    }
}
