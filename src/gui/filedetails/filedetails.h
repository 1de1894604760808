#pragma once

#include "filetagmodel.h"
#include "syncjournalfilerecord.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace TLN {


class Folder;

/// The header of the file details window for one synced item: name, icon, size, age, lock
/// countdown, folder flag, whether the server shares, and the item's tags.
class FileDetails : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(QString name READ name NOTIFY fileChanged)
    Q_PROPERTY(QString sizeString READ sizeString NOTIFY fileChanged)
    Q_PROPERTY(QString lastChangedString READ lastChangedString NOTIFY fileChanged)
    Q_PROPERTY(QString iconUrl READ iconUrl NOTIFY fileChanged)
    Q_PROPERTY(QString lockExpireString READ lockExpireString NOTIFY lockExpireStringChanged)
    Q_PROPERTY(bool isFolder READ isFolder NOTIFY isFolderChanged)
    Q_PROPERTY(TLN::FileTagModel *fileTagModel READ fileTagModel NOTIFY fileTagModelChanged)
    Q_PROPERTY(bool sharingAvailable READ sharingAvailable NOTIFY fileChanged)

public:
    explicit FileDetails(QObject *parent = nullptr);
    ~FileDetails() override;

    [[nodiscard]] QString localPath() const { return _localPath; }
    [[nodiscard]] QString name() const { return _fileInfo.fileName(); }
    [[nodiscard]] QString sizeString() const;
    [[nodiscard]] QString lastChangedString() const;
    [[nodiscard]] QString iconUrl() const;
    [[nodiscard]] QString lockExpireString() const { return _lockExpireString; }
    [[nodiscard]] bool isFolder() const { return _fileInfo.isDir(); }
    [[nodiscard]] FileTagModel *fileTagModel() const { return _fileTagModel.get(); }
    [[nodiscard]] bool sharingAvailable() const { return _sharingAvailable; }

    /// "%1 second(s) ago" up to "%1 year(s) ago" for an age in seconds (a month counts 30 days,
    /// a year 360); a modification in the future reads as now.
    static QString ageText(qint64 seconds);

    /// How often the lock countdown is refreshed.
    static constexpr int LockRefreshMs = 6000;

Q_SIGNALS:
    void localPathChanged();
    void fileChanged();
    void lockExpireStringChanged();
    void isFolderChanged();
    void fileTagModelChanged();

public Q_SLOTS:
    void setLocalPath(const QString &localPath);

private Q_SLOTS:
    void refreshFileDetails();
    void updateLockExpireString();
    void updateFileTagModel();

private:
    QString _localPath;
    QFileInfo _fileInfo;
    QFileSystemWatcher _fileWatcher;
    QPointer<Folder> _folder;
    SyncJournalFileRecord _fileRecord;
    SyncJournalFileLockInfo _filelockState;
    QString _lockExpireString;
    QTimer _lockExpireTimer;
    QLocale _locale;
    std::unique_ptr<FileTagModel> _fileTagModel;
    bool _sharingAvailable = true;
};

} // namespace TLN
