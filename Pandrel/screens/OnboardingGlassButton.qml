import QtQuick

// What both onboarding buttons are made of: a row of label parts (the button's children) inset by
// 11 points above and below and `horizontalInset` on each side, at least `minWidth` wide with the
// label centred, on a glass surface in a rounded rectangle of radius 22 that is also the area that
// takes clicks. A click calls `action` and nothing else; a disabled button (its own or an enclosing
// item's `enabled`) ignores clicks. While pressed the label dims, as a plain button's does. Tab
// reaches the button (a focus ring shows it) and Return, Enter or Space then press it.
Item {
    id: root

    property var action
    property real horizontalInset: 18
    property real minWidth: 0
    property var tint: undefined
    property bool isInteractive: false
    // The step's forward action, which Return takes when no control has the keyboard.
    property bool isDefaultAction: false
    readonly property alias pressed: pointer.pressed
    default property alias labelParts: label.data

    readonly property real cornerRadius: 22

    implicitWidth: Math.max(minWidth, label.implicitWidth + 2 * horizontalInset)
    implicitHeight: label.implicitHeight + 2 * 11

    Accessible.role: Accessible.Button
    Accessible.onPressAction: root.trigger()

    activeFocusOnTab: enabled
    Keys.onReturnPressed: root.trigger()
    Keys.onEnterPressed: root.trigger()
    Keys.onSpacePressed: root.trigger()

    function trigger() {
        if (enabled && typeof action === "function")
            action()
    }

    LiquidGlassSurface {
        anchors.fill: parent
        radius: root.cornerRadius
        tint: root.tint
        isInteractive: root.isInteractive
    }

    OnboardingFocusRing {
        radius: root.cornerRadius
    }

    Row {
        id: label
        objectName: "label"
        anchors.centerIn: parent
        spacing: 8
        opacity: pointer.pressed && pointer.containsMouse ? 0.7 : 1
        Behavior on opacity { NumberAnimation { duration: 100 } }
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: false
        containmentMask: QtObject {
            // Inside the rounded rectangle, corners cut as drawn.
            function contains(point: point) : bool {
                const r = Math.min(root.cornerRadius, root.width / 2, root.height / 2)
                if (point.x < 0 || point.y < 0 || point.x > root.width || point.y > root.height)
                    return false
                const dx = Math.max(r - point.x, point.x - (root.width - r), 0)
                const dy = Math.max(r - point.y, point.y - (root.height - r), 0)
                return dx * dx + dy * dy <= r * r
            }
        }
        onClicked: root.trigger()
    }
}
