#pragma once

#include "accountfwd.h"
#include "sharemanager.h"

#include <QObject>

namespace TLN {

/// One fetch-or-create exchange for the file manager's link command: reuses the item's link share
/// of the command's own name, or creates a secure file drop link of that name; reports once
/// through done() or error() and deletes itself afterwards.
class GetOrCreatePublicLinkShare : public QObject
{
    Q_OBJECT
public:
    GetOrCreatePublicLinkShare(const AccountPtr &account, const QString &serverPath, QObject *parent);

    /// The name under which the command makes and finds its link shares.
    static QString shareName();

    void run();

Q_SIGNALS:
    void done(const QString &link);
    void error(const QString &message);

private Q_SLOTS:
    void sharesFetched(const QList<TLN::SharePtr> &shares);
    void linkShareCreated(const QSharedPointer<TLN::LinkShare> &share);
    void linkShareRequiresPassword(const QString &message);
    void serverError(int code, const QString &message);

private:
    void finish(const QString &link);
    void fail(const QString &message);

    AccountPtr _account;
    ShareManager _shareManager;
    QString _serverPath;
    bool _finished = false;
};

} // namespace TLN
