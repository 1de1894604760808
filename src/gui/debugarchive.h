#pragma once

#include <QFileInfo>
#include <QList>
#include <QString>

namespace TLN {

class Folder;

/// One file to put into the debug archive.
struct DebugArchiveEntry
{
    QString localPath;
    QString archiveName;
};

/// The files copied into the archive, in order: the settings file, the logs and one journal per
/// synced folder.
QList<DebugArchiveEntry> debugArchiveEntries();
/// The journal of one folder. It goes in as a snapshot that holds everything committed, so its
/// write-ahead log and shared-memory files have no entries of their own.
QList<DebugArchiveEntry> journalArchiveEntries(Folder *folder);
DebugArchiveEntry logArchiveEntry(const QFileInfo &file);

/// The command line with the values of secret options replaced by "[redacted]".
QString redactedCommandLine(const QStringList &arguments);
/// The settings file's text without the proxy password and without keys that name a secret.
QByteArray redactedSettings(const QByteArray &iniText);

/// Writes the archive at `path`: into a temporary file beside it, renamed into place only once
/// every entry and the close succeeded. On failure no file is left, a message box without
/// parent says why, and the result is false.
bool writeDebugArchive(const QString &path);

} // namespace TLN
