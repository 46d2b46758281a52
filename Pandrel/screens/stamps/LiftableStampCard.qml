import QtQuick
import PandrelWarp.Effects
import Pandrel.Stamps

// One stamp of the stamp row: it peels in like a sticker after its delay, rests at a tilt with a
// soft double shadow, lifts under the pointer (its hover tilt, 8 × cardScale points higher, a
// stronger shadow, above its neighbours) and on a click offers its picture in a menu at the card
// with one entry, "Copy Image". Under reduce motion nothing peels, fades, grows, rises or lifts.
// The card's layout frame is the face's; the pointer and clicks count anywhere inside it.
Item {
    id: card

    property int variant: StampCardPeel.MostTexted
    property var summary
    property var allTimeScoreState
    property real cardScale: 1
    property real restingRotation: 0
    property real hoverRotation: 0
    property real restingYOffset: 0
    property real restingZIndex: 0
    property bool curlFromTop: true
    property real entranceTrigger: 0
    property real entranceDelayNanoseconds: 0
    property bool shouldAnimateEntrance: false
    // The postmark's date; the current date when not valid.
    property date postmarkDate
    // The anchor item once it has been reported.
    property Item shareAnchorView: null
    readonly property alias cardState: cardStateObject
    readonly property alias face: faceItem
    readonly property alias share: shareObject

    implicitWidth: faceItem.faceWidth
    implicitHeight: faceItem.faceHeight
    width: implicitWidth
    height: implicitHeight
    z: cardStateObject.zIndex

    Accessible.role: Accessible.Button
    Accessible.name: qsTr("Share stamp")

    // Renders the export picture and opens the menu at the anchor; nothing is shown before the
    // anchor has been reported or when no picture results.
    function shareAsImage() {
        if (!shareObject.render(faceItem)) return false
        if (!shareAnchorView) return false
        menu.openAt(shareAnchorView)
        return true
    }

    LiftableStampCardState {
        id: cardStateObject
        entranceTrigger: card.entranceTrigger
        entranceDelayNanoseconds: card.entranceDelayNanoseconds
        shouldAnimateEntrance: card.shouldAnimateEntrance
        reduceMotion: ReduceMotion.enabled
        scale: card.cardScale
        restingRotation: card.restingRotation
        hoverRotation: card.hoverRotation
        restingYOffset: card.restingYOffset
        restingZIndex: card.restingZIndex
    }
    Component.onDestruction: cardStateObject.cancelEntrance()

    StampShare { id: shareObject }

    Item {
        id: body
        objectName: "cardBody"
        anchors.fill: parent
        rotation: cardStateObject.rotation
        transform: Translate { y: cardStateObject.yOffset }

        SharePickerAnchorView {
            objectName: "shareAnchor"
            anchors.fill: parent
            onResolved: (view) => card.shareAnchorView = view
        }

        StampCardPeel {
            id: faceItem
            objectName: "stampFace"
            x: -margin
            y: -margin
            variant: card.variant
            summary: card.summary
            allTimeScoreState: card.allTimeScoreState
            faceScale: card.cardScale
            postmarkOpacity: 0.16
            postmarkDate: card.postmarkDate
            hoverLocationOverride: cardStateObject.cardHoverLocation
            curlFromTop: card.curlFromTop
            peelProgress: cardStateObject.peelProgress
            shadowLift: cardStateObject.liftAmount
            opacity: cardStateObject.cardOpacity
            scale: cardStateObject.growth
        }
    }

    HoverHandler {
        id: hover
        onHoveredChanged: {
            cardStateObject.hover(hovered)
            faceItem.trackPointer(hovered ? point.position : undefined)
        }
        onPointChanged: {
            if (!hovered) return
            cardStateObject.hoverMoved(point.position)
            faceItem.trackPointer(point.position)
        }
    }
    TapHandler {
        onTapped: card.shareAsImage()
    }

    StampShareMenu {
        id: menu
        onCopyImage: shareObject.copyImage()
    }
}
