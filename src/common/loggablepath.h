#pragma once

#include "lowsynclib.h"

#include <QString>

namespace TLN {

/// What a log line may show of a synced path. Inside an encrypted folder the plain names are the
/// secret the folder keeps, so a line shows the server's encrypted path when it is known and a
/// redacted tag otherwise. The tag is keyed per process: lines of one run about the same path
/// carry the same tag, yet the tag cannot be matched against guessed names.
///
/// Lines that print a bare path, with no item at hand (file system, journal), learn which folders
/// are encrypted from `markEncryptedFolder`, which discovery calls as it meets them.
class TLN_LOWSYNC_EXPORT LoggablePath
{
public:
    /// Everything below `folder` (a local absolute path or one relative to the sync folder) is
    /// redacted in bare paths from now on, for the rest of the process.
    static void markEncryptedFolder(const QString &folder);

    /// A bare `path` as a log line may show it.
    static QString of(const QString &path);
    static QString of(const QByteArray &path) { return of(QString::fromUtf8(path)); }

    /// `plainPath` as a log line may show it; `encryptedPath` is the server's path when known.
    static QString of(const QString &plainPath, bool insideEncryptedFolder, const QString &encryptedPath = {});

    /// The redacted tag of `plainPath`, never containing any part of it.
    static QString redacted(const QString &plainPath);
};

} // namespace TLN
