#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <sys/stat.h>

// The state a cloud placeholder carries on disk: one extended attribute per file or directory.
// It holds the item's identity, pin state and in-sync mark, whether the content is absent, and
// the size and time that were last written to the placeholder. Content that is absent is a
// sparse file of the logical size. The record is read without any in-memory state, so the
// attribute and listing functions of this library and the cloud-files emulation agree on it.

namespace TLN::Platform {

struct PlaceholderState
{
    QByteArray identity;
    quint32 pinState = 0; // the cloud-files pin-state number (0 unspecified ... 4 inherit)
    bool inSync = false;
    bool dehydrated = false;
    // The content is being fetched: blocks land in the file, which still counts as without
    // content (whatever its time says) until the fetch has ended. A fetch that was cut leaves
    // the mark, and the item stays a placeholder that the next open fetches again.
    bool hydrating = false;
    qint64 size = 0; // the metadata last written by the emulation
    qint64 modTime = 0;
};

/// The name of the extended attribute that holds the record.
const char *placeholderXattrName();

/// Reads the record of `nativePath` whose lstat record is `st`. False when the item is no
/// placeholder. A dehydrated file whose size or time no longer matches what was written was
/// changed behind the emulation's back: it counts as hydrated and not in sync, since the
/// user's write wins. A file marked as hydrating stays without content.
bool readPlaceholderState(const QByteArray &nativePath, const struct stat &st, PlaceholderState *state);
/// The same, taking the lstat record itself.
bool readPlaceholderState(const QString &path, PlaceholderState *state);

/// Stores the record; returns 0 or the errno.
int writePlaceholderState(const QString &path, const PlaceholderState &state);
/// Drops the record (the item is no placeholder any more); returns 0 or the errno.
int removePlaceholderState(const QString &path);

} // namespace TLN::Platform
