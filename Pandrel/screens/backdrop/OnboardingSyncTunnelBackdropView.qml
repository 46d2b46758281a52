// The whole content of the transparent backdrop window around the onboarding window: the warp
// gallery of the user's messages, centred on the portal (the onboarding window's frame in this
// view's coordinates), clear everywhere else. The model decides the canvas, the exclusion band, the
// hold and the finale's hand-over; the host gives portalFrame and entranceTrigger.
import QtQuick
import PandrelWarp.Gallery
import Pandrel.Screens.Backdrop

Item {
    id: root

    property rect portalFrame
    property int entranceTrigger: 0
    property SyncTunnelBackdropModel model: SyncTunnelBackdropModel {
        portalFrame: root.portalFrame
        backdropSize: Qt.size(root.width, root.height)
    }
    readonly property alias gallery: gallery

    WarpGalleryItem {
        id: gallery
        x: root.model.canvasOrigin.x
        y: root.model.canvasOrigin.y
        width: root.model.canvasSize.width
        height: root.model.canvasSize.height
        isAnimating: true
        isHeld: root.model.isHeld
        prefersReducedMotion: root.model.reduceMotion
        messages: root.model.deck
        rendersTransparentBackground: true
        acceptsInput: true
        portalExclusion: root.model.portalExclusion
        finaleTrigger: root.model.finaleTrigger
        entranceTrigger: root.entranceTrigger
        finaleStyle: root.model.finaleStyle
        isFinalePresentationActive: root.model.isFinalePresentationActive
        onFinaleFlashPoint: root.model.galleryFlashPoint()
        onFinaleFinished: root.model.galleryFinished()
    }

    Component.onCompleted: root.model.appeared()
    Component.onDestruction: root.model.disappeared()
}
