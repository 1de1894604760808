import QtQuick
import QtQuick.Controls

// A label for text that may come from a server or a user: never rendered as markup, so it can
// neither change the layout nor load anything. Long single lines end in an ellipsis.
Label {
    id: label

    textFormat: Text.PlainText
    elide: wrapMode === Text.NoWrap ? Text.ElideRight : Text.ElideNone

    function enforcePlainText() {
        if (label.textFormat === Text.PlainText)
            return
        console.log("WARNING: this label was set to a non-plain text format. Resetting to plain text.")
        label.textFormat = Text.PlainText
    }

    Component.onCompleted: enforcePlainText()
    onTextFormatChanged: enforcePlainText()
}
