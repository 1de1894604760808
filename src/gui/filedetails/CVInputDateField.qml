import QtQuick
import com.corvath.desktopclient

// A date input whose text, limits and validity all come from the back end, in UTC days: no
// local-time date is built here, so a date never moves by a day.
CVInputTextField {
    id: root

    signal userAcceptedDate

    property alias date: backend.date
    property alias dateInMs: backend.dateMsecs
    property alias minimumDate: backend.minimumDate
    property alias minimumDateMs: backend.minimumDateMsecs
    property alias maximumDate: backend.maximumDate
    property alias maximumDateMs: backend.maximumDateMsecs

    function tomorrowMs() {
        return backend.tomorrowMsecs();
    }

    function updateText() {
        text = backend.dateString;
    }

    inputMethodHints: Qt.ImhDate
    validInput: backend.validDate
    text: backend.dateString

    onTextChanged: backend.dateString = text
    // Enter takes the same dates as the confirm button: none that is unreadable or out of range.
    onAccepted: {
        backend.dateString = text;
        if (backend.validDate)
            root.userAcceptedDate();
    }

    DateFieldBackend {
        id: backend
        onDateStringChanged: if (!root.activeFocus) root.text = dateString
    }
}
