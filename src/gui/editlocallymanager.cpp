/*
 * Turns an edit link into an opened file in two stages: a verification job checks the request, and
 * once it finishes an edit job does the work. Both kinds of job are kept in hashes under the
 * link's token, which hold them while they run; their end signals remove them again. The static
 * message functions show results to the user and announce them through the single instance.
 */
#include "editlocallymanager.h"

#include "accountmanager.h"
#include "editlocallyjob.h"
#include "editlocallyverificationjob.h"
#include "systray.h"

#include <QLoggingCategory>
#include <QMessageBox>
#include <QUrlQuery>

namespace TLN {

Q_LOGGING_CATEGORY(lcEditLocallyManager, "corvath.gui.editlocallymanager", QtInfoMsg)

namespace {
/// Jobs leave their hash while they may still be emitting: they go once the event loop is back.
template <typename Job>
QSharedPointer<Job> makeJob(Job *job)
{
    return QSharedPointer<Job>(job, &QObject::deleteLater);
}
} // namespace

EditLocallyManager *EditLocallyManager::instance()
{
    // Created on first use and not deleted by this code.
    static EditLocallyManager *manager = new EditLocallyManager;
    return manager;
}

EditLocallyManager::EditLocallyInputData EditLocallyManager::parseEditLocallyUrl(const QUrl &url)
{
    // Empty segments are dropped, so a path "/u@host/Docs/a.txt" gives the user "u@host" and the
    // file "Docs/a.txt". Fewer than two segments return empty data, while a missing token leaves
    // just that field empty.
    const QStringList segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.size() < 2) {
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: " + segments.join(QLatin1Char('/'));
        return {};
    }
    EditLocallyInputData data;
    data.userId = segments.first();
    data.relPath = segments.mid(1).join(QLatin1Char('/'));
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("token")))
        data.token = query.queryItemValue(QStringLiteral("token"));
    else
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: missing token";
    return data;
}

void EditLocallyManager::handleRequest(const QUrl &url)
{
    const EditLocallyInputData data = parseEditLocallyUrl(url);
    const AccountStatePtr accountState = AccountManager::instance()->accountFromUserId(data.userId);
    verify(accountState, data.relPath, data.token);
}

void EditLocallyManager::verify(const AccountStatePtr &accountState, const QString &relPath, const QString &token)
{
    Systray::instance()->createEditFileLocallyLoadingDialog(QString());
    const auto job = makeJob(new EditLocallyVerificationJob(accountState, relPath, token));
    // Registered before start(), so that an error emitted at once finds its entry. A job already
    // stored under this token is replaced, and its signals are then ignored by the check below.
    _verificationJobsByToken.insert(token, job);
    EditLocallyVerificationJob *raw = job.data();
    // Only the job that is still registered for the token may act: a later link with the same
    // token replaced it.
    const auto ended = [this, token, raw] {
        const auto it = _verificationJobsByToken.constFind(token);
        if (it == _verificationJobsByToken.cend() || it->data() != raw)
            return false;
        Systray::instance()->destroyEditFileLocallyLoadingDialog();
        // Erasing the entry gives up the manager's reference. The handlers then go on with their
        // own captured copies of the request.
        _verificationJobsByToken.erase(it);
        return true;
    };
    connect(raw, &EditLocallyVerificationJob::error, this, [ended](const QString &, const QString &) {
        if (ended())
            showError(tr("Could not validate the request to open a file from server."), tr("Please try again."));
    });
    // The loading dialog has been closed by now; the edit job opens a new one that shows the file
    // name.
    connect(raw, &EditLocallyVerificationJob::finished, this, [this, ended, accountState, relPath, token] {
        if (!ended())
            return;
        // The token opens the file: only its length goes to the log.
        qCDebug(lcEditLocallyManager) << "Starting to edit file locally" << relPath << "with a token of length" << token.size();
        editLocally(accountState, relPath, token);
    });
    raw->start();
}

void EditLocallyManager::editLocally(const AccountStatePtr &accountState, const QString &relPath, const QString &token)
{
    // Here a repeated link is ignored while the first edit is running, whereas verify replaces the
    // earlier job.
    if (_editJobsByToken.contains(token))
        return;
    qCDebug(lcEditLocallyManager) << "Starting to edit file locally" << relPath << "with a token of length" << token.size();
    const auto job = makeJob(new EditLocallyJob(accountState, relPath));
    // startSetup can fail before it returns, so the job must be registered and connected first, or
    // its entry would stay and block later requests with this token. The local pointer keeps the
    // job alive until this function ends.
    _editJobsByToken.insert(token, job);
    EditLocallyJob *raw = job.data();
    const auto remove = [this, token, raw] {
        // The pointer is compared too, so a job can remove only its own entry.
        const auto it = _editJobsByToken.constFind(token);
        if (it != _editJobsByToken.cend() && it->data() == raw)
            _editJobsByToken.erase(it);
    };
    connect(raw, &EditLocallyJob::error, this, remove);
    connect(raw, &EditLocallyJob::finished, this, remove);
    raw->startSetup();
}

void EditLocallyManager::showError(const QString &message, const QString &informativeText)
{
    Systray::instance()->showMessage(message, informativeText, QSystemTrayIcon::Critical);
    // The box is shown without blocking and deletes itself when closed, so the caller goes on at
    // once.
    auto *box = new QMessageBox;
    box->setObjectName(QStringLiteral("editLocallyErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(message);
    box->setInformativeText(informativeText);
    box->setStandardButtons(QMessageBox::Ok);
    box->show();
    box->activateWindow();
    box->raise();
    qCWarning(lcEditLocallyManager) << message << informativeText;
    // A static function has no object to emit from, hence the single instance.
    Q_EMIT instance()->userNotified(message, informativeText);
}

void EditLocallyManager::showNotification(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    Systray::instance()->showMessage(title, message, icon);
    qCInfo(lcEditLocallyManager) << "Notified:" << title << message;
    Q_EMIT instance()->userNotified(title, message);
}

} // namespace TLN
