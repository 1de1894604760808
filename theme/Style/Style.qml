pragma Singleton

import QtQuick

// Sizes and colours shared by the program's QML. Sizes that follow the font grow with it, up to
// double.
QtObject {
    id: style

    readonly property FontMetrics fontMetrics: FontMetrics {}
    // A font given in points has no pixel size of its own: its height stands in.
    readonly property real pixelSize: fontMetrics.font.pixelSize > 0 ? fontMetrics.font.pixelSize
                                                                     : fontMetrics.height * 0.75

    function variableSize(size) {
        return size * (1 + Math.min(pixelSize / 100, 1))
    }

    // Some palette colours are translucent.
    function colorWithoutTransparency(color) {
        return Qt.rgba(color.r, color.g, color.b, 1)
    }

    // The theme's and the current account's values are bound by the tray window (MainWindow.qml):
    // the program's singletons serve one QML engine each, and this module is used by every engine.

    // Font base
    property bool darkMode: false
    readonly property int topLinePixelSize: pixelSize
    readonly property int subLinePixelSize: topLinePixelSize - 2
    readonly property int defaultFontPtSize: fontMetrics.font.pointSize
    readonly property int subheaderFontPtSize: defaultFontPtSize + 2
    readonly property int headerFontPtSize: defaultFontPtSize + 4
    readonly property int titleFontPtSize: defaultFontPtSize + 8

    // Colours
    property color cvBlue: "#1d71b8"
    property color cvHeaderTextColor: "#ffffff"
    property color accentColor: cvBlue
    property color currentUserHeaderColor: cvBlue
    property color currentUserHeaderTextColor: cvHeaderTextColor
    readonly property color adjustedCurrentUserHeaderColor: darkMode ? Qt.lighter(currentUserHeaderColor, 2)
                                                                     : Qt.darker(currentUserHeaderColor, 1.5)

    // Error and info boxes
    readonly property color errorBoxBackgroundColor: Qt.rgba(0.89, 0.18, 0.18, 1)
    readonly property int errorBoxStripeWidth: 4
    readonly property color infoBoxBackgroundColor: Qt.rgba(0, 0.51, 0.79, 0.1)
    readonly property int infoBoxBorderWidth: 1
    readonly property color infoBoxBorderColor: Qt.rgba(0, 0.51, 0.79, 1)

    // Tray window
    readonly property int trayWindowWidth: variableSize(400)
    readonly property int trayWindowHeight: variableSize(510)
    readonly property int trayWindowRadius: 10
    readonly property int halfTrayWindowRadius: 5
    readonly property int trayWindowBorderWidth: variableSize(1)
    readonly property int trayWindowHeaderHeight: variableSize(50)
    readonly property int trayHorizontalMargin: 10
    readonly property int trayModalWidth: 380
    readonly property int trayModalHeight: 490
    readonly property int trayListItemIconSize: accountAvatarSize
    readonly property int trayDrawerMargin: trayWindowHeaderHeight
    readonly property real thumbnailImageSizeReduction: 0.2

    // Spacing and buttons
    readonly property int standardSpacing: trayHorizontalMargin
    readonly property int smallSpacing: 5
    readonly property int extraSmallSpacing: 2
    readonly property int iconButtonWidth: 36
    readonly property int standardPrimaryButtonHeight: 40
    readonly property int smallIconSize: 16
    readonly property int extraSmallIconSize: 8
    readonly property int minActivityHeight: variableSize(32)
    readonly property int normalBorderWidth: 1
    readonly property int thickBorderWidth: 2
    readonly property int veryRoundedButtonRadius: 100
    readonly property int mediumRoundedButtonRadius: 8
    readonly property int slightlyRoundedButtonRadius: 5
    readonly property real hoverOpacity: 0.7
    readonly property bool hoverEffectsEnabled: true

    // Accounts and header
    readonly property int currentAccountButtonWidth: 220
    readonly property int currentAccountButtonRadius: 2
    readonly property int currentAccountLabelWidth: 128
    property url stateOnlineImageSource
    property url stateOfflineImageSource
    readonly property int accountAvatarSize: trayWindowHeaderHeight - 16
    readonly property int accountAvatarStateIndicatorSize: 16
    readonly property int folderStateIndicatorSize: 16
    readonly property int accountLabelWidth: 128
    readonly property int accountDropDownCaretSize: 10
    readonly property int accountDropDownCaretMargin: 8
    readonly property int headerButtonIconSize: 48
    readonly property int accountIconsMenuMargin: 7
    readonly property int accountServerAnchorsMargin: 10
    readonly property int accountLabelsSpacing: 4
    readonly property int accountLabelsAnchorsMargin: 7
    readonly property int accountLabelsLayoutMargin: 12
    readonly property int accountLabelsLayoutTopMargin: 10

    // Folders button
    readonly property int trayFoldersMenuButtonStateIndicatorBottomOffset: 5
    readonly property real trayFoldersMenuButtonDropDownCaretIconSizeFraction: 0.3
    readonly property real trayFoldersMenuButtonMainIconSizeFraction: 1.0 - trayFoldersMenuButtonDropDownCaretIconSizeFraction
    readonly property real trayFolderListButtonWidthScaleFactor: 1.75
    readonly property int trayFolderStatusIndicatorSizeOffset: 2
    readonly property real trayFolderStatusIndicatorRadiusFactor: 0.5
    readonly property real trayFolderStatusIndicatorMouseHoverOpacityFactor: 0.2

    // Menus
    readonly property real trayWindowMenuWidthFactor: 0.35
    readonly property int trayWindowMenuOffsetX: -2
    readonly property int trayWindowMenuOffsetY: 2
    readonly property int trayWindowMenuEntriesMargin: 6

    // Activities
    readonly property int activityListButtonWidth: 42
    readonly property int activityListButtonHeight: 32
    readonly property int activityListButtonIconSize: 18
    readonly property int minimumActivityItemHeight: 24
    readonly property int activityLabelBaseWidth: 240
    readonly property int activityItemActionPrimaryButtonMinWidth: 100
    readonly property int activityItemActionSecondaryButtonMinWidth: 80
    readonly property int activityListScrollToTopTimerInterval: 50
    readonly property int activityListScrollToTopVelocity: 10000

    // Chat and calls
    readonly property int talkReplyTextFieldPreferredHeight: 34
    readonly property int talkReplyTextFieldPreferredWidth: 250
    readonly property int callNotificationPrimaryButtonMinWidth: 100
    readonly property int callNotificationPrimaryButtonMinHeight: 40
    readonly property int roundButtonBackgroundVerticalMargins: 10
    readonly property int roundedButtonBackgroundVerticalMargins: 5

    // User status
    readonly property int userStatusEmojiSize: 8
    readonly property int userStatusSpacing: trayHorizontalMargin
    readonly property int userStatusAnchorsMargin: 2
    readonly property int userLineSpacing: smallSpacing

    // Unified search
    readonly property int unifiedSearchItemHeight: trayWindowHeaderHeight
    readonly property int unifiedSearchResultTextLeftMargin: 18
    readonly property int unifiedSearchResultTextRightMargin: 16
    readonly property int unifiedSearchResultIconWidth: trayListItemIconSize * (1 - thumbnailImageSizeReduction)
    readonly property int unifiedSearchResultSmallIconWidth: trayListItemIconSize * (1 - thumbnailImageSizeReduction * 2)
    readonly property int unifiedSearchResultIconLeftMargin: 12
    readonly property int unifiedSearchResultTitleFontSize: topLinePixelSize
    readonly property int unifiedSearchResultSublineFontSize: subLinePixelSize
    readonly property int unifiedSearchResultSectionItemLeftPadding: 16
    readonly property int unifiedSearchResultSectionItemVerticalPadding: 8
    readonly property int unifiedSearchResultNothingFoundHorizontalMargin: 10
    readonly property int unifiedSearchInputContainerHeight: 40
    readonly property int unifiedSearchPlaceholderViewTitleFontPixelSize: pixelSize * 1.25
    readonly property int unifiedSearchPlaceholderViewSublineFontPixelSize: subLinePixelSize * 1.25

    // Radio buttons
    readonly property int radioButtonCustomMarginLeftInner: 4
    readonly property int radioButtonCustomMarginLeftOuter: 5
    readonly property int radioButtonCustomRadius: 9
    readonly property int radioButtonIndicatorSize: 16

    // Conflicts dialog
    readonly property int bigFontPixelSizeResolveConflictsDialog: 20
    readonly property int fontPixelSizeResolveConflictsDialog: 15
    readonly property int minimumWidthResolveConflictsDialog: 600
    readonly property int minimumHeightResolveConflictsDialog: 300
    readonly property real smallIconScaleFactor: 0.6

    // Animations
    readonly property int shortAnimationDuration: 200
    readonly property int veryLongAnimationDuration: 3000

    // Sync status
    readonly property int progressBarPreferredHeight: 9
    readonly property int progressBarWidth: 100
    readonly property int progressBarBackgroundHeight: 8
    readonly property int progressBarContentHeight: 8
    readonly property int progressBarRadius: 4
    readonly property int progressBarContentBorderWidth: 1
    readonly property int progressBarBackgroundBorderWidth: 1

    // New-activities button
    readonly property int newActivitiesButtonWidth: 150
    readonly property int newActivitiesButtonHeight: 40
    readonly property real newActivitiesBgNormalOpacity: 0.8
    readonly property real newActivitiesBgHoverOpacity: 1.0
    readonly property int newActivityButtonDisappearTimeout: 5000
    readonly property int newActivityButtonDisappearFadeTimeout: 250
}
