// corvath-testserver: the project's Corvath server on loopback, for the demo, end-to-end runs of
// the real programs and benchmarks.

#include "corvathtestserver.h"
#include "e2eehandler.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace {

// Goes to stdout for --help and to stderr, after the reason, through usageError().
const char Usage[] = "usage: corvath-testserver [--host 127.0.0.1] [--port N] [--root DIR (kept across restarts)] "
                     "--user NAME:PASSWORD "
                     "[--user ...]\n"
                     "                          [--tls-cert FILE --tls-key FILE] [--capabilities FILE.json (merged "
                     "into the defaults)]\n"
                     "                          [--server-version X.Y.Z] [--log FILE] [--push (push "
                     "notifications)]\n"
                     "                          [--seed FILE.json (groups, teams, rooms, incoming shares, tags, "
                     "activities)]\n"
                     "                          [--delay MS (before every answer)] [--quota NAME:BYTES]\n"
                     "                          [--terms-unsigned NAME (asks the terms of service first)]\n"
                     "                          [--e2e-lock-timeout SECONDS (end-to-end encryption locks expire, "
                     "default 1800)]\n"
                     "                          [--no-permissions (listings name none)] [--plain-uploads (chunks "
                     "stored as they come, not joined)]\n"
                     "                          [--plain-uploads-no-etag (also no ETag on PUT)]\n";

// Returns the exit status so that main() can report and leave in one statement. Status 2 stands
// for bad arguments or unusable input files, 1 for a server that did not start, and 0 for --help
// or a stop by signal.
int usageError(const QString &message)
{
    std::fprintf(stderr, "corvath-testserver: %s\n%s", qPrintable(message), Usage);
    return 2;
}

// On failure `out` is left as it was and `error` names the path and the reason. An empty file
// counts as read.
bool readFile(const QString &path, QByteArray *out, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *out = file.readAll();
    return true;
}

} // namespace

// Parses all options into locals first, then configures the server, starts it, loads the seed and
// waits for a stop signal. The Qt event loop is never run on this thread, so nothing may depend on
// events or queued calls delivered to it.
int main(int argc, char *argv[])
{
    // Block the stop signals before any server thread exists, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // New threads inherit this mask. One created earlier would still take SIGTERM with its default
    // action and end the process before server.stop(). A signal that arrives during the set-up
    // stays pending until sigwait() picks it up.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);

    TLN::TestServer::CorvathTestServer::Options options;
    // Collected here and applied once the server exists, so the order of options on the command
    // line does not matter to it.
    QList<QPair<QString, QString>> users;
    QString certFile, keyFile, capabilitiesFile, version, logFile, seedFile;
    bool push = false;
    int delayMs = 0;
    qint64 lockTimeout = TLN::TestServer::E2eeHandler::DefaultLockTimeout;
    QList<QPair<QString, qint64>> quotas;
    QStringList termsUnsigned;
    bool passwordLogin = false;
    bool omitPermissions = false;
    bool plainUploads = false;
    bool etagOnPut = true;
    QString updateOfferFile;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // Takes effect when the loop reaches it: a bad option further left is reported first, and
        // anything to the right is not looked at.
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == QLatin1String("--push")) {
            push = true;
            continue;
        }
        if (arg == QLatin1String("--password-login")) {
            passwordLogin = true;
            continue;
        }
        if (arg == QLatin1String("--no-permissions")) {
            omitPermissions = true;
            continue;
        }
        // Both spellings set both flags, so the last one given decides about the ETag:
        // "--plain-uploads-no-etag --plain-uploads" leaves it on.
        if (arg == QLatin1String("--plain-uploads") || arg == QLatin1String("--plain-uploads-no-etag")) {
            plainUploads = true;
            etagOnPut = arg == QLatin1String("--plain-uploads");
            continue;
        }
        // An option with a value needs an entry here and a branch in the chain below. With the
        // entry alone it would fall through to the last branch and be taken as the log file; with
        // the branch alone it would be refused as unknown.
        const bool takesValue = QStringList { QStringLiteral("--host"), QStringLiteral("--port"),
            QStringLiteral("--root"), QStringLiteral("--user"), QStringLiteral("--tls-cert"),
            QStringLiteral("--tls-key"), QStringLiteral("--capabilities"), QStringLiteral("--server-version"),
            QStringLiteral("--log"), QStringLiteral("--seed"), QStringLiteral("--delay"), QStringLiteral("--quota"),
            QStringLiteral("--update-offer"), QStringLiteral("--terms-unsigned"), QStringLiteral("--e2e-lock-timeout") }
                                    .contains(arg);
        if (!takesValue)
            return usageError(QStringLiteral("unknown option %1").arg(arg));
        if (i + 1 >= args.size())
            return usageError(QStringLiteral("%1 needs a value").arg(arg));
        // Steps over the value so that the loop does not read it as an option. It is taken as it
        // stands, even with leading dashes: "--root --push" names a directory "--push".
        const QString value = args.at(++i);
        if (arg == QLatin1String("--host")) {
            // Only serves the syntax check; the host is passed on as text. inet_pton() wants all
            // four decimal parts, so other names and IPv6 addresses are refused.
            in_addr address {};
            if (value != QLatin1String("localhost")
                && ::inet_pton(AF_INET, value.toLatin1().constData(), &address) != 1)
                return usageError(QStringLiteral("--host needs an IPv4 address, not %1").arg(value));
            options.host = value;
        } else if (arg == QLatin1String("--port")) {
            bool ok = false;
            const uint port = value.toUInt(&ok);
            // The range is checked before the cast to 16 bits, which would turn 65536 into 0. Port
            // 0 itself passes.
            if (!ok || port > 65535)
                return usageError(QStringLiteral("invalid port %1").arg(value));
            options.port = quint16(port);
        } else if (arg == QLatin1String("--root")) {
            // As a real server's storage: what it holds outlives the process.
            options.rootDir = value;
            options.keepTree = true;
        } else if (arg == QLatin1String("--user")) {
            // Splits at the first colon, so a password may contain more of them: "ann:a:b" gives
            // "ann" and "a:b". A missing colon (-1) and an empty name (0) are both refused, while
            // "ann:" is a user with an empty password.
            const qsizetype colon = value.indexOf(QLatin1Char(':'));
            if (colon <= 0)
                return usageError(QStringLiteral("--user needs NAME:PASSWORD"));
            users.append({ value.left(colon), value.mid(colon + 1) });
        } else if (arg == QLatin1String("--tls-cert")) {
            certFile = value;
        } else if (arg == QLatin1String("--tls-key")) {
            keyFile = value;
        } else if (arg == QLatin1String("--capabilities")) {
            capabilitiesFile = value;
        } else if (arg == QLatin1String("--server-version")) {
            version = value;
        } else if (arg == QLatin1String("--seed")) {
            seedFile = value;
        } else if (arg == QLatin1String("--delay")) {
            bool ok = false;
            delayMs = value.toInt(&ok);
            // toInt() gives 0 on failure, so only `ok` tells bad input from a real "0", which
            // means no delay.
            if (!ok || delayMs < 0)
                return usageError(QStringLiteral("invalid delay %1").arg(value));
        } else if (arg == QLatin1String("--e2e-lock-timeout")) {
            bool ok = false;
            lockTimeout = value.toLongLong(&ok);
            // In seconds and at least 1; zero is refused here, though --delay accepts it.
            if (!ok || lockTimeout <= 0)
                return usageError(QStringLiteral("invalid lock time-out %1").arg(value));
        } else if (arg == QLatin1String("--terms-unsigned")) {
            termsUnsigned.append(value);
        } else if (arg == QLatin1String("--quota")) {
            const qsizetype colon = value.indexOf(QLatin1Char(':'));
            bool ok = false;
            // Without a colon or a name the number is not parsed and `ok` stays false, so the one
            // check below covers every malformed form. "ann:1048576" gives "ann" and 1048576.
            const qint64 bytes = colon > 0 ? value.mid(colon + 1).toLongLong(&ok) : 0;
            if (!ok)
                return usageError(QStringLiteral("--quota needs NAME:BYTES"));
            quotas.append({ value.left(colon), bytes });
        } else if (arg == QLatin1String("--update-offer")) {
            updateOfferFile = value;
        } else {
            // Only --log is left at this point, as the list above has turned away unknown options.
            logFile = value;
        }
    }
    // A seed file can bring its own users, so --user is required only without one.
    if (users.isEmpty() && seedFile.isEmpty())
        return usageError(QStringLiteral("at least one --user is needed"));
    // True when exactly one of the two is given; neither means no TLS files are read.
    if (certFile.isEmpty() != keyFile.isEmpty())
        return usageError(QStringLiteral("--tls-cert and --tls-key go together"));

    TLN::TestServer::CorvathTestServer server;
    QString error;
    // Stops at the first file that fails, so `error` describes that one.
    if (!certFile.isEmpty()
        && (!readFile(certFile, &options.tlsCertificatePem, &error) || !readFile(keyFile, &options.tlsKeyPem, &error)))
        return usageError(error);
    if (!capabilitiesFile.isEmpty()) {
        QByteArray json;
        if (!readFile(capabilitiesFile, &json, &error))
            return usageError(error);
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
        // Catches malformed JSON as well as valid JSON of another kind, such as an array.
        if (!document.isObject())
            return usageError(
                QStringLiteral("%1 is not a JSON object: %2").arg(capabilitiesFile, parseError.errorString()));
        server.mergeCapabilities(document.object());
    }
    if (!version.isEmpty())
        server.setServerVersion(version);
    if (!logFile.isEmpty() && !server.setLogFile(logFile))
        return usageError(QStringLiteral("cannot open the log file %1").arg(logFile));
    // Added before the sharing seed, the quotas and the terms, which refer to users by name.
    for (const auto &user : std::as_const(users))
        server.addUser(user.first, user.second);
    // One seed file holds what a server would already have: users with their files, activities
    // and notifications, and the sharing side (groups, teams, incoming shares, tags).
    QJsonObject seed;
    if (!seedFile.isEmpty()) {
        QByteArray json;
        if (!readFile(seedFile, &json, &error))
            return usageError(error);
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
        if (!document.isObject())
            return usageError(QStringLiteral("%1 is not a JSON object: %2").arg(seedFile, parseError.errorString()));
        seed = document.object();
        // Takes the sharing side before the start; the same object goes to loadSeed() afterwards,
        // which is why it is declared outside this block.
        if (!server.seedSharing(seed, &error))
            return usageError(QStringLiteral("%1: %2").arg(seedFile, error));
    }
    for (const auto &quota : std::as_const(quotas))
        server.setQuota(quota.first, quota.second);
    for (const QString &user : std::as_const(termsUnsigned))
        server.setTermsSigned(user, false);
    // These setters run whether or not their option was given, so the initial values of the locals
    // above are the program's defaults. The version, log file and update offer are set only when
    // asked for.
    server.setDelay(delayMs);
    server.setOmitPermissions(omitPermissions);
    server.setPlainUploads(plainUploads, etagOnPut);
    server.setEncryptionLockTimeout(lockTimeout);
    server.setPushEnabled(push);
    if (!updateOfferFile.isEmpty()) {
        QByteArray xml;
        if (!readFile(updateOfferFile, &xml, &error))
            return usageError(error);
        // Handed over as raw bytes; unlike the JSON files, its content is not parsed here.
        server.setUpdateOffer(xml);
    }
    // As a server without the browser login: its web root wants a Basic login.
    if (passwordLogin)
        server.injectFault("GET", QStringLiteral("^/$"), 401, {}, -1);

    const QUrl url = server.start(options);
    // An invalid URL is how start() reports failure; errorString() holds the reason.
    if (!url.isValid()) {
        std::fprintf(stderr, "corvath-testserver: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    // Seeded after the start, so that a kept tree does not replace what the seed puts in.
    if (!seed.isEmpty() && !server.loadSeed(seed, &error)) {
        std::fprintf(stderr, "corvath-testserver: %s\n", qPrintable(error));
        return 2;
    }
    // Printed only after the seed has been loaded, so a script that waits for this line finds the
    // seeded data in place and learns the address from it.
    std::printf("listening on %s\n", qPrintable(url.toString()));
    // Output to a pipe is buffered in blocks, and the process now sleeps in sigwait(); without the
    // flush a parent waiting for the line would not see it until exit.
    std::fflush(stdout);

    int signal = 0;
    // Returns for SIGTERM and SIGINT alike, and which of them came makes no difference: both lead
    // to an orderly stop and status 0.
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
