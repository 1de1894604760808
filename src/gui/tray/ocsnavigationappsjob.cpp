/*
 * Requests the navigation app list through OcsJob and passes the base job's jobFinished on as
 * appsJobFinished, with the reply and the status code unchanged.
 */
#include "ocsnavigationappsjob.h"

namespace TLN {

OcsNavigationAppsJob::OcsNavigationAppsJob(AccountPtr account)
    : OcsJob(account)
{
    setPath(QStringLiteral("ocs/v2.php/core/navigation/apps"));
    connect(this, &OcsNavigationAppsJob::jobFinished, this, &OcsNavigationAppsJob::jobDone);
}

void OcsNavigationAppsJob::getNavigationApps()
{
    setVerb("GET");
    addParam(QStringLiteral("absolute"), QStringLiteral("true"));
    start();
}

void OcsNavigationAppsJob::jobDone(const QJsonDocument &reply, int statusCode)
{
    Q_EMIT appsJobFinished(reply, statusCode);
}

} // namespace TLN
