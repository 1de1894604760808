#pragma once

#include <QByteArray>
#include <QString>

namespace TLN::TestServer {

/// A certificate and its private key, both PEM.
struct TlsIdentity
{
    QByteArray certificatePem;
    QByteArray keyPem;
    bool isValid() const { return !certificatePem.isEmpty() && !keyPem.isEmpty(); }
};

/// A fresh self-signed identity for `host` (an IP address or a DNS name, also put in the subject
/// alternative names), valid from an hour ago for `days` days. Invalid when generation fails.
/// A client trusts it by adding the certificate to its CA certificates.
TlsIdentity makeSelfSignedIdentity(const QString &host = QStringLiteral("127.0.0.1"), int days = 1);

/// A certificate authority: a self-signed CA certificate named `name`, with its key.
TlsIdentity makeCertificateAuthority(const QString &name = QStringLiteral("Tolvane Test CA"), int days = 1);

/// A client certificate for `commonName` (RSA key) issued by `authority`; a server started
/// with the authority in tlsClientCaPem accepts it.
TlsIdentity makeClientIdentity(const TlsIdentity &authority, const QString &commonName, int days = 1);

/// A server identity with a chain: a leaf for `host` issued by an intermediate authority issued
/// by a test root. certificatePem holds leaf, intermediate and root in that order (the chain
/// the server sends), keyPem the leaf's key; the root alone is `rootPem`, for a client to trust.
struct TlsChainIdentity : TlsIdentity
{
    QByteArray rootPem;
    QByteArray intermediatePem;
};
TlsChainIdentity makeChainedIdentity(const QString &host = QStringLiteral("127.0.0.1"), int days = 1);

} // namespace TLN::TestServer

namespace TLN::TestServer {

/// The identity as a PKCS#12 bundle protected by `password`, as a user would import it; empty
/// when the identity cannot be read.
QByteArray makePkcs12(const TlsIdentity &identity, const QByteArray &password);

} // namespace TLN::TestServer
