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
/// placeholder. A file whose content is absent stays so whatever happened to its size or
/// time: a change of metadata alone fills no byte, so the placeholder is only no longer in
/// sync (its size and time are to be written again). A file marked as hydrating stays without
/// content; its blocks are the fetch's. The record is read without opening the file, so that
/// the filter, which holds other opens, can read it too.
bool readPlaceholderState(const QByteArray &nativePath, const struct stat &st, PlaceholderState *state);
/// The same, taking the lstat record itself.
bool readPlaceholderState(const QString &path, PlaceholderState *state);

/// Whether bytes were written into a placeholder whose content is absent (possible only while no
/// filter guarded it): such a file is all holes, so any allocated data range was written by
/// another program. Those bytes lie among holes that are no content: no version of the file,
/// only something to keep aside. False for a file with content, one being fetched, and no
/// placeholder. Opens the file when it has blocks: never to be called by the filter itself.
bool placeholderHoldsWrittenBytes(const QString &path);

/// Stores the record; returns 0 or the errno.
int writePlaceholderState(const QString &path, const PlaceholderState &state);
/// Drops the record (the item is no placeholder any more); returns 0 or the errno.
int removePlaceholderState(const QString &path);

} // namespace TLN::Platform
