#pragma once

// Waiting on the request log of the Corvath test server; for tests that link corvath_testserver.

#include "corvathtestserver.h"

#include <QTest>

#include <functional>

namespace TLN::Test {

/// The server records a request just after answering it: wait until `done` holds for the log.
inline QList<TestServer::LoggedRequest> waitForRequests(const TestServer::CorvathTestServer &server,
    const std::function<bool(const QList<TestServer::LoggedRequest> &)> &done, int timeoutMs = 5000)
{
    QList<TestServer::LoggedRequest> log = server.requestLog();
    for (int waited = 0; waited < timeoutMs && !done(log); waited += 10) {
        QTest::qWait(10);
        log = server.requestLog();
    }
    return log;
}

/// Waits until the log holds `count` records.
inline QList<TestServer::LoggedRequest> waitForLog(const TestServer::CorvathTestServer &server, int count)
{
    return waitForRequests(
        server, [count](const QList<TestServer::LoggedRequest> &log) { return log.size() >= count; });
}

/// The logged requests whose method and decoded path end match.
inline QList<TestServer::LoggedRequest> requestsTo(
    const QList<TestServer::LoggedRequest> &log, const QByteArray &method, const QString &pathEnd)
{
    QList<TestServer::LoggedRequest> matching;
    for (const auto &request : log) {
        if (request.method == method && request.path.endsWith(pathEnd))
            matching.append(request);
    }
    return matching;
}

} // namespace TLN::Test
