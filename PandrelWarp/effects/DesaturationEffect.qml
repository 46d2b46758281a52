import QtQuick

// `source` moved towards its Rec. 709 grey by `amount` (0 keeps it, 1 is fully grey), drawn in the
// effect's own area in place of the source, which it hides.
Item {
    id: root

    property Item source
    property real amount: 1

    ShaderEffectSource {
        id: input
        sourceItem: root.source
        hideSource: true
        visible: false
    }

    ShaderEffect {
        anchors.fill: parent
        property var source: input
        property real amount: root.amount
        fragmentShader: "qrc:/PandrelWarp/EffectShaders/effectDesaturationFragment.qsb"
    }
}
