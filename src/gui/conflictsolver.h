#pragma once

#include <QObject>

class QWidget;

namespace TLN {

/// Resolves a conflict on the local disk: the conflict file (local version) replaces the file
/// under the base name (remote version), or is deleted after a confirmation, or both stay and
/// the conflict file gets a numbered name. The next sync carries the outcome to the server.
/// Used alone with only a local path and KeepRemoteVersion, it is a confirmed local deletion.
class ConflictSolver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString localVersionFilename READ localVersionFilename WRITE setLocalVersionFilename NOTIFY
            localVersionFilenameChanged)
    Q_PROPERTY(QString remoteVersionFilename READ remoteVersionFilename WRITE setRemoteVersionFilename NOTIFY
            remoteVersionFilenameChanged)
public:
    enum Solution { KeepLocalVersion = 0, KeepRemoteVersion = 1, KeepBothVersions = 2 };
    Q_ENUM(Solution)

    explicit ConflictSolver(QWidget *parent = nullptr);

    QString localVersionFilename() const { return _localVersionFilename; }
    QString remoteVersionFilename() const { return _remoteVersionFilename; }

    bool exec(Solution solution);

    /// The name "report_N.txt" for the conflict file of "report.txt" with the smallest free N;
    /// empty when the name carries no conflict tag.
    static QString freeNameForBothVersions(const QString &conflictPath);

public Q_SLOTS:
    void setLocalVersionFilename(const QString &name);
    void setRemoteVersionFilename(const QString &name);

Q_SIGNALS:
    void localVersionFilenameChanged();
    void remoteVersionFilenameChanged();

private:
    bool overwriteRemoteVersion();
    bool deleteLocalVersion();
    bool renameLocalVersion();
    /// Whether `path` lies inside a sync folder (and is not its root): the solver only ever
    /// changes files the sync owns.
    bool isInsideSyncFolder(const QString &path) const;
    void showRenameError(const QString &error);

    QWidget *_parentWidget = nullptr;
    QString _localVersionFilename;
    QString _remoteVersionFilename;
};

} // namespace TLN
