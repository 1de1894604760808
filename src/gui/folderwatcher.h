#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace TLN {

class Folder;

/// Watches the local tree of one synced folder. A stand-in that reports nothing by itself; the
/// real watcher replaces it.
class FolderWatcher : public QObject
{
    Q_OBJECT
public:
    explicit FolderWatcher(Folder *folder = nullptr);
    ~FolderWatcher() override;

    void init(const QString &path);
    void startNotificationTest(const QString &path);
    [[nodiscard]] bool isReliable() const { return _isReliable; }

Q_SIGNALS:
    void pathChanged(const QString &path);
    void filesLockReleased(const QSet<QString> &files);
    void filesLockImposed(const QSet<QString> &files);
    void lockedFilesFound(const QSet<QString> &files);
    void lostChanges();
    void becameUnreliable(const QString &message);

public Q_SLOTS:
    void changeDetected(const QString &path);
    void changeDetected(const QStringList &paths);
    void slotLockFileDetectedExternally(const QString &path);

private:
    Folder *_folder = nullptr;
    bool _isReliable = true;
};

} // namespace TLN
