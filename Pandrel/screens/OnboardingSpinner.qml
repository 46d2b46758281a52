import QtQuick

// The small circular activity indicator, in white: eight spokes fading round the circle, turning
// once a second while `running`.
Item {
    id: root

    property bool running: true

    implicitWidth: 16
    implicitHeight: 16

    Item {
        id: wheel
        anchors.fill: parent

        Repeater {
            model: 8
            Rectangle {
                required property int index
                x: (wheel.width - width) / 2
                y: 1
                width: 2
                height: wheel.height * 0.3
                radius: 1
                antialiasing: true
                color: "white"
                opacity: 1 - index * 0.1
                transform: Rotation {
                    origin.x: 1
                    origin.y: wheel.height / 2 - 1
                    angle: -45 * index
                }
            }
        }

        NumberAnimation on rotation {
            running: root.running
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
}
