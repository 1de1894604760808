#pragma once

#include "abstractnetworkjob.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

namespace TLN {

/// The WebDAV MOVE of one resource. The caller reads the outcome from the job (reply, error
/// text, time stamp, request id) in its handler of `finishedSignal`.
class TLN_SYNC_EXPORT MoveJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// Moves the resource at `path` below the account's WebDAV URL. `destination` is a server
    /// path, not percent-encoded.
    explicit MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent);
    /// As above, sending `extraHeaders` along.
    explicit MoveJob(AccountPtr account, const QString &path, const QString &destination,
        QMap<QByteArray, QByteArray> extraHeaders, QObject *parent);
    /// Moves the resource at exactly `url`, sending `extraHeaders` along.
    explicit MoveJob(AccountPtr account, const QUrl &url, const QString &destination,
        QMap<QByteArray, QByteArray> extraHeaders, QObject *parent);

    void start() override;

    /// The "Destination" header value for a server path: percent-encoded, "/" kept.
    static QByteArray encodedDestination(const QString &destination);

    /// The headers of a MOVE to a name that was found free: the server refuses the move (412)
    /// instead of replacing what another client made under that name meanwhile. A destination
    /// that differs from `source` only in letter case gets none, since a server that ignores case
    /// takes it for the source itself.
    static QMap<QByteArray, QByteArray> keepExistingDestinationHeaders(const QString &source, const QString &destination);

Q_SIGNALS:
    void finishedSignal();

protected:
    bool finished() override;

private:
    const QString _destination;
    const QUrl _url;
    const QMap<QByteArray, QByteArray> _extraHeaders;
};

} // namespace TLN
