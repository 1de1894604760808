#pragma once

#include "accountstate.h"

#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QSystemTrayIcon>
#include <QUrl>

namespace TLN {

class EditLocallyJob;
class EditLocallyVerificationJob;

/// Opens a server file for local editing on request of the web interface: a "cv://open/<user
/// id>/<path>?token=<token>" link, from the command line or from a second start of the program.
/// The server must confirm the token before anything is synced, locked or opened; then one
/// EditLocallyJob per token does the work.
class EditLocallyManager : public QObject
{
    Q_OBJECT
public:
    struct EditLocallyInputData
    {
        QString userId;
        QString relPath;
        QString token;
    };

    static EditLocallyManager *instance();

    [[nodiscard]] static EditLocallyInputData parseEditLocallyUrl(const QUrl &url);
    /// Tells the user of a failure: a tray message, a message box and a log line.
    static void showError(const QString &message, const QString &informativeText);
    /// A tray message about an edit in progress (lock taken, refused...).
    static void showNotification(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon);

Q_SIGNALS:
    /// Every message the user is shown, tray message or box, as (title, text).
    void userNotified(const QString &title, const QString &message);

public Q_SLOTS:
    void handleRequest(const QUrl &url);
    void verify(const TLN::AccountStatePtr &accountState, const QString &relPath, const QString &token);
    void editLocally(const TLN::AccountStatePtr &accountState, const QString &relPath, const QString &token);

private:
    EditLocallyManager() = default;

    QHash<QString, QSharedPointer<EditLocallyVerificationJob>> _verificationJobsByToken;
    QHash<QString, QSharedPointer<EditLocallyJob>> _editJobsByToken;
};

} // namespace TLN
