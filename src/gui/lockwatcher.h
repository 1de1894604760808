#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

namespace TLN {

/// Remembers local files that a sync run could not open because another program held them, and
/// polls them so that their folder can sync again as soon as the lock is gone.
class LockWatcher : public QObject
{
    Q_OBJECT
public:
    explicit LockWatcher(QObject *parent = nullptr);

    void addFile(const QString &path);
    [[nodiscard]] bool contains(const QString &path) const { return _watchedPaths.contains(path); }

Q_SIGNALS:
    void fileUnlocked(const QString &path);

public Q_SLOTS:
    void checkFiles();

private:
    QSet<QString> _watchedPaths;
    QTimer _timer { this };
};

} // namespace TLN
