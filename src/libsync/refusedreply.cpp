#include "refusedreply.h"

#include <QMetaObject>

namespace TLN {

RefusedReply::RefusedReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, NetworkError error,
    const QString &text, QObject *parent)
    : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    // Opening clears the error text: it comes after.
    QIODevice::open(QIODevice::ReadOnly);
    setError(error, text);
    // The caller connects to the reply after it is made: the failure is told from the event loop.
    QMetaObject::invokeMethod(this, &RefusedReply::fail, Qt::QueuedConnection);
}

void RefusedReply::fail()
{
    setFinished(true);
    Q_EMIT errorOccurred(error());
    Q_EMIT finished();
}

} // namespace TLN
