/*
 * Sends the counted statuses of one account to the server as a JSON report. A timer started in the
 * constructor calls sendReportToServer(), which returns early while a report is on its way or the
 * last one is too recent. Otherwise prepareReport() reads the rows from the shared database and
 * groups them by category, and a PUT job carries the result. Rows and time stamp change only after
 * both the HTTP code and the code inside the JSON reply count as success, so a failed attempt is
 * repeated on a later tick.
 */
#include "clientstatusreportingnetwork.h"

#include "account.h"
#include "clientstatusreportingdatabase.h"
#include "networkjobs.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>

// The default threshold is Info, so the qCDebug messages below stay hidden until debug output is
// enabled for this category.
Q_LOGGING_CATEGORY(lcClientStatusReportingNetwork, "corvath.sync.clientstatusreportingnetwork", QtInfoMsg)

namespace TLN {

namespace {
// These names are the top-level keys of the report as well as the results of classifyStatus(), so
// a change here changes what the server receives.
const auto syncConflictsCategory = QByteArrayLiteral("sync_conflicts");
const auto problemsCategory = QByteArrayLiteral("problems");
const auto virusDetectedCategory = QByteArrayLiteral("virus_detected");
const auto e2eErrorsCategory = QByteArrayLiteral("e2ee_errors");

// Used for the HTTP code and for the code inside the JSON reply alike.
bool isSuccessCode(int code)
{
    return code == 0 || code == 200 || code == 201 || code == 204;
}
} // namespace

// In milliseconds: a tick every 2 minutes, a report every 24 hours. init() copies the first value
// into the timer, so a later change reaches only objects created afterwards; the second is read on
// each tick.
int ClientStatusReportingNetwork::clientStatusReportingTrySendTimerInterval = 120000;
quint64 ClientStatusReportingNetwork::repordSendIntervalMs = 86400000;

ClientStatusReportingNetwork::ClientStatusReportingNetwork(
    Account *account, QSharedPointer<ClientStatusReportingDatabase> database, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _database(std::move(database))
{
    init();
}

ClientStatusReportingNetwork::~ClientStatusReportingNetwork() = default;

void ClientStatusReportingNetwork::init()
{
    // A second pass would connect the timeout twice and run the slot twice per tick.
    if (_isInitialized)
        return;
    _clientStatusReportingSendTimer.setInterval(clientStatusReportingTrySendTimerInterval);
    connect(
        &_clientStatusReportingSendTimer, &QTimer::timeout, this, &ClientStatusReportingNetwork::sendReportToServer);
    _clientStatusReportingSendTimer.start();
    _isInitialized = true;
}

QByteArray ClientStatusReportingNetwork::classifyStatus(ClientStatusReportingStatus status)
{
    // There is no default label, so a compiler can warn when a new status lacks a category. Count
    // and numbers outside the enumeration end at the message below.
    switch (status) {
    case ClientStatusReportingStatus::DownloadError_ConflictCaseClash:
    case ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters:
        return syncConflictsCategory;
    case ClientStatusReportingStatus::DownloadError_ServerError:
    case ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure:
    case ClientStatusReportingStatus::UploadError_ServerError:
        return problemsCategory;
    case ClientStatusReportingStatus::E2EeError_GeneralError:
        return e2eErrorsCategory;
    case ClientStatusReportingStatus::UploadError_VirusDetected:
        return virusDetectedCategory;
    case ClientStatusReportingStatus::Count:
        break;
    }
    qCDebug(lcClientStatusReportingNetwork) << "Invalid status:" << static_cast<int>(status);
    return {};
}

void ClientStatusReportingNetwork::sendReportToServer()
{
    if (!_isInitialized) {
        qCWarning(lcClientStatusReportingNetwork)
            << "Could not send report to server. Status reporting is not initialized";
        return;
    }
    if (_reportInFlight) {
        qCDebug(lcClientStatusReportingNetwork) << "A report is still on its way, not sending another one";
        return;
    }

    const quint64 lastSent = _database->getLastSentReportTimestamp();
    const auto now = static_cast<quint64>(QDateTime::currentMSecsSinceEpoch());
    // A difference of 86399999 still waits, 86400000 is due. The subtraction is unsigned, so a
    // stored time ahead of the clock wraps to a huge difference and counts as due.
    if (now - lastSent < repordSendIntervalMs)
        return;

    const QVariantMap report = prepareReport();
    if (report.isEmpty() || !_account)
        return;

    auto job = new JsonApiJob(_account->sharedFromThis(), QStringLiteral("ocs/v2.php/apps/security_guard/diagnostics"));
    job->setBody(QJsonDocument::fromVariant(report));
    job->setVerb(SimpleApiJob::Verb::Put);
    // With this object as context, the callback is dropped if it is destroyed before the answer
    // arrives.
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        if (job->reply() && job->reply()->error() != QNetworkReply::NoError)
            return;
        if (!isSuccessCode(statusCode))
            return;
        const int codeFromJson = json.object()
                                     .value(QLatin1String("ocs"))
                                     .toObject()
                                     .value(QLatin1String("meta"))
                                     .toObject()
                                     .value(QLatin1String("statuscode"))
                                     .toInt();
        if (isSuccessCode(codeFromJson)) {
            reportToServerSentSuccessfully();
        } else {
            qCDebug(lcClientStatusReportingNetwork)
                << "Received error when sending client report statusCode:" << statusCode
                << "codeFromJson:" << codeFromJson;
        }
    });
    // The QPointer turns null when the job object is destroyed, and that is what lets a later tick
    // send again.
    _reportInFlight = job;
    job->start();
}

void ClientStatusReportingNetwork::reportToServerSentSuccessfully()
{
    qCInfo(lcClientStatusReportingNetwork) << "Report sent successfully";
    if (!_database->deleteClientStatusReportingRecords())
        qCDebug(lcClientStatusReportingNetwork) << "Could not delete records after sending the report";
    _database->setLastSentReportTimestamp(static_cast<quint64>(QDateTime::currentMSecsSinceEpoch()));
}

QVariantMap ClientStatusReportingNetwork::prepareReport() const
{
    const auto records = _database->getClientStatusReportingRecords();
    if (records.isEmpty())
        return {};

    QVariantMap report;
    // Every category is present in a report, with an empty map if nothing was counted for it.
    report[QString::fromLatin1(syncConflictsCategory)] = QVariantMap();
    report[QString::fromLatin1(problemsCategory)] = QVariantMap();
    report[QString::fromLatin1(virusDetectedCategory)] = QVariantMap();
    report[QString::fromLatin1(e2eErrorsCategory)] = QVariantMap();

    QVariantMap e2eeErrors;
    QVariantMap problems;
    QVariantMap syncConflicts;
    QVariantMap virusDetected;

    const auto countKey = QStringLiteral("count");
    const auto oldestKey = QStringLiteral("oldest");

    for (const auto &record : records) {
        const QByteArray category = classifyStatus(static_cast<ClientStatusReportingStatus>(record.status));
        if (category.isEmpty()) {
            qCDebug(lcClientStatusReportingNetwork) << "Could not classify status:" << record.status;
            continue;
        }

        // Problems keep one entry per status name. The other categories are summed: counts of 2
        // and 3 in one category give 5.
        if (category == problemsCategory) {
            problems[QString::fromUtf8(record.name)] = QVariantMap {
                { countKey, record.count },
                { oldestKey, record.lastOccurrence },
            };
            report[QString::fromLatin1(category)] = problems;
            continue;
        }

        QVariantMap &running = category == e2eErrorsCategory ? e2eeErrors
            : category == syncConflictsCategory              ? syncConflicts
                                                             : virusDetected;
        running[countKey] = running.value(countKey).toULongLong() + record.count;
        running[oldestKey] = record.lastOccurrence;
        // The report holds a copy of the map, so it has to be assigned again after each change.
        report[QString::fromLatin1(category)] = running;
    }
    return report;
}

} // namespace TLN
