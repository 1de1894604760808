#pragma once

#include "ocsjob.h"

namespace TLN {

/// Asks the server for its navigation apps ("ocs/v2.php/core/navigation/apps", absolute URLs).
class OcsNavigationAppsJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsNavigationAppsJob(AccountPtr account);

    void getNavigationApps();

Q_SIGNALS:
    void appsJobFinished(const QJsonDocument &reply, int statusCode);

private Q_SLOTS:
    void jobDone(const QJsonDocument &reply, int statusCode);
};

} // namespace TLN
