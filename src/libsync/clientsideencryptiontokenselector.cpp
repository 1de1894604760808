#include "clientsideencryptiontokenselector.h"

namespace TLN {

ClientSideEncryptionTokenSelector::ClientSideEncryptionTokenSelector(QObject *parent)
    : QObject(parent)
{ }

void ClientSideEncryptionTokenSelector::setSha256Fingerprint(const QByteArray &fingerprint)
{
    if (_sha256Fingerprint == fingerprint)
        return;
    _sha256Fingerprint = fingerprint;
    Q_EMIT sha256FingerprintChanged();
}

} // namespace TLN
