import QtQuick

// While the certificates of a USB token are looked for; the user waits for it.
WaitingDialog {
    objectName: "encryptionTokenDiscoveryDialog"
    modality: Qt.ApplicationModal
    color: "transparent"
    text: qsTr("Discovering the certificates stored on your USB token")
}
