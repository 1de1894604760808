#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The system's stores of certificates by name ("CA": the intermediate certification
// authorities). Here every store name reads the system's CA bundle.

namespace TLN::Platform {

/// The DER bytes of every certificate of the named store; empty when it cannot be opened.
QList<QByteArray> certificateStoreEntries(const QString &storeName);

} // namespace TLN::Platform
