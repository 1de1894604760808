/*
 * Packs the settings file, logs, sync journals, command line and build information into one zip
 * archive. writeDebugArchive hands the work to writeArchiveFile and reports a failure to the log
 * and the user. The entry list puts the settings file first, and the writer relies on that
 * position to pass it through redaction. Logs and journals are added from private copies, since
 * libzip reads its sources only when the archive is closed. The zip is built under a temporary
 * name and renamed at the end, so a failure before that leaves an existing target untouched.
 */
#include "debugarchive.h"

#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "logger.h"
#include "secretnames.h"
#include "theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <zip.h>

#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcDebugArchive, "corvath.gui.debugarchive", QtInfoMsg)

namespace TLN {

namespace {

const QString Redacted = QStringLiteral("[redacted]");

// Strips the leading dashes and cuts at the first '=', so "-apppassword", "--apppassword" and
// "--apppassword=abc" all compare as "apppassword". An argument without a dash is a value or a
// path and never counts as an option.
bool isSecretOption(const QString &argument)
{
    if (!argument.startsWith(QLatin1Char('-')))
        return false;
    QString name = argument;
    while (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    name = name.section(QLatin1Char('='), 0, 0);
    return name == QLatin1String("apppassword") || isSecretName(name);
}

// Discarding frees the handle without writing, which is what an early return from writeArchiveFile
// needs. After a successful zip_close the handle is already gone, so the pointer must be released
// first.
struct ZipCloser
{
    void operator()(zip_t *archive) const { zip_discard(archive); }
};

QString zipError(zip_t *archive)
{
    return QString::fromUtf8(zip_strerror(archive));
}

bool addBuffer(zip_t *archive, const QString &name, const QByteArray &data, QString *error)
{
    // libzip reads the buffer only when the archive is closed; the caller keeps it alive.
    zip_source_t *source = zip_source_buffer(archive, data.constData(), zip_uint64_t(data.size()), 0);
    if (!source) {
        *error = zipError(archive);
        return false;
    }
    const zip_int64_t index
        = zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive takes ownership of a source only when adding succeeds; after a failure it is
        // still ours to free.
        zip_source_free(source);
        *error = zipError(archive);
        return false;
    }
    // The Unix mode belongs in the upper 16 bits of the attributes: a regular file, rw-r--r--.
    zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(0100644) << 16);
    return true;
}

// The range 0, -1 means the whole file. It is read at zip_close, so localPath must exist unchanged
// until then.
bool addFile(zip_t *archive, const QString &name, const QString &localPath, QString *error)
{
    zip_source_t *source = zip_source_file(archive, QFile::encodeName(localPath).constData(), 0, -1);
    if (!source) {
        *error = QStringLiteral("%1: %2").arg(localPath, zipError(archive));
        return false;
    }
    if (zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(source);
        *error = QStringLiteral("%1: %2").arg(localPath, zipError(archive));
        return false;
    }
    return true;
}

bool writeArchiveFile(const QString &path, QString *error);

} // namespace

DebugArchiveEntry logArchiveEntry(const QFileInfo &file)
{
    return { file.absoluteFilePath(), QStringLiteral("logs/") + file.fileName() };
}

// The absolute path is also the key by which writeArchiveFile recognises a journal, so both must
// build it the same way.
QList<DebugArchiveEntry> journalArchiveEntries(Folder *folder)
{
    const QFileInfo journal(folder->journalDb()->databaseFilePath());
    return { { journal.absoluteFilePath(), journal.fileName() } };
}

QList<DebugArchiveEntry> debugArchiveEntries()
{
    QList<DebugArchiveEntry> entries;
    const QFileInfo config(ConfigFile().configFile());
    // Must stay the first entry: writeArchiveFile redacts index 0 and copies the others without
    // redaction.
    entries.append({ config.absoluteFilePath(), config.fileName() });

    const Logger *logger = Logger::instance();
    // A log directory takes precedence over a single log file. Its files go under "logs/", while a
    // single log file sits at the top level of the archive.
    if (!logger->logDir().isEmpty()) {
        const QFileInfoList files = QDir(logger->logDir()).entryInfoList(QDir::Files, QDir::Unsorted);
        for (const QFileInfo &file : files)
            entries.append(logArchiveEntry(file));
    } else if (!logger->logFile().isEmpty()) {
        const QFileInfo file(logger->logFile());
        entries.append({ file.absoluteFilePath(), file.fileName() });
    }

    if (FolderMan *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map())
            entries.append(journalArchiveEntries(folder));
    }
    return entries;
}

// Handles both spellings of an option: "--apppassword=abc" becomes "--apppassword=[redacted]", and
// "--apppassword abc" becomes "--apppassword [redacted]".
QString redactedCommandLine(const QStringList &arguments)
{
    QStringList out;
    bool nextIsSecret = false;
    for (const QString &argument : arguments) {
        // Tested before the option check, so that a secret value which itself starts with a dash
        // is still replaced.
        if (nextIsSecret) {
            out.append(Redacted);
            nextIsSecret = false;
            continue;
        }
        if (isSecretOption(argument)) {
            const qsizetype eq = argument.indexOf(QLatin1Char('='));
            if (eq >= 0) {
                out.append(argument.left(eq + 1) + Redacted);
            } else {
                out.append(argument);
                nextIsSecret = true;
            }
            continue;
        }
        out.append(argument);
    }
    return out.join(QLatin1Char(' '));
}

// Drops the whole line of a secret key instead of leaving a placeholder. Other lines are copied
// untrimmed, so their spacing and any carriage return survive.
QByteArray redactedSettings(const QByteArray &iniText)
{
    QByteArray out;
    QByteArray group;
    const QList<QByteArray> lines = iniText.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('[') && trimmed.endsWith(']')) {
            // Remembered for the lines that follow: "[Proxy]" gives "Proxy", which decides whether
            // a plain "pass" key is dropped.
            group = trimmed.mid(1, trimmed.size() - 2);
        } else if (const qsizetype eq = line.indexOf('='); eq > 0) {
            const QString key = QString::fromUtf8(line.left(eq).trimmed());
            // Keys of nested groups are written as "a\b\c" inside a section.
            const QString leaf = key.section(QRegularExpression(QStringLiteral("[\\\\/]")), -1);
            const bool proxyPassword = group == "Proxy" && key == QLatin1String("pass");
            if (proxyPassword || isSecretName(leaf))
                continue;
        }
        out += line;
        // Text ending in a newline splits into a last empty piece, so "a=1\n" comes out as "a=1\n"
        // without a second newline.
        if (i + 1 < lines.size())
            out += '\n';
    }
    return out;
}

bool writeDebugArchive(const QString &path)
{
    QString error;
    if (writeArchiveFile(path, &error))
        return true;
    qCWarning(lcDebugArchive) << "Could not write the debug archive" << path << error;
    QMessageBox box(QMessageBox::Critical, QCoreApplication::translate("TLN::GeneralSettings", "Failed to create debug archive"),
        QCoreApplication::translate("TLN::GeneralSettings", "Could not create debug archive in selected location!")
            + QStringLiteral("\n") + error,
        QMessageBox::Ok);
    box.setObjectName(QStringLiteral("debugArchiveFailedBox"));
    // Blocks until the user dismisses the box, so a caller that gets false need not show the error
    // again.
    box.exec();
    return false;
}

namespace {

bool writeArchiveFile(const QString &path, QString *error)
{
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    // Created in the target's own folder because rename cannot cross file systems. Until
    // auto-removal is switched off at the end, each early return deletes it.
    QTemporaryFile partial(folder + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX"));
    partial.setAutoRemove(true);
    if (!partial.open()) {
        *error = partial.errorString();
        return false;
    }
    partial.close();
    const QString partialPath = partial.fileName();

    // Declared outside the loop because the copies in it must last until zip_close has read them.
    QTemporaryDir snapshots;
    if (!snapshots.isValid()) {
        *error = snapshots.errorString();
        return false;
    }

    int zipErrorCode = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(QFile::encodeName(partialPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &zipErrorCode));
    if (!archive) {
        // Without an archive handle zipError cannot be used, so the message is built from the bare
        // error code.
        zip_error_t zerr;
        zip_error_init_with_code(&zerr, zipErrorCode);
        *error = QString::fromUtf8(zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        return false;
    }

    const QList<DebugArchiveEntry> entries = debugArchiveEntries();
    QHash<QString, SyncJournalDb *> journals;
    if (FolderMan *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map())
            journals.insert(QFileInfo(folder->journalDb()->databaseFilePath()).absoluteFilePath(), folder->journalDb());
    }
    // Declared outside the loop because addBuffer does not copy: the bytes must stay in place
    // until zip_close.
    QByteArray settingsCopy;
    // One counter names snapshots and copies alike, so sources with equal file names cannot
    // collide in the temporary directory.
    int snapshotNumber = 0;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const DebugArchiveEntry &entry = entries.at(i);
        // The settings file. If it cannot be opened, an empty entry is added and the archive goes
        // on, whereas an unreadable log or journal ends it.
        if (i == 0) {
            QFile settings(entry.localPath);
            if (settings.open(QIODevice::ReadOnly))
                settingsCopy = redactedSettings(settings.readAll());
            if (!addBuffer(archive.get(), entry.archiveName, settingsCopy, error))
                return false;
            continue;
        }
        // The lookup gives null for a path that is no journal, and such files take the plain copy
        // below.
        if (SyncJournalDb *journal = journals.value(entry.localPath)) {
            // A live journal copied file by file can be torn: it goes in as a snapshot.
            const QString snapshot = snapshots.filePath(QString::number(++snapshotNumber) + QStringLiteral(".db"));
            QString why;
            if (!journal->backupTo(snapshot, &why)) {
                *error = QStringLiteral("%1: %2").arg(entry.localPath, why);
                return false;
            }
            if (!addFile(archive.get(), entry.archiveName, snapshot, error))
                return false;
            continue;
        }
        // A log may grow while the archive is written; its copy does not, and the zip writer
        // refuses a file that changes between adding and closing.
        const QString copy = snapshots.filePath(QString::number(++snapshotNumber) + QStringLiteral(".copy"));
        if (!QFile::copy(entry.localPath, copy)) {
            *error = QStringLiteral("%1: %2").arg(
                entry.localPath, QCoreApplication::translate("TLN::GeneralSettings", "could not be read"));
            return false;
        }
        if (!addFile(archive.get(), entry.archiveName, copy, error))
            return false;
    }

    const QByteArray parameters = redactedCommandLine(QCoreApplication::arguments()).toUtf8();
    const QByteArray buildInfo
        = (Theme::instance()->aboutInfo() + QStringLiteral("\n\n") + Theme::instance()->aboutDetails()).toUtf8();
    if (!addBuffer(archive.get(), QStringLiteral("__corvath_client_parameters.txt"), parameters, error)
        || !addBuffer(archive.get(), QStringLiteral("__corvath_client_buildinfo.txt"), buildInfo, error))
        return false;

    // Here the sources are read and the zip is written. On failure the handle stays valid, so its
    // error can be read and ZipCloser still discards it.
    if (zip_close(archive.get()) != 0) {
        *error = zipError(archive.get());
        return false;
    }
    archive.release();
    // The archive holds logs and journals: readable by its owner only.
    ::chmod(QFile::encodeName(partialPath).constData(), S_IRUSR | S_IWUSR);
    // Comes after the permissions are set, so the archive first appears under its final name
    // already restricted. An existing file of that name is replaced.
    if (std::rename(
            QFile::encodeName(partialPath).constData(), QFile::encodeName(target.absoluteFilePath()).constData())
        != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The temporary name no longer exists after the rename, so there is nothing left to remove.
    partial.setAutoRemove(false);
    qCInfo(lcDebugArchive) << "Wrote the debug archive" << target.absoluteFilePath();
    return true;
}

} // namespace

} // namespace TLN
