#pragma once

#include "accountfwd.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QUrl>

namespace TLN {

/// Downloads an icon from any URL. Redirects are followed (never from https to http), and
/// the account's credentials only go to the account's own server.
class TLN_SYNC_EXPORT IconJob : public QObject
{
    Q_OBJECT
public:
    explicit IconJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);

Q_SIGNALS:
    void jobFinished(QByteArray iconData);
    void error(QNetworkReply::NetworkError errorType);

private Q_SLOTS:
    void finished();

private:
    void send(const QUrl &url, const QUrl &redirectedFrom = QUrl());

    AccountPtr _account;
    int _redirects = 0;
};

} // namespace TLN
