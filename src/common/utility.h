#pragma once

#include "lowsynclib.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>
#include <QUrlQuery>

#include <cstddef>
#include <type_traits>

namespace TLN {

TLN_LOWSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcUtility)

    /// Small helpers shared by every part of the system. The Windows-specific members of the
    /// namespace are declared in utility_win.h.
    namespace Utility
{

    // Paths and URLs

    /// The path with "/" appended unless it already ends with one ("" becomes "/").
    TLN_LOWSYNC_EXPORT QString trailingSlashPath(const QString &path);
    /// The path without one final "/"; a lone "/" stays.
    TLN_LOWSYNC_EXPORT QString noTrailingSlashPath(const QString &path);
    /// The path with "/" put in front unless it already begins with one.
    TLN_LOWSYNC_EXPORT QString leadingSlashPath(const QString &path);
    /// The path without one leading "/"; a lone "/" stays.
    TLN_LOWSYNC_EXPORT QString noLeadingSlashPath(const QString &path);

    /// A copy of `url` whose path is its own joined with `concatPath` by exactly one "/", and
    /// whose query is replaced by `queryItems` (an empty one removes the query).
    TLN_LOWSYNC_EXPORT QUrl concatUrlPath(
        const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems = QUrlQuery());

    /// `fullRemotePath` relative to the remote sync root, without leading and trailing "/";
    /// unchanged when it does not lie below the root.
    TLN_LOWSYNC_EXPORT QString fullRemotePathToRemoteSyncRootRelative(
        const QString &fullRemotePath, const QString &remoteSyncRoot);

    /// "C:", "c:/" or "C:\": the root of a drive.
    TLN_LOWSYNC_EXPORT bool isPathWindowsDrivePartitionRoot(const QString &path);

    /// Whether both paths exist and resolve to the same canonical path (without regard to case
    /// where the file system is case-preserving).
    TLN_LOWSYNC_EXPORT bool fileNamesEqual(const QString &fn1, const QString &fn2);

    TLN_LOWSYNC_EXPORT QString fileNameForGuiUse(const QString &fName);

    /// HTML-escapes "&", "<", ">" and the double quote.
    TLN_LOWSYNC_EXPORT QString escape(const QString &in);
    /// `text` (a name, a message from a server) made safe to show on a terminal or in a window:
    /// every control character, and every character that reorders or breaks lines (bidi
    /// controls, line and paragraph separators), is written as "\x1b" or "\u202e". Backslashes and
    /// everything else stay as they are.
    TLN_LOWSYNC_EXPORT QString escapeControlCharacters(const QString &text);

    /// The text without the characters that no file name may hold (/?<>\:*|") and without
    /// control and format characters.
    TLN_LOWSYNC_EXPORT QString sanitizeForFileName(const QString &name);

    /// The longest start of `text` whose UTF-8 form has at most `maxBytes` bytes, cut between
    /// user-perceived characters where one fits (else between code points): file systems limit
    /// a name in bytes, and a name cut inside a character would not be valid text.
    TLN_LOWSYNC_EXPORT QString truncatedToUtf8Size(const QString &text, qsizetype maxBytes);

    /// Sorts names as people expect: "file2" before "file10", without regard to case.
    TLN_LOWSYNC_EXPORT void sortFilenames(QStringList & fileNames);

    /// The bytes available to the calling user on the volume of `path`; -1 when unknown.
    TLN_LOWSYNC_EXPORT qint64 freeDiskSpace(const QString &path);

    /// Whether the file system keeps the case of names but compares them without it. Fixed when
    /// the library loads; "PELLION_TEST_CASE_PRESERVING" overrides it.
    TLN_LOWSYNC_EXPORT bool fsCasePreserving();

    // Conflict names and ETags

    /// "dir/report (conflicted copy Ann 2024-03-05 142501).txt" for "dir/report.txt".
    TLN_LOWSYNC_EXPORT QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user);
    /// Whether the last path component marks a conflict copy (also the older "_conflict-" form
    /// and case-clash copies).
    TLN_LOWSYNC_EXPORT bool isConflictFile(QStringView name);
    /// The name of the file a conflict copy stands for; only the rightmost marker is removed.
    /// Empty when the name holds no conflict marker.
    TLN_LOWSYNC_EXPORT QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName);
    /// "Notes (case clash from 2024-03-05 142501).md" for "Notes.md".
    TLN_LOWSYNC_EXPORT QString makeCaseClashConflictFileName(const QString &filename, const QDateTime &datetime);
    TLN_LOWSYNC_EXPORT bool isCaseClashConflictFile(QStringView name);

    /// The ETag without quotes and without the suffix "-gzip" that compressing servers add.
    TLN_LOWSYNC_EXPORT QByteArray normalizeEtag(QByteArray etag);

    // Texts for people

    /// "1,023 B", "2 KB", "1.5 MB", "10 MB" (1024-based units, the locale's separators).
    TLN_LOWSYNC_EXPORT QString octetsToString(qint64 octets);
    /// The value with at most `prec` decimals, without trailing zeros, and the unit after a space.
    TLN_LOWSYNC_EXPORT QString compactFormatDouble(double value, int prec, const QString &unit = QString());
    /// The duration in its largest unit, rounded: "2 hour(s)".
    TLN_LOWSYNC_EXPORT QString durationToDescriptiveString1(quint64 msecs);
    /// The duration in its largest two units: "1 hour(s) 30 minute(s)".
    TLN_LOWSYNC_EXPORT QString durationToDescriptiveString2(quint64 msecs);
    /// "3d", "2h", "5m", "1m", "now" or "in the future"; `from` defaults to now (UTC).
    TLN_LOWSYNC_EXPORT QString timeAgoInWords(const QDateTime &dt, const QDateTime &from = QDateTime());
    /// "ab cd ef", or "ab:cd:ef" with `colonSeparated`.
    TLN_LOWSYNC_EXPORT QString formatFingerprint(const QByteArray &fmhash, bool colonSeparated = true);

    // Identity of the client

    /// The HTTP user agent of every request.
    TLN_LOWSYNC_EXPORT QByteArray userAgentString();
    /// The short user agent of the browser login.
    TLN_LOWSYNC_EXPORT QByteArray friendlyUserAgentString();
    TLN_LOWSYNC_EXPORT QString platformName();
    TLN_LOWSYNC_EXPORT QByteArray versionOfInstalledBinary(const QString &command = QString());

    // Numbers, time and the process

    /// The size, or INT_MAX (also written back) when it does not fit.
    TLN_LOWSYNC_EXPORT int convertSizeToInt(quint64 & convertVar);
    /// The size, or UINT32_MAX (also written back) when it does not fit.
    TLN_LOWSYNC_EXPORT quint32 convertSizeToUint(quint64 & convertVar);
    inline quint32 convertSizeToDWORD(quint64 & convertVar)
    {
        return convertSizeToUint(convertVar);
    }
    /// For callers that hold the size in a std::size_t, a distinct type on some platforms.
    template<typename T,
        std::enable_if_t<std::is_same_v<T, std::size_t> && !std::is_same_v<std::size_t, quint64>, int> = 0>
    quint32 convertSizeToUint(T & convertVar)
    {
        quint64 value = convertVar;
        const quint32 result = convertSizeToUint(value);
        convertVar = static_cast<T>(value);
        return result;
    }
    template<typename T,
        std::enable_if_t<std::is_same_v<T, std::size_t> && !std::is_same_v<std::size_t, quint64>, int> = 0>
    quint32 convertSizeToDWORD(T & convertVar)
    {
        return convertSizeToUint(convertVar);
    }

    /// Uniformly from 0 to 32766.
    TLN_LOWSYNC_EXPORT int rand();
    /// The local date-time `t` seconds after 1970-01-01 00:00 UTC.
    TLN_LOWSYNC_EXPORT QDateTime qDateTimeFromTime_t(qint64 t);
    /// Whole seconds since 1970, truncated towards zero.
    TLN_LOWSYNC_EXPORT qint64 qDateTimeToTime_t(const QDateTime &t);
    TLN_LOWSYNC_EXPORT void sleep(int sec);
    TLN_LOWSYNC_EXPORT void usleep(int usec);
    /// Ends the process at once with a memory-access fault, for the crash handler to record.
    [[noreturn]] TLN_LOWSYNC_EXPORT void crash();
    /// Writes `size` random 7-bit characters (a random count for -1); false when the file
    /// cannot be written.
    TLN_LOWSYNC_EXPORT bool writeRandomFile(const QString &fname, int size = -1);
    TLN_LOWSYNC_EXPORT void registerUriHandlerForLocalEditing();

    /// Times the steps of one sync run.
    class TLN_LOWSYNC_EXPORT StopWatch
    {
    public:
        void start();
        /// Records the lap "_STOPWATCH_END" and stops; the laps stay readable.
        quint64 stop();
        void reset();
        /// The milliseconds since the start, stored under `lapName`; starts the watch if needed.
        quint64 addLapTime(const QString &lapName);
        [[nodiscard]] quint64 durationOfLap(const QString &lapName) const;
        /// The start time plus the lap; null for an unknown lap or one of 0 ms.
        [[nodiscard]] QDateTime timeOfLap(const QString &lapName) const;
        [[nodiscard]] QDateTime startTime() const;

    private:
        QMap<QString, quint64> _lapTimes;
        QDateTime _startTime;
        QElapsedTimer _timer;
    };

} // namespace Utility
} // namespace TLN
