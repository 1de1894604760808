/*
 * Finds or makes one link share for an item. run() fetches the item's shares; sharesFetched either
 * takes the link that bears the command's name or asks the share manager for a new one, whose
 * outcome arrives in one of the other slots. Each path ends in finish() or fail(), which share the
 * _finished flag, so callers must connect to done() and error() before run().
 */
#include "getorcreatepubliclinkshare.h"

#include "socketapi.h"

#include <QLoggingCategory>
#include <QMessageBox>

Q_LOGGING_CATEGORY(lcPublicLink, "corvath.gui.socketapi.publiclink", QtInfoMsg)

namespace TLN {

GetOrCreatePublicLinkShare::GetOrCreatePublicLinkShare(const AccountPtr &account, const QString &serverPath, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _shareManager(account)
    , _serverPath(serverPath)
{
    connect(&_shareManager, &ShareManager::sharesFetched, this, &GetOrCreatePublicLinkShare::sharesFetched);
    connect(&_shareManager, &ShareManager::linkShareCreated, this, &GetOrCreatePublicLinkShare::linkShareCreated);
    connect(&_shareManager, &ShareManager::linkShareRequiresPassword, this,
        &GetOrCreatePublicLinkShare::linkShareRequiresPassword);
    connect(&_shareManager, &ShareManager::serverError, this, &GetOrCreatePublicLinkShare::serverError);
}

QString GetOrCreatePublicLinkShare::shareName()
{
    return SocketApi::tr("Context menu share");
}

void GetOrCreatePublicLinkShare::run()
{
    qCDebug(lcPublicLink) << "Fetching shares";
    _shareManager.fetchShares(_serverPath);
}

void GetOrCreatePublicLinkShare::sharesFetched(const QList<SharePtr> &shares)
{
    const QString name = shareName();
    for (const SharePtr &share : shares) {
        // The cast gives null for shares that are not links, and those are passed over.
        const auto link = share.objectCast<LinkShare>();
        if (link && link->getName() == name) {
            qCDebug(lcPublicLink) << "Found existing share, reusing";
            finish(link->getLink().toString());
            return;
        }
    }
    qCDebug(lcPublicLink) << "Creating new share";
    _shareManager.createSecureFileDropLinkShare(_serverPath, name, QString());
}

void GetOrCreatePublicLinkShare::linkShareCreated(const QSharedPointer<LinkShare> &share)
{
    qCDebug(lcPublicLink) << "New share created";
    finish(share->getLink().toString());
}

void GetOrCreatePublicLinkShare::linkShareRequiresPassword(const QString &message)
{
    qCInfo(lcPublicLink) << "Could not create link share:" << message;
    fail(message);
}

void GetOrCreatePublicLinkShare::serverError(int code, const QString &message)
{
    qCWarning(lcPublicLink) << "Share fetch/create error" << code << message;
    auto box = new QMessageBox(QMessageBox::Warning, tr("Sharing error"),
        tr("Could not retrieve or create the public link share. Error:\n\n%1").arg(message), QMessageBox::Ok);
    box->setObjectName(QStringLiteral("sharingErrorBox"));
    // The box has no parent and deletes itself on closing, so it can outlast this object, which
    // fail() is about to delete.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    fail(message);
}

void GetOrCreatePublicLinkShare::finish(const QString &link)
{
    if (_finished)
        return;
    // Set before the signal, so that a result arriving from within a connected slot is ignored.
    // Deletion is deferred because the share manager, a member, may still be in the middle of
    // emitting.
    _finished = true;
    Q_EMIT done(link);
    deleteLater();
}

void GetOrCreatePublicLinkShare::fail(const QString &message)
{
    if (_finished)
        return;
    _finished = true;
    Q_EMIT error(message);
    deleteLater();
}

} // namespace TLN
