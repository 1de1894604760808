import QtQuick
import QtQuick.Layouts

import Style

// A list entry's two lines: the line, and below it the subline when there is one.
ColumnLayout {
    id: root

    property string lineText: ""
    property string sublineText: ""
    property int titleFontSize: Style.unifiedSearchResultTitleFontSize
    property int sublineFontSize: Style.unifiedSearchResultSublineFontSize

    spacing: Style.standardSpacing

    EnforcedPlainTextLabel {
        objectName: "listItemLine"
        Layout.fillWidth: true
        text: root.lineText
        elide: Text.ElideRight
        font.pixelSize: root.titleFontSize
    }

    EnforcedPlainTextLabel {
        objectName: "listItemSubline"
        Layout.fillWidth: true
        visible: text !== ""
        text: root.sublineText
        elide: Text.ElideRight
        font.pixelSize: root.sublineFontSize
    }
}
