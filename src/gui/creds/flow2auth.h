#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class QJsonObject;
class QNetworkReply;

namespace TLN {

class Account;

/// Gets an app password through the server's browser login: asks for a login link and a poll
/// token, opens the link in the browser (or copies it), then polls until the user granted
/// access. Progress goes out through statusChanged, the outcome through result.
class Flow2Auth : public QObject
{
    Q_OBJECT
public:
    enum Result { NotSupported = 0, LoggedIn = 1, Error = 2 };
    Q_ENUM(Result)
    enum PollStatus {
        StatusPollCountdown = 1,
        StatusPollNow = 2,
        StatusFetchToken = 3,
        StatusCopyLinkToClipboard = 4,
    };
    Q_ENUM(PollStatus)
    enum TokenAction { ActionOpenBrowser = 1, ActionCopyLinkToClipboard = 2 };
    Q_ENUM(TokenAction)

    Flow2Auth(Account *account, QObject *parent = nullptr);
    ~Flow2Auth() override;

    void openBrowser();
    void copyLinkToClipboard();
    void fetchNewToken(TokenAction action);

    /// The login link of the current token, empty before one was fetched.
    QUrl authorisationLink() const { return _loginUrl; }
    qint64 secondsLeft() const { return _secondsLeft; }

Q_SIGNALS:
    /// For LoggedIn the error string is empty and user and app password are set.
    void result(TLN::Flow2Auth::Result r, const QString &errorString = QString(), const QString &user = QString(),
        const QString &appPassword = QString());
    void statusChanged(TLN::Flow2Auth::PollStatus status, int secondsLeft);

public Q_SLOTS:
    void slotPollNow();
    void slotPollTimerTimeout();

private:
    void handleTokenReply(QNetworkReply *reply, TokenAction action);
    void handlePollReply(QNetworkReply *reply);
    static QString errorText(QNetworkReply *reply, const QJsonObject &json, const QString &parseError);

    QPointer<Account> _account;
    QUrl _loginUrl;
    QString _pollToken;
    QString _pollEndpoint;
    QTimer _pollTimer;
    qint64 _secondsLeft = 0;
    qint64 _secondsInterval = 0;
    bool _isBusy = false;
    bool _hasToken = false;
    bool _enforceHttps = false;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::Flow2Auth::Result)
Q_DECLARE_METATYPE(TLN::Flow2Auth::PollStatus)
