import QtQuick
import PandrelWarp.Stars

// Eighty small white stars that twinkle slowly, as a screen's backdrop. It takes no input and is
// hidden from accessibility.
Item {
    id: root

    readonly property alias starLayer: starLayer

    enabled: false
    Accessible.ignored: true

    StarFieldLayer {
        id: starLayer
        anchors.fill: parent
    }
}
