#include "remotewipe.h"

#include "account.h"
#include "accountmanager.h"
#include "common/utility.h"
#include "creds/abstractcredentials.h"
#include "folderman.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcRemoteWipe, "corvath.gui.remotewipe", QtInfoMsg)

namespace TLN {

namespace {
/// Lets go of an account state on the next turn of the event loop: the last reference may end
/// the state and with it the wipe object whose slot is running.
void releaseLater(AccountStatePtr state)
{
    if (state)
        QTimer::singleShot(0, qApp, [state] {});
}

enum class Endpoint { Check, Success };

/// The warning for a reply that cannot be used, empty for a usable one.
QString replyProblem(QNetworkReply *reply, const QJsonObject &json, const QJsonParseError &parseError, Endpoint which)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool httpOk = status >= 200 && status < 300;
    if (reply->error() == QNetworkReply::NoError && httpOk && parseError.error == QJsonParseError::NoError)
        return {};
    const QString serverError = json.value(QLatin1String("error")).toString();
    if (!serverError.isEmpty())
        return QStringLiteral("Error returned from the server: <em>%1</em>").arg(Utility::escape(serverError));
    if (reply->error() != QNetworkReply::NoError) {
        return QStringLiteral("There was an error accessing the '%1' endpoint: <br><em>%2</em>")
            .arg(which == Endpoint::Check ? QStringLiteral("token") : QStringLiteral("success"),
                Utility::escape(reply->errorString()));
    }
    if (!httpOk) {
        // A redirect is never followed: the password would go to an address the account does not know.
        return QStringLiteral("The server answered with HTTP %1").arg(status);
    }
    if (parseError.error != QJsonParseError::NoError)
        return QStringLiteral("Could not parse the JSON returned from the server: <br><em>%1</em>")
            .arg(parseError.errorString());
    return which == Endpoint::Check ? QStringLiteral("The reply from the server did not contain all expected fields")
                                    : QStringLiteral("The reply from the server did not contain all expected fields.");
}
} // namespace

RemoteWipe::RemoteWipe(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, [this](AccountState *removed) {
        if (removed && removed->account() == _account) {
            _accountRemoved = true;
            notifyWhenDone();
        }
    });
    if (auto folderMan = FolderMan::instance()) {
        connect(this, &RemoteWipe::authorized, folderMan, &FolderMan::slotWipeFolderForAccount);
        connect(folderMan, &FolderMan::wipeDone, this, &RemoteWipe::notifyServerSuccessJob);
    }
    connect(_account.data(), &Account::appPasswordRetrieved, this, &RemoteWipe::startCheckJobWithAppPassword);
    // The refusal is of the password in use right now; the answer about the wipe comes later.
    connect(_account.data(), &Account::invalidCredentials, this, [this] {
        _refusalSeen = true;
        _passwordAtRefusal = _account->credentials() ? _account->credentials()->password() : QString();
    });
}

RemoteWipe::~RemoteWipe() = default;

AccountStatePtr RemoteWipe::findAccountState() const
{
    for (const AccountStatePtr &state : AccountManager::instance()->accounts()) {
        if (state->account() == _account)
            return state;
    }
    return {};
}

QNetworkReply *RemoteWipe::postToken(const QString &path)
{
    const QUrl url = Utility::concatUrlPath(QUrl(_account->url().toString()), path);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    request.setSslConfiguration(_account->getOrCreateSslConfig());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QUrlQuery arguments;
    arguments.addQueryItem(QStringLiteral("token"), _appPassword);
    QNetworkReply *reply = _networkManager.post(request, arguments.query(QUrl::FullyEncoded).toLatin1());
    connect(reply, &QNetworkReply::sslErrors, _account.data(),
        [account = _account, reply](const QList<QSslError> &errors) { account->slotHandleSslErrors(reply, errors); });
    return reply;
}

void RemoteWipe::startCheckJobWithAppPassword(const QString &appPassword)
{
    // Without a stored app password no wipe can have been ordered for it; the refusal is then
    // an ordinary one.
    if (appPassword.isEmpty()) {
        askForCredentials();
        return;
    }
    if (_networkReplyCheck || _wiping)
        return;
    _appPassword = appPassword;
    _networkReplyCheck = postToken(QStringLiteral("/index.php/core/wipe/check"));
    connect(_networkReplyCheck, &QNetworkReply::finished, this, &RemoteWipe::checkJobSlot);
}

void RemoteWipe::checkJobSlot()
{
    QNetworkReply *reply = _networkReplyCheck;
    if (!reply)
        return;
    reply->deleteLater();
    _networkReplyCheck = nullptr;

    QJsonParseError parseError;
    const QJsonObject json = QJsonDocument::fromJson(reply->readAll(), &parseError).object();
    bool wipe = false;
    const QString problem = replyProblem(reply, json, parseError, Endpoint::Check);
    if (!problem.isEmpty())
        qCWarning(lcRemoteWipe) << problem;
    else
        wipe = json.value(QLatin1String("wipe")).toBool(false);

    const AccountStatePtr accountState = findAccountState();
    if (!accountState) {
        qCWarning(lcRemoteWipe) << "The account of the wipe check is gone" << _account->displayName();
        return;
    }

    if (!wipe) {
        askForCredentials();
        return;
    }

    qCWarning(lcRemoteWipe) << "The server ordered a wipe of" << _account->displayName();
    _wiping = true;
    _wipedState = accountState;
    _account->setRemoteWipeRequested_HACK();
    Q_EMIT authorized(accountState.data());
    // Deleting the account takes its credentials and encryption keys along.
    AccountManager::instance()->deleteAccount(accountState.data());
    AccountManager::instance()->save();
    // Nothing to tell the server when not every folder went.
    if (!_dataWiped && !_noticeSent) {
        qCWarning(lcRemoteWipe) << "Not every folder of" << _account->displayName()
                                << "could be wiped; the server is not told";
        releaseLater(std::exchange(_wipedState, {}));
    }
    releaseLater(accountState);
}

void RemoteWipe::askForCredentials()
{
    // The user may have logged in anew while the server was being asked: a new password was
    // not refused, so there is nothing to ask for.
    const auto creds = _account->credentials();
    if (_refusalSeen && creds && creds->ready() && creds->password() != _passwordAtRefusal)
        return;
    if (const AccountStatePtr accountState = findAccountState())
        accountState->handleInvalidCredentials();
}

void RemoteWipe::notifyServerSuccessJob(AccountState *accountState, bool dataWiped)
{
    if (!_wiping || !accountState || accountState->account() != _account)
        return;
    _dataWiped = dataWiped;
    notifyWhenDone();
}

void RemoteWipe::notifyWhenDone()
{
    if (!_wiping || !_dataWiped || !_accountRemoved || _noticeSent)
        return;
    _noticeSent = true;
    _networkReplySuccess = postToken(QStringLiteral("/index.php/core/wipe/success"));
    connect(_networkReplySuccess, &QNetworkReply::finished, this, &RemoteWipe::notifyServerSuccessJobSlot);
}

void RemoteWipe::notifyServerSuccessJobSlot()
{
    QNetworkReply *reply = _networkReplySuccess;
    if (reply) {
        reply->deleteLater();
        QJsonParseError parseError;
        const QJsonObject json = QJsonDocument::fromJson(reply->readAll(), &parseError).object();
        const QString problem = replyProblem(reply, json, parseError, Endpoint::Success);
        if (!problem.isEmpty())
            qCWarning(lcRemoteWipe) << problem;
        else
            qCInfo(lcRemoteWipe) << "The server was told that" << _account->displayName() << "is wiped";
    }
    _networkReplySuccess = nullptr;
    _appPassword.clear();
    releaseLater(std::exchange(_wipedState, {}));
}

} // namespace TLN
