import QtQuick
import QtQuick.Controls

// A label for text that may come from a server or a user: never rendered as markup, so it can
// neither change the layout nor load anything.
Label {
    textFormat: Text.PlainText
}
