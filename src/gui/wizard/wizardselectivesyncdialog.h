#pragma once

#include "accountfwd.h"

#include <QDialog>
#include <QHash>
#include <QStringList>

class QLabel;
class QNetworkReply;
class QTreeWidget;

namespace TLN {

/// The wizard's choice of what to sync: the remote folder's subfolders, each with a tick. What
/// is not ticked goes to the block list. It lists one level, which is all a new account needs.
class WizardSelectiveSyncDialog : public QDialog
{
    Q_OBJECT
public:
    WizardSelectiveSyncDialog(const AccountPtr &account, const QString &remoteFolder, const QStringList &blackList,
        QWidget *parent = nullptr);

    /// The unticked folders, relative to the remote folder and ending with "/".
    QStringList createBlackList() const;
    QStringList oldBlackList() const { return _oldBlackList; }
    /// The bytes the ticked folders hold as the server reported them; -1 before the listing.
    qint64 estimatedSize() const;

private Q_SLOTS:
    void slotListed(const QStringList &hrefs);
    void slotListingFailed(QNetworkReply *reply);

private:
    QString relativePath(const QString &href) const;

    AccountPtr _account;
    QString _remoteFolder;
    QStringList _oldBlackList;
    QHash<QString, qint64> _sizes; ///< by path below the remote folder
    QTreeWidget *_tree;
    QLabel *_status;
    bool _listed = false;
};

} // namespace TLN
