#pragma once

#include "lowsynclib.h"

#include <QMetaType>
#include <QString>

namespace TLN {

/// The state of one path as the file manager shows it: an overlay tag and whether the item is
/// shared. Sent to file-manager extensions as a word of the socket protocol.
class TLN_LOWSYNC_EXPORT SyncFileStatus
{
public:
    enum SyncFileStatusTag : qint32 {
        StatusNone = 0,
        StatusSync = 1,
        /// A problem inside, for example an ignored item or an error below a folder.
        StatusWarning = 2,
        StatusUpToDate = 3,
        /// The item itself failed.
        StatusError = 4,
        StatusExcluded = 5,
    };

    SyncFileStatus() = default;
    SyncFileStatus(SyncFileStatusTag tag); // NOLINT(google-explicit-constructor): a tag is a status

    void set(SyncFileStatusTag tag) { _tag = tag; }
    [[nodiscard]] SyncFileStatusTag tag() const { return _tag; }

    void setShared(bool isShared) { _shared = isShared; }
    [[nodiscard]] bool shared() const { return _shared; }

    /// The word of the socket protocol: "NOP", "SYNC", "IGNORE", "OK" or "ERROR", with "+SWM"
    /// appended for shared items (never after "NOP").
    [[nodiscard]] QString toSocketAPIString() const;

    friend bool operator==(const SyncFileStatus &a, const SyncFileStatus &b)
    {
        return a._tag == b._tag && a._shared == b._shared;
    }
    friend bool operator!=(const SyncFileStatus &a, const SyncFileStatus &b) { return !(a == b); }

private:
    SyncFileStatusTag _tag = StatusNone;
    bool _shared = false;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::SyncFileStatus)
