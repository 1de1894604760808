#pragma once

#include "clientsideencryptiontokenselector.h"
#include "foldermetadata.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslError>


struct PKCS11_key_st;

namespace TLN {

/// One end-to-end encryption certificate with the private key that belongs to it, if any: in
/// software (PEM text) or on a hardware token. Hardware certificates are checked when built and
/// the outcome is kept in four flags. A plain value: the account's state reads and resets its
/// members directly.
class TLN_SYNC_EXPORT CertificateInformation
{
public:
    CertificateInformation();
    CertificateInformation(PKCS11_key_st *hardwarePrivateKey, QSslCertificate &&certificate);
    CertificateInformation(FolderMetadata::CertificateType certificateType, const QByteArray &privateKey,
        QSslCertificate &&certificate);

    CertificateInformation(const CertificateInformation &) = default;
    CertificateInformation(CertificateInformation &&) = default;
    CertificateInformation &operator=(const CertificateInformation &) = default;
    CertificateInformation &operator=(CertificateInformation &&other);

    /// Recomputes the four validity flags from a verification of the certificate alone.
    void checkEncryptionCertificate();
    /// The verification errors, with an invalid-purpose entry when e-mail protection is missing.
    [[nodiscard]] QList<QSslError> verify() const;

    [[nodiscard]] PKey getEvpPublicKey() const;
    [[nodiscard]] PKey getEvpPrivateKey() const;

    [[nodiscard]] bool canEncrypt() const;

    PKCS11_key_st *hardwarePrivateKey = nullptr; ///< belongs to the token context, not owned
    QByteArray privateKeyData;
    QSslCertificate certificate;
    FolderMetadata::CertificateType certificateType = FolderMetadata::SoftwareCorvathCertificate;
    bool certificateExpired = true;
    bool certificateNotYetValid = true;
    bool certificateRevoked = true;
    bool certificateInvalid = true;
};

} // namespace TLN
