import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.corvath.desktopclient
import "../tray"

// Header, tabs and pages of one item.
Page {
    id: root
    objectName: "fileDetailsPage"

    signal closeButtonClicked

    property var accountState: ({})
    property string localPath: ""
    property int intendedPadding: Style.standardSpacing * 2
    property int iconSize: 32
    property StackView rootStackView: null
    property bool showCloseButton: false
    property bool backgroundsVisible: true
    property color accentColor: Style.cvBlue
    property FileDetails fileDetails: FileDetails {
        id: fileDetails
        localPath: root.localPath
    }

    readonly property bool sharingAvailable: fileDetails.sharingAvailable
    readonly property int activityPageIndex: 0
    readonly property int sharingPageIndex: 1
    readonly property int currentPage: swipeView.currentIndex

    topPadding: intendedPadding
    bottomPadding: intendedPadding
    background: Rectangle {
        color: palette.base
        visible: root.backgroundsVisible
    }

    Connections {
        target: Systray
        function onShowFileDetailsPage(fileLocalPath, page) {
            if (fileLocalPath !== root.localPath)
                return;
            if (page == Systray.FileDetailsPage.Sharing) {
                if (root.sharingAvailable)
                    swipeView.currentIndex = root.sharingPageIndex;
            } else if (page == Systray.FileDetailsPage.Activity) {
                swipeView.currentIndex = root.activityPageIndex;
            }
        }
    }

    header: ColumnLayout {
        spacing: root.intendedPadding

        GridLayout {
            id: headerGrid
            objectName: "fileDetailsHeader"
            Layout.fillWidth: true
            Layout.topMargin: root.intendedPadding
            columns: root.showCloseButton ? 3 : 2
            rows: 2 + (fileDetails.lockExpireString !== "" ? 1 : 0) + (fileDetails.fileTagModel && fileDetails.fileTagModel.totalTags > 0 ? 1 : 0)
            rowSpacing: Style.standardSpacing / 2
            columnSpacing: Style.standardSpacing

            Image {
                objectName: "fileIcon"
                Layout.rowSpan: headerGrid.rows
                Layout.preferredWidth: Style.trayListItemIconSize
                Layout.leftMargin: root.intendedPadding
                Layout.alignment: Qt.AlignTop
                fillMode: Image.PreserveAspectFit
                sourceSize.width: Style.trayListItemIconSize
                sourceSize.height: Style.trayListItemIconSize
                source: fileDetails.iconUrl
            }

            EnforcedPlainTextLabel {
                objectName: "fileNameLabel"
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? 0 : root.intendedPadding
                text: fileDetails.name
                font.bold: true
                wrapMode: Text.Wrap
            }

            Button {
                objectName: "closeButton"
                Layout.rowSpan: headerGrid.rows
                Layout.preferredWidth: Style.activityListButtonWidth
                Layout.preferredHeight: Style.activityListButtonHeight
                Layout.rightMargin: root.intendedPadding
                Layout.alignment: Qt.AlignTop
                visible: root.showCloseButton
                flat: true
                icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                onClicked: root.closeButtonClicked()
            }

            EnforcedPlainTextLabel {
                objectName: "fileSizeAgeLabel"
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? 0 : root.intendedPadding
                text: fileDetails.sizeString !== "" ? fileDetails.sizeString + " · " + fileDetails.lastChangedString
                                                    : fileDetails.lastChangedString
                color: palette.placeholderText
                wrapMode: Text.Wrap
            }

            EnforcedPlainTextLabel {
                objectName: "lockLabel"
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? 0 : root.intendedPadding
                visible: text !== ""
                text: fileDetails.lockExpireString
                color: palette.placeholderText
                wrapMode: Text.Wrap
            }

            Row {
                id: tagRow
                objectName: "tagRow"
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? 0 : root.intendedPadding
                visible: fileDetails.fileTagModel !== null && fileDetails.fileTagModel.totalTags > 0
                spacing: Style.smallSpacing

                Repeater {
                    id: tagRepeater
                    model: fileDetails.fileTagModel
                    onModelChanged: if (model) model.maxTags = 3
                    Component.onCompleted: if (model) model.maxTags = 3

                    FileTag {
                        objectName: "fileTag"
                        readonly property real widthCap: (tagRow.width - tagRow.spacing - overflowTag.width) / 3 - tagRow.spacing
                        width: Math.min(implicitWidth, Math.max(0, widthCap))
                        text: model.display
                    }
                }

                FileTag {
                    id: overflowTag
                    objectName: "overflowTag"
                    readonly property var tagModel: fileDetails.fileTagModel
                    visible: tagModel !== null && tagModel.maxTags > 0 && tagModel.totalTags > tagModel.maxTags
                    text: tagModel ? "+" + (tagModel.totalTags - tagModel.maxTags) : ""
                    readonly property string toolTipText: tagModel ? tagModel.overflowTagsString : ""

                    HoverHandler {
                        id: overflowHover
                    }
                    ToolTip {
                        objectName: "overflowToolTip"
                        visible: overflowHover.hovered
                        contentItem: EnforcedPlainTextLabel {
                            text: overflowTag.toolTipText
                        }
                    }
                }
            }
        }

        TabBar {
            id: tabBar
            objectName: "fileDetailsTabBar"
            Layout.fillWidth: true
            Layout.leftMargin: root.intendedPadding
            Layout.rightMargin: root.intendedPadding
            padding: 0
            background: null
            currentIndex: swipeView.currentIndex

            CVTabButton {
                objectName: "activityTab"
                text: qsTr("Activity")
                svgCustomColorSource: "image://svgimage-custom-color/activity.svg"
                checked: swipeView.currentIndex === root.activityPageIndex
                onClicked: swipeView.currentIndex = root.activityPageIndex
            }
            CVTabButton {
                objectName: "sharingTab"
                text: qsTr("Sharing")
                svgCustomColorSource: "image://svgimage-custom-color/share.svg"
                visible: root.sharingAvailable
                width: visible ? implicitWidth : 0
                height: visible ? implicitHeight : 0
                checked: swipeView.currentIndex === root.sharingPageIndex
                onClicked: swipeView.currentIndex = root.sharingPageIndex
            }
        }
    }

    SwipeView {
        id: swipeView
        objectName: "fileDetailsSwipeView"
        anchors.fill: parent
        clip: true
        interactive: root.sharingAvailable

        FileActivityView {
            delegateHorizontalPadding: root.intendedPadding
            accountState: root.accountState
            localPath: root.localPath
            iconSize: root.iconSize
        }

        Loader {
            objectName: "shareViewLoader"
            active: root.sharingAvailable
            sourceComponent: ShareView {
                accountState: root.accountState
                localPath: root.localPath
                fileDetails: root.fileDetails
                horizontalPadding: root.intendedPadding
                iconSize: root.iconSize
                rootStackView: root.rootStackView
                backgroundsVisible: root.backgroundsVisible
                accentColor: root.accentColor
            }
        }
    }
}
