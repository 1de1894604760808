#pragma once

#include "tolvanesynclib.h"

#include <QString>

namespace TLN {

struct LocalInfo;
struct RemoteInfo;
class SyncJournalFileRecord;

/// The line discovery logs for every name: the journal's, the local and the server's view side
/// by side, each value as Qt's debug stream writes it. Every name of every run passes here.
class TLN_SYNC_EXPORT DiscoveryDiagnostic
{
public:
    struct Views
    {
        const QString &path; ///< as it may be logged
        const SyncJournalFileRecord &db;
        const LocalInfo &local;
        const RemoteInfo &server;
        const char *localPresence;
        const char *serverPresence;
        bool hasServer;
    };

    /// Written directly where every value is plain text, else through the debug stream.
    static QString line(const Views &views);
    /// The same line, always through the debug stream.
    static QString lineThroughDebugStream(const Views &views);
};

} // namespace TLN
