import QtQuick
import PandrelWarp.Effects
import Pandrel.Screens

// The placeholder shown in the QR code's square while the code is being made: 25 small black squares
// in a centred 142-point grid, each swinging for ever between its dim and its bright opacity after
// its own delay (qr_code_loading_squares.h). Under reduce motion they stay at the dim opacity.
Item {
    id: view

    readonly property bool reduceMotion: ReduceMotion.enabled
    property bool animate: false

    implicitWidth: 190
    implicitHeight: 190

    Component.onCompleted: animate = !reduceMotion
    onReduceMotionChanged: animate = !reduceMotion

    FrameClock {
        id: clock
        running: view.animate
    }

    Grid {
        objectName: "squares"
        anchors.centerIn: parent
        columns: QRCodeLoadingSquares.columns
        columnSpacing: 8
        rowSpacing: 8

        Repeater {
            model: QRCodeLoadingSquares.count
            delegate: Rectangle {
                required property int index

                width: 22
                height: 22
                radius: 2
                antialiasing: true
                color: Qt.rgba(0, 0, 0, QRCodeLoadingSquares.level(index, clock.elapsed, view.animate))
            }
        }
    }
}
