import QtQuick

// The arrangement most onboarding screens share: an illustration band at the top, a block of text
// under it and a footer band of buttons at the bottom, over a background that fills the stage. The
// screen picks the four numbers and the four items; every height comes from the stage's current
// size, so a resize lays it out again at once.
//
// Each slot item is placed into its area and fills it: the background the stage, the visual the band
// (its content centres itself), the content what the footer leaves below the band less the inset on
// the left, right and top, the footer its band less the inset on the left and right and
// `footerBottomInset` at the bottom. The footer band is exactly `footerHeight` tall whatever the
// content needs.
Item {
    id: root

    property real visualHeightRatio: 0
    property real contentInset: 0
    property real footerHeight: 0
    property real footerBottomInset: 0

    property Item background
    property Item visual
    property Item content
    property Item footer

    readonly property real visualHeight: height * visualHeightRatio
    readonly property real lowerHeight: height - visualHeight

    onBackgroundChanged: place(background, backgroundArea)
    onVisualChanged: place(visual, visualBand)
    onContentChanged: place(content, contentArea)
    onFooterChanged: place(footer, footerArea)

    function place(item, area) {
        if (!item)
            return
        item.parent = area
        item.anchors.fill = area
    }

    Item {
        id: backgroundArea
        anchors.fill: parent
    }

    Item {
        id: visualBand
        objectName: "visualBand"
        width: root.width
        height: root.visualHeight
    }

    // Up to the rest of the height, from the bottom of the band down.
    Item {
        id: lowerColumn
        objectName: "lowerColumn"
        y: root.visualHeight
        width: root.width
        height: Math.max(0, root.lowerHeight)

        Item {
            id: contentArea
            objectName: "contentArea"
            x: root.contentInset
            y: root.contentInset
            width: Math.max(0, parent.width - 2 * root.contentInset)
            height: Math.max(0, parent.height - root.footerHeight - root.contentInset)
        }

        // Always `footerHeight` tall; when the column is shorter than that, it reaches below it.
        Item {
            id: footerBand
            objectName: "footerBand"
            y: Math.max(0, parent.height - root.footerHeight)
            width: parent.width
            height: root.footerHeight

            Item {
                id: footerArea
                x: root.contentInset
                width: Math.max(0, parent.width - 2 * root.contentInset)
                height: Math.max(0, root.footerHeight - root.footerBottomInset)
            }
        }
    }
}
