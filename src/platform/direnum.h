#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

// Enumerates the entries of one directory, with the record that the listing and the
// virtual-files plug-ins read of each entry. Links are described as themselves, never
// followed (except to tell whether a link names a directory).

namespace TLN::Platform {

/// The platform's record of one directory entry. A virtual-files plug-in may change
/// `attributes` before the listing classifies the entry.
struct FindData
{
    QByteArray name; // the entry's own name as the file system stores it
    quint32 attributes = 0; // FileAttribute bits
    quint32 reparseTag = 0; // ReparseTag of a link or a cloud placeholder, else 0
    qint64 size = 0; // bytes; 0 for directories
    qint64 modTimeSec = 0; // last modification, seconds since 1970 rounded down
    qint32 modTimeNsec = 0; // and the nanoseconds after it, 0 to 999999999
    quint64 fileId = 0; // the inode
    // 0, or the errno of reading the entry's metadata (for example when the entry was
    // deleted between the enumeration and the read); the fields above are then empty.
    int metadataError = 0;
};

/// Fills `data` with the metadata of the path itself. Returns 0 or the errno of the failure.
int statPath(const QString &path, FindData *data);

/// Like statPath(), for callers that need only the size, the modification time and the file id:
/// the attributes (an attribute read on every call) and the reparse tag are left unread.
int statPathSizeTimeAndId(const QString &path, FindData *data);

class DirectoryEnumerator
{
public:
    /// What `next()` fills in: the whole record, or only the name (a look-up by name needs no
    /// metadata, and reading it costs a stat and an attribute read per entry).
    enum class Detail { Full, NamesOnly };

    /// Opens the directory; on failure `error()` holds the errno (ENOENT when nothing is there).
    explicit DirectoryEnumerator(const QString &dirPath, Detail detail = Detail::Full);
    ~DirectoryEnumerator();
    DirectoryEnumerator(const DirectoryEnumerator &) = delete;
    DirectoryEnumerator &operator=(const DirectoryEnumerator &) = delete;

    bool isOpen() const;
    int error() const;

    /// The next entry other than "." and "..": true and `data` filled, or false at the end
    /// (error() 0) or on a read failure (error() holds the errno).
    bool next(FindData *data);

    /// Closes the directory; returns 0 or the errno. Also done by the destructor.
    int close();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace TLN::Platform
