#pragma once

#include "accountfwd.h"

#include <QDialog>
#include <QTreeWidgetItem>

#include <memory>

class QLabel;
class QNetworkReply;
class QPushButton;
class QTreeWidget;
class ExcludedFiles;

namespace TLN {

/// A folder row of the tree; sorts by byte count in the size column.
class SelectiveSyncTreeViewItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem &other) const override;
};

/// The folders of one remote folder as a tree of check boxes: what is unticked is left out of
/// the sync. Levels are listed as the user opens them; the ticks turn into the block list (remote
/// paths ending in "/") and a size estimate.
class SelectiveSyncWidget : public QWidget
{
    Q_OBJECT
public:
    explicit SelectiveSyncWidget(AccountPtr account, QWidget *parent = nullptr);
    ~SelectiveSyncWidget() override;

    /// `folderPath` below the account's WebDAV root; `oldBlackList` relative to it ("/" leaves
    /// everything out).
    void setRemoteFolder(const QString &folderPath, const QString &rootName, const QStringList &oldBlackList = {});

    [[nodiscard]] QStringList createBlackList(QTreeWidgetItem *item = nullptr) const;
    /// Bytes that the ticks bring down; -1 while a part of it is unknown.
    [[nodiscard]] qint64 estimatedSize(QTreeWidgetItem *item = nullptr) const;
    [[nodiscard]] QStringList oldBlackList() const { return _oldBlackList; }

    [[nodiscard]] QSize sizeHint() const override;

public Q_SLOTS:
    void slotUpdateDirectories(QStringList list);
    void slotUpdateRootFolderFilesSize(const QStringList &subfolders);
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotItemChanged(QTreeWidgetItem *item, int column);
    void slotLscolFinishedWithError(QNetworkReply *reply);
    void slotGatherEncryptedPaths(const QString &href, const QMap<QString, QString> &properties);

private:
    void refreshFolders();
    void insertFolderItem(QTreeWidgetItem *parent, QStringList parts, QString path, qint64 size);
    void showLoadingText(const QString &text);
    /// The prefix the listing's hrefs carry before a path of the tree.
    [[nodiscard]] QString hrefPrefix() const;
    /// `href` without `prefix` at its front; empty when it does not start with it.
    [[nodiscard]] static QString withoutPrefix(const QString &href, const QString &prefix);

    AccountPtr _account;
    QString _folderPath;
    QString _rootName;
    QStringList _oldBlackList;
    bool _inserting = false;
    QLabel *_loading = nullptr;
    QTreeWidget *_folderTree = nullptr;
    std::unique_ptr<ExcludedFiles> _excludedFiles;
    QStringList _encryptedPaths;
    qint64 _rootFilesSize = 0;
};

/// "Choose What to Sync": the tree in a dialog with OK and Cancel; its caller reads the lists
/// once it was accepted.
class SelectiveSyncDialog : public QDialog
{
    Q_OBJECT
public:
    SelectiveSyncDialog(AccountPtr account, const QString &folder, const QStringList &blacklist,
        QWidget *parent = nullptr, Qt::WindowFlags f = {});

    [[nodiscard]] QStringList createBlackList() const { return _selectiveSync->createBlackList(); }
    [[nodiscard]] qint64 estimatedSize() const { return _selectiveSync->estimatedSize(); }
    [[nodiscard]] QStringList oldBlackList() const { return _selectiveSync->oldBlackList(); }
    [[nodiscard]] SelectiveSyncWidget *widget() const { return _selectiveSync; }

    void accept() override;

private:
    SelectiveSyncWidget *_selectiveSync = nullptr;
    QPushButton *_okButton = nullptr;
};

} // namespace TLN
