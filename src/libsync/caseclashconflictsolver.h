#pragma once

#include "tolvanesynclib.h"

#include "accountfwd.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

class QNetworkReply;

namespace TLN {

class SyncJournalDb;

/// Resolves one case clash on the user's request: the server entry that the local file system
/// could not keep under its own name is renamed on the server, then the local case-clash copy
/// and its journal record go, so that the next run fetches the entry under its new name.
class TLN_SYNC_EXPORT CaseClashConflictSolver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool allowedToRename READ allowedToRename NOTIFY allowedToRenameChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

public:
    /// `targetFilePath` and `conflictFilePath` are full local paths inside `localFolderPath`;
    /// `remoteFolderPath` is the synced folder's path on the server ("/" for the account's root).
    explicit CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath,
        const QString &remoteFolderPath, const QString &localFolderPath, AccountPtr account, SyncJournalDb *journal,
        QObject *parent = nullptr);

    [[nodiscard]] bool allowedToRename() const { return _allowedToRename; }
    [[nodiscard]] QString errorString() const { return _errorString; }

    /// The entry's path below the account's WebDAV root.
    [[nodiscard]] QString remoteTargetFilePath() const;
    /// Where the entry goes: a bare name stays in the entry's own folder, a relative path is taken
    /// from the synced folder. Empty when the name would leave the synced folder.
    [[nodiscard]] QString remoteNewFilename() const;

Q_SIGNALS:
    void allowedToRenameChanged();
    void errorStringChanged();
    void done();
    void failed();

public Q_SLOTS:
    void checkIfAllowedToRename();
    void solveConflict(const QString &newFilename);

private Q_SLOTS:
    void onRemoteDestinationFileAlreadyExists();
    void onRemoteDestinationFileDoesNotExist(QNetworkReply *reply);
    void onPropfindPermissionSuccess(const QVariantMap &values);
    void onPropfindPermissionError(QNetworkReply *reply);
    void onRemoteSourceFileAlreadyExists();
    void onRemoteSourceFileDoesNotExist(QNetworkReply *reply);
    void onMoveJobFinished();

private:
    void onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply);
    void processLeadingOrTrailingSpacesError(const QString &fileName);
    void setError(const QString &message);
    void setAllowedToRename(bool allowed);
    [[nodiscard]] QString withRemoteFolder(const QString &folderRelativePath) const;

    AccountPtr _account;
    QString _targetFilePath;
    QString _conflictFilePath;
    QString _newFilename;
    QString _remoteFolderPath;
    QString _localFolderPath;
    QString _errorString;
    SyncJournalDb *_journal;
    bool _allowedToRename = false;
};

} // namespace TLN
