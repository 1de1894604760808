/*
 * Asks the server about one account's terms of service and reduces the JSON answer to a single
 * flag. A run goes from start() through an asynchronous job to the reply slot, which updates the
 * flag before emitting done(), so a done() handler can read the result.
 */
#include "termsofservicechecker.h"

#include "account.h"
#include "networkjobs.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>

Q_LOGGING_CATEGORY(lcTermsOfService, "corvath.sync.connectionvalidator", QtInfoMsg)

namespace TLN {

namespace {
constexpr int TermsTimeoutMsec = 57000;
}

TermsOfServiceChecker::TermsOfServiceChecker(QObject *parent)
    : QObject(parent)
{ }

TermsOfServiceChecker::TermsOfServiceChecker(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{ }

void TermsOfServiceChecker::start()
{
    checkServerTermsOfService();
}

void TermsOfServiceChecker::checkServerTermsOfService()
{
    // Without an account the run ends at once: done() fires before start() returns, so listeners
    // must be connected first.
    if (!_account) {
        qCInfo(lcTermsOfService) << "done";
        Q_EMIT done();
        return;
    }
    auto job = new JsonApiJob(_account, QStringLiteral("ocs/v2.php/apps/terms_of_service/terms"), this);
    job->setTimeout(TermsTimeoutMsec);
    // A failed request also arrives here, with an empty document: so done() follows every run.
    connect(job, &JsonApiJob::jsonReceived, this, &TermsOfServiceChecker::slotServerTermsOfServiceRecieved);
    connect(job, &JsonApiJob::networkError, this,
        [](QNetworkReply *reply) { qCInfo(lcTermsOfService) << "network error" << reply->error(); });
    job->start();
}

void TermsOfServiceChecker::slotServerTermsOfServiceRecieved(const QJsonDocument &reply)
{
    const QJsonObject object = reply.object();
    bool needToSign = false;
    if (!object.contains(QLatin1String("ocs"))) {
        qCInfo(lcTermsOfService) << "no usable answer to the terms check";
        Q_EMIT failed();
    } else {
        // Missing levels read as empty objects and a missing hasSigned as false:
        // "data":{"hasSigned":true} gives needToSign false, "data":{} gives true.
        needToSign = !object.value(QLatin1String("ocs"))
                          .toObject()
                          .value(QLatin1String("data"))
                          .toObject()
                          .value(QLatin1String("hasSigned"))
                          .toBool(false);
    }
    // A reply without "ocs" gets here with false, so it clears an earlier true, and
    // needToSignChanged() then comes between failed() and done().
    if (needToSign != _needToSign) {
        _needToSign = needToSign;
        qCInfo(lcTermsOfService) << "_needToSign" << (_needToSign ? "need to sign" : "no need to sign");
        Q_EMIT needToSignChanged();
    }
    qCInfo(lcTermsOfService) << "done";
    Q_EMIT done();
}

} // namespace TLN
