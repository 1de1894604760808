#pragma once

#include "abstractnetworkjob.h"
#include "accountfwd.h"

#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QNetworkRequest>

namespace TLN {

/// Base of the program's requests to the server's OCS API: a subclass fixes the path, the verb
/// and the parameters; the job asks for JSON, reads the OCS status code and reports through
/// exactly one of jobFinished and ocsError, then deletes itself.
class OcsJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit OcsJob(AccountPtr account);

    /// Sets a header of the request; to be called before start().
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);

    /// The OCS status code of a reply ("ocs"/"meta"/"statuscode", 0 when missing) and its message.
    static int getJsonReturnCode(const QJsonDocument &json, QString &message);

Q_SIGNALS:
    void jobFinished(QJsonDocument reply, int statusCode);
    void ocsError(int statusCode, QString message);
    void etagResponseHeaderReceived(QByteArray value, int statusCode);

protected:
    void setVerb(const QByteArray &verb);
    void addParam(const QString &name, const QString &value);
    void addPassStatusCode(int code);
    void appendPath(const QString &id);

protected Q_SLOTS:
    void start() override;

private Q_SLOTS:
    bool finished() override;

private:
    QByteArray _verb;
    QHash<QString, QString> _params;
    QList<int> _passStatusCodes;
    QNetworkRequest _request;
};

} // namespace TLN
