import QtQuick

// `source` kept where `maskSource` is opaque: each pixel is scaled by the mask's alpha at the same
// place (a gradient mask fades the source along its stops). Drawn in the effect's own area in place
// of both items, which it hides.
Item {
    id: root

    property Item source
    property Item maskSource

    ShaderEffectSource {
        id: input
        sourceItem: root.source
        hideSource: true
        visible: false
    }

    ShaderEffectSource {
        id: mask
        sourceItem: root.maskSource
        hideSource: true
        visible: false
    }

    ShaderEffect {
        anchors.fill: parent
        property var source: input
        property var maskSource: mask
        fragmentShader: "qrc:/PandrelWarp/EffectShaders/effectAlphaMaskFragment.qsb"
    }
}
