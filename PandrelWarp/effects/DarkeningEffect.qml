import QtQuick

// `source` with each colour channel scaled by `factor` (1 keeps it, 0 is black; alpha stays), drawn
// in the effect's own area in place of the source, which it hides.
Item {
    id: root

    property Item source
    property real factor: 1

    ShaderEffectSource {
        id: input
        sourceItem: root.source
        hideSource: true
        visible: false
    }

    ShaderEffect {
        anchors.fill: parent
        property var source: input
        property real factor: root.factor
        fragmentShader: "qrc:/PandrelWarp/EffectShaders/effectDarkeningFragment.qsb"
    }
}
