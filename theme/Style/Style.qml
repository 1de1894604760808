pragma Singleton

import QtQuick

// Sizes and colours shared by the program's QML.
QtObject {
    readonly property int normalBorderWidth: 1
    readonly property int thickBorderWidth: 2
    readonly property int slightlyRoundedButtonRadius: 5
    readonly property int veryRoundedButtonRadius: 100
    readonly property int standardSpacing: 10
    readonly property int smallSpacing: 5
    readonly property int trayListItemIconSize: 32
    readonly property int activityListButtonWidth: 42
    readonly property int activityListButtonHeight: 32
    readonly property int activityListButtonIconSize: 18
    readonly property int talkReplyTextFieldPreferredHeight: 34
    readonly property color cvBlue: "#0082c9"
    readonly property color accentColor: cvBlue
    readonly property int veryLongAnimationDuration: 3000
}
