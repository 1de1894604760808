#pragma once

#include "accountfwd.h"
#include "certificateinformation.h"
#include "clientsideencryptiontokenselector.h"
#include "corvathsslcertificate.h"
#include "tolvanesynclib.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;
struct PKCS11_slot_st;

namespace QKeychain {
class Job;
}

namespace TLN {

/// The end-to-end encryption state of one account's user: the recovery phrase, the certificate
/// and RSA private key (in software or on a hardware token) and the token's certificates; and the
/// set-up that finds them in the keychain, on the server, or makes a new key set.
class TLN_SYNC_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canEncrypt READ canEncrypt NOTIFY canEncryptChanged FINAL)
    Q_PROPERTY(bool canDecrypt READ canDecrypt NOTIFY canDecryptChanged FINAL)
    Q_PROPERTY(bool userCertificateNeedsMigration READ userCertificateNeedsMigration NOTIFY
            userCertificateNeedsMigrationChanged FINAL)
public:
    ClientSideEncryption();
    ~ClientSideEncryption() override;

    bool useTokenBasedEncryption() const;
    bool isInitialized() const;
    /// Whether a set-up attempt is under way; it ends with initializationFinished.
    bool isInitializing() const { return _initializing; }
    bool canDecrypt() const { return isInitialized(); }
    bool canEncrypt() const;
    bool userCertificateNeedsMigration() const;
    /// The keys were loaded from the keychain, but the server answered that it does not hold
    /// them: other devices cannot get them until storeKeysOnServer() put them back.
    bool keysMissingOnServer() const { return _keysMissingOnServer; }
    /// The server answered the last set-up attempt with this user's certificate: the keys were
    /// made on another device, and entering the recovery phrase brings them here. Kept when the
    /// attempt then ends without keys (the phrase was not asked for, or refused).
    bool accountHasKeysOnServer() const { return _accountHasKeysOnServer; }
    /// Uploads the certificate and the private key, wrapped with the recovery phrase, again;
    /// keysStoredOnServer() tells how it went.
    void storeKeysOnServer(const TLN::AccountPtr &account);

    QString getMnemonic() const { return _mnemonic; }
    QByteArray getPrivateKey() const { return _encryptionCertificate.privateKeyData; }
    QSslCertificate getCertificate() const { return _encryptionCertificate.certificate; }
    CertificateInformation getCertificateInformation() const { return _encryptionCertificate; }
    QSslKey getPublicKey() const { return _encryptionCertificate.certificate.publicKey(); }
    ClientSideEncryptionTokenSelector *usbTokenInformation() { return &_usbTokenInformation; }

    void setPrivateKey(const QByteArray &privateKey);
    void setCertificate(const QSslCertificate &certificate);

    /// 1 (PKCS#1 v1.5) for a token key, 4 (OAEP) otherwise.
    int paddingMode() const;
    /// Base64 SHA-256 fingerprint of the token certificate in use; empty for software keys.
    QByteArray certificateSha256Fingerprint() const;
    CertificateInformation getCertificateInformationByFingerprint(const QByteArray &certificateFingerprint) const;
    CertificateInformation getTokenCertificateByFingerprint(const QByteArray &certificateFingerprint) const;
    /// The crypto library's default RSA engine, for the asymmetric primitives.
    void *sslEngine() const;

    /// Detached CMS signature (DER) over `data` with the account's certificate and key.
    QByteArray generateSignatureCryptographicMessageSyntax(const QByteArray &data) const;
    /// Whether `cmsContent` signs `data` and its signer is one of `certificatePems`.
    bool verifySignatureCryptographicMessageSyntax(
        const QByteArray &cmsContent, const QByteArray &data, const QList<QByteArray> &certificatePems) const;

Q_SIGNALS:
    void initializationFinished(bool isNewMnemonicGenerated = false);
    void sensitiveDataForgotten();
    void privateKeyDeleted();
    void certificateDeleted();
    void mnemonicDeleted();
    void publicKeyDeleted();
    void certificateFetchedFromKeychain(QSslCertificate certificate);
    void certificatesFetchedFromServer(const QHash<QString, TLN::CorvathSslCertificate> &results);
    void certificateWriteComplete(QSslCertificate certificate);
    void startingDiscoveryEncryptionUsbToken();
    void finishedDiscoveryEncryptionUsbToken();
    void canEncryptChanged();
    void canDecryptChanged();
    void userCertificateNeedsMigrationChanged();
    void keysMissingOnServerChanged();
    void keysStoredOnServer(bool stored);

public Q_SLOTS:
    void initialize(QWidget *settingsDialog, const TLN::AccountPtr &account);
    void initializeHardwareTokenEncryption(QWidget *settingsDialog, const TLN::AccountPtr &account);
    void addExtraRootCertificates();
    void forgetSensitiveData(const TLN::AccountPtr &account);
    void getUsersPublicKeyFromServer(const TLN::AccountPtr &account, const QStringList &userIds);
    void fetchCertificateFromKeyChain(const TLN::AccountPtr &account, const QString &userId);
    void writeCertificate(const TLN::AccountPtr &account, const QString &userId, const QSslCertificate &certificate);
    void migrateCertificate();

private Q_SLOTS:
    void generateKeyPair(const TLN::AccountPtr &account);
    void encryptPrivateKey(const TLN::AccountPtr &account);
    void getPrivateKeyFromServer(const TLN::AccountPtr &account);
    void getPublicKeyFromServer(const TLN::AccountPtr &account);
    void fetchAndValidatePublicKeyFromServer(const TLN::AccountPtr &account);
    void decryptPrivateKey(const TLN::AccountPtr &account, const QByteArray &key);
    void completeHardwareTokenInitialization(QWidget *settingsDialog, const TLN::AccountPtr &account);
    void setMnemonic(const QString &mnemonic);

    void fetchCertificateFromKeyChain(const TLN::AccountPtr &account);
    void fetchPublicKeyFromKeyChain(const TLN::AccountPtr &account);
    void publicCertificateFetched(QKeychain::Job *incoming);
    void publicKeyFetched(QKeychain::Job *incoming);
    void privateKeyFetched(QKeychain::Job *incoming);
    void mnemonicKeyFetched(QKeychain::Job *incoming);
    void publicKeyFetchedForUserId(QKeychain::Job *incoming);
    void writePrivateKey(const TLN::AccountPtr &account);
    void writeCertificate(const TLN::AccountPtr &account);
    void checkAllSensitiveDataDeleted();

private:
    using SlotList = std::unique_ptr<PKCS11_slot_st, std::function<void(PKCS11_slot_st *)>>;

    void checkServerHasSavedKeys(const AccountPtr &account);
    bool checkServerPublicKeyValidity(const QByteArray &serverPublicKeyString) const;
    std::pair<QByteArray, PKey> generateCSR(const AccountPtr &account, PKey keyPair, PKey privateKey);
    void sendSignRequestCSR(const AccountPtr &account, PKey keyPair, const QByteArray &csrContent);
    void sendPublicKey(const AccountPtr &account);
    void generateMnemonic();
    bool checkEncryptionIsWorking() const;
    void setEncryptionCertificate(CertificateInformation certificateInfo);
    void saveCertificateIdentification(const AccountPtr &account) const;
    void failedToInitialize(const AccountPtr &account);
    /// The private key in PKCS#8, wrapped with a key derived from the recovery phrase; empty on failure.
    QByteArray wrappedPrivateKey() const;
    void setKeysMissingOnServer(bool missing);
    void writeKeyPair(const AccountPtr &account, PKey keyPair, const QByteArray &csrContent);
    void startKeychainRead(const AccountPtr &account, const char *entry,
        void (ClientSideEncryption::*completion)(QKeychain::Job *));
    void writeMnemonic(const AccountPtr &account, std::function<void(bool ok)> completion);
    bool sensitiveDataRemaining() const;
    void cacheTokenPin(QString pin);
    CertificateInformation certificateInformationFor(QSslCertificate &&certificate) const;
    void resetEncryptionCertificate();

    /// Ends the running attempt with one initializationFinished.
    void finishInitialization(bool isNewMnemonicGenerated = false);

    void handlePrivateKeyDeleted(QKeychain::Job *job);
    void handleCertificateDeleted(QKeychain::Job *job);
    void handleMnemonicDeleted(QKeychain::Job *job);
    void handlePublicKeyDeleted(QKeychain::Job *job);

    QString _mnemonic;
    QString _cachedPin;
    ClientSideEncryptionTokenSelector _usbTokenInformation;
    CertificateInformation _encryptionCertificate;
    QList<CertificateInformation> _otherCertificates;
    Pkcs11Context _pkcs11Context;
    SlotList _tokenSlots;

    bool _initializing = false;
    bool _keysMissingOnServer = false;
    bool _accountHasKeysOnServer = false;
    int _serverKeyRestarts = 0;
    /// Bumped on every cached PIN, so that an older timer does not clear a newer PIN.
    quint64 _pinGeneration = 0;
};

} // namespace TLN
