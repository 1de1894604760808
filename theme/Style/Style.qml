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
}
