#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace TLN {

/// One counted status: a row of the client-status store.
struct ClientStatusReportingRecord
{
    QByteArray name;
    int status = -1;
    quint64 count = 1;
    /// Milliseconds since the Unix epoch, UTC.
    quint64 lastOccurrence = 0;

    bool isValid() const { return status >= 0 && !name.isEmpty() && lastOccurrence != 0; }
};

} // namespace TLN
