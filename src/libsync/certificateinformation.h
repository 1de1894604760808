#pragma once

#include "clientsideencryptiontokenselector.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslError>


struct PKCS11_key_st;

namespace TLN {

/// One end-to-end encryption certificate with the private key that belongs to it, if any: in
/// software (PEM text) or on a hardware token. Hardware certificates are checked when built and
/// the outcome is kept in four flags.
class TLN_SYNC_EXPORT CertificateInformation
{
public:
    /// The values of the folder metadata's certificate kinds.
    enum CertificateType : qint32 {
        SoftwareCorvathCertificate = 0,
        HardwareCertificate = 1,
    };

    CertificateInformation();
    CertificateInformation(PKCS11_key_st *hardwarePrivateKey, QSslCertificate &&certificate);
    CertificateInformation(
        CertificateType certificateType, const QByteArray &privateKey, QSslCertificate &&certificate);

    CertificateInformation(const CertificateInformation &) = default;
    CertificateInformation(CertificateInformation &&) = default;
    CertificateInformation &operator=(const CertificateInformation &) = default;
    CertificateInformation &operator=(CertificateInformation &&) = default;

    /// Recomputes the four validity flags from a verification of the certificate alone.
    void checkEncryptionCertificate();
    /// The verification errors, with an invalid-purpose entry when e-mail protection is missing.
    QList<QSslError> verify() const;

    PKey getEvpPublicKey() const;
    PKey getEvpPrivateKey() const;

    bool canEncrypt() const;
    /// Marks the information as unusable: all four validity flags set, as after key material
    /// was forgotten.
    void markUnusable() { setAllFlags(true); }
    bool userCertificateNeedsMigration() const;

    PKCS11_key_st *hardwarePrivateKey() const { return _hardwarePrivateKey; }
    QByteArray privateKeyData() const { return _privateKeyData; }
    void setPrivateKeyData(const QByteArray &data) { _privateKeyData = data; }
    QSslCertificate certificate() const { return _certificate; }
    CertificateType certificateType() const { return _certificateType; }
    bool certificateExpired() const { return _certificateExpired; }
    bool certificateNotYetValid() const { return _certificateNotYetValid; }
    bool certificateRevoked() const { return _certificateRevoked; }
    bool certificateInvalid() const { return _certificateInvalid; }
    bool anyFlagSet() const
    {
        return _certificateExpired || _certificateNotYetValid || _certificateRevoked || _certificateInvalid;
    }

private:
    void setAllFlags(bool value);
    bool hasCertificate() const { return !_certificate.isNull(); }

    PKCS11_key_st *_hardwarePrivateKey = nullptr; ///< belongs to the token context, not owned
    QByteArray _privateKeyData;
    QSslCertificate _certificate;
    CertificateType _certificateType = SoftwareCorvathCertificate;
    bool _certificateExpired = true;
    bool _certificateNotYetValid = true;
    bool _certificateRevoked = true;
    bool _certificateInvalid = true;
};

} // namespace TLN
