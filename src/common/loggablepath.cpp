/*
 * Decides whether a path goes into the log plain, as its encrypted server path or as a keyed tag.
 * Marked folders sit in one process-wide list behind a mutex. A bare path is tested against that
 * list, so a folder has to be marked before paths below it are logged.
 */
#include "loggablepath.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QRandomGenerator>
#include <QStringList>

namespace TLN {

namespace {
QByteArray processKey()
{
    static const QByteArray key = [] {
        QByteArray bytes(32, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        return bytes;
    }();
    return key;
}

// Checksum and upload threads log too.
QMutex &foldersMutex()
{
    static QMutex mutex;
    return mutex;
}

// Touch the list only while holding foldersMutex().
QStringList &encryptedFolders()
{
    static QStringList folders;
    return folders;
}

bool isBelowEncryptedFolder(const QString &path)
{
    const QMutexLocker lock(&foldersMutex());
    for (const QString &folder : std::as_const(encryptedFolders())) {
        // Each stored prefix ends in a slash: "a/b/" covers "a/b/c", but neither "a/bc" nor "a/b"
        // itself.
        if (path.startsWith(folder))
            return true;
    }
    return false;
}
} // namespace

void LoggablePath::markEncryptedFolder(const QString &folder)
{
    // An empty folder would turn into the prefix "/", which covers every path that starts with a
    // slash.
    if (folder.isEmpty() || folder == QLatin1String("/"))
        return;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    const QMutexLocker lock(&foldersMutex());
    if (!encryptedFolders().contains(prefix))
        encryptedFolders().append(prefix);
}

QString LoggablePath::of(const QString &path)
{
    return of(path, false);
}

QString LoggablePath::of(const QString &plainPath, bool insideEncryptedFolder, const QString &encryptedPath)
{
    if (!encryptedPath.isEmpty())
        return encryptedPath;
    if (plainPath.isEmpty() || (!insideEncryptedFolder && !isBelowEncryptedFolder(plainPath)))
        return plainPath;
    return redacted(plainPath);
}

QString LoggablePath::redacted(const QString &plainPath)
{
    // Twelve hex digits keep 48 bits of the digest.
    const QByteArray tag
        = QMessageAuthenticationCode::hash(plainPath.toUtf8(), processKey(), QCryptographicHash::Sha256)
              .toHex()
              .left(12);
    return QStringLiteral("<encrypted:%1>").arg(QString::fromLatin1(tag));
}

} // namespace TLN
