import QtQuick
import PandrelWarp.Effects
import Pandrel.Screens

// The onboarding screen on which the Mac pairs with the phone, drawn from `step` (a
// ConnectIPhoneStepObject, connect_iphone_step_object.h), which decides everything shown here: the
// picture (the unfinished-setup symbol, the claiming phone, the paired devices or the QR card), the
// caption and the footer's buttons. The view reports its appearance and disappearance and the
// presses of its buttons to `step`. It draws no background of its own.
Item {
    id: root

    // A ConnectIPhoneStepObject.
    property var step: null
    property real contentInset: 34

    readonly property string visualKind: step ? step.visual : ""

    Component.onCompleted: {
        if (!step)
            return
        phaseChanges.lastPhase = step.phase
        step.appear()
    }
    Component.onDestruction: if (step) step.disappear()

    // Each change of phase fades the new state in, over the time the step gives for it.
    Connections {
        id: phaseChanges
        target: root.step
        property string lastPhase
        function onChanged() {
            if (root.step.phase === lastPhase)
                return
            lastPhase = root.step.phase
            phaseFade.duration = root.step.phaseAnimationSeconds * 1000
            phaseFade.restart()
        }
    }

    NumberAnimation {
        id: phaseFade
        target: stage
        property: "stateOpacity"
        from: 0
        to: 1
        easing.type: Easing.InOutQuad
    }

    OnboardingFadedStageLayout {
        id: stage
        objectName: "stage"
        anchors.fill: parent
        visualHeightRatio: 0.57
        contentInset: root.contentInset
        footerHeight: 58
        footerBottomInset: 40

        property real stateOpacity: 1

        background: Item {}

        visual: Item {
            Item {
                objectName: "visualGroup"
                anchors.fill: parent
                anchors.topMargin: root.contentInset * 0.5
                anchors.bottomMargin: -root.contentInset * 0.5
                opacity: stage.stateOpacity

                SystemSymbol {
                    objectName: "interruptedSymbol"
                    visible: root.visualKind === "interruptedSetup"
                    anchors.centerIn: parent
                    name: "arrow.triangle.2.circlepath"
                    pointSize: 84
                    symbolOpacity: 0.96
                }

                Column {
                    objectName: "claimingPhone"
                    visible: root.visualKind === "awaitingConfirmation"
                    anchors.centerIn: parent
                    spacing: 14
                    Accessible.role: Accessible.StaticText
                    Accessible.name: deviceNameText.text

                    Item {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: phoneSymbol.width
                        height: 100
                        SystemSymbol {
                            id: phoneSymbol
                            anchors.centerIn: parent
                            name: "iphone"
                            pointSize: 84
                            symbolOpacity: 0.96
                        }
                    }

                    Text {
                        id: deviceNameText
                        objectName: "claimingPhoneName"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(400, implicitWidth)
                        text: root.step ? root.step.deviceName : ""
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        color: Qt.rgba(1, 1, 1, 0.94)
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                    }
                }

                Row {
                    objectName: "pairedRow"
                    visible: root.visualKind === "paired"
                    anchors.centerIn: parent
                    spacing: 24

                    DeviceColumn {
                        objectName: "phoneColumn"
                        symbol: "iphone"
                        title: root.step ? root.step.pairedDeviceTitle : ""
                    }
                    Item {
                        width: checkmark.width
                        height: checkmark.height + 28
                        SystemSymbol {
                            id: checkmark
                            objectName: "checkmark"
                            y: 28
                            name: "checkmark"
                            pointSize: 26
                            symbolOpacity: 0.96
                        }
                    }
                    DeviceColumn {
                        objectName: "macColumn"
                        symbol: "laptopcomputer"
                        title: "This Mac"
                    }
                }

                // On whole pixels, so that the code's modules stay sharp.
                QRCard {
                    objectName: "qrCard"
                    visible: root.visualKind === "qrCard"
                    x: Math.round((parent.width - width) / 2)
                    y: Math.round((parent.height - height) / 2)
                }
            }
        }

        // The caption lies in its band: from the top of the content down to 8 above the footer's
        // buttons, which stand on the footer band's bottom line and so reach above the band. A
        // caption taller than that rises into the inset above it, by up to three quarters of it;
        // taller still, its subtitle and then its error line give up lines (ending in an ellipsis)
        // rather than reach the buttons. No state draws text over the footer.
        content: Item {
            id: captionBand
            readonly property real bottomLimit: height + stage.footerHeight - stage.footerBottomInset - footerBar.implicitHeight - 8
            readonly property real rise: root.contentInset * 0.75
            readonly property real room: bottomLimit + rise

            Column {
                id: caption
                objectName: "caption"
                y: Math.max(-captionBand.rise, Math.min(0, captionBand.bottomLimit - height))
                width: parent.width
                spacing: 0
                opacity: stage.stateOpacity

                Column {
                    width: parent.width
                    spacing: 6

                    Text {
                        id: titleText
                        objectName: "title"
                        width: parent.width
                        text: root.step ? root.step.title : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        color: Qt.rgba(1, 1, 1, 0.97)
                        font.pixelSize: 22
                        font.weight: Font.DemiBold
                    }

                    Text {
                        id: subtitleText
                        objectName: "subtitle"
                        visible: text !== ""
                        width: parent.width
                        text: root.step ? root.step.subtitle : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        // What the band leaves below the title and above the lines under it.
                        maximumLineCount: Math.max(1, Math.floor((captionBand.room - titleText.height - 6
                                                                  - (instructionBlock.visible ? instructionBlock.height : 0)
                                                                  - (statusBlock.visible ? statusBlock.height : 0)
                                                                  - (errorBlock.visible ? 14 + fontMetrics.height : 0))
                                                                 / subtitleMetrics.height))
                        elide: Text.ElideRight
                        color: Qt.rgba(1, 1, 1, 0.82)
                        font.pixelSize: 15
                        FontMetrics {
                            id: subtitleMetrics
                            font: subtitleText.font
                        }
                    }
                }

                Item {
                    id: instructionBlock
                    visible: instructionText.text !== ""
                    width: parent.width
                    height: instructionText.height + 8
                    Text {
                        id: instructionText
                        objectName: "instruction"
                        y: 8
                        width: parent.width
                        text: root.step ? root.step.instruction : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Qt.rgba(1, 1, 1, 0.68)
                        font.pixelSize: 14
                        font.weight: Font.Medium
                    }
                }

                Item {
                    id: statusBlock
                    visible: statusText.text !== ""
                    width: parent.width
                    height: statusRow.height + 16
                    Row {
                        id: statusRow
                        objectName: "statusRow"
                        y: 16
                        spacing: 8
                        Rectangle {
                            objectName: "statusDot"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 7
                            height: 7
                            radius: 3.5
                            antialiasing: true
                            color: Qt.rgba(BrandStyle.brandAccentColor.r, BrandStyle.brandAccentColor.g, BrandStyle.brandAccentColor.b, 0.88)
                        }
                        Text {
                            id: statusText
                            objectName: "status"
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.step ? root.step.status : ""
                            textFormat: Text.PlainText
                            color: Qt.rgba(1, 1, 1, 0.78)
                            font.pixelSize: 14
                            font.weight: Font.Medium
                        }
                    }
                }

                Item {
                    id: errorBlock
                    visible: root.step ? root.step.hasError : false
                    width: parent.width
                    height: errorText.height + 14
                    Text {
                        id: errorText
                        objectName: "error"
                        y: 14
                        width: parent.width
                        text: root.step ? root.step.error : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        // The lines the band has left, the last one ending in an ellipsis.
                        maximumLineCount: Math.max(1, Math.floor((captionBand.room - errorBlock.y - 14) / fontMetrics.height))
                        elide: Text.ElideRight
                        // The line keeps its height when the text is empty.
                        height: Math.max(implicitHeight, fontMetrics.height)
                        color: Qt.rgba(1, 0.584, 0, 0.85)
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        FontMetrics {
                            id: fontMetrics
                            font: errorText.font
                        }
                    }
                }
            }
        }

        footer: OnboardingFooterBar {
            id: footerBar
            leading: OnboardingSecondaryButton {
                objectName: "leadingButton"
                visible: root.step ? root.step.hasLeading : false
                enabled: root.step ? root.step.leadingEnabled : false
                width: implicitWidth
                height: implicitHeight
                title: root.step ? root.step.leadingTitle : ""
                systemName: root.step ? root.step.leadingSymbol : ""
                action: () => root.step.pressLeading()
            }
            trailing: Item {
                objectName: "trailing"
                width: primaryButton.visible ? primaryButton.implicitWidth : shareRow.implicitWidth
                height: primaryButton.visible ? primaryButton.implicitHeight : shareRow.implicitHeight

                OnboardingPrimaryButton {
                    id: primaryButton
                    objectName: "primaryButton"
                    visible: root.step ? root.step.hasPrimary : false
                    width: implicitWidth
                    height: implicitHeight
                    title: root.step ? root.step.primaryTitle : ""
                    minWidth: root.step ? root.step.primaryMinWidth : 0
                    isLoading: root.step ? root.step.primaryLoading : false
                    action: () => root.step.pressPrimary()
                }

                Row {
                    id: shareRow
                    objectName: "shareRow"
                    visible: !primaryButton.visible
                    spacing: 12

                    Loader {
                        active: root.step ? root.step.shareURL !== "" : false
                        sourceComponent: AirDropShareButton {
                            objectName: "shareButton"
                            width: implicitWidth
                            height: implicitHeight
                            label: root.step.shareLabel
                            url: root.step.shareURL
                        }
                    }
                }
            }
        }
    }

    // A device with its name under it, 140 wide.
    component DeviceColumn: Column {
        property alias symbol: glyph.name
        property alias title: titleText.text
        width: 140
        spacing: 10

        Item {
            width: parent.width
            height: 62 + 16
            SystemSymbol {
                id: glyph
                anchors.centerIn: parent
                pointSize: 62
                symbolOpacity: 0.94
            }
        }

        Text {
            id: titleText
            objectName: "deviceTitle"
            width: parent.width
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: Qt.rgba(1, 1, 1, 0.92)
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
    }

    // The QR code on its white card: 206 × 206, corner radius 18, outlined in white at 44 %, on a glass
    // surface tinted white at 78 %, casting a shadow of black at 22 % (radius 18, 10 down). The code
    // itself, or the loading squares while it is being made, sits in the middle 190 × 190.
    component QRCard: Item {
        width: 206
        height: 206

        Item {
            id: shadowShape
            x: -18
            y: 10 - 18
            width: parent.width + 36
            height: parent.height + 36
            Rectangle {
                x: 18
                y: 18
                width: 206
                height: 206
                radius: 18
                color: "black"
            }
        }
        BlurEffect {
            anchors.fill: shadowShape
            source: shadowShape
            radius: 18
            opacity: 0.22
        }

        LiquidGlassSurface {
            anchors.fill: parent
            radius: 18
            tint: Qt.rgba(1, 1, 1, 0.78)
        }

        Rectangle {
            objectName: "qrCardFace"
            anchors.fill: parent
            radius: 18
            antialiasing: true
            color: "white"
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.44)
        }

        Loader {
            objectName: "qrCode"
            anchors.centerIn: parent
            width: 190
            height: 190
            sourceComponent: root.step && root.step.qrPayload ? assembly : loading
        }

        Component {
            id: assembly
            QRCodeAssemblyView {
                objectName: "qrAssembly"
                payload: root.step.qrPayload
            }
        }
        Component {
            id: loading
            QRCodeLoadingSquaresView {
                objectName: "qrLoading"
            }
        }
    }
}
