#include "folderman.h"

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
