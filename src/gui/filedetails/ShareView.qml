import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.corvath.desktopclient
import "../tray"

// The sharing tab: owner line, recipient search, the list of shares, what the server refused,
// and the password dialog for shares that need one.
ColumnLayout {
    id: root
    objectName: "shareView"

    property string localPath: ""
    property var accountState: ({})
    property FileDetails fileDetails: null
    property int horizontalPadding: 0
    property int iconSize: 32
    property bool backgroundsVisible: true
    property color accentColor: Style.cvBlue
    property StackView rootStackView: null

    readonly property bool sharingPossible: shareModel && shareModel.canShare && shareModel.sharingEnabled
    readonly property bool userGroupSharingPossible: sharingPossible && shareModel.userGroupSharingEnabled
    readonly property bool publicLinkSharingPossible: sharingPossible && shareModel.publicLinkSharesEnabled
    readonly property bool serverAllowsResharing: shareModel && shareModel.serverAllowsResharing
    property bool waitingForSharesToChange: true
    readonly property bool loading: sharingPossible && (shareModel.fetchOngoing || !shareModel.hasInitialShareFetchCompleted || waitingForSharesToChange)
    property bool stopWaitingForSharesAfterPasswordError: false

    property alias model: shareModel
    spacing: 0

    ShareModel {
        id: shareModel
        // The path first: the model loads once it has both.
        localPath: root.localPath
        accountState: root.accountState

        onSharesChanged: root.waitingForSharesToChange = false
        onServerError: (code, message) => {
            errorBox.text = errorBox.text === "" ? message : errorBox.text + "\n\n" + message;
            errorBox.visible = true;
            root.waitingForSharesToChange = false;
        }
        onPasswordSetError: (shareId, code, message) => {
            if (root.stopWaitingForSharesAfterPasswordError) {
                root.waitingForSharesToChange = false;
                root.stopWaitingForSharesAfterPasswordError = false;
            }
        }
        onRequestPasswordForLinkShare: passwordDialog.open()
        onRequestPasswordForEmailSharee: sharee => {
            passwordDialog.sharee = sharee;
            passwordDialog.open();
        }
    }

    Dialog {
        id: passwordDialog
        objectName: "passwordDialog"

        property var sharee: null

        function discard() {
            sharee = null;
            passwordField.text = "";
            root.waitingForSharesToChange = false;
            close();
        }

        title: qsTr("Password required for new share")
        modal: true
        closePolicy: Popup.NoAutoClose
        width: root.width * 0.8
        anchors.centerIn: Overlay.overlay
        standardButtons: Dialog.Ok | Dialog.Cancel

        onAboutToShow: passwordField.text = shareModel.generatePassword()
        onAccepted: {
            if (sharee) {
                shareModel.createNewUserGroupShareWithPasswordFromQml(sharee, passwordField.text);
                sharee = null;
            } else {
                shareModel.createNewLinkShareWithPassword(passwordField.text);
            }
            root.stopWaitingForSharesAfterPasswordError = true;
            passwordField.text = "";
        }
        onRejected: discard()
        onDiscarded: discard()

        CVInputTextField {
            id: passwordField
            objectName: "passwordDialogField"
            width: parent.width
            placeholderText: qsTr("Share password")
            onAccepted: passwordDialog.accept()
        }
    }

    ErrorBox {
        id: errorBox
        objectName: "shareErrorBox"
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: false
        showCloseButton: true
        onCloseButtonClicked: {
            errorBox.text = "";
            errorBox.visible = false;
        }
    }

    RowLayout {
        objectName: "shareOwnerLine"
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: shareModel.displayShareOwner
        Image {
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            source: shareModel.displayShareOwner ? shareModel.shareOwnerAvatar : ""
        }
        ColumnLayout {
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: qsTr("Shared with you by %1").arg(shareModel.shareOwnerDisplayName)
                font.bold: true
                elide: Text.ElideRight
            }
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                visible: shareModel.sharedWithMeExpires
                text: qsTr("Expires in %1").arg(shareModel.sharedWithMeRemainingTimeString)
                elide: Text.ElideRight
            }
        }
    }

    ShareeSearchField {
        id: shareeSearchField
        objectName: "shareeSearchField"
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        Layout.topMargin: Style.smallSpacing
        visible: root.userGroupSharingPossible
        enabled: visible && !root.loading && !shareModel.isShareDisabledEncryptedFolder && !isShareeFetchOngoing
        accountState: root.accountState
        shareItemIsFolder: root.fileDetails ? root.fileDetails.isFolder : false
        shareeBlocklist: shareModel.sharees
        onShareeSelected: sharee => {
            root.waitingForSharesToChange = true;
            shareModel.createNewUserGroupShareFromQml(sharee);
        }
    }

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: root.sharingPossible

        ScrollView {
            anchors.fill: parent
            contentWidth: availableWidth
            ListView {
                id: shareList
                objectName: "shareList"
                enabled: !root.loading
                clip: true
                model: SortedShareModel {
                    sourceModel: shareModel
                }
                delegate: ShareDelegate {
                    width: shareList.width
                    leftPadding: root.horizontalPadding
                    rightPadding: root.horizontalPadding
                    iconSize: root.iconSize
                    fileDetails: root.fileDetails
                    rootStackView: root.rootStackView
                    backgroundsVisible: root.backgroundsVisible
                    accentColor: root.accentColor
                    canCreateLinkShares: root.publicLinkSharingPossible
                    serverAllowsResharing: root.serverAllowsResharing

                    onCreateNewLinkShare: {
                        root.waitingForSharesToChange = true;
                        shareModel.createNewLinkShare();
                    }
                    onDeleteShare: {
                        root.waitingForSharesToChange = true;
                        shareModel.deleteShareFromQml(model.share);
                    }
                    onToggleAllowEditing: enable => shareModel.toggleShareAllowEditingFromQml(model.share, enable)
                    onToggleAllowResharing: enable => shareModel.toggleShareAllowResharingFromQml(model.share, enable)
                    onToggleHideDownload: enable => shareModel.toggleHideDownloadFromQml(model.share, enable)
                    onTogglePasswordProtect: enable => shareModel.toggleSharePasswordProtectFromQml(model.share, enable)
                    onToggleExpirationDate: enable => shareModel.toggleShareExpirationDateFromQml(model.share, enable)
                    onPermissionModeChanged: mode => shareModel.changePermissionModeFromQml(model.share, mode)
                    onSetLinkShareLabel: label => shareModel.setLinkShareLabelFromQml(model.share, label)
                    onSetExpireDate: ms => shareModel.setShareExpireDateFromQml(model.share, ms)
                    onSetPassword: password => shareModel.setSharePasswordFromQml(model.share, password)
                    onSetNote: note => shareModel.setShareNoteFromQml(model.share, note)

                    Connections {
                        target: shareModel
                        function onPasswordSetError(shareId, code, message) {
                            if (shareId === model.shareId) {
                                resetPasswordField();
                                showPasswordSetError(message);
                            }
                        }
                        function onServerError() {
                            resetMenu();
                        }
                    }
                }
            }
        }

        Rectangle {
            objectName: "shareLoadingOverlay"
            anchors.fill: parent
            visible: root.loading
            color: palette.base
            opacity: 0.5
            CVBusyIndicator {
                objectName: "shareBusyIndicator"
                anchors.centerIn: parent
                width: Style.iconButtonWidth
                height: Style.iconButtonWidth
                running: parent.visible
            }
        }
    }

    ColumnLayout {
        objectName: "sharingDisabled"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: !root.sharingPossible
        Item { Layout.fillHeight: true }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.bold: true
            text: qsTr("Sharing is disabled")
        }
        EnforcedPlainTextLabel {
            objectName: "cannotShareLabel"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            visible: !shareModel.canShare
            text: qsTr("This item cannot be shared.")
        }
        EnforcedPlainTextLabel {
            objectName: "sharingDisabledLabel"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            visible: !shareModel.sharingEnabled
            text: qsTr("Sharing is disabled.")
        }
        Item { Layout.fillHeight: true }
    }
}
