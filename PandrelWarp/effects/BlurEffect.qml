import QtQuick

// A Gaussian blur of `source` (standard deviation radius / 2, nothing beyond `radius` pixels), drawn
// in the effect's own area in place of the source, which it hides. Two passes: across, then down.
// Both passes draw into textures, again only when the source changes: each frame of the window then
// draws the blurred picture as it stands, not the blur (dozens of samples a pixel) anew.
Item {
    id: root

    property Item source
    property real radius: 8

    ShaderEffectSource {
        id: input
        sourceItem: root.source
        hideSource: true
        visible: false
    }

    ShaderEffect {
        id: across
        anchors.fill: parent
        property var source: input
        property real radius: root.radius
        property vector2d texelStep: Qt.vector2d(1 / Math.max(width, 1), 0)
        fragmentShader: "qrc:/PandrelWarp/EffectShaders/effectBlurFragment.qsb"
    }

    ShaderEffectSource {
        id: acrossPass
        sourceItem: across
        hideSource: true
        visible: false
    }

    ShaderEffect {
        anchors.fill: parent
        layer.enabled: true
        property var source: acrossPass
        property real radius: root.radius
        property vector2d texelStep: Qt.vector2d(0, 1 / Math.max(height, 1))
        fragmentShader: "qrc:/PandrelWarp/EffectShaders/effectBlurFragment.qsb"
    }
}
