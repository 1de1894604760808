#include "folderwatcher.h"

#include "folder.h"


namespace TLN {

FolderWatcher::FolderWatcher(Folder *folder)
    : QObject(folder)
    , _folder(folder)
{
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::init(const QString &path)
{
    Q_UNUSED(path);
}

void FolderWatcher::startNotificationTest(const QString &path)
{
    Q_UNUSED(path);
}

void FolderWatcher::changeDetected(const QString &path)
{
    changeDetected(QStringList{path});
}

void FolderWatcher::changeDetected(const QStringList &paths)
{
    for (const QString &path : paths)
        Q_EMIT pathChanged(path);
}

void FolderWatcher::slotLockFileDetectedExternally(const QString &path)
{
    changeDetected(path);
}

} // namespace TLN
