import QtQuick

import Style

// The bright strip that sweeps over the placeholder rows while results are awaited.
Rectangle {
    id: unifiedSearchResultItemSkeletonGradientRectangle

    readonly property color sweepColor: Style.darkMode ? Qt.lighter(palette.light, 1.2) : Qt.darker(palette.light, 1.1)

    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0.0; color: "transparent" }
        GradientStop { position: 0.4; color: unifiedSearchResultItemSkeletonGradientRectangle.sweepColor }
        GradientStop { position: 0.6; color: unifiedSearchResultItemSkeletonGradientRectangle.sweepColor }
        GradientStop { position: 1.0; color: "transparent" }
    }

    // The sweep's ends follow the width, which the strip gets only after it was created.
    onWidthChanged: sweep.restart()

    NumberAnimation on x {
        id: sweep
        from: -unifiedSearchResultItemSkeletonGradientRectangle.width
        to: unifiedSearchResultItemSkeletonGradientRectangle.width
        duration: 1000
        loops: Animation.Infinite
        running: true
    }
}
