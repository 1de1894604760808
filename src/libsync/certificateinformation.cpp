#include "certificateinformation.h"

#include <QLoggingCategory>
#include <QSslCertificateExtension>
#include <QSslKey>

#include <libp11.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

Q_LOGGING_CATEGORY(lcCertificateInformation, "corvath.sync.clientsideencryption.certificateinformation", QtInfoMsg)

namespace TLN {

CertificateInformation::CertificateInformation()
{
    checkEncryptionCertificate();
}

CertificateInformation::CertificateInformation(PKCS11_key_st *hardwarePrivateKey, QSslCertificate &&certificate)
    : _hardwarePrivateKey(hardwarePrivateKey)
    , _certificate(std::move(certificate))
    , _certificateType(HardwareCertificate)
{
    checkEncryptionCertificate();
}

CertificateInformation::CertificateInformation(
    CertificateType certificateType, const QByteArray &privateKey, QSslCertificate &&certificate)
    : _certificate(std::move(certificate))
    , _certificateType(certificateType)
{
    if (!privateKey.isEmpty())
        _privateKeyData = privateKey;
    // Software certificates come signed by the user's own server: the system's authorities do
    // not know that signer, so the check would always fail.
    if (certificateType == SoftwareCorvathCertificate)
        setAllFlags(false);
    else
        checkEncryptionCertificate();
}

void CertificateInformation::setAllFlags(bool value)
{
    _certificateExpired = value;
    _certificateNotYetValid = value;
    _certificateRevoked = value;
    _certificateInvalid = value;
}

void CertificateInformation::checkEncryptionCertificate()
{
    setAllFlags(false);
    // The verification of no certificate reports no error: every account starts (and ends, when
    // keys are forgotten) with none, and verifying would load the system's authorities for it.
    if (!hasCertificate())
        return;
    const QList<QSslError> errors = QSslCertificate::verify({ _certificate });
    for (const QSslError &error : errors) {
        qCDebug(lcCertificateInformation) << "certificate validation error" << error;
        switch (error.error()) {
        case QSslError::NoError:
            break;
        case QSslError::CertificateNotYetValid:
            _certificateNotYetValid = true;
            break;
        case QSslError::CertificateExpired:
            _certificateExpired = true;
            break;
        case QSslError::CertificateRevoked:
            _certificateRevoked = true;
            break;
        default:
            _certificateInvalid = true;
            break;
        }
    }
}

QList<QSslError> CertificateInformation::verify() const
{
    const QSslCertificate certificate = this->certificate();
    QList<QSslError> errors = QSslCertificate::verify({ certificate });
    if (!hasEmailProtectionUsage(certificate))
        errors.append(QSslError(QSslError::InvalidPurpose, certificate));
    return errors;
}

PKey CertificateInformation::getEvpPublicKey() const
{
    const QSslKey key = certificate().publicKey();
    if (key.isNull())
        qCDebug(lcCertificateInformation) << "Public key is null. Could not encrypt.";
    return PKey::readPublicKey(key.toPem());
}

PKey CertificateInformation::getEvpPrivateKey() const
{
    if (_hardwarePrivateKey)
        return PKey::adopt(PKCS11_get_private_key(_hardwarePrivateKey));
    if (_privateKeyData.isEmpty())
        qCDebug(lcCertificateInformation) << "Private key is empty. Could not encrypt.";
    return PKey::readPrivateKey(_privateKeyData);
}

bool CertificateInformation::canEncrypt() const
{
    return (_hardwarePrivateKey || hasCertificate()) && !anyFlagSet();
}

bool CertificateInformation::userCertificateNeedsMigration() const
{
    return _hardwarePrivateKey && anyFlagSet();
}

} // namespace TLN
