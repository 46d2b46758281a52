import QtQuick
import Pandrel.Screens
import PandrelWarp.Effects

// A horizontal progress bar drawn as a glass capsule with a luminous pink fill. It fills the size it
// is given: the channel is inset 4 on every side (innerWidth × innerHeight), and the fill reveals
// `progress` (clamped to 0 … 1) of a gradient that always spans the whole channel, so more of it
// shows from the left as the value grows, with round ends. It does not animate by itself: a caller
// that wants it to glide animates `progress`.
Item {
    id: root

    property real progress: 0

    readonly property real innerWidth: Math.max(0, width - 8)
    readonly property real innerHeight: Math.max(0, height - 8)
    // NaN counts as nothing done.
    readonly property real clampedProgress: progress > 1 ? 1 : (progress > 0 ? progress : 0)
    readonly property real fillWidth: clampedProgress * innerWidth

    // The two shadows of the whole bar, below it: the accent glow, then a dark one.
    Repeater {
        model: [
            { color: Qt.rgba(BrandStyle.brandAccentColor.r, BrandStyle.brandAccentColor.g, BrandStyle.brandAccentColor.b, 1),
              opacity: 0.2, radius: 16, y: 6 },
            { color: "black", opacity: 0.22, radius: 18, y: 10 }
        ]
        delegate: Item {
            required property var modelData
            x: -modelData.radius
            y: modelData.y - modelData.radius
            width: root.width + 2 * modelData.radius
            height: root.height + 2 * modelData.radius
            visible: root.width > 0 && root.height > 0
            Item {
                id: silhouette
                anchors.fill: parent
                Rectangle {
                    x: modelData.radius
                    y: modelData.radius
                    width: root.width
                    height: root.height
                    radius: Math.min(width, height) / 2
                    color: modelData.color
                }
            }
            BlurEffect {
                anchors.fill: parent
                source: silhouette
                radius: modelData.radius
                opacity: modelData.opacity
            }
        }
    }

    // 1. The track: the glass surface's drawn form in a rounded rectangle of half the height, under a
    // capsule of black at 10 % outlined in white at 22 %.
    LiquidGlassSurface {
        objectName: "trackGlass"
        anchors.fill: parent
        radius: root.height / 2
    }
    Rectangle {
        objectName: "track"
        anchors.fill: parent
        radius: Math.min(width, height) / 2
        color: Qt.rgba(0, 0, 0, 0.1)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.22)
        antialiasing: true
    }

    // 2. The channel, masked by a capsule inset 2 from the bar's edges.
    Item {
        id: channelArea
        x: 2
        y: 2
        width: Math.max(0, root.width - 4)
        height: Math.max(0, root.height - 4)

        Item {
            id: channelContent
            anchors.fill: parent

            Item {
                objectName: "channel"
                x: 2
                y: 2
                width: root.innerWidth
                height: root.innerHeight

                // The empty channel.
                Rectangle {
                    anchors.fill: parent
                    radius: Math.min(width, height) / 2
                    color: Qt.rgba(1, 1, 1, 0.075)
                }

                // The top sheen, 7 right and 5 up of the channel's middle.
                Rectangle {
                    objectName: "topSheen"
                    x: 7
                    y: (parent.height - height) / 2 - 5
                    width: Math.max(0, root.width - 14)
                    height: 9
                    radius: height / 2
                    gradient: Gradient {
                        GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.28) }
                        GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0.08) }
                        GradientStop { position: 1; color: Qt.rgba(1, 1, 1, 0) }
                    }
                }

                // The fill: the whole gradient with its sheen, revealed `fillWidth` wide as a capsule.
                Item {
                    id: fillContent
                    anchors.fill: parent
                    visible: root.fillWidth > 0
                    Rectangle {
                        objectName: "fillGradient"
                        anchors.fill: parent
                        radius: Math.min(width, height) / 2
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop {
                                position: 0
                                color: Qt.rgba(BrandStyle.brandAccentColor.r, BrandStyle.brandAccentColor.g, BrandStyle.brandAccentColor.b, 0.84)
                            }
                            GradientStop { position: 0.5; color: BrandStyle.brandAccentColor }
                            GradientStop { position: 1; color: Qt.rgba(1, 0.16, 0.54, 1) }
                        }
                    }
                    Rectangle {
                        objectName: "fillSheen"
                        x: 5
                        y: (parent.height - height) / 2 - 4
                        width: Math.max(0, root.innerWidth - 10)
                        height: 8
                        radius: height / 2
                        gradient: Gradient {
                            GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.38) }
                            GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0.1) }
                            GradientStop { position: 1; color: Qt.rgba(1, 1, 1, 0) }
                        }
                    }
                }
                Item {
                    id: fillMask
                    anchors.fill: parent
                    visible: root.fillWidth > 0
                    Rectangle {
                        objectName: "fill"
                        width: root.fillWidth
                        height: root.innerHeight
                        radius: Math.min(width, height) / 2
                        antialiasing: true
                    }
                }
                AlphaMaskEffect {
                    anchors.fill: parent
                    visible: root.fillWidth > 0 && root.innerHeight > 0
                    source: fillContent
                    maskSource: fillMask
                }
            }
        }

        Rectangle {
            id: channelMask
            anchors.fill: parent
            radius: Math.min(width, height) / 2
            antialiasing: true
        }

        AlphaMaskEffect {
            anchors.fill: parent
            visible: channelArea.width > 0 && channelArea.height > 0
            source: channelContent
            maskSource: channelMask
        }
    }
}
