#include "encryptedfoldercounters.h"

#include "account.h"
#include "configfile.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

#include <cctype>

namespace TLN {

namespace {
// Several sync folders of one account read and raise the counters from their own runs.
QMutex storeMutex;

/// The folder's numeric id: the "id" form carries it in front of the instance id.
QString numericId(const QByteArray &folderId)
{
    qsizetype digits = 0;
    while (digits < folderId.size() && std::isdigit(static_cast<unsigned char>(folderId.at(digits))))
        ++digits;
    return QString::number(folderId.left(digits).toLongLong());
}
} // namespace

EncryptedFolderCounters::EncryptedFolderCounters(const Account *account)
{
    // The keys belong to the user on the server, whatever the account's local id.
    const QString owner
        = account ? QString(account->davUser() + QLatin1Char('@') + account->url().toString()) : QString();
    _group = QString::fromLatin1(QCryptographicHash::hash(owner.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

QString EncryptedFolderCounters::storePath()
{
    return ConfigFile().configPath() + QStringLiteral("e2ee-counters.ini");
}

QString EncryptedFolderCounters::key(const char *prefix, const QByteArray &folderId) const
{
    return _group + QLatin1Char('/') + QLatin1String(prefix) + numericId(folderId);
}

qint64 EncryptedFolderCounters::highestCounter(const QByteArray &folderId) const
{
    const QMutexLocker lock(&storeMutex);
    const QSettings store(storePath(), QSettings::IniFormat);
    return store.value(key("counter_", folderId), 0).toLongLong();
}

void EncryptedFolderCounters::raiseCounter(const QByteArray &folderId, qint64 counter)
{
    const QMutexLocker lock(&storeMutex);
    QSettings store(storePath(), QSettings::IniFormat);
    const QString name = key("counter_", folderId);
    if (counter <= store.value(name, 0).toLongLong())
        return;
    store.setValue(name, counter);
    store.sync();
}

bool EncryptedFolderCounters::signedFormatSeen(const QByteArray &folderId) const
{
    const QMutexLocker lock(&storeMutex);
    const QSettings store(storePath(), QSettings::IniFormat);
    return store.value(key("signed_", folderId), false).toBool();
}

void EncryptedFolderCounters::markSignedFormatSeen(const QByteArray &folderId)
{
    const QMutexLocker lock(&storeMutex);
    QSettings store(storePath(), QSettings::IniFormat);
    const QString name = key("signed_", folderId);
    if (store.value(name, false).toBool())
        return;
    store.setValue(name, true);
    store.sync();
}

} // namespace TLN
