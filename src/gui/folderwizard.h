#pragma once

#include "accountfwd.h"

#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWizard>
#include <QWizardPage>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QNetworkReply;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace TLN {

class SelectiveSyncWidget;

class LsColJob;

/// First page: the local folder, checked by the folder manager while the user types.
class FolderWizardLocalPath : public QWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardLocalPath(const AccountPtr &account);

    bool isComplete() const override;
    void initializePage() override;
    void cleanupPage() override;

protected:
    void changeEvent(QEvent *event) override;

private Q_SLOTS:
    void slotChooseLocalFolder();

private:
    AccountPtr _account;
    QUrl _serverUrl;
    QLineEdit *_localFolderLineEdit = nullptr;
    QPushButton *_chooseButton = nullptr;
    QLabel *_warnLabel = nullptr;
};

/// Second page: the remote folder, from a tree listed one level at a time, or typed.
class FolderWizardRemotePath : public QWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardRemotePath(const AccountPtr &account);

    bool isComplete() const override;
    void initializePage() override;
    void cleanupPage() override;

    QTreeWidget *tree() const { return _folderTreeWidget; }

public Q_SLOTS:
    void showWarn(const QString &text = QString()) const;
    void slotAddRemoteFolder();
    void slotCreateRemoteFolder(const QString &name);
    void slotCreateRemoteFolderFinished();
    void slotHandleMkdirNetworkError(QNetworkReply *reply);
    void slotHandleLsColNetworkError(QNetworkReply *reply);
    void slotUpdateDirectories(const QStringList &list);
    void slotGatherEncryptedPaths(const QString &href, const QMap<QString, QString> &properties);
    void slotRefreshFolders();
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotCurrentItemChanged(QTreeWidgetItem *item);
    void slotFolderEntryEdited(const QString &text);
    void slotLsColFolderEntry();
    void slotTypedPathFound(const QStringList &subpaths);
    void changeStyle();

protected:
    void changeEvent(QEvent *event) override;

private:
    LsColJob *runListingJob(const QString &path);
    bool selectTreePath(QString path);
    void insertTreePath(QTreeWidgetItem *parent, QStringList parts, const QString &path);
    /// A server href or listed path relative to the account's WebDAV root, without slashes at
    /// either end.
    QString relativeToDavRoot(const QString &path) const;
    bool isInsideEncryptedFolder(const QString &path) const;

    AccountPtr _account;
    QTreeWidget *_folderTreeWidget = nullptr;
    QPushButton *_addFolderButton = nullptr;
    QPushButton *_refreshButton = nullptr;
    QLineEdit *_folderEntry = nullptr;
    QFrame *_warnFrame = nullptr;
    QLabel *_warnLabel = nullptr;
    QTimer _entryTimer;
    QStringList _encryptedFolders;
};

/// Last page: the virtual-files choice, and the remote subfolders to leave out.
class FolderWizardSelectiveSync : public QWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardSelectiveSync(const AccountPtr &account);

    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;

    QCheckBox *virtualFilesBox() const { return _virtualFilesBox; }

private Q_SLOTS:
    void virtualFilesCheckboxClicked();

private:
    QString virtualFilesText() const;
    /// The tree's root name: the remote folder's own name, the application's for the root.
    static QString folderAlias(const QString &targetPath);

    AccountPtr _account;
    SelectiveSyncWidget *_folderTree = nullptr;
    QCheckBox *_virtualFilesBox = nullptr;
};

/// Adds a sync connection for an existing account: local folder, remote folder and what to
/// sync. Leaves the results in the field "sourceFolder" and the properties "targetPath",
/// "selectiveSyncBlackList" and "useVirtualFiles"; it creates no sync folder itself.
class FolderWizard : public QWizard
{
    Q_OBJECT
public:
    enum PageId { Page_Source = 0, Page_Target = 1, Page_SelectiveSync = 2 };

    explicit FolderWizard(AccountPtr account, QWidget *parent = nullptr);

    bool eventFilter(QObject *watched, QEvent *event) override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    FolderWizardLocalPath *_localPathPage = nullptr;
    FolderWizardRemotePath *_remotePathPage = nullptr;
    FolderWizardSelectiveSync *_selectiveSyncPage = nullptr;
};

} // namespace TLN
