#include "syncfilestatus.h"

namespace TLN {

SyncFileStatus::SyncFileStatus(SyncFileStatusTag tag)
    : _tag(tag)
{ }

QString SyncFileStatus::toSocketAPIString() const
{
    QString word;
    switch (_tag) {
    case StatusNone:
        // Nothing is known, so there is nothing to decorate either.
        return QStringLiteral("NOP");
    case StatusSync:
        word = QStringLiteral("SYNC");
        break;
    case StatusWarning:
    case StatusExcluded:
        // Extensions show both the same way; only the tag tells them apart.
        word = QStringLiteral("IGNORE");
        break;
    case StatusUpToDate:
        word = QStringLiteral("OK");
        break;
    case StatusError:
        word = QStringLiteral("ERROR");
        break;
    }
    if (_shared) {
        word += QStringLiteral("+SWM");
    }
    return word;
}

} // namespace TLN
