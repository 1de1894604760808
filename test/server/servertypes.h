#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <functional>

namespace TLN::TestServer {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

/// Looks a header up by name, ignoring letter case; an empty array when it is absent.
QByteArray headerValue(const HeaderList &headers, QByteArrayView name);

/// A file lock as the server's locking extension reports it.
struct LockInfo
{
    enum OwnerType { UserLock = 0, AppLock = 1, TokenLock = 2 };
    bool locked = false;
    int ownerType = UserLock;
    QString owner; ///< user id of the holder
    QString ownerDisplayName;
    QString editor; ///< application holding an app lock
    QString token;
    qint64 time = 0; ///< seconds since the epoch
    qint64 timeout = 0; ///< seconds; 0 never expires
};

/// One node of an account's tree, as the test API reports it.
struct FileInfo
{
    QString path; ///< relative to the account's root, no leading slash; "" is the root
    bool isDirectory = false;
    qint64 size = 0; ///< content size, or the size of everything below a folder
    QByteArray etag; ///< without quotes
    qint64 fileId = 0;
    QString ocId; ///< the "id" property: file id and server instance
    qint64 mtime = 0; ///< seconds since the epoch
    QString permissions;
    QByteArray checksums; ///< space-separated "TYPE:hex"
    bool shared = false;
    bool encrypted = false;
    bool mountRoot = false;
    LockInfo lock;
    /// Properties clients set with PROPPATCH, by "{namespace}name".
    QMap<QString, QString> deadProperties;
};

/// One request as the server received it, with its answer.
struct LoggedRequest
{
    QByteArray method;
    QString path; ///< decoded path, e.g. "/remote.php/dav/files/alice/A/b.txt"
    QByteArray rawPath; ///< as sent, still percent-encoded
    QByteArray query; ///< raw query without "?"
    HeaderList headers;
    QByteArray body; ///< the first 64 KiB of the request body
    qint64 bodySize = 0;
    int status = 0;
    qint64 replyBytes = 0; ///< body bytes of the answer
    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
};

/// A canned misbehaviour for requests whose method and decoded path match.
struct Fault
{
    QByteArray method; ///< empty matches every method
    QString pathPattern; ///< regular expression searched in the decoded path; empty matches all
    int status = 0; ///< 0: answer normally (use with delayMs or cutAfterBytes)
    QByteArray body; ///< body of the canned answer; empty gives the server's XML error body
    HeaderList headers; ///< extra headers of the canned answer
    int count = 1; ///< number of requests it applies to; -1 for all
    int delayMs = 0; ///< wait before answering
    /// Drop the connection after this many body bytes: of the request body for requests that have
    /// one, otherwise of the answer's body. -1: no cut.
    qint64 cutAfterBytes = -1;
    /// With delayMs: wait once this many request body bytes arrived, instead of before answering,
    /// so that the client is held in the middle of sending. -1: wait before answering.
    qint64 delayAfterBodyBytes = -1;
    /// Close the connection without any answer: the client sees no HTTP status at all.
    bool dropWithoutAnswer = false;
    /// Runs on the server's thread once the request's body has arrived, before the answer is
    /// made: another client's change that lands while the request is under way.
    std::function<void()> onArrival;
};

} // namespace TLN::TestServer
