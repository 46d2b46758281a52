import QtQuick
import PandrelWarp.Effects
import PandrelWarp.Nebula

// The sync screens' dark stage: black, and over it the animated nebula mirrored top to bottom,
// enlarged by 1.24, raised by 12, its colours at 82 % saturation and darkened (each channel at 88 %).
// Under reduced motion the stage is plain black.
Item {
    id: root

    property bool reduceMotion: ReduceMotion.enabled

    Rectangle {
        objectName: "stageBlack"
        anchors.fill: parent
        color: "black"
    }

    Loader {
        objectName: "stageNebula"
        anchors.fill: parent
        active: !root.reduceMotion
        sourceComponent: Item {
            NebulaView {
                id: nebula
                anchors.fill: parent
                isAnimating: true
                showsDarkMask: false
                transitionProgress: 0
            }
            DesaturationEffect {
                id: desaturated
                anchors.fill: parent
                source: nebula
                amount: 1 - 0.82
            }
            DarkeningEffect {
                anchors.fill: parent
                source: desaturated
                factor: 0.88
                transform: [
                    Scale {
                        origin.x: root.width / 2
                        origin.y: root.height / 2
                        xScale: 1.24
                        yScale: -1.24
                    },
                    Translate { y: -12 }
                ]
            }
        }
    }
}
