import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects

import Style
import com.corvath.desktopclient

// An incoming call: the caller, the call's subject, a button per way to answer it in the browser
// and "Decline". It rings until the call is answered here or elsewhere, is abandoned, or a minute
// has passed.
ApplicationWindow {
    id: root
    objectName: "callNotificationDialog"

    property var accountState: null
    property var talkNotificationData: ({})
    property var links: []
    property string subject: ""
    property string link: ""

    readonly property int windowSpacing: 10
    readonly property string svgImage: "image://svgimage-custom-color/%1.svg" + "/"
    readonly property string talkIcon: svgImage.arg("wizard-talk")
    readonly property string deleteIcon: svgImage.arg("delete")
    readonly property string ringtonePath: "qrc:///client/theme/call-notification.wav"
    readonly property bool usingUserAvatar: !!talkNotificationData.userAvatar
    // The server answers avatars only to the signed-in account: fetched through it.
    readonly property string userAvatarSource: usingUserAvatar
        ? "image://tray-image-provider/" + talkNotificationData.userAvatar : ""
    // Windows drawn in software have no shader effects: the pictures then show without blur and mask.
    readonly property bool effectsAvailable: background.GraphicsInfo.api !== GraphicsInfo.Software
    // Set when a ring could be made: without a sound module or device the window works silently.
    property var ring: null
    // "unavailable" without the sound module, "silent" without a sound output, else "ringing".
    property string ringState: ""

    title: qsTr("Incoming call")
    color: "transparent"
    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 240
    height: content.implicitHeight + 2 * windowSpacing
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    function closeNotification() {
        callStateChecker.checking = false
        if (ring)
            ring.stop()
        root.close()
        Systray.destroyDialog(root)
    }

    function startRinging() {
        let devices = null
        try {
            devices = Qt.createQmlObject('import QtMultimedia; MediaDevices {}', root, "callRingDevices")
        } catch (error) {
            ringState = "unavailable"
            console.debug("The call rings silently: no sound effects here")
            return
        }
        // A sound effect without any output would only warn in the log: ask first.
        const canSound = devices.audioOutputs.length > 0
        devices.destroy()
        if (!canSound) {
            ringState = "silent"
            console.debug("The call rings silently: no sound output here")
            return
        }
        ring = Qt.createQmlObject('import QtMultimedia; SoundEffect { loops: 9 }', root, "callRing")
        ring.source = ringtonePath
        ring.play()
        ringState = "ringing"
    }

    Component.onCompleted: {
        Systray.forceWindowInit(root)
        Systray.positionNotificationWindow(root)
        root.show()
        root.raise()
        root.requestActivate()
        startRinging()
        callStateChecker.checking = true
    }

    CallStateChecker {
        id: callStateChecker
        token: root.talkNotificationData.conversationToken || ""
        accountState: root.accountState
        onStopNotifying: root.closeNotification()
    }

    Rectangle {
        id: background
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: content.height + 2 * root.windowSpacing
        radius: Systray.useNormalWindow ? 0 : Style.trayWindowRadius
        color: Style.colorWithoutTransparency(palette.base)
        border.width: Style.trayWindowBorderWidth
        border.color: palette.dark
        clip: true

        // The caller's picture, blurred and darkened behind the texts.
        Loader {
            id: backgroundLoader
            objectName: "callBackgroundLoader"
            anchors.fill: parent
            active: root.usingUserAvatar
            sourceComponent: Item {
                Image {
                    id: backgroundImage
                    anchors.fill: parent
                    source: root.userAvatarSource
                    fillMode: Image.PreserveAspectCrop
                    visible: !root.effectsAvailable
                }

                FastBlur {
                    id: backgroundBlur
                    anchors.fill: parent
                    source: backgroundImage
                    radius: 50
                    visible: false
                }

                Rectangle {
                    id: backgroundMask
                    anchors.fill: parent
                    radius: background.radius
                    visible: false
                }

                OpacityMask {
                    anchors.fill: parent
                    visible: root.effectsAvailable
                    source: backgroundBlur
                    maskSource: backgroundMask
                }

                Rectangle {
                    anchors.fill: parent
                    radius: background.radius
                    color: "black"
                    opacity: 0.4
                }
            }
        }
    }

    ColumnLayout {
        id: content
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: root.windowSpacing
        spacing: root.windowSpacing

        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Style.accountAvatarSize
            Layout.preferredHeight: Style.accountAvatarSize
            Accessible.role: Accessible.Indicator
            Accessible.name: qsTr("Murmel notification caller avatar")

            Image {
                id: callerAvatar
                objectName: "callerAvatar"
                anchors.fill: parent
                source: root.usingUserAvatar ? root.userAvatarSource
                                             : root.talkIcon + (Theme.darkMode ? palette.windowText : Style.cvBlue)
                sourceSize.width: Style.accountAvatarSize
                sourceSize.height: Style.accountAvatarSize
                fillMode: Image.PreserveAspectFit
                // The avatar shows through the round mask below.
                visible: !root.usingUserAvatar || !root.effectsAvailable
            }

            Rectangle {
                id: callerAvatarMask
                anchors.fill: parent
                radius: width / 2
                visible: false
            }

            OpacityMask {
                anchors.fill: parent
                visible: root.usingUserAvatar && root.effectsAvailable
                source: callerAvatar
                maskSource: callerAvatarMask
            }
        }

        EnforcedPlainTextLabel {
            objectName: "callSubject"
            Layout.fillWidth: true
            text: root.subject
            // Light on the darkened picture of the caller.
            color: root.usingUserAvatar ? "white" : palette.windowText
            font.pixelSize: Style.topLinePixelSize
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            spacing: 5

            Repeater {
                model: root.links
                delegate: Button {
                    id: answerButton
                    objectName: "callAnswerButton_" + index
                    visible: modelData.verb === "WEB"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Style.callNotificationPrimaryButtonMinHeight
                    text: modelData.label
                    highlighted: true
                    icon.source: root.talkIcon + palette.brightText
                    icon.color: "transparent"
                    contentItem: EnforcedPlainTextLabel {
                        text: answerButton.text
                        color: palette.highlightedText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    Accessible.name: qsTr("Answer Murmel call notification")
                    Accessible.onPressAction: answerButton.clicked()
                    onClicked: {
                        Systray.openBrowser(modelData.link)
                        root.closeNotification()
                    }
                }
            }

            Button {
                id: declineButton
                objectName: "callDeclineButton"
                Layout.fillWidth: true
                Layout.preferredHeight: Style.callNotificationPrimaryButtonMinHeight
                text: qsTr("Decline")
                icon.source: root.deleteIcon + "white"
                icon.color: "transparent"
                palette.button: Style.errorBoxBackgroundColor
                palette.buttonText: "white"
                // Red under its white icon, on the light and on the darkened background alike.
                background: Rectangle {
                    radius: 3
                    color: declineButton.down ? Qt.darker(Style.errorBoxBackgroundColor, 1.2)
                                              : Style.errorBoxBackgroundColor
                }
                Accessible.name: qsTr("Decline Murmel call notification")
                Accessible.onPressAction: declineButton.clicked()
                onClicked: root.closeNotification()
            }
        }
    }
}
