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

namespace {

void setAllFlags(CertificateInformation &information, bool value)
{
    information.certificateExpired = value;
    information.certificateNotYetValid = value;
    information.certificateRevoked = value;
    information.certificateInvalid = value;
}

bool anyFlagSet(const CertificateInformation &information)
{
    return information.certificateExpired || information.certificateNotYetValid || information.certificateRevoked
        || information.certificateInvalid;
}

} // namespace

CertificateInformation::CertificateInformation()
{
    checkEncryptionCertificate();
}

CertificateInformation::CertificateInformation(PKCS11_key_st *hardwarePrivateKey, QSslCertificate &&certificate)
    : hardwarePrivateKey(hardwarePrivateKey)
    , certificate(std::move(certificate))
    , certificateType(FolderMetadata::HardwareCertificate)
{
    checkEncryptionCertificate();
}

CertificateInformation::CertificateInformation(
    FolderMetadata::CertificateType certificateType, const QByteArray &privateKey, QSslCertificate &&certificate)
    : certificate(std::move(certificate))
    , certificateType(certificateType)
{
    if (!privateKey.isEmpty())
        privateKeyData = privateKey;
    // Software certificates come signed by the user's own server: the system's authorities do
    // not know that signer, so the check would always fail.
    if (certificateType == FolderMetadata::SoftwareCorvathCertificate)
        setAllFlags(*this, false);
    else
        checkEncryptionCertificate();
}

// Assigning from a temporary copies as well: every member is a pointer, a flag or implicitly
// shared, so a copy costs no more than a move, and the source stays whole.
CertificateInformation &CertificateInformation::operator=(CertificateInformation &&other)
{
    return *this = static_cast<const CertificateInformation &>(other);
}

void CertificateInformation::checkEncryptionCertificate()
{
    setAllFlags(*this, false);
    // The verification of no certificate reports no error: every account starts (and ends, when
    // keys are forgotten) with none, and verifying would load the system's authorities for it.
    if (certificate.isNull())
        return;
    const QList<QSslError> errors = QSslCertificate::verify({ certificate });
    for (const QSslError &error : errors) {
        qCDebug(lcCertificateInformation) << "certificate validation error" << error;
        switch (error.error()) {
        case QSslError::NoError:
            break;
        case QSslError::CertificateNotYetValid:
            certificateNotYetValid = true;
            break;
        case QSslError::CertificateExpired:
            certificateExpired = true;
            break;
        case QSslError::CertificateRevoked:
            certificateRevoked = true;
            break;
        default:
            certificateInvalid = true;
            break;
        }
    }
}

QList<QSslError> CertificateInformation::verify() const
{
    QList<QSslError> errors = QSslCertificate::verify({ certificate });
    if (!hasEmailProtectionUsage(certificate))
        errors.append(QSslError(QSslError::InvalidPurpose, certificate));
    return errors;
}

PKey CertificateInformation::getEvpPublicKey() const
{
    const QSslKey key = certificate.publicKey();
    if (key.isNull())
        qCDebug(lcCertificateInformation) << "Public key is null. Could not encrypt.";
    return PKey::readPublicKey(key.toPem());
}

PKey CertificateInformation::getEvpPrivateKey() const
{
    if (hardwarePrivateKey)
        return PKey::adopt(PKCS11_get_private_key(hardwarePrivateKey));
    if (privateKeyData.isEmpty())
        qCDebug(lcCertificateInformation) << "Private key is empty. Could not encrypt.";
    return PKey::readPrivateKey(privateKeyData);
}

bool CertificateInformation::canEncrypt() const
{
    return (hardwarePrivateKey || !certificate.isNull()) && !anyFlagSet(*this);
}

} // namespace TLN
