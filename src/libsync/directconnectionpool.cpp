#include "directconnectionpool.h"

#include "directconnection.h"
#include "directexchange.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace TLN {

DirectConnectionPool::~DirectConnectionPool()
{
    {
        std::lock_guard lock(_mutex);
        _closing = true;
        for (const auto &server : _servers) {
            for (const auto &exchange : server->queue) {
                exchange->stop();
                exchange->finish(QNetworkReply::OperationCanceledError,
                    QCoreApplication::translate("TLN::DirectConnectionPool", "Operation canceled"));
            }
            server->queue.clear();
            for (const auto &exchange : server->running)
                exchange->stop();
            server->wake.notify_all();
        }
    }
    for (QThread *thread : _threads) {
        thread->wait();
        delete thread;
    }
}

DirectConnectionPool::Server &DirectConnectionPool::serverFor(const DirectExchange &exchange)
{
    const QUrl &url = exchange.url();
    const QString scheme = url.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    const QString host = url.host().toLower();
    const quint16 port = quint16(url.port(tls ? 443 : 80));
    for (const auto &server : _servers) {
        // The configuration is shared by all requests of an account, which makes the comparison
        // cheap; another one (a certificate approved since) gets connections of its own.
        if (server->scheme == scheme && server->port == port && server->host == host
            && (!tls || server->sslConfiguration == exchange.requestSslConfiguration()))
            return *server;
    }
    auto server = std::make_unique<Server>();
    server->scheme = scheme;
    server->host = host;
    server->port = port;
    if (tls)
        server->sslConfiguration = exchange.requestSslConfiguration();
    _servers.push_back(std::move(server));
    return *_servers.back();
}

void DirectConnectionPool::enqueue(const std::shared_ptr<DirectExchange> &exchange)
{
    // Woken only once the lock is free: a worker woken while this thread holds it would only
    // wait for it, and its unlock would cost this thread a second call into the kernel.
    std::condition_variable *toWake = queueFor(exchange);
    if (toWake)
        toWake->notify_one();
}

std::condition_variable *DirectConnectionPool::queueFor(const std::shared_ptr<DirectExchange> &exchange)
{
    std::lock_guard lock(_mutex);
    if (_closing) {
        exchange->finish(QNetworkReply::OperationCanceledError,
            QCoreApplication::translate("TLN::DirectConnectionPool", "Operation canceled"));
        return nullptr;
    }
    Server &server = serverFor(*exchange);
    server.queue.push_back(exchange);
    // Workers about to be free: idle ones, and those whose exchange has its outcome (its reply
    // may well be what queued this one). Only when there are fewer, another connection opens.
    qsizetype free = server.idle;
    qsizetype leaving = 0;
    for (const auto &running : server.running) {
        const bool outcome = running->hasOutcome(); // one lock of the exchange, not two
        leaving += outcome ? 1 : 0;
        free += (outcome || running->stopped()) ? 1 : 0;
    }
    // A worker whose exchange has its outcome looks at the queue before it waits again, and
    // takes what is there. Waking a sleeping one too costs this thread a call into the kernel
    // per request, which on a run of small files is a good part of its work.
    std::condition_variable *toWake = qsizetype(server.queue.size()) > leaving ? &server.wake : nullptr;
    if (qsizetype(server.queue.size()) <= free)
        return toWake;
    if (server.workers >= DefaultConnectionsPerServer)
        return toWake; // the next worker that is done takes it
    ++server.workers;
    // Workers that ended after their idle time are gone for good.
    _threads.erase(std::remove_if(_threads.begin(), _threads.end(),
                       [](QThread *thread) {
                           if (!thread->isFinished())
                               return false;
                           thread->wait();
                           delete thread;
                           return true;
                       }),
        _threads.end());
    QThread *thread = QThread::create([this, s = &server] { work(s); });
    thread->setObjectName(QStringLiteral("Direct connection"));
    _threads.push_back(thread);
    thread->start();
    return toWake;
}

void DirectConnectionPool::work(Server *server)
{
    DirectConnection connection(server->scheme, server->host, server->port);
    std::unique_lock lock(_mutex);
    for (;;) {
        while (!_closing && server->queue.empty()) {
            ++server->idle;
            const bool woken = server->wake.wait_for(lock, std::chrono::milliseconds(IdleTimeoutMs),
                [&] { return _closing || !server->queue.empty(); });
            --server->idle;
            if (!woken) {
                --server->workers;
                lock.unlock();
                connection.close();
                return;
            }
        }
        if (_closing) {
            --server->workers;
            lock.unlock();
            connection.close();
            return;
        }
        std::shared_ptr<DirectExchange> exchange = std::move(server->queue.front());
        server->queue.pop_front();
        if (!exchange->claim())
            continue; // stopped while it waited
        server->running.insert(exchange);
        lock.unlock();
        connection.run(*exchange);
        lock.lock();
        server->running.erase(exchange);
    }
}

} // namespace TLN
