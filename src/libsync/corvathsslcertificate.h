#pragma once

#include "tolvanesynclib.h"

#include <QMetaType>
#include <QSslCertificate>

namespace TLN {

/// One certificate as a plain value, for the table of fetched public keys (user id to
/// certificate).
class TLN_SYNC_EXPORT CorvathSslCertificate
{
public:
    CorvathSslCertificate() = default;
    CorvathSslCertificate(const QSslCertificate &certificate)
        : _certificate(certificate)
    { }
    CorvathSslCertificate(QSslCertificate &&certificate)
        : _certificate(std::move(certificate))
    { }

    operator QSslCertificate() const { return _certificate; }
    QSslCertificate &get() { return _certificate; }
    const QSslCertificate &get() const { return _certificate; }

private:
    QSslCertificate _certificate { QByteArray(), QSsl::Pem };
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::CorvathSslCertificate)
