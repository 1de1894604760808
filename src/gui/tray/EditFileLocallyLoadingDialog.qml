import QtQuick

// While a file is prepared for editing on this computer.
WaitingDialog {
    objectName: "editFileLocallyLoadingDialog"
    text: qsTr("Opening file for local editing")
}
