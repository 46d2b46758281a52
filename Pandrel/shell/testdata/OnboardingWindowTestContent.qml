import QtQuick

// A stand-in for the onboarding screens in the window tests: an opaque page with one button that
// counts its clicks.
Rectangle {
    id: page

    property int clicks: 0

    color: "#2a4d8f"

    Rectangle {
        objectName: "testButton"
        x: 300
        y: 380
        width: 120
        height: 44
        radius: 8
        color: "#f2f2f2"

        MouseArea {
            anchors.fill: parent
            onClicked: page.clicks += 1
        }
    }
}
