#pragma once

#include "clientstatusreportingcommon.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QTimer>
#include <QVariantMap>

class TestClientStatusReporting;

namespace TLN {

class Account;
class ClientStatusReportingDatabase;
class JsonApiJob;

/// Sends the counted statuses of an account to the server's diagnostics endpoint, at most once
/// a day, and empties the store after the server took them.
class TLN_SYNC_EXPORT ClientStatusReportingNetwork : public QObject
{
    Q_OBJECT
public:
    ClientStatusReportingNetwork(
        Account *account, QSharedPointer<ClientStatusReportingDatabase> database, QObject *parent = nullptr);
    ~ClientStatusReportingNetwork() override;

    bool isInitialized() const { return _isInitialized; }

    /// The report category of a status; empty for values out of range.
    static QByteArray classifyStatus(ClientStatusReportingStatus status);

    static int clientStatusReportingTrySendTimerInterval;
    static quint64 repordSendIntervalMs;

private Q_SLOTS:
    void sendReportToServer();

private:
    // The tests read the report as it would be sent.
    friend class ::TestClientStatusReporting;

    void init();
    /// The report as it would be sent now; empty when there is nothing to report.
    QVariantMap prepareReport() const;
    void reportToServerSentSuccessfully();

    Account *_account = nullptr;
    QSharedPointer<ClientStatusReportingDatabase> _database;
    bool _isInitialized = false;
    QTimer _clientStatusReportingSendTimer;
    // A tick while a report is still on its way must not send the same rows a second time.
    QPointer<JsonApiJob> _reportInFlight;
};

} // namespace TLN
