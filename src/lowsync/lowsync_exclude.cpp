/*
 * Decides whether a path takes part in syncing, by fixed checks first and then by patterns from
 * list files and callers. Lists are registered under the folder they apply to, a reload reads them
 * into one pattern set per folder, and the prepare step compiles each set into expressions for
 * names, paths and whole-path checks. Discovery asks during its walk, which also picks up the list
 * of a folder it enters; other callers ask about a whole path and load nothing. Both look from the
 * nearest folder upwards to the sync folder. Registering a list or changing the client version has
 * no effect before the next reload, and every compile drops the cached matchers of the last folder
 * asked about.
 */
#include "lowsync_exclude.h"

#include "filesystembase.h"
#include "utility.h"

#include <QDebug>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QVersionNumber>

#include <algorithm>
#include <array>

namespace {

const auto perDirectoryListName = QStringLiteral(".sync-exclude.lst");

// Capture groups of the templates below, in the order they appear.
constexpr int excludeGroup = 1;
// The numbers hold because the named groups come first in the templates, the other groups there do
// not capture, and literal parentheses in a pattern are escaped.
constexpr int excludeRemoveGroup = 2;

// Stands in for an empty set of patterns: an expression that never matches.
const auto neverMatches = QStringLiteral("a^");

// Segments that the version string lacks count as 0.
ExcludedFiles::Version programVersion()
{
    const auto version = QVersionNumber::fromString(QStringLiteral(TLN_VERSION_STRING));
    return { version.majorVersion(), version.minorVersion(), version.microVersion() };
}

// Base paths are map keys and prefixes, so all need the same form. The slash also keeps "/s/ab"
// from counting as a path below "/s/a".
QString withTrailingSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Without a slash lastIndexOf gives -1, so the whole path is the name; "a/b.txt" gives "b.txt",
// and a path that ends in a slash gives an empty name.
QStringView fileNameOf(QStringView path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Used where a path is tested for lying inside a folder, so that a different spelling of the case
// does not put it outside.
Qt::CaseSensitivity fileNameCase()
{
    return TLN::Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

// Control characters and the characters Windows refuses in names. The slash is not among them,
// which lets the caller test a whole relative path.
bool isInvalidCharacter(QChar c)
{
    if (c.unicode() < 0x20)
        return true;
    switch (c.unicode()) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return false;
    }
}

// Whether the name takes more bytes than a local file name may (255 on the common file systems):
// such a file could be listed but never created, and would fail on every run.
bool exceedsLocalNameBytes(QStringView name)
{
    constexpr qsizetype MaxNameBytes = 255;
    // A UTF-16 unit becomes at most three bytes: shorter names need no count.
    if (name.size() <= MaxNameBytes / 3)
        return false;
    // Names of up to 85 units cannot exceed 255 bytes and never get here. A name of 100 characters
    // of three bytes each takes 300 bytes and is refused, although its length in units is far
    // below the limit.
    return name.toUtf8().size() > MaxNameBytes;
}

// The checks that exclude a name whatever the lists say.
LOWSYNC_EXCLUDE_TYPE builtInExclusion(QStringView path, bool excludeConflictFiles)
{
    // The first check that hits gives the answer, so the order decides which reason is reported.
    // All checks up to the character test look at the last part of the path only.
    const auto name = fileNameOf(path);

    // The shortest name that can match below is ".sync_.db" with nine characters, so the length
    // test loses nothing.
    if (name.size() > 8 && name.startsWith(QLatin1Char('.'))) {
        // The journal and its companions, and sync logs that earlier clients left behind.
        if (name.contains(QLatin1String(".db"))
            && (name.startsWith(QLatin1String("._sync_"), Qt::CaseInsensitive)
                || name.startsWith(QLatin1String(".sync_"), Qt::CaseInsensitive)
                || name.startsWith(QLatin1String(".lowsync_journal.db"), Qt::CaseInsensitive))) {
            return LOWSYNC_FILE_SILENTLY_EXCLUDED;
        }
        if (name.startsWith(QLatin1String(".pellionsync.log"), Qt::CaseInsensitive)
            || name.startsWith(QLatin1String(".corvathsync.log"), Qt::CaseInsensitive)) {
            return LOWSYNC_FILE_SILENTLY_EXCLUDED;
        }
    }

    if (name.size() > 254 || exceedsLocalNameBytes(name))
        return LOWSYNC_FILE_EXCLUDE_LONG_FILENAME;

    // Windows drops a dot at the end of a name. The length test lets a lone "." through.
    if (name.size() > 1 && name.endsWith(QLatin1Char('.')))
        return LOWSYNC_FILE_EXCLUDE_INVALID_CHAR;

    // A device name is no name a file can have on Windows.
    if (lowsync_is_windows_reserved_word(name))
        return LOWSYNC_FILE_SILENTLY_EXCLUDED;

    // The whole path is tested, so a file with a harmless name is refused too when a folder above
    // it has such a character, as in "a:b/c.txt".
    for (const auto c : path) {
        if (isInvalidCharacter(c))
            return LOWSYNC_FILE_EXCLUDE_INVALID_CHAR;
    }

    if (name.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0)
        return LOWSYNC_FILE_SILENTLY_EXCLUDED;

    // A name that passes both tests is reported as a case clash, because that test runs first.
    if (excludeConflictFiles) {
        if (TLN::Utility::isCaseClashConflictFile(path))
            return LOWSYNC_FILE_EXCLUDE_CASE_CLASH_CONFLICT;
        if (TLN::Utility::isConflictFile(path))
            return LOWSYNC_FILE_EXCLUDE_CONFLICT;
    }

    return LOWSYNC_NOT_EXCLUDED;
}

LOWSYNC_EXCLUDE_TYPE answerOf(const QRegularExpressionMatch &match)
{
    if (!match.hasMatch())
        return LOWSYNC_NOT_EXCLUDED;
    // The group that took part in the match tells which kind of pattern it was.
    if (match.hasCaptured(excludeGroup))
        return LOWSYNC_FILE_EXCLUDE_LIST;
    if (match.hasCaptured(excludeRemoveGroup))
        return LOWSYNC_FILE_EXCLUDE_AND_REMOVE;
    // Only the trigger group took part: the name could end a path pattern, but that alone excludes
    // nothing. The path expressions decide.
    return LOWSYNC_NOT_EXCLUDED;
}

// The first answer of the name expressions for the last part of `path`, then of the path
// expressions for the whole of it.
LOWSYNC_EXCLUDE_TYPE answerOfExpressions(
    const QList<QRegularExpression> &names, const QList<QRegularExpression> &paths, const QString &path)
{
    const auto name = fileNameOf(path);
    // The name expressions of every level are tried before the path expressions of any level. A
    // name pattern in the top folder's list therefore answers before a path pattern in a nearer
    // one.
    for (const auto &re : names) {
        if (const auto answer = answerOf(re.match(name)); answer != LOWSYNC_NOT_EXCLUDED)
            return answer;
    }
    for (const auto &re : paths) {
        if (const auto answer = answerOf(re.match(path)); answer != LOWSYNC_NOT_EXCLUDED)
            return answer;
    }
    return LOWSYNC_NOT_EXCLUDED;
}

// Whether one translated pattern is a valid expression on its own. Every pattern is checked
// before it joins the alternation of its base path, so that a single broken line (an
// unbalanced bracket expression, say) cannot disable every other pattern of that folder.
bool isValidExpression(const QString &expression, QString *error)
{
    // Wrapped much as the templates wrap it, so that the pattern is tested in similar
    // surroundings. The error text is written only on failure.
    const QRegularExpression re(QStringLiteral("^(?:") + expression + QStringLiteral(")$"));
    if (!re.isValid())
        *error = re.errorString();
    return re.isValid();
}

// The first entry gets no "|" before it: that would add an empty alternative, which matches an
// empty string.
void appendAlternative(QString &set, const QString &expression)
{
    if (!set.isEmpty())
        set += QLatin1Char('|');
    set += expression;
}

} // namespace

// Works in place: the write position never passes the read position, because each escape writes no
// more bytes than it takes. The four bytes of "a\tb" become three, and the rest is cut off at the
// end.
void lowsync_exclude_expand_escapes(QByteArray &input)
{
    char *line = input.data();
    const qsizetype size = input.size();
    qsizetype o = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (line[i] != '\\') {
            line[o++] = line[i];
            continue;
        }
        // A backslash at the very end has nothing to escape and is kept. Without this test the
        // next read would go past the last byte.
        if (i + 1 == size) {
            line[o++] = '\\';
            break;
        }
        const char next = line[++i];
        switch (next) {
        case '"':
        // Comment lines are sorted out before escapes are expanded, so "\#x" is the way to write a
        // pattern that begins with "#".
        case '#':
        case '\'':
        case '?':
            line[o++] = next;
            break;
        case 'a':
            line[o++] = '\a';
            break;
        case 'b':
            line[o++] = '\b';
            break;
        case 'f':
            line[o++] = '\f';
            break;
        case 'n':
            line[o++] = '\n';
            break;
        case 'r':
            line[o++] = '\r';
            break;
        case 't':
            line[o++] = '\t';
            break;
        case 'v':
            line[o++] = '\v';
            break;
        default:
            // Left for the pattern syntax, where a backslash makes "*", "[" or itself literal.
            line[o++] = '\\';
            line[o++] = next;
            break;
        }
    }
    input.truncate(o);
}

bool lowsync_is_windows_reserved_word(const QStringView &name)
{
    const auto size = name.size();

    // A bare drive such as "C:", with an ASCII letter only.
    if (size == 2 && name.at(1) == QLatin1Char(':')) {
        const auto drive = name.at(0).unicode();
        if ((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z'))
            return true;
    }

    // The device name counts alone or before a dot: "nul" and "NUL.txt" are reserved, "null" is
    // not.
    if (size == 3 || (size > 3 && name.at(3) == QLatin1Char('.'))) {
        static const std::array<QLatin1String, 4> devices
            = { QLatin1String("CON"), QLatin1String("PRN"), QLatin1String("AUX"), QLatin1String("NUL") };
        const auto stem = name.left(3);
        for (const auto &device : devices) {
            if (stem.compare(device, Qt::CaseInsensitive) == 0)
                return true;
        }
    }

    // Same rule with a digit from 1 to 9: "com1" and "LPT9.log" are reserved, "COM0" and "com10"
    // are not.
    if (size == 4 || (size > 4 && name.at(4) == QLatin1Char('.'))) {
        const auto stem = name.left(3);
        const auto digit = name.at(3).unicode();
        if (digit >= '1' && digit <= '9'
            && (stem.compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0
                || stem.compare(QLatin1String("LPT"), Qt::CaseInsensitive) == 0)) {
            return true;
        }
    }

    // These two count only as the whole name, whatever the case.
    return name.compare(QLatin1String("CLOCK$"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("$Recycle.Bin"), Qt::CaseInsensitive) == 0;
}

ExcludedFiles::ExcludedFiles(const QString &localPath)
    : _localPath(withTrailingSlash(localPath))
    , _clientVersion(programVersion())
{ }

ExcludedFiles::~ExcludedFiles() = default;

// Only registers the list. Its patterns apply after the next reloadExcludeFiles().
void ExcludedFiles::addExcludeFilePath(const QString &path)
{
    const auto fileName = fileNameOf(path);
    BasePathString basePath;
    // The system and user lists apply to the whole folder wherever they lie, and so does any
    // other list outside the folder (a list named on the command line): its own folder is no
    // level of this tree, so its patterns would otherwise never apply.
    if (fileName.compare(QLatin1String("sync-exclude.lst"), Qt::CaseInsensitive) == 0
        || fileName.compare(QLatin1String("exclude.lst"), Qt::CaseInsensitive) == 0) {
        basePath = _localPath;
    } else {
        // The list's own folder with its slash: "/s/a/.sync-exclude.lst" gives "/s/a/".
        basePath = path.left(path.lastIndexOf(QLatin1Char('/'), path.size() - 2) + 1);
        if (!basePath.startsWith(_localPath, fileNameCase()))
            basePath = _localPath;
    }

    // A list registered twice is kept once, or each reload would add its patterns twice.
    auto &files = _excludeFiles[basePath];
    if (!files.contains(path))
        files.append(path);
}

void ExcludedFiles::setExcludeConflictFiles(bool onoff)
{
    // Read on each check, so nothing needs compiling again. A FolderFileMatcher made earlier keeps
    // the value it was given.
    _excludeConflictFiles = onoff;
}

void ExcludedFiles::addManualExclude(const QString &expr)
{
    addManualExclude(expr, _localPath);
}

void ExcludedFiles::addManualExclude(const QString &expr, const QString &basePath)
{
    // Stored twice on purpose of each map: _manualPatterns survives a reload, while _allExcludes
    // is what gets compiled now. Only this folder's expressions are rebuilt.
    const BasePathString key = withTrailingSlash(basePath);
    _manualPatterns[key].append(expr);
    _allExcludes[key].append(expr);
    prepare(key);
}

void ExcludedFiles::clearManualExcludes()
{
    // The active set mixes manual patterns with those from lists, so it is built anew from the
    // lists instead of having entries taken out.
    _manualPatterns.clear();
    reloadExcludeFiles();
}

void ExcludedFiles::setWildcardsMatchSlash(bool onoff)
{
    // The choice is part of the compiled expressions, so all of them have to be rebuilt.
    _wildcardsMatchSlash = onoff;
    prepare();
}

void ExcludedFiles::setClientVersion(Version version)
{
    // Consulted only while a list is read: lines already taken or skipped stay so until the next
    // reload.
    _clientVersion = version;
}

bool ExcludedFiles::reloadExcludeFiles()
{
    // With no patterns left, the prepare step just empties the compiled maps. This removes
    // expressions of folders that have no list and no manual pattern any more, which the loop
    // below would not visit.
    _allExcludes.clear();
    prepare();

    // A folder may have both lists and manual patterns. Removing duplicates keeps it from being
    // read twice and its errors from being reported twice.
    auto basePaths = _excludeFiles.keys() + _manualPatterns.keys();
    std::sort(basePaths.begin(), basePaths.end());
    basePaths.erase(std::unique(basePaths.begin(), basePaths.end()), basePaths.end());

    QStringList errors;
    bool success = true;
    // The call stands before "&&" so that one failing folder does not keep the remaining ones from
    // being loaded.
    for (const auto &basePath : std::as_const(basePaths))
        success = reloadBasePath(basePath, &errors) && success;
    _errorString = errors.join(QLatin1Char('\n'));
    return success;
}

// Adds the patterns to the active set without registering the file, so the next reload drops them.
// On a read error the active set stays as it was.
void ExcludedFiles::loadExcludeFilePatterns(const QString &basePath, QFile &file)
{
    QString error;
    // A file that the caller has already opened is read on from its current position.
    const bool open = file.isOpen() || file.open(QIODevice::ReadOnly);
    if (!open)
        error = file.errorString();
    const auto patterns = open ? readExcludeFile(file, &error) : std::nullopt;
    if (!patterns) {
        qWarning() << "Exclude list file could not be read:" << file.fileName() << error;
        return;
    }
    if (patterns->isEmpty())
        return;
    const BasePathString key = withTrailingSlash(basePath);
    _allExcludes[key].append(*patterns);
    prepare(key);
}

bool ExcludedFiles::reloadBasePath(const BasePathString &basePath, QStringList *errors)
{
    bool success = true;
    QStringList patterns;

    if (const auto files = _excludeFiles.find(basePath); files != _excludeFiles.end()) {
        // Erasing yields the next entry, so the loop moves on by itself only when the entry stays.
        for (auto path = files->begin(); path != files->end();) {
            if (!TLN::FileSystem::fileExists(*path)) {
                // Gone: forgotten until it is registered again.
                _lastReadPatterns.remove(*path);
                path = files->erase(path);
                continue;
            }
            QFile file(*path);
            QString error;
            std::optional<QStringList> read;
            if (file.open(QIODevice::ReadOnly)) {
                read = readExcludeFile(file, &error);
                if (!read)
                    qWarning() << "Exclude list file could not be read:" << *path << error;
            } else {
                error = file.errorString();
                qWarning() << "System exclude list file could not be opened:" << *path << error;
            }
            // A list that exists but cannot be read contributes the patterns of its last good
            // reading, so a passing error does not lift its exclusions. If it was never read, it
            // contributes nothing. Either way the reload reports failure.
            if (read) {
                _lastReadPatterns.insert(*path, *read);
                patterns.append(*read);
            } else {
                success = false;
                errors->append(QStringLiteral("Exclude list file %1 could not be read: %2").arg(*path, error));
                patterns.append(_lastReadPatterns.value(*path));
            }
            ++path;
        }
        // Done after the loop, when no iterator into the file list is in use.
        if (files->isEmpty())
            _excludeFiles.erase(files);
    }

    patterns.append(_manualPatterns.value(basePath));
    if (patterns.isEmpty())
        _allExcludes.remove(basePath);
    else
        _allExcludes.insert(basePath, patterns);
    // Needed for an empty set as well: it then removes the folder's old expressions.
    prepare(basePath);
    return success;
}

// An empty list and a failed reading are different results: nullopt is returned on an error, even
// when some lines were read before it, and the caller then uses none of them.
std::optional<QStringList> ExcludedFiles::readExcludeFile(QIODevice &device, QString *error) const
{
    QStringList patterns;
    bool firstLine = true;
    while (!device.atEnd()) {
        QByteArray line = device.readLine();
        if (line.isEmpty())
            break; // a read error: every line that was read holds at least its end
        if (firstLine && line.startsWith("\xEF\xBB\xBF"))
            line.remove(0, 3); // a byte order mark, as some editors write one
        firstLine = false;

        // Takes off the line end, including a carriage return, along with blanks on both sides. It
        // comes before the escapes are expanded, so an escaped tab at the edge of a pattern
        // survives.
        line = line.trimmed();
        // A condition that does not hold drops exactly the one line after it. If it holds, the
        // directive itself is passed over below as a comment.
        if (line.startsWith("#!version") && !versionDirectiveKeepNextLine(line)) {
            device.readLine();
            continue;
        }
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        lowsync_exclude_expand_escapes(line);
        patterns.append(QString::fromUtf8(line));
    }

    // Only file devices have an error state to ask. For other devices, a loop that stopped before
    // the end shows the failure.
    const auto *fileDevice = qobject_cast<const QFileDevice *>(&device);
    if ((fileDevice && fileDevice->error() != QFileDevice::NoError) || !device.atEnd()) {
        *error = device.errorString();
        return std::nullopt;
    }
    return patterns;
}

// True means the next line counts. A client 2.4.1 keeps the line after "#!version < 2.5.0". A
// directive that is malformed or has an unknown operator keeps it too.
bool ExcludedFiles::versionDirectiveKeepNextLine(const QByteArray &directive) const
{
    if (!directive.startsWith("#!version"))
        return true;

    // Exactly one space must separate the parts: a second one makes an extra empty part, and the
    // directive then counts as malformed.
    const auto parts = directive.split(' ');
    if (parts.size() != 3)
        return true;
    const auto numbers = parts.at(2).split('.');
    if (numbers.size() != 3)
        return true;

    // A part that is no number becomes 0.
    const Version version { numbers.at(0).toInt(), numbers.at(1).toInt(), numbers.at(2).toInt() };
    const auto &op = parts.at(1);
    if (op == "<=")
        return _clientVersion <= version;
    if (op == "<")
        return _clientVersion < version;
    if (op == ">")
        return _clientVersion > version;
    if (op == ">=")
        return _clientVersion >= version;
    if (op == "==")
        return _clientVersion == version;
    return true;
}

// Ordinary characters are collected from literalStart on and escaped as one run when a special
// character or the end is reached. With wildcards that stop at slashes, "a.b*" becomes
// "a\.b[^/]*".
QString ExcludedFiles::convertToRegexpSyntax(QString pattern, bool wildcardsMatchSlash)
{
    QString regex;
    qsizetype literalStart = 0;
    const qsizetype size = pattern.size();
    auto flushLiteral = [&](qsizetype end) {
        if (end > literalStart)
            regex += QRegularExpression::escape(QStringView(pattern).mid(literalStart, end - literalStart));
    };

    qsizetype i = 0;
    while (i < size) {
        const auto c = pattern.at(i).unicode();
        if (c == '*') {
            flushLiteral(i);
            regex += wildcardsMatchSlash ? QLatin1String(".*") : QLatin1String("[^/]*");
            literalStart = ++i;
        } else if (c == '?') {
            flushLiteral(i);
            regex += wildcardsMatchSlash ? QLatin1String(".") : QLatin1String("[^/]");
            literalStart = ++i;
        } else if (c == '[') {
            flushLiteral(i);
            // Looks for the closing bracket, passing over one with a backslash before it.
            qsizetype close = i + 1;
            while (close < size
                && !(pattern.at(close) == QLatin1Char(']') && pattern.at(close - 1) != QLatin1Char('\\'))) {
                ++close;
            }
            if (close < size) {
                // The content is taken over unescaped, since ranges mean the same in both
                // notations; only the negation differs: "[!a-c]" becomes "[^a-c]".
                auto bracket = QStringView(pattern).mid(i, close - i + 1);
                if (bracket.startsWith(QLatin1String("[!"))) {
                    regex += QLatin1String("[^");
                    bracket = bracket.mid(2);
                }
                regex += bracket;
                i = close + 1;
            } else {
                // Without a closing bracket the "[" is an ordinary character.
                regex += QLatin1String("\\[");
                ++i;
            }
            literalStart = i;
        } else if (c == '\\') {
            flushLiteral(i);
            if (i + 1 == size) {
                regex += QLatin1String("\\\\");
                i += 1;
            } else {
                // A backslash before a special character makes it literal, so "\*" matches only a
                // star. Before any other character the backslash is literal itself: "\d" matches
                // those two characters and not a digit.
                const auto next = pattern.at(i + 1).unicode();
                if (next == '*' || next == '?' || next == '[' || next == '\\')
                    regex += QRegularExpression::escape(pattern.mid(i + 1, 1));
                else
                    regex += QRegularExpression::escape(pattern.mid(i, 2));
                // Both characters are used up here, or the second would be read again as a
                // wildcard.
                i += 2;
            }
            literalStart = i;
        } else {
            ++i;
        }
    }
    flushLiteral(size);
    return regex;
}

QString ExcludedFiles::extractBnameTrigger(const QString &pattern, bool wildcardsMatchSlash)
{
    // A path pattern can only match where the last component of the path matches the part of
    // the pattern after its last "/" - or, where wildcards span folders, its part after the
    // last wildcard.
    QString trigger = pattern.mid(pattern.lastIndexOf(QLatin1Char('/')) + 1);
    if (!wildcardsMatchSlash)
        return trigger;

    auto isWildcard = [](QChar c) { return c == QLatin1Char('*') || c == QLatin1Char('?'); };
    // Trailing wildcards are passed over first, then the text before them. For "a/foo*bar" the
    // scan stops at the star and gives "*bar"; for "a/b*c*" it gives "*c*". For "a/foo*" no
    // wildcard comes earlier, and "foo*" stays whole.
    qsizetype i = trigger.size() - 1;
    while (i >= 0 && isWildcard(trigger.at(i)))
        --i;
    while (i >= 0 && !isWildcard(trigger.at(i)))
        --i;
    if (i >= 0)
        trigger = QLatin1Char('*') + trigger.mid(i + 1);
    return trigger;
}

void ExcludedFiles::prepare()
{
    // All maps are emptied first, because the loop visits only folders that have patterns and
    // would leave the entries of others behind.
    _lastLevelMatchers = LevelMatchers();
    _bnameTraversalRegexFile.clear();
    _bnameTraversalRegexDir.clear();
    _fullTraversalRegexFile.clear();
    _fullTraversalRegexDir.clear();
    _fullRegexFile.clear();
    _fullRegexDir.clear();

    for (auto it = _allExcludes.cbegin(); it != _allExcludes.cend(); ++it)
        prepare(it.key());
}

void ExcludedFiles::prepare(const BasePathString &basePath)
{
    // The cache holds copies of expressions, which would otherwise stay in use after the maps have
    // changed.
    _lastLevelMatchers = LevelMatchers();
    const auto patterns = _allExcludes.value(basePath);
    if (patterns.isEmpty()) {
        _bnameTraversalRegexFile.remove(basePath);
        _bnameTraversalRegexDir.remove(basePath);
        _fullTraversalRegexFile.remove(basePath);
        _fullTraversalRegexDir.remove(basePath);
        _fullRegexFile.remove(basePath);
        _fullRegexDir.remove(basePath);
        return;
    }

    QString fullFileDir, fullFileDirRemove, fullDir, fullDirRemove;
    QString bnameFileDir, bnameFileDirRemove, bnameDir, bnameDirRemove;
    QString triggerFileDir, triggerDir;

    for (const auto &original : patterns) {
        if (original.startsWith(QLatin1Char('\n')) || original.startsWith(QLatin1Char('\r')))
            continue;
        QString pattern = original;
        // The marks come off from the outside in: "]build/" is for folders only and removable, and
        // leaves the name "build".
        const bool dirOnly = pattern.endsWith(QLatin1Char('/'));
        if (dirOnly)
            pattern.chop(1);
        const bool removable = pattern.startsWith(QLatin1Char(']'));
        if (removable)
            pattern.remove(0, 1);
        // A line of only marks, such as "/" or "]", leaves nothing, and an empty alternative would
        // match an empty string.
        if (pattern.isEmpty())
            continue;

        QString error;
        const QString expression = convertToRegexpSyntax(pattern, _wildcardsMatchSlash);
        if (!isValidExpression(expression, &error)) {
            qWarning() << "Skipping exclude pattern" << original << "for" << basePath
                       << "that is no valid expression:" << error;
            continue;
        }

        // The slash at the end is gone by now, so "build/" is a name pattern that applies at any
        // depth, while "src/build" is a path pattern tied to the list's folder.
        if (pattern.contains(QLatin1Char('/'))) {
            auto &set = dirOnly ? (removable ? fullDirRemove : fullDir) : (removable ? fullFileDirRemove : fullFileDir);
            appendAlternative(set, expression);
            // The trigger is matched against a bare name, which has no slash, so the wildcards
            // need not stop at one.
            const QString trigger = convertToRegexpSyntax(extractBnameTrigger(pattern, _wildcardsMatchSlash), true);
            if (isValidExpression(trigger, &error))
                appendAlternative(dirOnly ? triggerDir : triggerFileDir, trigger);
        } else {
            auto &set
                = dirOnly ? (removable ? bnameDirRemove : bnameDir) : (removable ? bnameFileDirRemove : bnameFileDir);
            appendAlternative(set, expression);
        }
    }

    // Has to be worked out before the empty sets are filled in below, since no set is empty after
    // that.
    const bool hasPathPatterns
        = !fullFileDir.isEmpty() || !fullFileDirRemove.isEmpty() || !fullDir.isEmpty() || !fullDirRemove.isEmpty();

    for (auto *set : { &fullFileDir, &fullFileDirRemove, &fullDir, &fullDirRemove, &bnameFileDir, &bnameFileDirRemove,
             &bnameDir, &bnameDirRemove, &triggerFileDir, &triggerDir }) {
        if (set->isEmpty())
            *set = neverMatches;
    }

    // Traversal matches path patterns against the whole relative path, so they are anchored at
    // their list's folder. The folder's own name is literal text: a folder named "[draft]" must
    // not turn into a character class.
    const auto relativeBase = basePath.startsWith(_localPath)
        ? QRegularExpression::escape(QStringView(basePath).mid(_localPath.size()))
        : QString();
    // For a list in "docs/", the patterns "a/b" and "c/d" then match "docs/a/b" and "docs/c/d".
    // Without the group the prefix would belong to the first alternative only.
    auto anchored = [&relativeBase](const QString &set) {
        return relativeBase.isEmpty() || set == neverMatches
            ? set
            : relativeBase + QStringLiteral("(?:") + set + QLatin1Char(')');
    };

    const auto options = TLN::Utility::fsCasePreserving() ? QRegularExpression::CaseInsensitiveOption
                                                          : QRegularExpression::NoPatternOption;
    // Compiles at once, so that the cost and any warning come here and not at the first match.
    auto store = [&](QMap<BasePathString, QRegularExpression> &map, const QString &expression) {
        QRegularExpression re(expression, options);
        re.optimize();
        if (!re.isValid())
            qWarning() << "Exclude expression for" << basePath << "is invalid:" << re.errorString();
        map.insert(basePath, re);
    };

    // The group for exclusion stands first and the one for removal second, as the constants at the
    // top require. Passing all sets in one arg() call matters: chained calls would replace a "%2"
    // that comes from a pattern.
    store(_bnameTraversalRegexFile,
        QStringLiteral("^(?P<exclude>%1)$|^(?P<excluderemove>%2)$|^(?P<trigger>%3)$")
            .arg(bnameFileDir, bnameFileDirRemove, triggerFileDir));
    // For folders the folder-only patterns join the ordinary ones.
    store(_bnameTraversalRegexDir,
        QStringLiteral("^(?P<exclude>%1|%2)$|^(?P<excluderemove>%3|%4)$|^(?P<trigger>%5|%6)$")
            .arg(bnameFileDir, bnameDir, bnameFileDirRemove, bnameDirRemove, triggerFileDir, triggerDir));
    // A list without path patterns has no traversal path matcher: traversal need not run one
    // that never matches.
    if (hasPathPatterns) {
        // The ending admits the path itself and what lies below it: "a/b" matches "a/b" and
        // "a/b/c", but not "a/bc".
        store(_fullTraversalRegexFile,
            QStringLiteral("^(?P<exclude>%1)(?:$|/)|^(?P<excluderemove>%2)(?:$|/)")
                .arg(anchored(fullFileDir), anchored(fullFileDirRemove)));
        store(_fullTraversalRegexDir,
            QStringLiteral("^(?P<exclude>%1|%2)(?:$|/)|^(?P<excluderemove>%3|%4)(?:$|/)")
                .arg(anchored(fullFileDir), anchored(fullDir), anchored(fullFileDirRemove), anchored(fullDirRemove)));
    } else {
        // An earlier set of this folder may have had path patterns, whose expressions must not
        // stay.
        _fullTraversalRegexFile.remove(basePath);
        _fullTraversalRegexDir.remove(basePath);
    }

    // The full matcher matches against the part of the path below this folder, so that a
    // folder's list says nothing about the folder itself or the folders above it, as in
    // traversal. A file below a folder that a folder-only pattern excludes is excluded too, be the pattern a
    // name or a path.
    store(_fullRegexFile,
        QStringLiteral("(?P<exclude>^(?:%1)(?:$|/)|(?:^|/)(?:%2)(?:$|/)|(?:^|/)(?:%3)/|^(?:%7)/)"
                       "|(?P<excluderemove>^(?:%4)(?:$|/)|(?:^|/)(?:%5)(?:$|/)|(?:^|/)(?:%6)/|^(?:%8)/)")
            .arg(fullFileDir, bnameFileDir, bnameDir, fullFileDirRemove, bnameFileDirRemove, bnameDirRemove, fullDir,
                fullDirRemove));
    // The path is a folder itself, so folder-only patterns may also match at its end: "src/build"
    // is now excluded by "build/".
    store(_fullRegexDir,
        QStringLiteral("(?P<exclude>^(?:%1|%2)(?:$|/)|(?:^|/)(?:%3|%4)(?:$|/))"
                       "|(?P<excluderemove>^(?:%5|%6)(?:$|/)|(?:^|/)(?:%7|%8)(?:$|/))")
            .arg(fullFileDir, fullDir, bnameFileDir, bnameDir, fullFileDirRemove, fullDirRemove, bnameFileDirRemove,
                bnameDirRemove));
}

// Visits the folders above the path, nearest first, until one gives an answer. With the sync
// folder "/s/", "a/b/c.txt" leads to "/s/a/b/", "/s/a/" and "/s/". A folder's own level is not
// among them, and an empty path has none.
template<typename Visit> LOWSYNC_EXCLUDE_TYPE ExcludedFiles::forEachLevel(QStringView relativePath, Visit &&visit) const
{
    QString level = _localPath + relativePath;
    while (level.size() > _localPath.size()) {
        // The search starts before the last character, to step over the slash that ends the
        // current level.
        level.truncate(level.lastIndexOf(QLatin1Char('/'), level.size() - 2) + 1);
        if (const auto answer = visit(level); answer != LOWSYNC_NOT_EXCLUDED)
            return answer;
    }
    return LOWSYNC_NOT_EXCLUDED;
}

// Folders must be asked about before what they contain, since that is when their lists are loaded.
// A folder refused by the fixed checks never gets that far.
LOWSYNC_EXCLUDE_TYPE ExcludedFiles::traversalPatternMatch(const QString &path, LowSyncEnums::ItemType filetype)
{
    if (const auto builtIn = builtInExclusion(path, _excludeConflictFiles); builtIn != LOWSYNC_NOT_EXCLUDED)
        return builtIn;

    const bool isDirectory = filetype == LowSyncEnums::ItemTypeDirectory;

    // A folder's own list applies to what lies below it, which discovery visits next. It is
    // looked for even while no other pattern is loaded: it may well be the only list there is.
    if (isDirectory) {
        const QString dirPath = path.isEmpty() ? _localPath : _localPath + path + QLatin1Char('/');
        const QString listPath = dirPath + perDirectoryListName;
        if (TLN::FileSystem::fileExists(listPath)) {
            if (TLN::FileSystem::isReadable(listPath)) {
                addExcludeFilePath(listPath);
                // Runs on each visit, also for a list already known, so changes to its content are
                // picked up. It replaces the compiled expressions, so matchers may be fetched only
                // afterwards.
                reloadExcludeFiles();
            } else {
                qWarning() << "Exclude list file is not readable, its patterns are not applied:" << listPath;
            }
        }
    }

    // The empty path is the sync folder itself, which no pattern excludes.
    if (_allExcludes.isEmpty() || path.isEmpty())
        return LOWSYNC_NOT_EXCLUDED;

    // The reference points into the cache and holds only until the next lookup or compile.
    const auto &matchers = levelMatchersFor(path);
    return isDirectory ? answerOfExpressions(matchers.namesOfDirs, matchers.pathsOfDirs, path)
                       : answerOfExpressions(matchers.namesOfFiles, matchers.pathsOfFiles, path);
}

// Takes a snapshot for the files directly in one folder: later changes to lists or settings do not
// reach it. The folder's own list has to be loaded before, as traversalPatternMatch does for a
// folder.
ExcludedFiles::FolderFileMatcher ExcludedFiles::fileMatcherFor(const QString &folderPath)
{
    FolderFileMatcher matcher;
    matcher._folderPrefix = folderPath.isEmpty() ? QString() : folderPath + QLatin1Char('/');
    matcher._excludeConflictFiles = _excludeConflictFiles;
    matcher._hasPatterns = !_allExcludes.isEmpty();
    if (matcher._hasPatterns) {
        // Every name directly inside the folder has the folder's levels: any one name finds them.
        const QString anyChild = matcher._folderPrefix + QLatin1Char('x');
        const auto &matchers = levelMatchersFor(anyChild);
        matcher._names = matchers.namesOfFiles;
        matcher._paths = matchers.pathsOfFiles;
        // The copies share their compiled form with the originals: it is made here, before
        // another thread matches with it.
        for (const auto &re : std::as_const(matcher._names))
            re.optimize();
        for (const auto &re : std::as_const(matcher._paths))
            re.optimize();
    }
    return matcher;
}

// Gives the answer traversalPatternMatch would give for a file, but from the matcher's own copies,
// without touching the ExcludedFiles object.
LOWSYNC_EXCLUDE_TYPE ExcludedFiles::FolderFileMatcher::matchFile(const QString &name) const
{
    const QString path = _folderPrefix + name;
    if (const auto builtIn = builtInExclusion(path, _excludeConflictFiles); builtIn != LOWSYNC_NOT_EXCLUDED)
        return builtIn;
    if (!_hasPatterns || name.isEmpty())
        return LOWSYNC_NOT_EXCLUDED;
    return answerOfExpressions(_names, _paths, path);
}

const ExcludedFiles::LevelMatchers &ExcludedFiles::levelMatchersFor(QStringView relativePath)
{
    // The levels are those forEachLevel visits: the first ends at the last "/" before the path's
    // last character (the top when there is none), each next one at the "/" before that.
    qsizetype cut = relativePath.size() - 2;
    while (cut >= 0 && relativePath.at(cut) != QLatin1Char('/'))
        --cut;
    // "a/b/c.txt" gives "a/b/" and "c.txt" gives an empty string for the top. Everything directly
    // in one folder shares this key, so a run of siblings is looked up once.
    const QStringView firstLevel = relativePath.left(cut + 1);
    if (_lastLevelMatchers.valid && _lastLevelMatchers.firstLevel == firstLevel)
        return _lastLevelMatchers;

    LevelMatchers matchers;
    matchers.firstLevel = firstLevel.toString();
    // An empty key is a real one, so it cannot also mean that nothing is cached.
    matchers.valid = true;
    auto add = [](QList<QRegularExpression> &list, const QMap<BasePathString, QRegularExpression> &map,
                   const QString &level) {
        if (const auto re = map.constFind(level); re != map.cend())
            list.append(*re);
    };
    // The visitor never gives an answer, so all levels are gathered, nearest first, and matching
    // later keeps that order.
    forEachLevel(relativePath, [&](const QString &level) {
        add(matchers.namesOfFiles, _bnameTraversalRegexFile, level);
        add(matchers.namesOfDirs, _bnameTraversalRegexDir, level);
        add(matchers.pathsOfFiles, _fullTraversalRegexFile, level);
        add(matchers.pathsOfDirs, _fullTraversalRegexDir, level);
        return LOWSYNC_NOT_EXCLUDED;
    });
    _lastLevelMatchers = std::move(matchers);
    return _lastLevelMatchers;
}

// Uses only lists already loaded. Unlike traversal it settles each level completely, names and
// paths together, before going up to the next.
LOWSYNC_EXCLUDE_TYPE ExcludedFiles::fullPatternMatch(const QString &path, LowSyncEnums::ItemType filetype) const
{
    if (const auto builtIn = builtInExclusion(path, _excludeConflictFiles); builtIn != LOWSYNC_NOT_EXCLUDED)
        return builtIn;

    if (_allExcludes.isEmpty())
        return LOWSYNC_NOT_EXCLUDED;

    // Both an absolute path below the sync folder and a relative one are accepted.
    const QStringView relativePath = path.startsWith(_localPath) ? QStringView(path).mid(_localPath.size()) : path;
    const auto &regexes = filetype == LowSyncEnums::ItemTypeDirectory ? _fullRegexDir : _fullRegexFile;
    return forEachLevel(relativePath, [&](const QString &level) {
        const auto re = regexes.constFind(level);
        if (re == regexes.cend())
            return LOWSYNC_NOT_EXCLUDED;
        // Cuts off the level's own part: for "src/build/x.o" the list in "src/" sees "build/x.o",
        // the top list the whole.
        return answerOf(re->match(relativePath.mid(level.size() - _localPath.size())));
    });
}

bool ExcludedFiles::isExcluded(const QString &filePath, const QString &folderPath, bool excludeHidden) const
{
    const QString basePath = withTrailingSlash(folderPath);
    if (!filePath.startsWith(basePath, fileNameCase())) {
        // Everything outside the sync folder counts as excluded.
        return true;
    }

    if (excludeHidden) {
        // The path and each folder above it up to the sync folder; the folder itself may be hidden.
        QString path = filePath;
        while (path.size() > basePath.size()) {
            const auto name = fileNameOf(path);
            // The list file's name starts with a dot, so without this exception it would count as
            // hidden.
            if (name != perDirectoryListName
                && (name.startsWith(QLatin1Char('.')) || TLN::FileSystem::isFileHidden(path))) {
                return true;
            }
            path.truncate(path.lastIndexOf(QLatin1Char('/')));
        }
    }

    // Whatever is not reported as a folder is matched as a file, so a folder-only pattern does not
    // exclude the path by its own name.
    const auto type = TLN::FileSystem::isDir(filePath) ? LowSyncEnums::ItemTypeDirectory : LowSyncEnums::ItemTypeFile;
    QString relativePath = filePath.mid(basePath.size());
    // With the slash left on, the last part would be empty and the checks on the name would test
    // nothing.
    if (relativePath.endsWith(QLatin1Char('/')))
        relativePath.chop(1);
    return fullPatternMatch(relativePath, type) != LOWSYNC_NOT_EXCLUDED;
}
