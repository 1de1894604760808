/*
 * Declares a request for one page of possible share recipients; its finishing signal carries the
 * JSON reply without the status code.
 */
#pragma once

#include "ocsjob.h"

namespace TLN {

/// The server's recipient search.
class OcsShareeJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsShareeJob(AccountPtr account);

    void getSharees(const QString &search, const QString &itemType, int page = 1, int perPage = 50, bool lookup = false);

Q_SIGNALS:
    void shareeJobFinished(QJsonDocument reply);

private Q_SLOTS:
    void jobDone(QJsonDocument reply);
};

} // namespace TLN
