import QtQuick

import Style

// The header of a provider's results in the list.
EnforcedPlainTextLabel {
    id: unifiedSearchResultSectionItem

    required property string section

    text: section
    topPadding: Style.unifiedSearchResultSectionItemVerticalPadding
    bottomPadding: Style.unifiedSearchResultSectionItemVerticalPadding
    leftPadding: Style.unifiedSearchResultSectionItemLeftPadding
    font.pixelSize: Style.unifiedSearchResultTitleFontSize

    Accessible.role: Accessible.Separator
    Accessible.name: qsTr("Search results section %1").arg(section)
}
