import QtQuick
import QtQuick.Controls

import Style
import com.corvath.desktopclient

// The page of the status drawer: one account's presence, edited on a model of its own.
Page {
    id: page

    signal finished

    property int userIndex: -1
    readonly property alias model: userStatusSelectorModel

    padding: Style.standardSpacing * 2

    background: Rectangle {
        color: page.palette.base
        radius: Style.trayWindowRadius
    }

    UserStatusSelectorModel {
        id: userStatusSelectorModel
        userIndex: page.userIndex
        onFinished: page.finished()
    }

    contentItem: UserStatusSelector {
        id: userStatusSelector
        userStatusSelectorModel: userStatusSelectorModel
        spacing: Style.standardSpacing
        onFinished: page.finished()
    }
}
