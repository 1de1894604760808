import QtQuick
import QtQuick.Controls

// A busy indicator drawn as one of our icons turning round, tinted in `color` when the icon comes
// from the recolouring provider.
BusyIndicator {
    id: root

    property color color: palette.windowText
    property string imageSource: "image://svgimage-custom-color/change.svg/"
    property int imageSourceSizeWidth: 64
    property int imageSourceSizeHeight: 64

    readonly property string tintedSource: root.imageSource.startsWith("image://svgimage-custom-color/")
                                           ? root.imageSource + root.color : root.imageSource

    contentItem: Image {
        id: picture
        objectName: "busyIndicatorImage"
        anchors.centerIn: parent
        width: Math.min(root.availableWidth, root.availableHeight)
        height: width
        source: root.tintedSource
        sourceSize.width: root.imageSourceSizeWidth
        sourceSize.height: root.imageSourceSizeHeight
        fillMode: Image.PreserveAspectFit
        smooth: true

        RotationAnimator {
            target: picture
            running: root.running && root.visible
            from: 0
            to: 360
            loops: Animation.Infinite
            duration: 3000
            // Each start and each stop begins again from upright.
            onRunningChanged: picture.rotation = 0
        }
    }
}
