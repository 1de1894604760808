import QtQuick

// An image with a second, smaller one centred on it (a badge), shown only when it has a source.
Image {
    id: root

    property alias icon: foregroundIcon

    cache: true
    smooth: true
    fillMode: Image.PreserveAspectFit

    Image {
        id: foregroundIcon
        anchors.centerIn: parent
        visible: source.toString() !== ""
        cache: true
        smooth: true
        fillMode: Image.PreserveAspectFit
    }
}
