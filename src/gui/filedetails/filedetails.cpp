#include "filedetails.h"

#include "account.h"
#include "accountstate.h"
#include "capabilities.h"
#include "filetagmodel.h"
#include "folder.h"
#include "folderman.h"
#include "sharemanager.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFileDetails, "corvath.gui.filedetails", QtInfoMsg)

namespace TLN {

FileDetails::FileDetails(QObject *parent)
    : QObject(parent)
{
    _lockExpireTimer.setInterval(LockRefreshMs);
    connect(&_lockExpireTimer, &QTimer::timeout, this, &FileDetails::updateLockExpireString);
    connect(&_fileWatcher, &QFileSystemWatcher::fileChanged, this, &FileDetails::refreshFileDetails);
}

FileDetails::~FileDetails() = default;

void FileDetails::refreshFileDetails()
{
    // Editors save by writing a new file and renaming it over the old one: the watcher then
    // dropped the replaced file, and the new one at the same path has to be watched again.
    if (!_localPath.isEmpty() && !_fileWatcher.files().contains(_localPath) && QFileInfo::exists(_localPath))
        _fileWatcher.addPath(_localPath);
    _fileInfo.refresh();
    Q_EMIT fileChanged();
}

void FileDetails::setLocalPath(const QString &localPath)
{
    if (localPath.isEmpty())
        return;
    if (!_localPath.isEmpty())
        _fileWatcher.removePath(_localPath);
    _localPath = localPath;
    _fileInfo = QFileInfo(localPath);
    _fileWatcher.addPath(localPath);
    Q_EMIT localPathChanged();
    Q_EMIT isFolderChanged();

    _folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(_localPath) : nullptr;
    if (!_folder) {
        qCWarning(lcFileDetails) << "No folder found for path:" << _localPath << "will not load file details.";
        return;
    }
    const QString relativePath = folderRelativePath(*_folder, _localPath);
    _fileRecord = SyncJournalFileRecord();
    if (!_folder->journalDb()->getFileRecord(relativePath, &_fileRecord))
        qCWarning(lcFileDetails) << "Invalid file record for path:" << _localPath << "will not load file details.";
    _filelockState = _fileRecord._lockInfo;
    updateLockExpireString();

    if (!_folder->accountState()) {
        qCWarning(lcFileDetails) << "No account state found for path:" << _localPath
                                 << "will not correctly load file details.";
        return;
    }
    const AccountPtr account = _folder->accountState()->account();
    if (!account) {
        qCWarning(lcFileDetails) << "No account found for path:" << _localPath << "will not correctly load file details.";
        return;
    }
    _sharingAvailable = account->capabilities().shareAPI();
    updateFileTagModel();
    Q_EMIT fileChanged();
}

QString FileDetails::sizeString() const
{
    return _locale.formattedDataSize(_fileInfo.size(), 2, QLocale::DataSizeIecFormat);
}

QString FileDetails::iconUrl() const
{
    return QStringLiteral("image://tray-image-provider/:/fileicon") + _localPath;
}

QString FileDetails::ageText(qint64 seconds)
{
    if (seconds < 60)
        return tr("%1 second(s) ago", "seconds elapsed since file last modified", int(seconds)).arg(seconds);
    if (seconds < 3600) {
        const qint64 minutes = seconds / 60;
        return tr("%1 minute(s) ago", "minutes elapsed since file last modified", int(minutes)).arg(minutes);
    }
    if (seconds < 86400) {
        const qint64 hours = seconds / 3600;
        return tr("%1 hour(s) ago", "hours elapsed since file last modified", int(hours)).arg(hours);
    }
    if (seconds < 2592000) {
        const qint64 days = seconds / 86400;
        return tr("%1 day(s) ago", "days elapsed since file last modified", int(days)).arg(days);
    }
    if (seconds < 31104000) {
        const qint64 months = seconds / 2592000;
        return tr("%1 month(s) ago", "months elapsed since file last modified", int(months)).arg(months);
    }
    const qint64 years = seconds / 31104000;
    return tr("%1 year(s) ago", "years elapsed since file last modified", int(years)).arg(years);
}

QString FileDetails::lastChangedString() const
{
    return ageText(_fileInfo.lastModified().secsTo(QDateTime::currentDateTime()));
}

void FileDetails::updateLockExpireString()
{
    if (_filelockState._locked) {
        if (!_lockExpireTimer.isActive())
            _lockExpireTimer.start();
        const qint64 expires = _filelockState._lockTime + _filelockState._lockTimeout;
        const qint64 remaining = expires - QDateTime::currentSecsSinceEpoch();
        const int minutes = remaining > 0 ? int(remaining / 60) : 0;
        _lockExpireString = tr("Locked by %1 - Expires in %2 minute(s)", "remaining time before lock expires", minutes)
                                .arg(_filelockState._lockOwnerDisplayName)
                                .arg(minutes);
    } else {
        _lockExpireTimer.stop();
        _lockExpireString.clear();
    }
    Q_EMIT lockExpireStringChanged();
}

void FileDetails::updateFileTagModel()
{
    if (!_folder || !_folder->accountState())
        return;
    QString serverPath = _folder->remotePathTrailingSlash() + _fileRecord.path();
    if (_fileRecord.isVirtualFile() && _folder->vfs().mode() == Vfs::WithSuffix) {
        const QString suffix = _folder->vfs().fileSuffix();
        if (!suffix.isEmpty() && serverPath.endsWith(suffix))
            serverPath.chop(suffix.size());
    }
    _fileTagModel = std::make_unique<FileTagModel>(serverPath, _folder->accountState()->account());
    Q_EMIT fileTagModelChanged();
}

} // namespace TLN
