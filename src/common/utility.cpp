/*
 * Small helpers for the sync client: joining and comparing paths, making, recognizing and undoing
 * conflict names, cleaning text for display, cutting it to a byte limit, formatting sizes and
 * durations, reading free disk space, and timing laps. Nearly all are independent functions that
 * work on their arguments alone. State that outlives a call is the case flag read once at start,
 * the cached system part of the user agent, and what each StopWatch object holds. The name makers
 * and the name recognizers share marker texts, so a change to one side must be made on the other.
 * The duration texts rest on one table of periods, ordered from longest to shortest.
 */
#include "utility.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>

#include <sys/statvfs.h>

namespace TLN {

Q_LOGGING_CATEGORY(lcUtility, "corvath.sync.utility", QtInfoMsg)

namespace {
// Read once while static objects are initialized, so changing the variable later in the run has no
// effect. Unset or empty means true. Otherwise a non-zero number means true, while "0" and text
// that is not a number (toInt() gives 0) mean false.
const bool s_fsCasePreserving = [] {
    const QByteArray value = qgetenv("PELLION_TEST_CASE_PRESERVING");
    if (value.isEmpty()) {
        return true;
    }
    return value.toInt() != 0;
}();

struct Period
{
    // The untranslated source text with its %n placeholder; description() looks up the translation
    // and its plural form at run time, so a language change is picked up without touching the
    // table.
    const char *name;
    quint64 msec;

    [[nodiscard]] QString description(quint64 value) const
    {
        return QCoreApplication::translate("Utility", name, nullptr, static_cast<int>(value));
    }
};

// Must stay sorted from longest to shortest: periodIndex() takes the first entry that fits, and
// durationToDescriptiveString2() takes the entry after it as the smaller unit. Months count 30
// days and years 365, so 364 days come out as 12 months and 4 days.
constexpr std::array<Period, 6> periods = { {
    { QT_TRANSLATE_N_NOOP("Utility", "%n year(s)"), 365 * 24 * 3600 * 1000LL },
    { QT_TRANSLATE_N_NOOP("Utility", "%n month(s)"), 30 * 24 * 3600 * 1000LL },
    { QT_TRANSLATE_N_NOOP("Utility", "%n day(s)"), 24 * 3600 * 1000LL },
    { QT_TRANSLATE_N_NOOP("Utility", "%n hour(s)"), 3600 * 1000LL },
    { QT_TRANSLATE_N_NOOP("Utility", "%n minute(s)"), 60 * 1000LL },
    { QT_TRANSLATE_N_NOOP("Utility", "%n second(s)"), 1000LL },
} };

/// The largest period that fits in the duration; seconds for anything shorter.
std::size_t periodIndex(quint64 msecs)
{
    std::size_t p = 0;
    // The bound keeps the last entry as the fallback. 90 minutes (5,400,000 ms) is below a year, a
    // month and a day but not below an hour, so the result is 3; 500 ms runs to the end and gives
    // 5, seconds.
    while (p + 1 < periods.size() && msecs < periods[p].msec) {
        ++p;
    }
    return p;
}

/// Where a marker goes in front of the extension of the last component: before the last dot,
/// unless that dot belongs to a folder name or starts the file name.
qsizetype extensionPosition(const QString &path)
{
    const auto dot = path.lastIndexOf(QLatin1Char('.'));
    // Adding 1 to the slash position gives the start of the file name, or 0 without a slash.
    // "a/b.txt" has its dot at 3 and its name at 2, so 3 is returned; ".profile" (0 and 0) and
    // "a.d/b" (1 and 4) get the marker at their end.
    if (dot < 0 || path.lastIndexOf(QLatin1Char('/')) + 1 >= dot) {
        return path.size();
    }
    return dot;
}

// A view into the caller's text, valid only as long as that text lives. Without a slash
// lastIndexOf() gives -1 and the whole path is returned; a path that ends with a slash gives an
// empty view.
QStringView lastComponent(QStringView path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

/// Caps the size at `max`, in place as well, for callers that go on with the capped value.
quint64 clampSize(quint64 &size, quint64 max)
{
    size = std::min(size, max);
    return size;
}

// Has no colon, which many file systems refuse in names, and no closing parenthesis, which
// conflictFileBaseNameFromPattern() takes for the end of the marker.
const QString conflictDateFormat = QStringLiteral("yyyy-MM-dd hhmmss");
} // namespace

// The empty path becomes "/", which fullRemotePathToRemoteSyncRootRelative() relies on to
// recognize the server's root.
QString Utility::trailingSlashPath(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Removes one slash at most, and leaves "/" alone so that the root does not turn into an empty
// path.
QString Utility::noTrailingSlashPath(const QString &path)
{
    return path.size() > 1 && path.endsWith(QLatin1Char('/')) ? path.left(path.size() - 1) : path;
}

QString Utility::leadingSlashPath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
}

QString Utility::noLeadingSlashPath(const QString &path)
{
    return path.size() > 1 && path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
}

// Joins with exactly one slash at the seam: "/dav/" and "/a", "/dav" and "a", and "/dav" and "/a"
// all give "/dav/a". An empty `concatPath` leaves the path as it is. The query of `url` is
// replaced by `queryItems`, not extended.
QUrl Utility::concatUrlPath(const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems)
{
    QString path = url.path(QUrl::FullyDecoded);
    if (!concatPath.isEmpty()) {
        const bool urlEndsWithSlash = path.endsWith(QLatin1Char('/'));
        const bool concatStartsWithSlash = concatPath.startsWith(QLatin1Char('/'));
        if (urlEndsWithSlash && concatStartsWithSlash) {
            path.chop(1);
        } else if (!urlEndsWithSlash && !concatStartsWithSlash) {
            path += QLatin1Char('/');
        }
        path += concatPath;
    }

    QUrl result(url);
    // The path was read fully decoded and is set in decoded mode, so a percent sign in a file name
    // is encoded as a literal character instead of being read as the start of an escape.
    result.setPath(path, QUrl::DecodedMode);
    result.setQuery(queryItems);
    return result;
}

// With the root "/Photos", "/Photos/a/" becomes "a". A path outside the root comes back unchanged,
// and so does the root itself when written without a final slash, so callers can't take the result
// as proof that the path lay below the root.
QString Utility::fullRemotePathToRemoteSyncRootRelative(const QString &fullRemotePath, const QString &remoteSyncRoot)
{
    // The slash at the end keeps "Photos2/x" from matching the root "Photos". Both an empty root
    // and "/" end up as "/", which no `full` path with its leading slash removed would match,
    // hence the separate case below.
    const QString prefix = trailingSlashPath(noLeadingSlashPath(remoteSyncRoot));
    const QString full = noLeadingSlashPath(fullRemotePath);
    if (prefix == QLatin1String("/")) {
        return noLeadingSlashPath(noTrailingSlashPath(fullRemotePath));
    }
    if (!full.startsWith(prefix)) {
        return fullRemotePath;
    }
    return noLeadingSlashPath(noTrailingSlashPath(full.mid(prefix.size())));
}

bool Utility::isPathWindowsDrivePartitionRoot(const QString &path)
{
    // Accepts "C:", "C:/" and "C:\". The length is checked first because the at() calls below need
    // at least two characters.
    if (path.size() < 2 || path.size() > 3) {
        return false;
    }
    const QChar drive = path.at(0);
    const bool isAsciiLetter = (drive >= QLatin1Char('a') && drive <= QLatin1Char('z'))
        || (drive >= QLatin1Char('A') && drive <= QLatin1Char('Z'));
    if (!isAsciiLetter || path.at(1) != QLatin1Char(':')) {
        return false;
    }
    return path.size() == 2 || path.at(2) == QLatin1Char('/') || path.at(2) == QLatin1Char('\\');
}

// Compares the paths with symbolic links and dot components resolved, so both have to exist:
// canonicalPath() is empty for a missing one. The check on `a` keeps two missing paths from
// counting as equal; if just `b` is missing, the comparison itself fails.
bool Utility::fileNamesEqual(const QString &fn1, const QString &fn2)
{
    const QString a = QDir(fn1).canonicalPath();
    const QString b = QDir(fn2).canonicalPath();
    if (a.isEmpty()) {
        return false;
    }
    return a.compare(b, fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

QString Utility::fileNameForGuiUse(const QString &fName)
{
    return fName;
}

QString Utility::escape(const QString &in)
{
    return in.toHtmlEscaped();
}

namespace {
/// Whether a terminal or a text widget could take `c` for something other than a character:
/// C0 and C1 controls and DEL (cursor moves, titles, colours, new lines) and the invisible
/// characters that reorder or split what follows.
bool isUnsafeToShow(char32_t c)
{
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true;
    // Line and paragraph separators, zero-width characters and direction marks, direction
    // embeddings and overrides, direction isolates, and the byte order mark. All lie in the basic
    // plane, which lets escapeControlCharacters() test single UTF-16 units.
    if (c == 0x2028 || c == 0x2029 || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e)
        || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff)
        return true;
    return false;
}
} // namespace

QString Utility::escapeControlCharacters(const QString &text)
{
    // Most texts hold nothing to escape: those are returned as they are, without a copy.
    const auto unsafe = [](QChar c) { return isUnsafeToShow(c.unicode()); };
    if (std::none_of(text.cbegin(), text.cend(), unsafe))
        return text;
    QString shown;
    shown.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (!isUnsafeToShow(code))
            shown += c;
        else if (code <= 0xff)
            shown += QStringLiteral("\\x%1").arg(uint(code), 2, 16, QLatin1Char('0'));
        else
            shown += QStringLiteral("\\u%1").arg(uint(code), 4, 16, QLatin1Char('0'));
    }
    return shown;
}

// Gives the longest beginning of the text that fits in `maxBytes` of UTF-8 without splitting a
// character. The first loop counts bytes by code point, then the cut moves back to a grapheme
// boundary. For "aé€" (1 + 2 + 3 bytes) and a limit of 5, the cut falls after "é". A limit of 0 or
// less gives an empty text.
QString Utility::truncatedToUtf8Size(const QString &text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype cut = 0;
    while (cut < text.size()) {
        const char32_t unit = text.at(cut).unicode();
        // A surrogate pair is one code point of four bytes and is taken or left as a whole;
        // cutting between its halves would leave a broken character.
        const bool pair = QChar::isHighSurrogate(unit) && cut + 1 < text.size() && text.at(cut + 1).isLowSurrogate();
        // A lone surrogate becomes U+FFFD, three bytes.
        const qsizetype size = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        cut += pair ? 2 : 1;
    }
    if (cut == text.size())
        return text;
    // Keep a base letter with its combining marks (a decomposed name) and emoji sequences whole.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(cut);
    if (!graphemes.isAtBoundary()) {
        const qsizetype boundary = graphemes.toPreviousBoundary();
        // A boundary of 0 means that the first grapheme alone exceeds the limit; the cut by code
        // point is then kept, so that something of the name remains. "ae" with a combining accent
        // and a limit of 2 gives "a", while "e" with the accent and a limit of 1 gives "e".
        if (boundary > 0)
            cut = boundary;
    }
    return text.left(cut);
}

// Drops characters instead of replacing them, so different names may become equal and the result
// may be empty. Dots and spaces are kept.
QString Utility::sanitizeForFileName(const QString &name)
{
    static const QString invalid = QStringLiteral("/?<>\\:*|\"");
    QString result;
    result.reserve(name.size());
    // By code point, so that format characters outside the basic plane go too.
    for (const char32_t c : name.toUcs4()) {
        const auto category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            continue;
        }
        // The forbidden characters are all ASCII; the range test comes first because a larger code
        // point need not fit into a QChar.
        if (c < 0x80 && invalid.contains(QChar(c))) {
            continue;
        }
        result.append(QString::fromUcs4(&c, 1));
    }
    return result;
}

// Digits compare as numbers, so "file2" comes before "file10". Names that differ only in case
// compare as equal and end up in no particular order among themselves.
void Utility::sortFilenames(QStringList &fileNames)
{
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(fileNames.begin(), fileNames.end(), collator);
}

// Bytes available to an ordinary user, without the blocks reserved for the superuser. Returns -1
// when the file system can't be asked, for instance because `path` does not exist, so callers must
// tell that from a full disk.
qint64 Utility::freeDiskSpace(const QString &path)
{
    struct statvfs stat
    {
    };
    if (statvfs(QFile::encodeName(path).constData(), &stat) != 0) {
        qCWarning(lcUtility) << "Could not read the free disk space of" << path << qt_error_string(errno);
        return -1;
    }
    // Block counts are in units of f_frsize. Both factors are widened before the multiplication,
    // which could overflow where these fields have 32 bits.
    return static_cast<qint64>(stat.f_bavail) * static_cast<qint64>(stat.f_frsize);
}

bool Utility::fsCasePreserving()
{
    return s_fsCasePreserving;
}

// "a/b.txt" with the user "Al" becomes "a/b (conflicted copy Al 2024-01-02 030405).txt". An empty
// user leaves out the name and its space. Whether such a file exists already is not checked.
QString Utility::makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user)
{
    QString conflictMarker = QStringLiteral(" (conflicted copy ");
    QString userName = sanitizeForFileName(user);
    // A closing parenthesis in the user name would end the marker too early in
    // conflictFileBaseNameFromPattern(), which cuts at the first one it finds.
    userName.replace(QLatin1Char('('), QLatin1Char('_'));
    userName.replace(QLatin1Char(')'), QLatin1Char('_'));
    if (!user.isEmpty()) {
        conflictMarker += userName + QLatin1Char(' ');
    }
    conflictMarker += dt.toString(conflictDateFormat) + QLatin1Char(')');

    QString conflictFileName(fn);
    conflictFileName.insert(extensionPosition(fn), conflictMarker);
    return conflictFileName;
}

// Looks at the last path component alone, so a normal file in a folder with a conflict-like name
// doesn't count. Both marker styles and case-clash names are recognized.
bool Utility::isConflictFile(QStringView name)
{
    const auto fileName = lastComponent(name);
    if (fileName.contains(QLatin1String("_conflict-")) || fileName.contains(QLatin1String("(conflicted copy"))) {
        return true;
    }
    return isCaseClashConflictFile(name);
}

// Cuts the conflict marker out of a name: "b (conflicted copy Al 2024-01-02 030405).txt" and
// "b_conflict-2024.txt" both give "b.txt". The result is empty when there is no marker. Case-clash
// markers are not handled here.
QByteArray Utility::conflictFileBaseNameFromPattern(const QByteArray &conflictName)
{
    const qsizetype oldStart = conflictName.lastIndexOf("_conflict-");
    qsizetype newStart = conflictName.lastIndexOf("(conflicted copy");
    // Takes the space in front of the parenthesis into the marker, since makeConflictFileName()
    // inserted it; otherwise "b .txt" would remain.
    if (newStart > 0 && conflictName.at(newStart - 1) == ' ') {
        --newStart;
    }

    // With several markers the last one is removed, so a conflict copy of a conflict copy leads
    // back to the copy it was made from. A style that is absent has -1 and loses the comparison.
    const qsizetype tagStart = std::max(oldStart, newStart);
    if (tagStart < 0) {
        return {};
    }

    qsizetype tagEnd = conflictName.size();
    const qsizetype dot = conflictName.lastIndexOf('.');
    // A dot before the marker belongs to the base name or a folder; the marker then reaches to the
    // end of the name.
    if (dot > tagStart) {
        tagEnd = dot;
    }
    if (tagStart == newStart) {
        // The closing parenthesis wins over the dot: a user name in the marker may hold a dot.
        const qsizetype paren = conflictName.indexOf(')', tagStart);
        if (paren >= 0) {
            tagEnd = paren + 1;
        }
    }
    return conflictName.left(tagStart) + conflictName.mid(tagEnd);
}

// "b.txt" becomes "b (case clash from 2024-01-02 030405).txt". isCaseClashConflictFile() finds
// such names by the words after the opening parenthesis, so the two texts must agree.
QString Utility::makeCaseClashConflictFileName(const QString &filename, const QDateTime &datetime)
{
    QString conflictFileName(filename);
    conflictFileName.insert(extensionPosition(filename),
        QStringLiteral(" (case clash from ") + datetime.toString(conflictDateFormat) + QLatin1Char(')'));
    return conflictFileName;
}

bool Utility::isCaseClashConflictFile(QStringView name)
{
    return lastComponent(name).contains(QLatin1String("(case clash from"));
}

// Brings the forms of an etag to the bare value so that they compare as equal: "abc-gzip" with or
// without quotes, and "abc" in quotes, all give abc.
QByteArray Utility::normalizeEtag(QByteArray etag)
{
    if (etag.startsWith('"') && etag.endsWith("-gzip\"")) {
        etag.chop(6);
        etag.remove(0, 1);
    }
    // Runs before the quotes are removed, because the suffix may also stand behind the closing
    // quote; once it is cut, the check below sees a normally quoted value.
    if (etag.endsWith("-gzip")) {
        etag.chop(5);
    }
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"')) {
        etag.chop(1);
        etag.remove(0, 1);
    }
    etag.squeeze();
    return etag;
}

// Uses units of 1024. Bytes and KB are shown as whole numbers, so 1536 gives "2 KB"; from MB on,
// small values keep a second digit, so 1,572,864 gives "1.5 MB". Negative values fall through to
// plain bytes.
QString Utility::octetsToString(qint64 octets)
{
    constexpr qint64 kb = 1024;
    constexpr qint64 mb = kb * 1024;
    constexpr qint64 gb = mb * 1024;
    constexpr qint64 tb = gb * 1024;

    const char *format = QT_TRANSLATE_NOOP("Utility", "%L1 B");
    double value = static_cast<double>(octets);
    bool round = true;
    if (octets >= tb) {
        format = QT_TRANSLATE_NOOP("Utility", "%L1 TB");
        value /= static_cast<double>(tb);
        round = false;
    } else if (octets >= gb) {
        format = QT_TRANSLATE_NOOP("Utility", "%L1 GB");
        value /= static_cast<double>(gb);
        round = false;
    } else if (octets >= mb) {
        format = QT_TRANSLATE_NOOP("Utility", "%L1 MB");
        value /= static_cast<double>(mb);
        round = false;
    } else if (octets >= kb) {
        format = QT_TRANSLATE_NOOP("Utility", "%L1 KB");
        value /= static_cast<double>(kb);
    }

    // Two significant digits only while they say more than the whole number would.
    const QString text = QCoreApplication::translate("Utility", format);
    // Above 9.95 two significant digits would give a whole number anyway, and from 100 on the 'g'
    // format would switch to an exponent.
    if (round || value > 9.95) {
        return text.arg(static_cast<qint64>(std::llround(value)));
    }
    return text.arg(value, 0, 'g', 2);
}

// Drops zeros at the end of the fraction: with two decimals, 1.50 gives "1.5" and 2.00 gives "2".
QString Utility::compactFormatDouble(double value, int prec, const QString &unit)
{
    const QLocale locale = QLocale::system();
    const QString decimalPoint = locale.decimalPoint();
    QString str = locale.toString(value, 'f', prec);
    // Without this check the zeros of a whole number would go too, and 100 with no decimals would
    // become "1".
    if (str.contains(decimalPoint)) {
        while (str.endsWith(QLatin1Char('0'))) {
            str.chop(1);
        }
        if (str.endsWith(decimalPoint)) {
            str.chop(decimalPoint.size());
        }
    }
    if (!unit.isEmpty()) {
        str += QLatin1Char(' ') + unit;
    }
    return str;
}

// One unit, rounded to the nearest amount: 90 minutes give 2 hours, and 500 ms give 1 second.
// durationToDescriptiveString2() rounds its first unit down instead, because it shows the rest in
// the next one.
QString Utility::durationToDescriptiveString1(quint64 msecs)
{
    const auto &period = periods[periodIndex(msecs)];
    const auto amount
        = static_cast<quint64>(std::llround(static_cast<double>(msecs) / static_cast<double>(period.msec)));
    return period.description(amount);
}

QString Utility::durationToDescriptiveString2(quint64 msecs)
{
    const std::size_t p = periodIndex(msecs);
    const auto &period = periods[p];
    const QString firstPart = period.description(msecs / period.msec);
    // Seconds are the last entry of the table; there is no smaller unit to show and no periods[p +
    // 1] to read.
    if (p + 1 == periods.size()) {
        return firstPart;
    }

    const auto &next = periods[p + 1];
    // For 90 minutes the first part is 1 hour and the remainder of 1,800,000 ms makes 30 minutes.
    const auto secondAmount
        = static_cast<quint64>(std::llround(static_cast<double>(msecs % period.msec) / static_cast<double>(next.msec)));
    if (secondAmount == 0) {
        return firstPart;
    }
    return QCoreApplication::translate("Utility", "%1 %2").arg(firstPart, next.description(secondAmount));
}

QString Utility::timeAgoInWords(const QDateTime &dt, const QDateTime &from)
{
    const QDateTime now = from.isValid() ? from : QDateTime::currentDateTimeUtc();

    // Counts changes of date, not spans of 24 hours: from 23:00 to 01:00 the next day is one day.
    // A later `dt` gives zero or less and is left to the seconds check below.
    const qint64 days = dt.daysTo(now);
    if (days >= 1) {
        return QCoreApplication::translate("QObject", "%nd", "delay in days after an activity", static_cast<int>(days));
    }

    const qint64 secs = dt.secsTo(now);
    if (secs < 0) {
        return QCoreApplication::translate("QObject", "in the future");
    }

    const qint64 hours = secs / 3600;
    if (hours > 0) {
        return QCoreApplication::translate(
            "QObject", "%nh", "delay in hours after an activity", static_cast<int>(hours));
    }

    // Rounded, so 30 seconds already make one minute; the branch below therefore sees 5 to 29
    // seconds, shows them as "1m" too, and leaves less than 5 seconds as "now".
    const qint64 minutes = std::llround(static_cast<double>(secs) / 60.0);
    if (minutes != 0) {
        return QCoreApplication::translate(
            "QObject", "%nm", "delay in minutes after an activity", static_cast<int>(minutes));
    }
    if (secs >= 5) {
        return QCoreApplication::translate("QObject", "1m", "one minute after activity date and time");
    }
    return QCoreApplication::translate("QObject", "now");
}

// Expects hex digits without separators: "a1b2c3" gives "a1 b2 c3", or "a1:b2:c3" with colons. An
// odd digit at the end is dropped.
QString Utility::formatFingerprint(const QByteArray &fmhash, bool colonSeparated)
{
    QByteArray hash;
    const qsizetype pairs = fmhash.size() / 2;
    hash.reserve(pairs * 3);
    for (qsizetype i = 0; i < pairs; ++i) {
        if (i > 0) {
            hash.append(' ');
        }
        hash.append(fmhash.constData() + 2 * i, 2);
    }
    QString result = QString::fromLatin1(hash).trimmed();
    if (colonSeparated) {
        result.replace(QLatin1Char(' '), QLatin1Char(':'));
    }
    return result;
}

QByteArray Utility::userAgentString()
{
    // Read on each call, outside the cached part, so a name set after the first request still
    // appears.
    const QString appName = QCoreApplication::applicationName();
    // Every request carries it, and the system's part reads files and asks the kernel: once is
    // enough, it does not change while the program runs.
    static const QString systemPart = QStringLiteral("%1-%2 ClientArchitecture: %3 OsArchitecture: %4")
                                          .arg(QSysInfo::productType(), QSysInfo::kernelVersion(),
                                              QSysInfo::buildCpuArchitecture(), QSysInfo::currentCpuArchitecture());
    return QStringLiteral("Mozilla/5.0 (%1) ostrel/%2 (%3, %4)")
        .arg(QStringLiteral("Windows"), QStringLiteral(TLN_VERSION_STRING), appName, systemPart)
        .toLatin1();
}

QByteArray Utility::friendlyUserAgentString()
{
    return QStringLiteral("%1 (Desktop Client - %2)")
        .arg(QSysInfo::machineHostName(), QStringLiteral("Windows"))
        .toUtf8();
}

QString Utility::platformName()
{
    return QSysInfo::prettyProductName();
}

QByteArray Utility::versionOfInstalledBinary(const QString & /*command*/)
{
    return {};
}

// Caps the caller's variable as well: 5,000,000,000 becomes 2,147,483,647 in both places. The
// caller then goes on with the size that was really used.
int Utility::convertSizeToInt(quint64 &convertVar)
{
    return static_cast<int>(clampSize(convertVar, 0x7FFFFFFF));
}

quint32 Utility::convertSizeToUint(quint64 &convertVar)
{
    return static_cast<quint32>(clampSize(convertVar, 0xFFFFFFFF));
}

// A value from 0 to 32766; the upper bound of bounded() is exclusive.
int Utility::rand()
{
    return static_cast<int>(QRandomGenerator::global()->bounded(32767));
}

QDateTime Utility::qDateTimeFromTime_t(qint64 t)
{
    return QDateTime::fromSecsSinceEpoch(t);
}

// The division drops the milliseconds toward zero, so 1999 ms give 1 and -1500 ms give -1.
qint64 Utility::qDateTimeToTime_t(const QDateTime &t)
{
    return t.toMSecsSinceEpoch() / 1000;
}

void Utility::sleep(int sec)
{
    // A negative value cast to an unsigned type would become an extremely long wait, so it counts
    // as no wait.
    QThread::sleep(static_cast<unsigned long>(std::max(sec, 0)));
}

void Utility::usleep(int usec)
{
    QThread::usleep(static_cast<unsigned long>(std::max(usec, 0)));
}

void Utility::crash()
{
    // A real access fault would be undefined behaviour the compiler may drop; the signal is what
    // the crash handler sees for one.
    std::raise(SIGSEGV);
    // Ends the program even when a handler for the signal returns or the signal is ignored.
    std::abort();
}

// Fills the file with characters from 0 to 127, control characters included. A size of -1 picks a
// random length of up to 32766; other negative sizes give an empty file.
bool Utility::writeRandomFile(const QString &fname, int size)
{
    const int length = size == -1 ? rand() : size;
    QString text;
    text.reserve(std::max(length, 0));
    for (int i = 0; i < length; ++i) {
        text.append(QChar(static_cast<char16_t>(rand() & 0x7F)));
    }

    // Writes to a temporary file that replaces `fname` on commit(), so a failure leaves an
    // existing file as it was.
    QSaveFile file(fname);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qCWarning(lcUtility) << "Could not open" << fname << "to write random data:" << file.errorString();
        return false;
    }
    QTextStream out(&file);
    out << text;
    // The stream keeps its own buffer; it must be emptied before commit(), or the end of the text
    // would be missing and a write error would go unseen.
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit()) {
        qCWarning(lcUtility) << "Could not write random data to" << fname << file.errorString();
        return false;
    }
    return true;
}

void Utility::registerUriHandlerForLocalEditing() { }

// Sets both clocks: the wall-clock time dates the laps, while the elapsed timer measures them.
// Laps recorded earlier are kept until reset().
void Utility::StopWatch::start()
{
    _startTime = QDateTime::currentDateTimeUtc();
    _timer.start();
}

// Records the end as a lap, which also starts a watch that was not running; the duration is then
// about 0. The laps can still be read afterwards.
quint64 Utility::StopWatch::stop()
{
    addLapTime(QStringLiteral("_STOPWATCH_END"));
    const auto duration = static_cast<quint64>(_timer.elapsed());
    _timer.invalidate();
    return duration;
}

void Utility::StopWatch::reset()
{
    _timer.invalidate();
    _startTime = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    _lapTimes.clear();
}

quint64 Utility::StopWatch::addLapTime(const QString &lapName)
{
    // The first lap starts the watch, so start() is optional. After stop() the timer is invalid
    // again, and the next lap begins a new measurement with a new start time.
    if (!_timer.isValid()) {
        start();
    }
    const auto duration = static_cast<quint64>(_timer.elapsed());
    // Time since the start, not since the previous lap; a name used twice keeps the later value.
    _lapTimes[lapName] = duration;
    return duration;
}

quint64 Utility::StopWatch::durationOfLap(const QString &lapName) const
{
    return _lapTimes.value(lapName, 0);
}

QDateTime Utility::StopWatch::timeOfLap(const QString &lapName) const
{
    const quint64 msecs = durationOfLap(lapName);
    // An unknown lap reads as 0, so a lap taken within the first millisecond also gives an invalid
    // time.
    if (msecs == 0) {
        return {};
    }
    return _startTime.addMSecs(static_cast<qint64>(msecs));
}

QDateTime Utility::StopWatch::startTime() const
{
    return _startTime;
}

} // namespace TLN
