import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.corvath.desktopclient
import "../tray"

// The page that edits one share. A control waits, disabled under a busy indicator, until the
// row's matching value changes: that is how the page learns that the server answered.
Page {
    id: root
    objectName: "shareDetailsPage"

    signal closeShareDetails
    signal deleteShare
    signal createNewLinkShare
    signal toggleHideDownload(bool enable)
    signal toggleAllowEditing(bool enable)
    signal toggleAllowResharing(bool enable)
    signal togglePasswordProtect(bool enable)
    signal toggleExpirationDate(bool enable)
    signal permissionModeChanged(int permissionMode)
    signal setLinkShareLabel(string label)
    signal setExpireDate(var milliseconds)
    signal setPassword(string password)
    signal setNote(string note)

    property bool backgroundsVisible: true
    property color accentColor: Style.cvBlue
    property FileDetails fileDetails: null
    property var shareModelData: ({})
    property bool canCreateLinkShares: true
    property bool serverAllowsResharing: true

    readonly property var share: shareModelData.share
    readonly property string link: shareModelData.link ? shareModelData.link : ""
    readonly property string note: shareModelData.note ? shareModelData.note : ""
    readonly property string password: shareModelData.password ? shareModelData.password : ""
    readonly property string linkShareLabel: shareModelData.linkShareLabel ? shareModelData.linkShareLabel : ""
    readonly property int shareType: shareModelData.shareType
    readonly property bool isLinkShare: shareType === 3
    readonly property bool isEmailShare: shareType === 4
    readonly property bool supportsPassword: isLinkShare || isEmailShare
    readonly property int sharedItemType: shareModelData.sharedItemType
    readonly property bool isFolderItem: sharedItemType === ShareModel.SharedItemTypeFolder
    readonly property bool isEncryptedItem: sharedItemType === ShareModel.SharedItemTypeEncryptedFile
        || sharedItemType === ShareModel.SharedItemTypeEncryptedFolder
        || sharedItemType === ShareModel.SharedItemTypeEncryptedTopLevelFolder
    readonly property bool editingAllowed: shareModelData.editingAllowed
    readonly property bool resharingAllowed: shareModelData.resharingAllowed
    readonly property bool hideDownload: shareModelData.hideDownload
    readonly property bool noteEnabled: shareModelData.noteEnabled
    readonly property bool passwordProtectEnabled: shareModelData.passwordProtectEnabled
    readonly property bool passwordEnforced: shareModelData.passwordEnforced
    readonly property bool expireDateEnabled: shareModelData.expireDateEnabled
    readonly property bool expireDateEnforced: shareModelData.expireDateEnforced
    readonly property var expireDate: shareModelData.expireDate
    readonly property var maximumExpireDate: shareModelData.enforcedMaximumExpireDate
    readonly property int currentPermissionMode: shareModelData.currentPermissionMode
    readonly property bool permissionChangeInProgress: shareModelData.isSharePermissionChangeInProgress
    readonly property bool hideDownloadInProgress: shareModelData.isHideDownloadInProgress
    readonly property string passwordMask: "●●●●●●●●●●"

    property bool waitingForExpireDateEnabledChange: false
    property bool waitingForPasswordProtectEnabledChange: false
    property bool waitingForExpireDateChange: false
    property bool waitingForLinkShareLabelChange: false
    property bool waitingForPasswordChange: false
    property bool waitingForNoteChange: false
    property bool waitingForNoteEnabledChange: false

    function resetNoteField() { noteArea.text = note; waitingForNoteChange = false; }
    function resetNoteEnabledField() { noteCheckBox.checked = noteEnabled; waitingForNoteEnabledChange = false; }
    function resetPasswordField() { passwordField.text = password !== "" ? password : passwordMask; waitingForPasswordChange = false; }
    function resetLinkShareLabelField() { labelField.text = linkShareLabel; waitingForLinkShareLabelChange = false; }
    function resetExpireDateField() { expireDateField.updateText(); waitingForExpireDateChange = false; }
    function resetExpireDateEnabledField() { expireDateCheckBox.checked = expireDateEnabled; waitingForExpireDateEnabledChange = false; }
    function resetPasswordProtectEnabledField() { passwordCheckBox.checked = passwordProtectEnabled; waitingForPasswordProtectEnabledChange = false; }
    function resetMenu() {
        resetNoteField();
        resetNoteEnabledField();
        resetPasswordField();
        resetLinkShareLabelField();
        resetExpireDateField();
        resetExpireDateEnabledField();
        resetPasswordProtectEnabledField();
    }
    function showPasswordSetError(message) {
        passwordErrorBox.text = message !== "" ? message : qsTr("An error occurred setting the share password.");
        passwordErrorBox.visible = true;
    }
    function copyLink() {
        clipboardHelper.text = link;
        clipboardHelper.selectAll();
        clipboardHelper.copy();
        clipboardHelper.clear();
    }

    onNoteChanged: resetNoteField()
    onPasswordChanged: resetPasswordField()
    onLinkShareLabelChanged: resetLinkShareLabelField()
    onExpireDateChanged: resetExpireDateField()
    onNoteEnabledChanged: resetNoteEnabledField()
    onExpireDateEnabledChanged: resetExpireDateEnabledField()
    onPasswordProtectEnabledChanged: resetPasswordProtectEnabledField()
    onShareChanged: resetMenu()
    Component.onCompleted: resetMenu()

    padding: Style.standardSpacing * 2
    background: Rectangle {
        color: palette.base
        visible: root.backgroundsVisible
    }

    TextEdit {
        id: clipboardHelper
        visible: false
    }

    header: RowLayout {
        spacing: Style.standardSpacing
        Image {
            Layout.leftMargin: Style.standardSpacing * 2
            Layout.topMargin: Style.standardSpacing
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            fillMode: Image.PreserveAspectFit
            sourceSize.width: 32
            sourceSize.height: 32
            source: root.fileDetails ? root.fileDetails.iconUrl : ""
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: Style.standardSpacing
            spacing: 0
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: qsTr("Edit share")
                font.bold: true
                elide: Text.ElideRight
            }
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: root.fileDetails ? root.fileDetails.name : ""
                elide: Text.ElideRight
            }
        }
        Button {
            objectName: "closeShareDetailsButton"
            Layout.rightMargin: Style.standardSpacing
            Layout.topMargin: Style.standardSpacing
            flat: true
            icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
            onClicked: root.closeShareDetails()
        }
    }

    ScrollView {
        id: scrollView
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scrollView.availableWidth
            spacing: Style.smallSpacing

            CVInputTextField {
                id: labelField
                objectName: "linkLabelField"
                Layout.fillWidth: true
                visible: root.isLinkShare
                enabled: root.isLinkShare && !root.waitingForLinkShareLabelChange
                placeholderText: qsTr("Share label")
                leftPadding: Style.smallIconSize + 2 * Style.smallSpacing
                Image {
                    anchors.left: parent.left
                    anchors.leftMargin: Style.smallSpacing
                    anchors.verticalCenter: parent.verticalCenter
                    width: Style.smallIconSize
                    height: Style.smallIconSize
                    sourceSize.width: Style.smallIconSize
                    sourceSize.height: Style.smallIconSize
                    source: "image://svgimage-custom-color/edit.svg/" + palette.buttonText
                }
                onAccepted: if (text !== root.linkShareLabel) {
                    root.waitingForLinkShareLabelChange = true;
                    root.setLinkShareLabel(text);
                }
                CVBusyIndicator { anchors.centerIn: parent; height: parent.height; width: height; visible: root.waitingForLinkShareLabelChange; running: visible }
            }

            Item {
                Layout.fillWidth: true
                implicitHeight: permissionColumn.implicitHeight
                ColumnLayout {
                    id: permissionColumn
                    width: parent.width
                    enabled: !root.permissionChangeInProgress
                    CheckBox {
                        objectName: "allowEditingCheckBox"
                        visible: !root.isFolderItem && !root.isEncryptedItem
                        text: qsTr("Allow upload and editing")
                        checked: root.editingAllowed
                        onClicked: root.toggleAllowEditing(checked)
                    }
                    Repeater {
                        model: [qsTr("View only"), qsTr("Allow upload and editing"), qsTr("File drop (upload only)")]
                        RadioButton {
                            objectName: "permissionMode" + index
                            visible: root.isFolderItem && !root.isEncryptedItem
                            text: modelData
                            checked: root.currentPermissionMode === index
                            onClicked: root.permissionModeChanged(index)
                        }
                    }
                    CheckBox {
                        objectName: "allowResharingCheckBox"
                        visible: root.isFolderItem && !root.isEncryptedItem && root.serverAllowsResharing
                        enabled: root.serverAllowsResharing
                        text: qsTr("Allow resharing")
                        checked: root.resharingAllowed
                        onClicked: root.toggleAllowResharing(checked)
                    }
                }
                CVBusyIndicator {
                    objectName: "permissionBusyIndicator"
                    anchors.centerIn: parent
                    width: Style.iconButtonWidth
                    height: Style.iconButtonWidth
                    visible: root.permissionChangeInProgress
                    running: visible
                }
            }

            CheckBox {
                objectName: "hideDownloadCheckBox"
                visible: root.isLinkShare
                enabled: !root.hideDownloadInProgress
                text: qsTr("Hide download")
                checked: root.hideDownload
                onClicked: root.toggleHideDownload(checked)
                CVBusyIndicator { objectName: "hideDownloadBusyIndicator"; anchors.right: parent.right; height: parent.height; width: height; visible: root.hideDownloadInProgress; running: visible }
            }

            CheckBox {
                id: passwordCheckBox
                objectName: "passwordProtectCheckBox"
                visible: root.supportsPassword
                enabled: visible && !root.waitingForPasswordProtectEnabledChange && !root.passwordEnforced
                text: qsTr("Password protection")
                onClicked: {
                    root.waitingForPasswordProtectEnabledChange = true;
                    root.togglePasswordProtect(checked);
                }
            }

            CVInputTextField {
                id: passwordField
                objectName: "sharePasswordField"
                Layout.fillWidth: true
                visible: root.supportsPassword && passwordCheckBox.checked
                enabled: visible && !root.waitingForPasswordChange && !root.waitingForPasswordProtectEnabledChange
                leftPadding: Style.smallIconSize + 2 * Style.smallSpacing
                Image {
                    anchors.left: parent.left
                    anchors.leftMargin: Style.smallSpacing
                    anchors.verticalCenter: parent.verticalCenter
                    width: Style.smallIconSize
                    height: Style.smallIconSize
                    sourceSize.width: Style.smallIconSize
                    sourceSize.height: Style.smallIconSize
                    source: "image://svgimage-custom-color/lock-https.svg/" + palette.buttonText
                }
                onAccepted: if (text !== root.password && text !== root.passwordMask) {
                    passwordErrorBox.visible = false;
                    passwordErrorBox.text = "";
                    root.waitingForPasswordChange = true;
                    root.setPassword(text);
                }
            }

            ErrorBox {
                id: passwordErrorBox
                objectName: "passwordErrorBox"
                Layout.fillWidth: true
                visible: false
            }

            CheckBox {
                id: expireDateCheckBox
                objectName: "expireDateCheckBox"
                enabled: !root.waitingForExpireDateEnabledChange && !root.expireDateEnforced
                text: qsTr("Set expiration date")
                onClicked: {
                    root.waitingForExpireDateEnabledChange = true;
                    root.toggleExpirationDate(checked);
                }
            }

            CVInputDateField {
                id: expireDateField
                objectName: "expireDateField"
                Layout.fillWidth: true
                visible: root.expireDateEnabled
                enabled: root.expireDateEnabled && !root.waitingForExpireDateChange && !root.waitingForExpireDateEnabledChange
                dateInMs: root.expireDate ? root.expireDate : 0
                maximumDateMs: root.maximumExpireDate ? root.maximumExpireDate : 0
                minimumDateMs: tomorrowMs()
                leftPadding: Style.smallIconSize + 2 * Style.smallSpacing
                Image {
                    anchors.left: parent.left
                    anchors.leftMargin: Style.smallSpacing
                    anchors.verticalCenter: parent.verticalCenter
                    width: Style.smallIconSize
                    height: Style.smallIconSize
                    sourceSize.width: Style.smallIconSize
                    sourceSize.height: Style.smallIconSize
                    source: "image://svgimage-custom-color/calendar.svg/" + palette.buttonText
                }
                onUserAcceptedDate: {
                    root.waitingForExpireDateChange = true;
                    root.setExpireDate(dateInMs);
                }
            }

            CheckBox {
                id: noteCheckBox
                objectName: "noteCheckBox"
                enabled: !root.waitingForNoteChange
                text: qsTr("Note to recipient")
                onClicked: if (!checked && root.note !== "") {
                    root.waitingForNoteChange = true;
                    root.setNote("");
                }
            }

            CVInputTextArea {
                id: noteArea
                objectName: "noteArea"
                Layout.fillWidth: true
                visible: noteCheckBox.checked
                enabled: noteCheckBox.checked && !root.waitingForNoteChange
                placeholderText: qsTr("Enter a note for the recipient")
                leftPadding: Style.smallIconSize + 2 * Style.smallSpacing
                Image {
                    anchors.left: parent.left
                    anchors.leftMargin: Style.smallSpacing
                    anchors.top: parent.top
                    anchors.topMargin: (Style.talkReplyTextFieldPreferredHeight - height) / 2
                    width: Style.smallIconSize
                    height: Style.smallIconSize
                    sourceSize.width: Style.smallIconSize
                    sourceSize.height: Style.smallIconSize
                    source: "image://svgimage-custom-color/edit.svg/" + palette.buttonText
                }
                textFormat: TextEdit.PlainText
                onEditingFinished: if (text !== "" && text !== root.note) {
                    root.waitingForNoteChange = true;
                    root.setNote(text);
                }
            }

            Button {
                objectName: "unshareButton"
                text: qsTr("Unshare")
                icon.source: "image://svgimage-custom-color/close.svg/" + palette.buttonText
                onClicked: root.deleteShare()
            }

            Button {
                objectName: "addAnotherLinkButton"
                visible: root.isLinkShare && root.canCreateLinkShares
                text: qsTr("Add another link")
                icon.source: "image://svgimage-custom-color/add.svg/" + palette.buttonText
                onClicked: root.createNewLinkShare()
            }
        }
    }

    footer: Button {
        id: copyShareLinkButton
        objectName: "copyShareLinkButton"
        property bool copied: false
        visible: root.isLinkShare && root.link !== ""
        text: copied ? qsTr("Share link copied!") : qsTr("Copy share link")
        icon.source: "image://svgimage-custom-color/copy.svg/" + palette.buttonText
        onClicked: {
            root.copyLink();
            copied = true;
            footerTimer.restart();
        }
        Timer {
            id: footerTimer
            interval: Style.veryLongAnimationDuration
            onTriggered: copyShareLinkButton.copied = false
        }
    }
}
