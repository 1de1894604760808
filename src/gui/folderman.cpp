#include "folderman.h"

#include "networkjobs.h"
#include "socketapi/socketapi.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcFolderMan, "corvath.gui.folder.manager", QtInfoMsg)

FolderMan *FolderMan::_instance = nullptr;

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
    , _socketApi(new SocketApi(this))
{
    Q_ASSERT(!_instance);
    _instance = this;
}

FolderMan::~FolderMan()
{
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

void FolderMan::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    Q_UNUSED(deleteKeys);
    Q_UNUSED(ignoreKeys);
}

int FolderMan::setupFolders()
{
    return 0;
}

int FolderMan::unloadAndDeleteAllFolders()
{
    return 0;
}

void FolderMan::setSyncEnabled(bool enabled)
{
    _syncEnabled = enabled;
}

Folder *FolderMan::folderForPath(const QString &path) const
{
    Q_UNUSED(path);
    return nullptr;
}

namespace {
// The characters a settings group name must not hold, in the order they are replaced.
const std::pair<QLatin1String, QLatin1String> aliasTokens[] = {
    {QLatin1String("/"), QLatin1String("__SLASH__")},
    {QLatin1String("\\"), QLatin1String("__BSLASH__")},
    {QLatin1String("?"), QLatin1String("__QMARK__")},
    {QLatin1String("%"), QLatin1String("__PERCENT__")},
    {QLatin1String("*"), QLatin1String("__STAR__")},
    {QLatin1String(":"), QLatin1String("__COLON__")},
    {QLatin1String("|"), QLatin1String("__PIPE__")},
    {QLatin1String("\""), QLatin1String("__QUOTE__")},
    {QLatin1String("<"), QLatin1String("__LESS_THAN__")},
    {QLatin1String(">"), QLatin1String("__GREATER_THAN__")},
    {QLatin1String("["), QLatin1String("__PAR_OPEN__")},
    {QLatin1String("]"), QLatin1String("__PAR_CLOSE__")},
};
} // namespace

QString FolderMan::escapeAlias(const QString &alias)
{
    QString escaped = alias;
    for (const auto &[character, token] : aliasTokens)
        escaped.replace(character, token);
    return escaped;
}

QString FolderMan::unescapeAlias(const QString &alias)
{
    QString unescaped = alias;
    for (const auto &[character, token] : aliasTokens)
        unescaped.replace(token, character);
    return unescaped;
}

void FolderMan::scheduleFolder(Folder *folder)
{
    if (!folder || _scheduleQueue.contains(folder))
        return;
    _scheduleQueue.append(folder);
    Q_EMIT scheduleQueueChanged();
}

void FolderMan::scheduleFolderForImmediateSync(Folder *folder)
{
    if (!folder)
        return;
    _scheduleQueue.removeAll(folder);
    _scheduleQueue.prepend(folder);
    Q_EMIT scheduleQueueChanged();
}

QList<Folder *> FolderMan::scheduleQueue() const
{
    QList<Folder *> queue;
    for (const auto &folder : _scheduleQueue) {
        if (folder)
            queue.append(folder);
    }
    return queue;
}

void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    Q_UNUSED(path);
}

void FolderMan::slotScheduleETagJob(const QString &alias, RequestEtagJob *job)
{
    Q_UNUSED(alias);
    if (job)
        job->start();
}

void FolderMan::slotAccountStateChanged() { }

void FolderMan::slotServerVersionChanged(TLN::AccountPtr account)
{
    Q_UNUSED(account);
}

void FolderMan::slotScheduleAppRestart()
{
    qCInfo(lcFolderMan) << "Restart of the program requested";
}

} // namespace TLN
