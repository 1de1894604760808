#pragma once

#include <QObject>
#include <QPointer>

namespace TLN {

class AccountState;

/// Posts one reply to a chat conversation of the server's chat app, then deletes itself.
class TalkReply : public QObject
{
    Q_OBJECT

public:
    explicit TalkReply(AccountState *accountState, QObject *parent = nullptr);

    /// The text goes in a form body, so that it stays out of request logs and URLs.
    void sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo = {});

Q_SIGNALS:
    /// The text the server stored.
    void replyMessageSent(const QString &message);
    /// The reply did not reach the chat; nothing counts as sent.
    void replyMessageFailed(const QString &message, const QString &error);

private:
    QPointer<AccountState> _accountState;
};

} // namespace TLN
