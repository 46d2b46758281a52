import QtQuick
import Pandrel.Stamps

// The three shareable stamps over the message-statistics step: most texted, lifetime count (with
// the user's anonymous worldwide rank) and best year, left to right, with a hint under them. A new
// entrance trigger replaces the cards, which then play their entrance again; the ranking lives
// beside them and is not affected.
Item {
    id: row

    property var summary
    property real stampScale: 0.92
    property real entranceTrigger: 0
    property bool shouldAnimateEntrance: false
    // The postmarks' date; the current date when not valid.
    property date postmarkDate
    readonly property alias ranking: rankingObject
    readonly property var allTimeScoreState: rankingObject.state

    implicitWidth: cards.count > 0 ? cards.itemAt(0).implicitWidth : 0
    implicitHeight: cards.count > 0 ? cards.itemAt(0).implicitHeight : 0

    // The ranking's key names the current month: every evaluation of the row's inputs computes it
    // afresh, so the first one in a new month ranks again.
    StampAllTimeRanking {
        id: rankingObject
        summary: row.summary
    }
    onEntranceTriggerChanged: rankingObject.evaluate()
    onStampScaleChanged: rankingObject.evaluate()
    onShouldAnimateEntranceChanged: rankingObject.evaluate()

    Repeater {
        id: cards
        model: [row.entranceTrigger]
        delegate: Column {
            objectName: "stampColumn"
            anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
            spacing: 12 * row.stampScale

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 30 * row.stampScale

                Repeater {
                    model: [
                        { variant: StampCardPeel.MostTexted, resting: -4, hover: -6, y: 8, z: 0, top: true, delay: 0 },
                        { variant: StampCardPeel.Lifetime, resting: 1.5, hover: 0.5, y: -12, z: 2, top: false, delay: 520000000 },
                        { variant: StampCardPeel.BestYear, resting: 5, hover: 7, y: 6, z: 0, top: true, delay: 1040000000 }
                    ]
                    delegate: LiftableStampCard {
                        required property var modelData
                        objectName: "stampCard" + modelData.variant
                        variant: modelData.variant
                        summary: row.summary
                        allTimeScoreState: rankingObject.state
                        cardScale: row.stampScale
                        restingRotation: modelData.resting
                        hoverRotation: modelData.hover
                        restingYOffset: modelData.y
                        restingZIndex: modelData.z
                        curlFromTop: modelData.top
                        entranceTrigger: row.entranceTrigger
                        entranceDelayNanoseconds: modelData.delay
                        shouldAnimateEntrance: row.shouldAnimateEntrance
                        postmarkDate: row.postmarkDate
                    }
                }
            }

            Text {
                objectName: "stampHint"
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Click a stamp to share")
                color: Qt.rgba(1, 1, 1, 0.74)
                font.pixelSize: 12
                font.weight: Font.Medium
                Accessible.ignored: true
            }
        }
    }
}
