/*
 * Turns the words of a command line, and the small text formats that go with it, into values the
 * client can use. parseArguments does the main work: it takes the two positional arguments off the
 * end, checks the source folder on disk and then walks the options, storing server URL and proxy
 * as plain text. serverUrlFromArgument, parseProxy and parseUnsyncedFolders convert such text in
 * separate calls, which parseArguments does not make. Nothing is printed here and no state is
 * shared: callers get an outcome, and an error message only when the source folder is refused.
 */
#include "cmdarguments.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace TLN {

namespace {

/// KB/s as given on the command line to bytes per second; 0 (no limit) for anything but a number.
qint32 limitFromArgument(const QString &value)
{
    // Capping before the multiplication keeps the result within 32 bits. The cap is 2147483, so
    // 3000000 KB/s becomes 2147483000 bytes per second instead of overflowing.
    constexpr qint64 largest = std::numeric_limits<qint32>::max() / 1000;
    // Gives 0 for text that is not wholly a number, so "500k" means no limit, while "500" ends up
    // as 500000.
    const qint64 kilobytes = value.toLongLong();
    return kilobytes <= 0 ? 0 : qint32(std::min(kilobytes, largest) * 1000);
}

} // namespace

QString usageText()
{
    const QString binaryName = QStringLiteral("tolvanecmd");
    QStringList lines;
    // This list is separate from the option chain in parseArguments, so a new option has to be
    // added in both places.
    lines << binaryName + QStringLiteral(" - command line Tolvane client tool") << QString()
          << QStringLiteral("Usage: ") + binaryName + QStringLiteral(" [OPTION] <source_dir> <server_url>") << QString()
          << QStringLiteral("A proxy can either be set manually using --httpproxy.")
          << QStringLiteral("Otherwise, the setting from a configured sync client will be used.") << QString()
          << QStringLiteral("Options:") << QStringLiteral("  --silent, -s           Don't be so verbose")
          << QStringLiteral("  --httpproxy [proxy]    Specify a http proxy to use.")
          << QStringLiteral("                         Proxy is http://server:port")
          << QStringLiteral("  --trust                Trust the SSL certification.")
          << QStringLiteral("  --exclude [file]       Exclude list file")
          << QStringLiteral(
                 "  --unsyncedfolders [file]    File containing the list of unsynced remote folders (selective sync)")
          << QStringLiteral("  --user, -u [name]      Use [name] as the login name")
          << QStringLiteral("  --password, -p [pass]  Use [pass] as password")
          << QStringLiteral("  -n                     Use netrc (5) for login")
          << QStringLiteral("  --non-interactive      Do not block execution with interaction")
          << QStringLiteral("  --max-sync-retries [n] Retries maximum n times (default to 3)")
          << QStringLiteral("  --uplimit [n]          Limit the upload speed of files to n KB/s")
          << QStringLiteral("  --downlimit [n]        Limit the download speed of files to n KB/s")
          << QStringLiteral("  -h                     Sync hidden files, do not ignore them")
          << QStringLiteral("  --version, -v          Display version and exit")
          << QStringLiteral("  --logdebug             More verbose logging")
          << QStringLiteral("  --path                 Path to a folder on a remote server") << QString();
    // The last entry is empty, so the join already ends in a line feed and the one added here
    // makes the closing empty line.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

CmdParseOutcome parseArguments(const QStringList &arguments, CmdArguments *options, QString *error)
{
    QStringList args = arguments;
    // The program name counts too, so fewer than three entries cannot hold both folder and URL.
    // Only the requests that need neither are answered here; a lone folder or any other single
    // word is a usage error.
    if (args.size() < 3) {
        if (args.size() == 2) {
            const QString &only = args.at(1);
            if (only == QLatin1String("-v") || only == QLatin1String("--version"))
                return CmdParseOutcome::Version;
            if (only == QLatin1String("--help"))
                return CmdParseOutcome::Usage;
        }
        return CmdParseOutcome::UsageError;
    }

    options->serverUrl = args.takeLast();
    options->sourceFolder = args.takeLast();
    if (!options->sourceFolder.endsWith(QLatin1Char('/')))
        options->sourceFolder.append(QLatin1Char('/'));
    const QFileInfo source(options->sourceFolder);
    if (!source.exists()) {
        *error = QStringLiteral("Source dir '") + options->sourceFolder + QStringLiteral("' does not exist.");
        return CmdParseOutcome::SourceMissing;
    }
    if (!source.isDir()) {
        *error = QStringLiteral("Source dir '") + options->sourceFolder + QStringLiteral("' is not a folder.");
        return CmdParseOutcome::SourceMissing;
    }
    // cleanPath resolves "." and ".." but also drops the trailing slash, so it is added again. Run
    // in /srv, "a/../docs" becomes "/srv/docs/". The root keeps its own slash, hence the test.
    options->sourceFolder = QDir::cleanPath(source.absoluteFilePath());
    if (!options->sourceFolder.endsWith(QLatin1Char('/')))
        options->sourceFolder.append(QLatin1Char('/'));

    for (qsizetype i = 1; i < args.size(); ++i) {
        // A reference into args, which stays valid when takeValue moves i on because the loop
        // never changes the list.
        const QString &option = args.at(i);
        // A following word that starts with "-" counts as the next option, not as a value, so
        // "--user -s" is a usage error. Values with a leading dash cannot be given this way.
        const bool hasValue = i + 1 < args.size() && !args.at(i + 1).startsWith(QLatin1Char('-'));
        // The value of an option that takes one; consumes it.
        const auto takeValue = [&](QString *target) {
            // On failure neither the target nor i changes. On success i moves onto the value, so
            // the loop does not read it as an option next.
            if (!hasValue)
                return false;
            *target = args.at(++i);
            return true;
        };
        QString value;

        if (option == QLatin1String("--help")) {
            return CmdParseOutcome::Usage;
        } else if (option == QLatin1String("--silent") || option == QLatin1String("-s")) {
            options->silent = true;
        } else if (option == QLatin1String("--trust")) {
            options->trustCertificates = true;
        } else if (option == QLatin1String("-n")) {
            options->useNetrc = true;
        } else if (option == QLatin1String("-h")) {
            options->ignoreHiddenFiles = false;
        } else if (option == QLatin1String("--non-interactive")) {
            options->interactive = false;
        } else if (option == QLatin1String("--logdebug")) {
            options->logDebug = true;
        } else if (option == QLatin1String("--httpproxy")) {
            // A repeated option overwrites the earlier value. When a later one fails, what was
            // already stored stays in options, so they are complete only with the outcome Sync.
            if (!takeValue(&options->proxy))
                return CmdParseOutcome::UsageError;
        } else if (option == QLatin1String("--user") || option == QLatin1String("-u")) {
            if (!takeValue(&options->userName))
                return CmdParseOutcome::UsageError;
        } else if (option == QLatin1String("--password") || option == QLatin1String("-p")) {
            if (!takeValue(&options->password))
                return CmdParseOutcome::UsageError;
        } else if (option == QLatin1String("--exclude")) {
            if (!takeValue(&options->excludeFile))
                return CmdParseOutcome::UsageError;
        } else if (option == QLatin1String("--unsyncedfolders")) {
            if (!takeValue(&options->unsyncedFoldersFile))
                return CmdParseOutcome::UsageError;
        } else if (option == QLatin1String("--path")) {
            if (!takeValue(&options->remoteFolder))
                return CmdParseOutcome::UsageError;
        } else if (option == QLatin1String("--max-sync-retries")) {
            if (!takeValue(&value))
                return CmdParseOutcome::UsageError;
            options->maxSyncRetries = value.toInt();
        } else if (option == QLatin1String("--uplimit")) {
            if (!takeValue(&value))
                return CmdParseOutcome::UsageError;
            options->uploadLimit = limitFromArgument(value);
        } else if (option == QLatin1String("--downlimit")) {
            if (!takeValue(&value))
                return CmdParseOutcome::UsageError;
            options->downloadLimit = limitFromArgument(value);
        } else {
            // Also reached by a stray word without a dash, such as a third positional argument.
            return CmdParseOutcome::UsageError;
        }
    }
    return CmdParseOutcome::Sync;
}

bool pathNamesDavEndpoint(const QString &path)
{
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        // Whole segments are compared, so "/remote.php/dav/files" and "/WebDAV" match but "/davos"
        // does not.
        if (segment.compare(QLatin1String("dav"), Qt::CaseInsensitive) == 0
            || segment.compare(QLatin1String("webdav"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QUrl serverUrlFromArgument(const QString &serverUrl)
{
    QString text = serverUrl;
    if (text.endsWith(QLatin1Char('/')) || text.endsWith(QLatin1Char('\\')))
        text.chop(1);
    QUrl url = QUrl::fromUserInput(text);
    QString scheme = url.scheme();
    if (scheme.contains(QLatin1String("pellion"))) {
        // Replaces only the matching part, so a suffix survives: "pellions" turns into "https".
        scheme.replace(QLatin1String("pellion"), QLatin1String("http"));
        url.setScheme(scheme);
    }
    return url;
}

bool parseProxy(const QString &proxy, QString *host, int *port)
{
    const QStringList parts = proxy.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return false;
    *host = parts.at(1);
    if (host->startsWith(QLatin1String("//")))
        host->remove(0, 2);
    bool ok = false;
    *port = parts.at(2).toInt(&ok);
    // A port that does not read as a number is handed back as 0, with the result still true.
    if (!ok)
        *port = 0;
    return true;
}

QStringList parseUnsyncedFolders(const QByteArray &content)
{
    static const QRegularExpression notBlank(QStringLiteral("\\S+"));
    QStringList folders;
    const QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    for (QString line : lines) {
        // Has to go before the slash is appended, or the carriage return would end up inside the
        // folder name.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Also drops the empty piece after a final line feed. Only "#" in the very first column
        // starts a comment, and spaces around a name are kept.
        if (!notBlank.match(line).hasMatch() || line.startsWith(QLatin1Char('#')))
            continue;
        if (!line.endsWith(QLatin1Char('/')))
            line.append(QLatin1Char('/'));
        // "# old", "Photos" and "Docs/" on three lines give "Photos/" and "Docs/", in file order
        // and with duplicates kept.
        folders.append(line);
    }
    return folders;
}

} // namespace TLN
