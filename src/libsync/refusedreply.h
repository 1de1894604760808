#pragma once

#include "tolvanesynclib.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace TLN {

/// The reply of a request that is never sent: it fails with `error` and `text`, from the event
/// loop, as a reply of the network layer fails, so that its job handles it like any other error.
class TLN_SYNC_EXPORT RefusedReply : public QNetworkReply
{
    Q_OBJECT
public:
    RefusedReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, NetworkError error,
        const QString &text, QObject *parent = nullptr);

    void abort() override { }
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char *, qint64) override { return -1; }

private:
    void fail();
};

} // namespace TLN
