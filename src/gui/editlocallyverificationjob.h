#pragma once

#include "accountstate.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class QNetworkReply;

namespace TLN {

/// Checks an edit-locally request from the web interface: a token of the expected form, a clean
/// path, a known account, and then the server's confirmation that it issued the token for that
/// file. Emits exactly one of `error` and `finished`.
class EditLocallyVerificationJob : public QObject
{
    Q_OBJECT
public:
    explicit EditLocallyVerificationJob(
        const AccountStatePtr &accountState, const QString &relPath, const QString &token, QObject *parent = nullptr);
    ~EditLocallyVerificationJob() override;

    /// A token is exactly 128 ASCII letters and digits.
    [[nodiscard]] static bool isTokenValid(const QString &token);
    /// A path relative to the user's root with nothing to resolve: no ".", "..", empty segment,
    /// backslash or trailing slash.
    [[nodiscard]] static bool isRelPathValid(const QString &relPath);

    /// How long the server may take to confirm the token.
    static constexpr int verificationTimeoutMsecs = 60000;
    /// How long a request waits for its account to connect (as right after the program started).
    static constexpr int connectTimeoutMsecs = 60000;

Q_SIGNALS:
    void error(const QString &message, const QString &informativeText);
    void finished();

public Q_SLOTS:
    void start();
    void responseReceived(int statusCode);

private:
    void sendRequest();

    AccountStatePtr _accountState;
    QString _relPath;
    QString _token;
    QPointer<QNetworkReply> _reply;
    QTimer _connectWait;
};

} // namespace TLN
