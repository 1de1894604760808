#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QObject>

namespace TLN {

/// Chooses the hardware-token certificate used for end-to-end encryption.
class TLN_SYNC_EXPORT ClientSideEncryptionTokenSelector : public QObject
{
    Q_OBJECT
public:
    explicit ClientSideEncryptionTokenSelector(QObject *parent = nullptr);

    QByteArray sha256Fingerprint() const { return _sha256Fingerprint; }
    /// Selects the certificate whose SHA-256 fingerprint is `fingerprint`.
    void setSha256Fingerprint(const QByteArray &fingerprint);

Q_SIGNALS:
    void sha256FingerprintChanged();

private:
    QByteArray _sha256Fingerprint;
};

} // namespace TLN
