#pragma once

#include "tolvanesynclib.h"

#include <QSslConfiguration>

#include <optional>
#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class QThread;

namespace TLN {

class DirectExchange;

/// The workers of the direct transport: for every server (scheme, host, port and TLS
/// configuration) up to a few threads, each with one kept-alive connection, that take the next
/// exchange from the server's queue.
///
/// The number of connections per server is that of the transfers the propagator runs at once,
/// so that no request waits for a connection while another is idle. A worker that had nothing to
/// do for a while closes its connection and ends.
class TLN_SYNC_EXPORT DirectConnectionPool
{
public:
    /// As many as the propagator's parallel network jobs by default.
    static constexpr int DefaultConnectionsPerServer = 6;

    DirectConnectionPool() = default;
    /// Stops every exchange still queued or running and waits for the workers.
    ~DirectConnectionPool();
    DirectConnectionPool(const DirectConnectionPool &) = delete;
    DirectConnectionPool &operator=(const DirectConnectionPool &) = delete;

    /// Queues the exchange for its server; a worker takes it as soon as one is free.
    void enqueue(const std::shared_ptr<DirectExchange> &exchange);

private:
    struct Server
    {
        QString scheme;
        QString host;
        quint16 port = 0;
        /// Set for a TLS server only: a configuration, even a null one, loads the TLS back end.
        std::optional<QSslConfiguration> sslConfiguration;
        std::deque<std::shared_ptr<DirectExchange>> queue;
        std::set<std::shared_ptr<DirectExchange>> running;
        int workers = 0;
        int idle = 0;
        std::condition_variable wake;
    };

    Server &serverFor(const DirectExchange &exchange);
    /// Queues the exchange under the lock; the sleeping worker to wake, if any, once it is free.
    std::condition_variable *queueFor(const std::shared_ptr<DirectExchange> &exchange);
    void work(Server *server);

    /// How long a worker waits for work before it closes its connection and ends.
    static constexpr int IdleTimeoutMs = 30000;
    std::mutex _mutex;
    std::vector<std::unique_ptr<Server>> _servers;
    std::vector<QThread *> _threads;
    bool _closing = false;
};

} // namespace TLN
