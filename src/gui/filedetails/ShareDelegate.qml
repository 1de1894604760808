import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Style
import com.corvath.desktopclient
import "../tray"

// One share of the item: who or what it reaches and its buttons. Only links the server confirmed
// can be copied; a link still being created offers nothing.
ItemDelegate {
    id: root
    objectName: "shareDelegate"

    signal deleteShare
    signal createNewLinkShare
    signal resetMenu
    signal resetPasswordField
    signal showPasswordSetError(string errorMessage)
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

    property int iconSize: 32
    property FileDetails fileDetails: null
    property StackView rootStackView: null
    property bool backgroundsVisible: true
    property color accentColor: Style.cvBlue
    property bool canCreateLinkShares: true
    property bool serverAllowsResharing: true

    // The share kinds of the share model: placeholders and the internal link are its own rows.
    readonly property int secureFileDropPlaceholderType: -3
    readonly property int internalLinkType: -2
    readonly property int placeholderLinkType: -1
    readonly property int linkType: 3
    readonly property int shareType: model.shareType
    readonly property string shareDisplayName: model.display
    readonly property string shareLink: model.link ? model.link : ""
    readonly property bool isPlaceholderLink: shareType === placeholderLinkType || shareType === secureFileDropPlaceholderType
    readonly property bool isInternalLink: shareType === internalLinkType
    readonly property bool isLinkShare: shareType === linkType
    readonly property bool canCopy: (isLinkShare || isInternalLink) && shareLink !== ""

    hoverEnabled: true
    background: Rectangle {
        color: root.hovered ? palette.alternateBase : "transparent"
        visible: root.backgroundsVisible
    }

    function copyLink(link) {
        clipboardHelper.text = link;
        clipboardHelper.selectAll();
        clipboardHelper.copy();
        clipboardHelper.clear();
    }

    TextEdit {
        id: clipboardHelper
        visible: false
    }

    contentItem: GridLayout {
        columns: 3
        rows: 1
        columnSpacing: Style.standardSpacing

        Item {
            Layout.preferredWidth: root.iconSize
            Layout.preferredHeight: root.iconSize
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: root.accentColor
                visible: model.avatarUrl === ""
                Image {
                    anchors.centerIn: parent
                    width: root.iconSize / 2
                    height: width
                    sourceSize.width: width
                    sourceSize.height: height
                    source: model.iconUrl ? model.iconUrl + "/white" : ""
                }
            }
            Image {
                id: avatar
                anchors.fill: parent
                visible: false
                source: model.avatarUrl
                sourceSize.width: root.iconSize
                sourceSize.height: root.iconSize
            }
            Rectangle {
                id: avatarMask
                anchors.fill: parent
                radius: width / 2
                visible: false
            }
            OpacityMask {
                anchors.fill: parent
                visible: model.avatarUrl !== ""
                source: avatar
                maskSource: avatarMask
            }
        }

        EnforcedPlainTextLabel {
            objectName: "shareDisplayName"
            Layout.fillWidth: true
            text: root.shareDisplayName
            elide: Text.ElideRight
        }

        RowLayout {
            spacing: 0
            Button {
                objectName: "createLinkButton"
                visible: root.isPlaceholderLink && root.canCreateLinkShares
                flat: true
                icon.source: "image://svgimage-custom-color/add.svg/" + palette.buttonText
                ToolTip.text: qsTr("Create a new share link")
                ToolTip.visible: hovered
                onClicked: root.createNewLinkShare()
            }
            Button {
                id: copyButton
                objectName: "copyLinkButton"
                property bool copied: false
                visible: root.canCopy
                flat: true
                text: copied ? qsTr("Copied!") : ""
                display: copied ? AbstractButton.TextBesideIcon : AbstractButton.IconOnly
                icon.source: "image://svgimage-custom-color/copy.svg/" + (copied ? palette.brightText : palette.buttonText)
                Behavior on implicitWidth { NumberAnimation { duration: 150 } }
                onClicked: {
                    root.copyLink(root.shareLink);
                    copied = true;
                    copiedTimer.restart();
                }
                Timer {
                    id: copiedTimer
                    interval: Style.veryLongAnimationDuration
                    onTriggered: copyButton.copied = false
                }
            }
            Button {
                objectName: "shareMenuButton"
                visible: !root.isPlaceholderLink && !root.isInternalLink
                flat: true
                icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
                onClicked: root.openDetails()
            }
        }
    }

    property Item detailsPage: null

    function openDetails() {
        if (!rootStackView)
            return;
        detailsPage = rootStackView.push(detailsComponent, {}, StackView.PushTransition);
    }

    onResetMenu: if (detailsPage) detailsPage.resetMenu()
    onResetPasswordField: if (detailsPage) detailsPage.resetPasswordField()
    onShowPasswordSetError: message => { if (detailsPage) detailsPage.showPasswordSetError(message) }

    Component {
        id: detailsComponent
        ShareDetailsPage {
            shareModelData: model
            fileDetails: root.fileDetails
            backgroundsVisible: root.backgroundsVisible
            accentColor: root.accentColor
            canCreateLinkShares: root.canCreateLinkShares
            serverAllowsResharing: root.serverAllowsResharing

            onCloseShareDetails: root.rootStackView.pop(root.rootStackView.get(0))
            onDeleteShare: {
                root.deleteShare();
                closeShareDetails();
            }
            onCreateNewLinkShare: {
                root.createNewLinkShare();
                closeShareDetails();
            }
            onToggleHideDownload: enable => root.toggleHideDownload(enable)
            onToggleAllowEditing: enable => root.toggleAllowEditing(enable)
            onToggleAllowResharing: enable => root.toggleAllowResharing(enable)
            onTogglePasswordProtect: enable => root.togglePasswordProtect(enable)
            onToggleExpirationDate: enable => root.toggleExpirationDate(enable)
            onPermissionModeChanged: mode => root.permissionModeChanged(mode)
            onSetLinkShareLabel: label => root.setLinkShareLabel(label)
            onSetExpireDate: ms => root.setExpireDate(ms)
            onSetPassword: password => root.setPassword(password)
            onSetNote: note => root.setNote(note)
        }
    }
}
