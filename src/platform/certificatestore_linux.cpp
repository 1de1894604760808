/*
 * Scans the system's PEM bundle front to back and decodes the Base64 text between each pair of
 * markers into one DER entry.
 */
#include "certificatestore.h"

#include <QFile>

namespace TLN::Platform {

QList<QByteArray> certificateStoreEntries(const QString &storeName)
{
    Q_UNUSED(storeName);
    QFile bundle(QStringLiteral("/etc/ssl/certs/ca-certificates.crt"));
    if (!bundle.open(QIODevice::ReadOnly))
        return {};
    static const QByteArray begin = QByteArrayLiteral("-----BEGIN CERTIFICATE-----");
    static const QByteArray end = QByteArrayLiteral("-----END CERTIFICATE-----");
    const QByteArray text = bundle.readAll();
    QList<QByteArray> entries;
    qsizetype from = 0;
    while ((from = text.indexOf(begin, from)) >= 0) {
        const qsizetype stop = text.indexOf(end, from);
        // A block cut off before its end marker stops the scan; entries already decoded are still
        // returned.
        if (stop < 0)
            break;
        const QByteArray body = text.mid(from + begin.size(), stop - from - begin.size());
        // Line breaks become single spaces, then vanish: "MIIB\nAAAA" decodes as "MIIBAAAA".
        const QByteArray der = QByteArray::fromBase64(body.simplified().replace(' ', QByteArray()));
        if (!der.isEmpty())
            entries.append(der);
        // Without this step the search would find the same begin marker forever.
        from = stop + end.size();
    }
    return entries;
}

} // namespace TLN::Platform
