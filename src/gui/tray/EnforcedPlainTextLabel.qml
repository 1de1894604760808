import QtQuick
import QtQuick.Controls

// A label for text that may come from a server or a user: never rendered as markup, so it can
// neither change the layout nor load anything. Long single lines end in an ellipsis.
Label {
    textFormat: Text.PlainText
    elide: wrapMode === Text.NoWrap ? Text.ElideRight : Text.ElideNone
}
