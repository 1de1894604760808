#pragma once

#include "clientsideencryptiontokenselector.h"
#include "tolvanesynclib.h"

#include <QObject>

namespace TLN {

/// The end-to-end-encryption state of an account's user. Only what the account needs lives here
/// so far: the hardware-token selection and the certificate-migration notice.
class TLN_SYNC_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
public:
    ClientSideEncryption();

    ClientSideEncryptionTokenSelector *usbTokenInformation() { return &_usbTokenInformation; }

    /// Whether key material to decrypt is held; none is held yet.
    bool canDecrypt() const { return false; }
    /// Whether a usable certificate and key are held; none is held yet.
    bool canEncrypt() const { return false; }

Q_SIGNALS:
    void userCertificateNeedsMigrationChanged();

private:
    ClientSideEncryptionTokenSelector _usbTokenInformation;
};

} // namespace TLN
