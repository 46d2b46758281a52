import QtQuick
import PandrelWarp.Nebula

// The nebula as a screen's background. Opaque black until (and unless) the renderer runs.
Item {
    id: root

    property bool isAnimating: true
    property bool showsDarkMask: false
    property real transitionProgress: 0
    // The folder of compiled shader functions; read once, when the view is made.
    property string shaderLibrary: ":/PandrelWarp/NebulaShaders"
    readonly property alias renderer: renderer

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    NebulaRenderer {
        id: renderer
        anchors.fill: parent
        visible: available
        isAnimating: root.isAnimating
        showsDarkMask: root.showsDarkMask
        transitionProgress: root.transitionProgress
        shaderLibrary: root.shaderLibrary

        onStaticLayersInvalidated: {
            fullA.scheduleUpdate()
            fullB.scheduleUpdate()
            quarterA.scheduleUpdate()
            quarterB.scheduleUpdate()
            halfA.scheduleUpdate()
            halfB.scheduleUpdate()
        }

        // What does not move, drawn into layers once per size: background → conic shape → four blur
        // steps (quarter, quarter, half, half).
        NebulaPass { id: backgroundPass; anchors.fill: parent; renderer: renderer; step: NebulaPass.Background }
        ShaderEffectSource { id: fullA; sourceItem: backgroundPass; hideSource: true; live: false; visible: false; smooth: true; textureSize: renderer.fullSize }
        NebulaPass { id: conicPass; anchors.fill: parent; renderer: renderer; step: NebulaPass.ConicShape; source: fullA }
        ShaderEffectSource { id: fullB; sourceItem: conicPass; hideSource: true; live: false; visible: false; smooth: true; textureSize: renderer.fullSize }
        NebulaPass { id: blur0Pass; anchors.fill: parent; renderer: renderer; step: NebulaPass.Blur0; source: fullB }
        ShaderEffectSource { id: quarterA; sourceItem: blur0Pass; hideSource: true; live: false; visible: false; smooth: true; textureSize: renderer.quarterSize }
        NebulaPass { id: blur1Pass; anchors.fill: parent; renderer: renderer; step: NebulaPass.Blur1; source: quarterA }
        ShaderEffectSource { id: quarterB; sourceItem: blur1Pass; hideSource: true; live: false; visible: false; smooth: true; textureSize: renderer.quarterSize }
        NebulaPass { id: blur2Pass; anchors.fill: parent; renderer: renderer; step: NebulaPass.Blur2; source: quarterB }
        ShaderEffectSource { id: halfA; sourceItem: blur2Pass; hideSource: true; live: false; visible: false; smooth: true; textureSize: renderer.halfSize }
        NebulaPass { id: blur3Pass; anchors.fill: parent; renderer: renderer; step: NebulaPass.Blur3; source: halfA }
        ShaderEffectSource { id: halfB; sourceItem: blur3Pass; hideSource: true; live: false; visible: false; smooth: true; textureSize: renderer.halfSize }

        // Every frame: the nebula from the blurred layer, straight into the window or, with the dark
        // mask, into a full-size layer the dark-shape pass reads.
        NebulaPass { id: nebulaPass; anchors.fill: parent; renderer: renderer; step: NebulaPass.Nebula; source: halfB }
        ShaderEffectSource { id: nebulaLayer; sourceItem: nebulaPass; hideSource: renderer.showsDarkMask; live: renderer.showsDarkMask; visible: false; smooth: true; textureSize: renderer.fullSize }
        NebulaPass { anchors.fill: parent; renderer: renderer; step: NebulaPass.DarkShape; source: nebulaLayer; visible: renderer.showsDarkMask }
    }
}
