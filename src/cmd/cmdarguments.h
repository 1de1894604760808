#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace TLN {

/// The options of one run of the command-line client.
struct CmdArguments
{
    QString sourceFolder; // absolute, ends with "/"
    QString serverUrl;
    QString remoteFolder = QStringLiteral("/");
    QString userName;
    QString password;
    QString proxy;
    bool silent = false;
    bool trustCertificates = false;
    bool useNetrc = false;
    bool interactive = true;
    bool ignoreHiddenFiles = false;
    QString excludeFile;
    QString unsyncedFoldersFile;
    qint32 maxSyncRetries = 3;
    qint32 downloadLimit = 0; // bytes per second, 0 for none
    qint32 uploadLimit = 0;
    bool logDebug = false;
};

/// What the command line asks for.
enum class CmdParseOutcome {
    Sync,
    Usage, ///< the usage text was asked for ("--help"): status 0
    UsageError, ///< unknown option, missing value or missing argument: usage text, status 1
    Version,
    SourceMissing, ///< `error` holds the message for standard error: status 1
};

/// Reads `arguments` (the program name first) into `options`. The source folder is checked
/// against the file system, relative to the current directory.
CmdParseOutcome parseArguments(const QStringList &arguments, CmdArguments *options, QString *error);

/// The usage text, one line each, ending with an empty line.
QString usageText();

/// Whether a path names a WebDAV endpoint: a segment "dav" or "webdav" in any case.
bool pathNamesDavEndpoint(const QString &path);

/// The URL for the account from the command line's server URL: one trailing "/" or "\" cut,
/// user input conversion, the "pellion" scheme family mapped to http. Credentials stay in it.
QUrl serverUrlFromArgument(const QString &serverUrl);

/// Proxy host and port from "http://hostname:port"; false when the text is not of that form.
bool parseProxy(const QString &proxy, QString *host, int *port);

/// The lines of an unsynced-folders file: blank lines and lines starting with "#" left out,
/// a line end (LF or CR LF) removed, each ending with "/".
QStringList parseUnsyncedFolders(const QByteArray &content);

} // namespace TLN
