#pragma once

#include "accountfwd.h"
#include "folderstatusmodel.h"
#include "pinstate.h"
#include "userinfo.h"

#include <QHash>
#include <QWidget>

#include <functional>

class KMessageWidget;
class QAction;
class QLabel;
class QMenu;
class QModelIndex;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace TLN {

class AccountState;
class Folder;
class FolderStatusDelegate;
class FolderStatusModel;
class FolderStatusView;
class SslButton;

/// Hovering over a folder row's options button or message area shows a pointing hand.
class MouseCursorChanger : public QObject
{
    Q_OBJECT
public:
    MouseCursorChanger(FolderStatusView *folderList, FolderStatusModel *model, QObject *parent);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FolderStatusView *_folderList;
    FolderStatusModel *_model;
};

/// The page of one account in the settings window: connection state with the certificate
/// button, the storage quota, the tree of the account's sync folders and the account's own
/// network settings.
class AccountSettings : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(AccountState *accountState MEMBER _accountState)
public:
    explicit AccountSettings(AccountState *accountState, QWidget *parent = nullptr);
    ~AccountSettings() override;

    QSize sizeHint() const override { return { 800, 500 }; }
    AccountState *accountsState() const { return _accountState; }
    FolderStatusModel *model() const { return _model; }

Q_SIGNALS:
    void folderChanged();
    void openFolderAlias(const QString &alias);
    void showIssuesList(TLN::AccountState *account);
    void styleChanged();

public Q_SLOTS:
    void slotUpdateQuota(qint64 total, qint64 used);
    void slotAccountStateChanged();
    void slotStyleChanged();
    void slotScheduleCurrentFolder();
    void slotScheduleCurrentFolderForceRemoteDiscovery();
    void slotForceSyncCurrentFolder();
    void slotOpenCurrentFolder();
    void slotCustomContextMenuRequested(const QPoint &pos);
    void slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &pos);
    void slotOpenCurrentLocalSubFolder();
    void slotEditCurrentIgnoredFiles();
    void slotEditCurrentLocalIgnoredFiles();
    void slotOpenMakeFolderDialog();
    void slotEnableCurrentFolder(bool terminate = false);
    void slotRemoveCurrentFolder();
    void slotToggleSignInState();
    void slotEnableVfsCurrentFolder();
    void slotDisableVfsCurrentFolder();
    void slotSetCurrentFolderAvailability(TLN::PinState state);
    void slotSetSubFolderAvailability(TLN::Folder *folder, const QString &path, TLN::PinState state);
    void slotAddFolder();
    void slotFolderWizardAccepted();
    void slotFolderWizardRejected();
    void slotFolderListClicked(const QModelIndex &indx);
    void doExpand();
    void showConnectionLabel(const QString &message, QStringList errors = {});
    void customizeStyle();

private Q_SLOTS:
    void refreshSelectiveSyncStatus();
    void slotSelectiveSyncChanged(
        const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles);
    void slotHideSelectiveSyncWidget();
    void slotLinkActivated(const QString &link);

public Q_SLOTS:
    // End-to-end encryption of the account and of its folders' subfolders.
    void slotE2eEncryptionGenerateKeys();
    void slotE2eEncryptionInitializationFinished(bool isNewMnemonicGenerated);
    void slotE2eEncryptionMnemonicReady();
    void slotE2eEncryptionCertificateNeedMigration();
    void slotE2eKeysMissingOnServerChanged();
    void slotE2eKeysStoredOnServer(bool stored);
    void slotE2eStoreKeysOnServer();
    void slotDisableEncryption();
    void slotDisplayMnemonic();
    void slotMigrateCertificate();
    void migrateCertificateForAccount(const TLN::AccountPtr &account);
    void displayMnemonic(const QString &mnemonic);
    void disableEncryptionForAccount(const TLN::AccountPtr &account);
    void resetE2eEncryption();
    void removeActionFromEncryptionMessage(const QString &actionId);
    void slotMarkSubfolderEncrypted(TLN::FolderStatusModel::SubFolderInfo *folderInfo);
    void slotEncryptFolderFinished(int status);
    void slotPossiblyUnblacklistE2EeFoldersAndRestartSync();
    void updateBlackListAndScheduleFolderSync(
        const QStringList &blackList, TLN::Folder *folder, const QStringList &foldersToRemoveFromBlacklist) const;
    void folderTerminateSyncAndUpdateBlackList(
        const QStringList &blackList, TLN::Folder *folder, const QStringList &foldersToRemoveFromBlacklist);

protected:
    bool event(QEvent *e) override;

private:
    void buildForm();
    QString selectedFolderAlias() const;
    Folder *selectedFolder() const;
    void openIgnoredFilesDialog(const QString &absFolderPath);
    /// The menu of a folder row, built for the row's state; the caller pops it up.
    QMenu *buildFolderMenu(const QModelIndex &index);
    void initializeE2eEncryption();
    void checkClientSideEncryptionState();
    void setupE2eEncryptionMessage();
    /// The bar's action with this id, or a new one with this text.
    QAction *addActionToEncryptionMessage(const QString &text, const QString &actionId);
    bool canEncryptSubfolder(const FolderStatusModel::SubFolderInfo *info);
    /// The virtual-files entries of a folder's menu, per the folder's mode and the branding.
    void addVirtualFilesEntries(QMenu *menu, Folder *folder);
    /// Runs a virtual-files switch now, or once the folder's running sync has been ended.
    void runWhenIdle(Folder *folder, std::function<void(Folder *)> step);
    /// The menu of a subfolder row; the caller runs it.
    QMenu *buildSubfolderMenu(const QModelIndex &index);

    friend class AccountSettingsTestAccess;

    AccountState *_accountState = nullptr;
    FolderStatusModel *_model = nullptr;
    FolderStatusDelegate *_delegate = nullptr;
    UserInfo _userInfo;
    QHash<QString, QMetaObject::Connection> _folderConnections;
    QMetaObject::Connection _e2eInitializationConnection;

    QWidget *_accountStatus = nullptr;
    SslButton *_sslButton = nullptr;
    QLabel *_connectLabel = nullptr;
    KMessageWidget *_encryptionMessage = nullptr;
    QLabel *_quotaInfoLabel = nullptr;
    QProgressBar *_quotaProgressBar = nullptr;
    QTabWidget *_tabWidget = nullptr;
    FolderStatusView *_folderList = nullptr;
    QWidget *_selectiveSyncStatus = nullptr;
    QLabel *_selectiveSyncLabel = nullptr;
    QWidget *_selectiveSyncButtons = nullptr;
    QPushButton *_selectiveSyncCancel = nullptr;
    QPushButton *_selectiveSyncApply = nullptr;
    QWidget *_bigFolderUi = nullptr;
    QLabel *_selectiveSyncNotification = nullptr;
    QPushButton *_bigFolderSyncAll = nullptr;
    QPushButton *_bigFolderSyncNone = nullptr;
    QPushButton *_bigFolderApply = nullptr;
};

} // namespace TLN
