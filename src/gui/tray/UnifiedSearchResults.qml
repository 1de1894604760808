import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The results of the unified search, in sections by provider, each with its "load more" row;
// placeholder rows while the first answers come.
Item {
    id: root

    property var searchModel: null

    ListView {
        id: resultsList
        objectName: "unifiedSearchResultsList"
        anchors.fill: parent
        clip: true
        visible: count > 0
        model: root.searchModel
        spacing: 4
        keyNavigationEnabled: true
        boundsBehavior: Flickable.StopAtBounds
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Unified search results list")
        ScrollBar.vertical: ScrollBar {}

        WheelHandler {
            target: resultsList
        }

        section.property: "providerName"
        section.criteria: ViewSection.FullString
        section.delegate: EnforcedPlainTextLabel {
            objectName: "searchResultSection_" + section
            width: resultsList.width
            topPadding: Style.standardSpacing
            leftPadding: Style.standardSpacing
            bottomPadding: Style.smallSpacing
            text: section
            font.bold: true
            opacity: 0.8
        }

        delegate: ItemDelegate {
            id: resultRow
            objectName: model.typeAsString === "FetchMoreTrigger" ? "searchResultFetchMore_" + model.providerId
                                                                 : "searchResultItem_" + index
            width: resultsList.width
            readonly property bool isFetchMore: model.typeAsString === "FetchMoreTrigger"
            text: isFetchMore ? qsTr("Load more results") : model.resultTitle
            Accessible.name: text
            onClicked: {
                if (isFetchMore)
                    root.searchModel.fetchMoreTriggerClicked(model.providerId)
                else
                    root.searchModel.resultClicked(model.providerId, model.resourceUrlRole)
            }

            contentItem: RowLayout {
                spacing: Style.standardSpacing
                Image {
                    visible: !resultRow.isFetchMore
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
                    // A thumbnail and the fallback icon, tried in turn by the tray's provider.
                    source: resultRow.isFetchMore || !model.lightIcons ? ""
                                                                       : "image://tray-image-provider/" + model.lightIcons
                    sourceSize.width: 24
                    sourceSize.height: 24
                    asynchronous: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    EnforcedPlainTextLabel {
                        Layout.fillWidth: true
                        text: resultRow.text
                        horizontalAlignment: resultRow.isFetchMore ? Text.AlignHCenter : Text.AlignLeft
                    }
                    EnforcedPlainTextLabel {
                        Layout.fillWidth: true
                        visible: !resultRow.isFetchMore && text !== ""
                        text: resultRow.isFetchMore ? "" : model.subline
                        opacity: 0.7
                    }
                }
            }
        }
    }

    // Skeleton rows while the first answers are awaited.
    Column {
        objectName: "unifiedSearchSkeleton"
        anchors.fill: parent
        anchors.margins: Style.standardSpacing
        spacing: Style.standardSpacing
        visible: root.searchModel !== null && root.searchModel.isSearchInProgress && resultsList.count === 0
        Repeater {
            model: 5
            delegate: Rectangle {
                width: parent.width * (0.9 - index * 0.08)
                height: 20
                radius: 4
                color: palette.mid
                opacity: 0.4
            }
        }
    }

    EnforcedPlainTextLabel {
        objectName: "unifiedSearchMessage"
        anchors.centerIn: parent
        width: parent.width - Style.standardSpacing * 2
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: root.searchModel !== null && !root.searchModel.isSearchInProgress && resultsList.count === 0
        text: root.searchModel && root.searchModel.errorString !== ""
              ? root.searchModel.errorString : qsTr("No results for \"%1\"").arg(root.searchModel ? root.searchModel.searchTerm : "")
    }
}
