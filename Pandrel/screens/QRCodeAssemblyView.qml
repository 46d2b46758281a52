import QtQuick
import PandrelWarp.Effects
import Pandrel.Screens

// The pairing QR code assembling itself in its 190-point square: the tiles fly in from scattered
// places, shrunk and transparent, spring into the grid one after another, and the whole code fades
// in over them from 0.55 s and covers their seams. The assembly starts when the view appears and
// again whenever the payload's key changes; a new image under the same key is shown without one.
// Under reduce motion nothing moves or scales: tiles and code only fade in, at once.
Item {
    id: view

    // A qrCodeAssemblyPayload (qr_code_assembly_payload.h).
    property var payload: null
    property bool isAssembled: false
    readonly property bool reduceMotion: ReduceMotion.enabled
    readonly property string assemblyKey: payload ? payload.assemblyKey : ""

    property string startedKey: ""
    property bool appeared: false

    implicitWidth: 190
    implicitHeight: 190

    function startAssembly() {
        startedKey = assemblyKey
        isAssembled = false
        assemblyStart.start(reduceMotion ? 0 : 0.04)
    }

    Component.onCompleted: {
        appeared = true
        startAssembly()
    }
    onAssemblyKeyChanged: if (appeared && assemblyKey !== startedKey) startAssembly()

    MainQueueDelay {
        id: assemblyStart
        onFired: view.isAssembled = true
    }

    Item {
        anchors.centerIn: parent
        width: 190
        height: 190
        clip: true

        Repeater {
            model: view.payload ? view.payload.tiles : []
            delegate: PixelImage {
                id: tile
                required property var modelData
                // 0 where the tile starts, 1 in place: a spring after the tile's delay, or under
                // reduce motion a 0.2 s ease-out at once.
                readonly property real progress: motion.value

                objectName: "tile" + modelData.id
                image: modelData.image
                width: modelData.renderSize.width
                height: modelData.renderSize.height
                x: modelData.finalCenter.x - width / 2 + (view.reduceMotion ? 0 : modelData.startOffset.width * (1 - progress))
                y: modelData.finalCenter.y - height / 2 + (view.reduceMotion ? 0 : modelData.startOffset.height * (1 - progress))
                scale: view.reduceMotion ? 1 : 0.94 + 0.06 * progress
                opacity: Math.max(0, Math.min(1, progress))

                AnimatedValue {
                    id: motion
                    target: view.isAssembled ? 1 : 0
                    delay: view.reduceMotion ? 0 : tile.modelData.delay
                    response: 0.44
                    dampingFraction: 0.86
                    duration: view.reduceMotion ? 0.2 : 0
                    bezier: Motion.easeOut
                }
            }
        }

        PixelImage {
            objectName: "wholeCode"
            anchors.fill: parent
            image: view.payload ? view.payload.qrImage : undefined
            preserveAspectFit: true
            opacity: fade.value

            // From 0.55 s, after the last tile has started moving (0.246 s); at once under reduce motion.
            AnimatedValue {
                id: fade
                target: view.isAssembled ? 1 : 0
                delay: view.reduceMotion ? 0 : 0.55
                duration: view.reduceMotion ? 0.2 : 0.16
                bezier: Motion.easeOut
            }
        }
    }
}
