#pragma once

#include "accountfwd.h"
#include "clientsideencryptiontokenselector.h"
#include "tolvanesynclib.h"

#include <QObject>

class QWidget;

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

    /// Loads or sets up the account's keys. None are handled yet (the end-to-end encryption
    /// fills this in later): reports at once that no keys are there.
    void initialize(QWidget *settingsDialog, const AccountPtr &account);
    /// Forgets the account's keys in memory and in the keychain; none are held yet.
    void forgetSensitiveData(const AccountPtr &account);

    /// Whether the user's certificate must be replaced by a new one.
    bool userCertificateNeedsMigration() const { return _userCertificateNeedsMigration; }
    void setUserCertificateNeedsMigration(bool needsMigration)
    {
        if (_userCertificateNeedsMigration == needsMigration)
            return;
        _userCertificateNeedsMigration = needsMigration;
        Q_EMIT userCertificateNeedsMigrationChanged();
    }

Q_SIGNALS:
    void userCertificateNeedsMigrationChanged();
    void initializationFinished(bool isNewMnemonicGenerated = false);

private:
    ClientSideEncryptionTokenSelector _usbTokenInformation;
    bool _userCertificateNeedsMigration = false;
};

} // namespace TLN
