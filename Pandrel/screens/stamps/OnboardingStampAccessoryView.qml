import QtQuick
import Pandrel.Stamps

// The whole content of the stamp accessory window: the stamp row at stamp scale 0.92, 112 points
// below the window's top, centred, and scaled about its centre by the auxiliary window fade's
// `accessoryScale` (the shell keeps that property in step with the fade object), or not at all with
// reduce motion. No controls of its own; the cards handle their clicks.
Item {
    id: view

    property real accessoryScale: 1
    property bool reduceMotion: false
    property var summary
    property real entranceTrigger: 0
    property bool shouldAnimateEntrance: false
    property alias postmarkDate: row.postmarkDate
    readonly property alias row: row

    StampCardRow {
        id: row
        objectName: "accessoryStampRow"
        anchors.top: parent.top
        anchors.topMargin: 112
        anchors.horizontalCenter: parent.horizontalCenter
        width: implicitWidth
        height: implicitHeight
        summary: view.summary
        stampScale: 0.92
        entranceTrigger: view.entranceTrigger
        shouldAnimateEntrance: view.shouldAnimateEntrance
        transformOrigin: Item.Center
        scale: view.reduceMotion ? 1 : view.accessoryScale
    }
}
