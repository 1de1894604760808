pragma Singleton

import QtQuick

// Sizes and colours shared by the program's QML. Sizes that follow the font grow with it, up to
// double.
QtObject {
    id: style

    readonly property FontMetrics fontMetrics: FontMetrics {}
    readonly property real pixelSize: fontMetrics.font.pixelSize > 0 ? fontMetrics.font.pixelSize
                                                                     : fontMetrics.height * 0.75

    function variableSize(size) {
        return size * (1 + Math.min(pixelSize / 100, 1))
    }

    function colorWithoutTransparency(color) {
        return Qt.rgba(color.r, color.g, color.b, 1)
    }

    // Tray window
    readonly property int trayWindowWidth: variableSize(400)
    readonly property int trayWindowHeight: variableSize(510)
    readonly property int trayWindowRadius: 10
    readonly property int trayWindowHeaderHeight: variableSize(50)
    readonly property int trayHorizontalMargin: 10
    readonly property int trayModalWidth: 380
    readonly property int trayModalHeight: 490

    // Spacing and buttons
    readonly property int standardSpacing: trayHorizontalMargin
    readonly property int smallSpacing: 5
    readonly property int extraSmallSpacing: 2
    readonly property int iconButtonWidth: 36
    readonly property int standardPrimaryButtonHeight: 40
    readonly property int smallIconSize: 16
    readonly property int minActivityHeight: variableSize(32)
    readonly property int normalBorderWidth: 1
    readonly property int thickBorderWidth: 2
    readonly property int veryRoundedButtonRadius: 100
    readonly property int mediumRoundedButtonRadius: 8
    readonly property int slightlyRoundedButtonRadius: 5
    readonly property real hoverOpacity: 0.7

    // Accounts and header
    readonly property int currentAccountButtonWidth: 220
    readonly property int accountAvatarSize: trayWindowHeaderHeight - 16
    readonly property int accountAvatarStateIndicatorSize: 16
    readonly property int accountLabelWidth: 128
    readonly property int trayListItemIconSize: accountAvatarSize
    readonly property int accountDropDownCaretSize: 10
    readonly property int headerButtonIconSize: 48
    readonly property bool hoverEffectsEnabled: true
    // Drawers leave the header's height of the window uncovered.
    readonly property int trayDrawerMargin: trayWindowHeaderHeight

    // Menus
    readonly property real trayWindowMenuWidthFactor: 0.35
    readonly property int trayWindowMenuOffsetX: -2
    readonly property int trayWindowMenuOffsetY: 2

    // Error and info boxes
    readonly property color errorBoxBackgroundColor: Qt.rgba(0.89, 0.18, 0.18, 1)
    readonly property int errorBoxStripeWidth: 4
    readonly property color infoBoxBackgroundColor: Qt.rgba(0, 0.51, 0.79, 0.1)
    readonly property int infoBoxBorderWidth: 1
    readonly property color infoBoxBorderColor: Qt.rgba(0, 0.51, 0.79, 1)

    // Activities
    readonly property int activityListButtonWidth: 42
    readonly property int activityListButtonHeight: 32
    readonly property int activityItemActionPrimaryButtonMinWidth: 100
    readonly property int activityItemActionSecondaryButtonMinWidth: 80

    // File details and sharing
    readonly property int activityListButtonIconSize: 18
    readonly property int activityListScrollToTopTimerInterval: 50
    readonly property int activityListScrollToTopVelocity: 10000
    readonly property real thumbnailImageSizeReduction: 0.2

    // New-activities button
    readonly property int newActivitiesButtonWidth: 150
    readonly property int newActivitiesButtonHeight: 40
    readonly property real newActivitiesBgNormalOpacity: 0.8
    readonly property real newActivitiesBgHoverOpacity: 1.0
    readonly property int newActivityButtonDisappearTimeout: 5000
    readonly property int newActivityButtonDisappearFadeTimeout: 250
    readonly property int talkReplyTextFieldPreferredHeight: 34
    readonly property int talkReplyTextFieldPreferredWidth: 250
    readonly property int callNotificationPrimaryButtonMinWidth: 100
    readonly property int callNotificationPrimaryButtonMinHeight: 40
    readonly property int trayWindowBorderWidth: variableSize(1)
    readonly property int topLinePixelSize: pixelSize
    readonly property int subLinePixelSize: Math.max(1, pixelSize - 2)
    readonly property color cvBlue: "#0082c9"
    readonly property color accentColor: cvBlue
    readonly property int veryLongAnimationDuration: 3000
}
