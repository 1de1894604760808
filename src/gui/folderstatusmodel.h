/*
 * Declares a Qt item model whose rows come from a tree of SubFolderInfo entries: _folders holds
 * the top entries, and each entry holds its children by value in _subs. Views read the tree
 * through the overridden index, parent, rowCount and data, and ask for further levels through
 * canFetchMore and fetchMore. Directory lists, property maps and failed replies come back through
 * private slots, while folder state and progress come in through public ones. The dirtyChanged
 * signal and hasPendingChanges() expose the model's pending state to other classes.
 */
#pragma once

#include "progressdispatcher.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QFileIconProvider>
#include <QMap>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QVector>

#include <vector>

// Declared outside TLN because the class is Qt's; inside the namespace the name would mean a
// different type.
class QNetworkReply;

namespace TLN {

class AccountState;
class Folder;
class LsColJob;

/// The tree of one account's sync folders for the account page: one row per folder with its
/// status and progress, the folder's remote subfolders (listed one level at a time) with
/// selective-sync check boxes, and an "add folder" row at the end.
class FolderStatusModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum class RowKind { FolderRow = 0, SubfolderRow = 1, AddFolderRow = 2, MessageRow = 3 };
    Q_ENUM(RowKind)

    enum ItemRole {
        // The roles count upward from here: Qt::UserRole is 256, so AliasRole is 356 and
        // AddButtonRole, sixteen places later, is 372. A role inserted in the middle shifts the
        // values of those after it.
        AliasRole = Qt::UserRole + 100,
        RemotePathTextRole,
        LocalPathTextRole,
        RemotePathRole,
        ConflictMessagesRole,
        ErrorMessagesRole,
        InfoMessagesRole,
        PausedRole,
        StatusIconRole,
        ConnectedRole,
        OverallPercentRole,
        OverallTextRole,
        ItemTextRole,
        WarningCountRole,
        SyncRunningRole,
        SyncTimeRole,
        AddButtonRole,
        HeaderTextRole,
    };
    Q_ENUM(ItemRole)

    struct SubFolderInfo
    {
        struct RowProgress
        {
            QString _itemText;
            QString _overallText;
            int _warnings = 0;
            int _percent = 0;
        };

        // A plain pointer in a struct without a destructor: dropping or copying an entry leaves
        // the folder itself alone.
        Folder *_syncFolder = nullptr;
        QString _displayName;
        QString _relativePath;
        QString _serverPath;
        QVector<int> _rowPath;
        // Children are stored by value, so growing or clearing this vector invalidates pointers to
        // the entries in it, including those of deeper levels.
        std::vector<SubFolderInfo> _subs;
        qint64 _sizeBytes = 0;
        bool _isMounted = false;
        bool _encrypted = false;
        bool _listed = false;
        // Becomes null by itself when the job is destroyed, so an entry does not keep a dangling
        // job.
        QPointer<LsColJob> _fetchingJob;
        bool _listingFailed = false;
        QString _listingError;
        bool _fetchingRowShown = false;
        bool _undecided = false;
        QByteArray _remoteFileId;
        Qt::CheckState _checkState = Qt::Checked;
        bool _undecryptable = false;
        RowProgress _syncProgress;

        bool hasLabel() const { return _listingFailed || _fetchingRowShown; }
        // Qt views must be told about removed rows, which takes the model and the parent's index;
        // emptying _subs alone would leave views with rows that no longer exist.
        void clearSubfolders(FolderStatusModel *model, const QModelIndex &index);
    };

    explicit FolderStatusModel(QObject *parent = nullptr);
    ~FolderStatusModel() override;

    void loadAccount(AccountState *accountState);
    bool hasPendingChanges() const { return _hasPendingChanges; }
    RowKind rowKind(const QModelIndex &index) const;
    // The pointer leads to a modifiable entry and lasts only until the vector holding that entry
    // changes; fetch it again after rows are added, removed or reset.
    SubFolderInfo *subfolderInfo(const QModelIndex &index) const;
    QModelIndex indexOfPath(Folder *folder, const QString &path) const;
    bool isUnderEncryptedFolder(const QModelIndex &index) const;
    void reloadSubfolders(const QModelIndex &index);

    QModelIndex index(int row, int column = 0, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    // Qt's default derives the answer from the row count, which would hide the expander of a row
    // whose children are still to be listed.
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

Q_SIGNALS:
    void dirtyChanged();
    void suggestExpand(const QModelIndex &index);

public Q_SLOTS:
    // Parameter types carry their namespace because moc records signatures as written, and
    // string-based connections compare that text.
    void slotUpdateFolderState(TLN::Folder *folder);
    void slotApplySelectiveSync();
    void resetFolders();
    void slotSyncAllPendingBigFolders();
    void slotSyncNoPendingBigFolders();
    void slotSetProgress(const TLN::ProgressInfo &progress);
    void e2eInitializationFinished(bool isNewMnemonicGenerated);

private Q_SLOTS:
    void slotUpdateDirectories(const QStringList &list);
    void slotGatherPermissions(const QString &name, const QMap<QString, QString> &properties);
    void slotGatherEncryptionStatus(const QString &href, const QMap<QString, QString> &properties);
    void slotLscolFinishedWithError(QNetworkReply *reply);
    void slotFolderSyncStateChange(TLN::Folder *folder);
    void slotFolderScheduleQueueChanged();
    void slotNewBigFolder();
    void slotShowFetchProgress();

private:
    QStringList collectExcludedPaths(const SubFolderInfo &root, const QStringList &oldBlackList) const;
    int topRowOf(const Folder *folder) const;
    void computeProgress(const ProgressInfo &progress, SubFolderInfo::RowProgress *pi);
    const SubFolderInfo *infoForIndex(const QModelIndex &index) const;
    QVariant subfolderData(const SubFolderInfo &info, const QModelIndex &index, int role) const;
    QVariant folderData(const SubFolderInfo &info, int role) const;

    std::vector<SubFolderInfo> _folders;
    AccountState *_boundAccount = nullptr;
    bool _hasPendingChanges = false;
    bool _etaTrusted = false;
    // Persistent indexes follow their rows when others are inserted or removed before them; plain
    // QModelIndex keys would go stale.
    QMap<QPersistentModelIndex, QElapsedTimer> _listingTimers;
    QFileIconProvider _fileIconProvider;
};

} // namespace TLN
