#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QString>

namespace TLN {

class Account;

/// The highest metadata counter this device has seen for each encrypted folder of an account,
/// and whether a signed document (format 2.0 or later) was ever seen for it.
///
/// They belong to the account's keys, not to a sync folder's journal: a folder synced again into
/// a new local copy, keys forgotten with "Disable encryption" and set up again, or a second sync
/// folder of the same account all keep refusing a document older than one seen before. They live
/// in a settings file of their own beside the configuration, one group per user and server.
class TLN_SYNC_EXPORT EncryptedFolderCounters
{
public:
    explicit EncryptedFolderCounters(const Account *account);

    /// 0 when the device never saw a counter for the folder.
    qint64 highestCounter(const QByteArray &folderId) const;
    /// Raises the folder's counter to `counter`; a lower value changes nothing.
    void raiseCounter(const QByteArray &folderId, qint64 counter);
    bool signedFormatSeen(const QByteArray &folderId) const;
    void markSignedFormatSeen(const QByteArray &folderId);

    /// The file the counters of every account are kept in.
    static QString storePath();

private:
    QString key(const char *prefix, const QByteArray &folderId) const;

    QString _group;
};

} // namespace TLN
