/*
 * Checks how list files turn into exclude patterns and how those patterns, together with built-in
 * name checks, decide about a path. The early tests feed single steps with data rows: escape
 * expansion, list parsing, reserved words, translation to regular expressions. The later ones
 * build an ExcludedFiles object, give it patterns by hand or from list files, and compare its
 * answers. Three ways of asking are held against each other: the traversal match, which expects
 * parents before children, the full match, which also judges paths below an excluded folder, and a
 * matcher made for one folder.
 */
#include "lowsync_exclude.h"

#include "filesystembase.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <functional>
#include <thread>

using namespace TLN::Test;

using Type = LowSyncEnums::ItemType;
// QTest::addColumn and QFETCH carry values through QVariant, which has to know these types. The
// macro must stand outside any namespace, hence its place above the anonymous one.
Q_DECLARE_METATYPE(LOWSYNC_EXCLUDE_TYPE)
Q_DECLARE_METATYPE(ExcludedFiles::Version)

namespace {
// Short aliases keep the data tables readable, where one row can hold a type and two expected
// answers.
constexpr auto File = LowSyncEnums::ItemTypeFile;
constexpr auto Dir = LowSyncEnums::ItemTypeDirectory;
constexpr auto NotExcluded = LOWSYNC_NOT_EXCLUDED;
constexpr auto Silent = LOWSYNC_FILE_SILENTLY_EXCLUDED;
constexpr auto Remove = LOWSYNC_FILE_EXCLUDE_AND_REMOVE;
constexpr auto Listed = LOWSYNC_FILE_EXCLUDE_LIST;
constexpr auto Invalid = LOWSYNC_FILE_EXCLUDE_INVALID_CHAR;
constexpr auto LongName = LOWSYNC_FILE_EXCLUDE_LONG_FILENAME;
constexpr auto Conflict = LOWSYNC_FILE_EXCLUDE_CONFLICT;
constexpr auto CaseClash = LOWSYNC_FILE_EXCLUDE_CASE_CLASH_CONFLICT;

// Joins the build directory and the file name by literal concatenation at compile time, so
// TLN_BINARY_DIR has to expand to a string literal.
QString systemList()
{
    return QStringLiteral(TLN_BINARY_DIR "/sync-exclude.lst");
}
} // namespace

// Each private slot is one test, and a slot of the same name ending in _data supplies its rows.
// Tests that need an ExcludedFiles object create their own, so no patterns or flags carry over
// from one row or test to the next.
class TestExcludedFiles : public QObject
{
    Q_OBJECT

    // Loads `content` as a list file of the folder root and returns the patterns read.
    static QStringList readList(ExcludedFiles &excludes, const QByteArray &content)
    {
        // The list may lie anywhere: its patterns are filed under the base path passed to the load
        // call, not under the folder that holds the file.
        const auto dir = TestEnvironment::makeTempDir();
        const QString path = dir + QStringLiteral("/list.txt");
        // QVERIFY leaves its function with a plain return, which does not fit one that returns a
        // value. The marker text makes the caller's comparison fail with a readable reason
        // instead.
        if (!writeFile(path, content))
            return { QStringLiteral("<could not write the list>") };
        // The file is handed over unopened; opening it is part of the load call.
        QFile file(path);
        excludes.loadExcludeFilePatterns(excludes._localPath, file);
        // value() yields an empty list when nothing is stored for the key, so content without
        // usable patterns compares equal to an empty QStringList.
        return excludes._allExcludes.value(excludes._localPath);
    }

    // Takes the object by const reference, unlike inFolder. Tests with per-folder lists let
    // traversal visit the folder before they ask here.
    static LOWSYNC_EXCLUDE_TYPE full(const ExcludedFiles &excludes, const QString &path, Type type)
    {
        return excludes.fullPatternMatch(path, type);
    }

    // What a matcher made for the folder of the file at `path` answers for it.
    static LOWSYNC_EXCLUDE_TYPE inFolder(ExcludedFiles &excludes, const QString &path)
    {
        // For "docs/a.pdf" the slash is at 4, giving folder "docs" and name "a.pdf". For "a.o" it
        // is -1, so the folder is the empty string, meaning the root, and mid(0) is the whole
        // name.
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        return excludes.fileMatcherFor(slash < 0 ? QString() : path.left(slash)).matchFile(path.mid(slash + 1));
    }

private Q_SLOTS:
    // The literals are escaped for C++ as well: "\\a" is the two characters backslash and a, while
    // "\a" is the single control character it must become.
    void expandEscapes_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QByteArray("a*b") << QByteArray("a*b");
        QTest::newRow("quotes, hash, question mark") << QByteArray("\\\"\\#\\'\\?") << QByteArray("\"#'?");
        QTest::newRow("controls") << QByteArray("\\a\\b\\f\\n\\r\\t\\v") << QByteArray("\a\b\f\n\r\t\v");
        // Escaped wildcards and backslashes must come through unchanged, because the later
        // translation to a regular expression still needs the backslash to tell a literal star
        // from a wildcard.
        QTest::newRow("other pairs stay") << QByteArray("\\*\\[\\\\\\x") << QByteArray("\\*\\[\\\\\\x");
        // A backslash at the very end has no partner to form a pair with, so it stays and nothing
        // past the end may be read.
        QTest::newRow("trailing backslash") << QByteArray("ab\\") << QByteArray("ab\\");
        QTest::newRow("escape then text") << QByteArray("\\#x\\ty") << QByteArray("#x\ty");
    }
    void expandEscapes()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        // Expands in place: the fetched copy itself is changed and then compared.
        lowsync_exclude_expand_escapes(input);
        QCOMPARE(input, expected);
    }

    void listFileFormat_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<ExcludedFiles::Version>("clientVersion");
        QTest::addColumn<QStringList>("expected");
        // The rows with this version are judged as client 3.2.1, whatever version the program
        // under test has.
        const ExcludedFiles::Version v3 { 3, 2, 1 };
        // Blanks and the carriage return are cut from both ends, and lines empty after that are
        // skipped. The last line starts with a backslash, so it is no comment, and expanding the
        // escape leaves the pattern "#c".
        QTest::newRow("trim, comments, blanks")
            << QByteArray(" a \r\n\t\n# comment\n   \nb\t\n\\#c\n") << v3 << QStringList { "a", "b", "#c" };
        // The directive governs just the one line after it. With client 0.0.1 the condition 0.0.1
        // < 0.0.1 is false, so "old" is dropped and "new" is read as usual.
        QTest::newRow("directive < 0.0.1 drops the next line")
            << QByteArray("#!version < 0.0.1\nold\nnew\n") << ExcludedFiles::Version { 0, 0, 1 }
            << QStringList { "new" };
        QTest::newRow("directive < 0.0.1, newer client")
            << QByteArray("#!version < 0.0.1\nold\nnew\n") << v3 << QStringList { "new" };
        QTest::newRow("directive >= 0.0.1 keeps")
            << QByteArray("#!version >= 0.0.1\nkept\n") << v3 << QStringList { "kept" };
        QTest::newRow("<= equal keeps") << QByteArray("#!version <= 3.2.1\nx\n") << v3 << QStringList { "x" };
        // The major numbers are equal, so the minor ones decide: 2 is above 1, and the higher
        // patch number 9 no longer counts.
        QTest::newRow("<= lower minor drops") << QByteArray("#!version <= 3.1.9\nx\n") << v3 << QStringList {};
        QTest::newRow("> compares major first") << QByteArray("#!version > 2.9.9\nx\n") << v3 << QStringList { "x" };
        QTest::newRow("== other patch drops") << QByteArray("#!version == 3.2.0\nx\n") << v3 << QStringList {};
        // This row and the next two hold directives that do not have the expected form: an
        // operator that is not known, two blanks before it, and a version of two parts. Such a
        // directive has no effect, so the next line is kept.
        QTest::newRow("unknown operator keeps") << QByteArray("#!version != 3.2.1\nx\n") << v3 << QStringList { "x" };
        QTest::newRow("two blanks keep") << QByteArray("#!version  < 0.0.1\nx\n") << v3 << QStringList { "x" };
        QTest::newRow("two-part version keeps") << QByteArray("#!version < 0.1\nx\n") << v3 << QStringList { "x" };
        // "a.b.1" has three parts and is therefore evaluated, as 0.0.1. Since 3.2.1 < 0.0.1 is
        // false, the line is dropped.
        QTest::newRow("non-numbers read as 0") << QByteArray("#!version < a.b.1\nx\n") << v3 << QStringList {};
        // The first directive drops the second one, which then must not act itself. If it did,
        // "third" would be lost too.
        QTest::newRow("dropped directive is not evaluated")
            << QByteArray("#!version < 0.0.1\n#!version < 0.0.1\nthird\n") << v3 << QStringList { "third" };
        // A comment uses up the drop like any other line, so the pattern after it survives.
        QTest::newRow("dropped comment") << QByteArray("#!version < 0.0.1\n# c\nnext\n") << v3
                                         << QStringList { "next" };
        // The file ends without a newline and without a line to drop. The directive must not end
        // up as a pattern itself.
        QTest::newRow("directive on the last line") << QByteArray("a\n#!version < 0.0.1") << v3 << QStringList { "a" };
        // The bytes C3 A9 are decoded to one character, and the escaped question mark loses its
        // backslash.
        QTest::newRow("escapes and UTF-8") << QByteArray("caf\xc3\xa9\\?\n") << v3 << QStringList { "caf\u00e9?" };
        // The three leading bytes are the UTF-8 byte order mark. Left in place, they would become
        // part of the first pattern, which would then miss ordinary .bak names.
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf*.bak\n") << v3 << QStringList { "*.bak" };
    }
    void listFileFormat()
    {
        QFETCH(QByteArray, content);
        QFETCH(ExcludedFiles::Version, clientVersion);
        QFETCH(QStringList, expected);
        ExcludedFiles excludes(QStringLiteral("/sync/"));
        // Set before the load, because the version directives are weighed while the list is read.
        excludes.setClientVersion(clientVersion);
        QCOMPARE(readList(excludes, content), expected);
    }

    // Device names count in any letter case, alone or followed by a dot and more text:
    // "AUX.tar.gz" is judged by "AUX". COM and LPT need exactly one digit from 1 to 9, so "COM",
    // "COM10" and "LPT0" are ordinary names. A drive is a single letter with a colon and nothing
    // after it, which rules out "1:" and "c:x".
    void reservedWords_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("reserved");
        for (const auto *name :
            { "con", "Con.txt", "COM1.log", "lpt9", "C:", "z:", "nul", "AUX.tar.gz", "clock$", "$RECYCLE.BIN" })
            QTest::newRow(name) << QString::fromUtf8(name) << true;
        for (const auto *name : { "console", "COM10", "LPT0", "CON1", "1:", "c:x", "prn_", "COM", "lpt1x.txt" })
            QTest::newRow(name) << QString::fromUtf8(name) << false;
    }
    void reservedWords()
    {
        QFETCH(QString, name);
        QFETCH(bool, reserved);
        QCOMPARE(lowsync_is_windows_reserved_word(name), reserved);
    }

    // The checks that apply whatever the lists say; both matchers must agree on them, loaded
    // patterns or not.
    void builtInChecks_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<LOWSYNC_EXCLUDE_TYPE>("expected");
        QTest::newRow("plain") << "a/b.txt" << NotExcluded;
        QTest::newRow("desktop.ini") << "a/DeskTop.INI" << Silent;
        // A name ending in a period is refused, but the name "." on its own, in the next row but
        // one line of the table, is exempt.
        QTest::newRow("trailing period") << "a/name." << Invalid;
        QTest::newRow("single period") << "a/." << NotExcluded;
        // Two limits apply to length. In characters, 254 pass and 255 are too many, even though
        // 255 ASCII characters are only 255 bytes. The limit in bytes is tested further down.
        QTest::newRow("254 characters") << QString(254, QLatin1Char('x')) << NotExcluded;
        QTest::newRow("255 characters") << QString(255, QLatin1Char('x')) << LongName;
        QTest::newRow("journal") << ".sync_0123456789ab.db" << Silent;
        QTest::newRow("journal companion") << "d/.sync_0123456789ab.db-wal" << Silent;
        QTest::newRow("old journal") << "._sync_0123456789ab.db" << Silent;
        // The prefix alone does not make a journal; the name must also carry ".db" after the
        // hexadecimal part, with or without a suffix such as "-wal".
        QTest::newRow(".sync_ without .db") << ".sync_0123456789ab.txt" << NotExcluded;
        QTest::newRow("old log") << ".CorvathSync.log.1" << Silent;
        QTest::newRow("reserved name") << "dir/Con.txt" << Silent;
        QTest::newRow("reserved device") << "NUL" << Silent;
        // U+20AC takes three bytes in UTF-8, so 85 of them make 255 bytes, which still pass. One
        // more ASCII character gives 256 bytes and fails, although the name has only 86
        // characters.
        QTest::newRow("255 bytes in 85 characters") << QString(85, QChar(0x20AC)) << NotExcluded;
        QTest::newRow("256 bytes") << QString(85, QChar(0x20AC)) + QStringLiteral("x") << LongName;
        QTest::newRow("300 bytes in 100 characters") << QString(100, QChar(0x20AC)) << LongName;
        // The last part, "file", is harmless. The row shows that forbidden characters are looked
        // for in the whole path and not just in the name.
        QTest::newRow("colon in a folder") << "a:b/file" << Invalid;
        QTest::newRow("backslash") << "a\\b" << Invalid;
        QTest::newRow("control character") << "a/b\tc" << Invalid;
        QTest::newRow("pipe") << "x|y" << Invalid;
        QTest::newRow("conflict copy") << "d/report (conflicted copy alice 2024-05-01 101010).txt" << Conflict;
        QTest::newRow("older conflict copy") << "d/report_conflict-20240501-101010.txt" << Conflict;
        QTest::newRow("case clash copy") << "d/Report (case clash from 2024-05-01 101010).txt" << CaseClash;
    }
    void builtInChecks()
    {
        QFETCH(QString, path);
        QFETCH(LOWSYNC_EXCLUDE_TYPE, expected);
        ExcludedFiles excludes(TestEnvironment::makeTempDir() + QLatin1Char('/'));
        QCOMPARE(excludes.traversalPatternMatch(path, File), expected);
        QCOMPARE(full(excludes, path, File), expected);
        // This pattern fits none of the rows, so the second round differs from the first only in
        // that a pattern is loaded at all.
        excludes.addManualExclude(QStringLiteral("unrelated"));
        QCOMPARE(excludes.traversalPatternMatch(path, File), expected);
        QCOMPARE(full(excludes, path, File), expected);
    }

    // The flag governs just the built-in check. With it off, the copy counts as an ordinary file,
    // though a listed pattern can still exclude it. With it on, the built-in answer comes before
    // the list, so the result is Conflict although the pattern matches as well.
    void conflictFlag()
    {
        ExcludedFiles excludes(QStringLiteral("/sync/"));
        const auto copy = QStringLiteral("a (conflicted copy bob 2024-05-01 101010).txt");
        excludes.setExcludeConflictFiles(false);
        QCOMPARE(excludes.traversalPatternMatch(copy, File), NotExcluded);
        excludes.addManualExclude(QStringLiteral("*conflicted copy*"));
        QCOMPARE(excludes.traversalPatternMatch(copy, File), Listed);
        excludes.setExcludeConflictFiles(true);
        QCOMPARE(excludes.traversalPatternMatch(copy, File), Conflict);
    }

    // Covers the translation of one pattern into regular expression text. The flag decides whether
    // a star or question mark may match a slash: "*" becomes ".*" or "[^/]*", and "?" becomes "."
    // or "[^/]".
    void convertToRegexpSyntax_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("wildcardsMatchSlash");
        QTest::addColumn<QString>("expected");
        QTest::newRow("star") << "*.o" << true << ".*\\.o";
        QTest::newRow("star, no slash") << "*.o" << false << "[^/]*\\.o";
        QTest::newRow("question mark") << "a?" << true << "a.";
        QTest::newRow("question mark, no slash") << "a?" << false << "a[^/]";
        QTest::newRow("bracket") << "[abc]x" << true << "[abc]x";
        QTest::newRow("negated bracket") << "[!abc]" << true << "[^abc]";
        // The escaped bracket does not end the set. Its backslash is kept, so the regular
        // expression also reads it as a literal member.
        QTest::newRow("escaped bracket end") << "[\\]a]" << true << "[\\]a]";
        // Without a closing bracket there is no set, so the opening one is escaped as plain text.
        // Passed on as it is, it would make the expression invalid.
        QTest::newRow("unclosed bracket") << "a[b" << true << "a\\[b";
        QTest::newRow("escaped wildcards") << "\\*\\?\\[\\\\" << true << "\\*\\?\\[\\\\";
        // Before an ordinary letter the backslash is itself literal and gets doubled. Copied as it
        // is, "\a" would mean the bell character in the regular expression.
        QTest::newRow("backslash before a letter") << "\\a" << true << "\\\\a";
        // A single backslash at the end would leave an incomplete escape and an invalid
        // expression, so it is doubled too.
        QTest::newRow("trailing backslash") << "a\\" << true << "a\\\\";
        QTest::newRow("literal text") << "a.b(c)+" << true << "a\\.b\\(c\\)\\+";
    }
    void convertToRegexpSyntax()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, wildcardsMatchSlash);
        QFETCH(QString, expected);
        QCOMPARE(ExcludedFiles::convertToRegexpSyntax(pattern, wildcardsMatchSlash), expected);
    }

    // The trigger is the part of a pattern that can be tested against the last path component
    // alone. It must not be stricter than the pattern itself, or paths that match would be passed
    // over.
    void extractBnameTrigger_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("wildcardsMatchSlash");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no wildcard") << "a/b/c.txt" << true << "c.txt";
        QTest::newRow("star extension") << "a/*.txt" << true << "*.txt";
        // When a star can span slashes, the text before the last one may lie in a parent folder.
        // The path "a/x1/2y/3z" matches the pattern, yet its name "3z" fits "*z" and not "x*y*z".
        QTest::newRow("cut at the last wildcard") << "a/x*y*z" << true << "*z";
        // Cutting at the final "?*" would leave a trigger that fits nearly every name. The
        // wildcards at the end are skipped, and the cut is made at the star before "y".
        QTest::newRow("trailing wildcards skipped") << "a/x*y?*" << true << "*y?*";
        // Here a star stays within one component, so the whole last part of the pattern can be
        // kept.
        QTest::newRow("no cut without slash matching") << "a/x*y*z" << false << "x*y*z";
    }
    void extractBnameTrigger()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, wildcardsMatchSlash);
        QFETCH(QString, expected);
        QCOMPARE(ExcludedFiles::extractBnameTrigger(pattern, wildcardsMatchSlash), expected);
    }

    // The pattern syntax, through both matchers. `fullExpected` differs from `expected` only
    // where the full matcher also sees what lies below an excluded folder, which traversal
    // never visits.
    void patterns_data()
    {
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<bool>("wildcardsMatchSlash");
        QTest::addColumn<QString>("path");
        QTest::addColumn<Type>("type");
        QTest::addColumn<LOWSYNC_EXCLUDE_TYPE>("expected");
        QTest::addColumn<LOWSYNC_EXCLUDE_TYPE>("fullExpected");

        // A pattern without a slash is compared with the name at any depth, for files and folders
        // alike.
        const QStringList ext { "*.o" };
        QTest::newRow("extension at the root") << ext << true << "a.o" << File << Listed << Listed;
        QTest::newRow("extension deep down") << ext << true << "x/y/z/a.o" << File << Listed << Listed;
        QTest::newRow("extension, other file") << ext << true << "x/a.c" << File << NotExcluded << NotExcluded;
        QTest::newRow("extension matches folders too") << ext << true << "x/lib.o" << Dir << Listed << Listed;
        QTest::newRow("capitals match lower case")
            << QStringList { "*.TMP" } << true << "a/b.tmp" << File << Listed << Listed;

        // The trailing slash limits the pattern to folders. For "x/build/out.bin" traversal looks
        // at the file by itself and finds no match, while the full match also takes the folder
        // "x/build" into account.
        const QStringList dirOnly { "build/" };
        QTest::newRow("folder-only, folder") << dirOnly << true << "x/build" << Dir << Listed << Listed;
        QTest::newRow("folder-only, file") << dirOnly << true << "x/build" << File << NotExcluded << NotExcluded;
        QTest::newRow("folder-only, file below")
            << dirOnly << true << "x/build/out.bin" << File << NotExcluded << Listed;

        const QStringList pathPattern { "docs/*.pdf" };
        QTest::newRow("path pattern") << pathPattern << true << "docs/a.pdf" << File << Listed << Listed;
        // The star may cover "sub/a" here. The next row forbids that by turning slash matching
        // off, and the same path is no longer excluded.
        QTest::newRow("path pattern, subfolder") << pathPattern << true << "docs/sub/a.pdf" << File << Listed << Listed;
        QTest::newRow("path pattern, subfolder, no slash matching")
            << pathPattern << false << "docs/sub/a.pdf" << File << NotExcluded << NotExcluded;
        QTest::newRow("path pattern, no slash matching")
            << pathPattern << false << "docs/a.pdf" << File << Listed << Listed;
        // A slash inside a pattern ties it to the root of the list, so a "docs" folder further
        // down is not meant.
        QTest::newRow("path pattern is anchored")
            << pathPattern << true << "x/docs/a.pdf" << File << NotExcluded << NotExcluded;
        // Without a trailing slash, a path pattern also covers what lies below it, and even
        // traversal reports the file. With the slash, in the rows that follow, traversal answers
        // for the folder only.
        QTest::newRow("path pattern, below a matched folder")
            << QStringList { "a/b" } << true << "a/b/c" << File << Listed << Listed;
        QTest::newRow("path pattern, folder only")
            << QStringList { "a/b/" } << true << "a/b" << File << NotExcluded << NotExcluded;
        QTest::newRow("path pattern, folder only, file below")
            << QStringList { "a/b/" } << true << "a/b/c" << File << NotExcluded << Listed;

        // A leading "]" is not part of the name: it marks matches as removable, which changes the
        // answer from Listed to Remove. It combines with the folder-only slash.
        const QStringList removable { "].DS_Store", "]cache/" };
        QTest::newRow("removable") << removable << true << "x/.DS_Store" << File << Remove << Remove;
        QTest::newRow("removable folder") << removable << true << "cache" << Dir << Remove << Remove;
        // The removable pattern comes first and still loses, so the outcome does not follow from
        // the order of the patterns.
        QTest::newRow("exclusion wins over removal")
            << QStringList { "]*.log", "*.log" } << true << "a.log" << File << Listed << Listed;

        QTest::newRow("bracket") << QStringList { "file[0-9].txt" } << true << "file7.txt" << File << Listed << Listed;
        QTest::newRow("negated bracket") << QStringList { "file[!0-9].txt" } << true << "file7.txt" << File
                                         << NotExcluded << NotExcluded;
        QTest::newRow("question mark") << QStringList { "?.bak" } << true << "x.bak" << File << Listed << Listed;
        // Inside brackets the question mark is a literal, so "what[?]" asks for a real question
        // mark and "whatX" does not fit.
        QTest::newRow("literal question mark by bracket")
            << QStringList { "what[?]" } << true << "whatX" << File << NotExcluded << NotExcluded;
        QTest::newRow("escaped star") << QStringList { "a\\*" } << true << "ab" << File << NotExcluded << NotExcluded;
        QTest::newRow("literal dot") << QStringList { "a.c" } << true << "abc" << File << NotExcluded << NotExcluded;
        // The range runs backwards, which a regular expression rejects. The pattern has to be left
        // out by itself, since one invalid piece would spoil an expression built from all
        // patterns.
        QTest::newRow("broken pattern does not disable the others")
            << QStringList { "*.o", "[z-a]" } << true << "a.o" << File << Listed << Listed;
    }
    void patterns()
    {
        QFETCH(QStringList, patterns);
        QFETCH(bool, wildcardsMatchSlash);
        QFETCH(QString, path);
        QFETCH(Type, type);
        QFETCH(LOWSYNC_EXCLUDE_TYPE, expected);
        QFETCH(LOWSYNC_EXCLUDE_TYPE, fullExpected);

        ExcludedFiles excludes(TestEnvironment::makeTempDir() + QLatin1Char('/'));
        excludes.setWildcardsMatchSlash(wildcardsMatchSlash);
        for (const auto &pattern : patterns) {
            // The expected warning must be announced before the call that can log it. QTest also
            // fails the test if the message does not come, so this checks that the skipped pattern
            // is reported.
            if (pattern == QLatin1String("[z-a]"))
                QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Skipping exclude pattern.*z-a")));
            excludes.addManualExclude(pattern);
        }
        QCOMPARE(excludes.traversalPatternMatch(path, type), expected);
        QCOMPARE(full(excludes, path, type), fullExpected);
        // A folder's matcher takes file names only, so rows about folders are left out. It has to
        // agree with the traversal answer, not with fullExpected.
        if (type == File)
            QCOMPARE(inFolder(excludes, path), expected);
    }

    // Changing the flag after a pattern was added, and after it was already used for a match, must
    // reach that pattern too. Expressions kept from the first match would still report the file as
    // Listed.
    void wildcardsMatchSlashRebuilds()
    {
        ExcludedFiles excludes(QStringLiteral("/sync/"));
        excludes.addManualExclude(QStringLiteral("docs/*.pdf"));
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("docs/sub/a.pdf"), File), Listed);
        excludes.setWildcardsMatchSlash(false);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("docs/sub/a.pdf"), File), NotExcluded);
    }

    // A list inside the sync folder applies to the folder it lies in; a list anywhere else applies
    // to the sync folder as a whole, whatever its name.
    void basePaths_data()
    {
        QTest::addColumn<QString>("listPath"); // relative to the test folder
        QTest::addColumn<QString>("basePath"); // relative to the test folder
        QTest::newRow("user list in the configuration folder") << "config/sync-exclude.lst"
                                                               << "sync/";
        QTest::newRow("list name in any case") << "config/Sync-Exclude.LST"
                                               << "sync/";
        QTest::newRow("legacy user list") << "config/exclude.lst"
                                          << "sync/";
        QTest::newRow("other list outside the folder") << "home/my-excludes.txt"
                                                       << "sync/";
        QTest::newRow("list at the root") << "sync/.sync-exclude.lst"
                                          << "sync/";
        QTest::newRow("list in a subfolder") << "sync/a/b/.sync-exclude.lst"
                                             << "sync/a/b/";
    }
    void basePaths()
    {
        QFETCH(QString, listPath);
        QFETCH(QString, basePath);
        const QString dir = TestEnvironment::makeTempDir() + QLatin1Char('/');
        ExcludedFiles excludes(dir + QStringLiteral("sync/"));
        // No file is written in this test: a path is registered and given its base without the
        // list having to exist. The second, equal call must not add another entry, which the
        // one-element lists below verify.
        excludes.addExcludeFilePath(dir + listPath);
        excludes.addExcludeFilePath(dir + listPath);
        QCOMPARE(excludes._excludeFiles.keys(), QStringList { QString(dir + basePath) });
        QCOMPARE(excludes._excludeFiles.first(), QStringList { QString(dir + listPath) });
    }

    void reloadLists()
    {
        const QString dir = TestEnvironment::makeTempDir() + QLatin1Char('/');
        const QString config = dir + QStringLiteral("config/exclude.lst");
        const QString sub = dir + QStringLiteral("sync/sub/.sync-exclude.lst");
        QVERIFY(writeFile(config, "*.tmp\n"));
        QVERIFY(writeFile(sub, "only.txt\n"));
        ExcludedFiles excludes(dir + QStringLiteral("sync/"));
        excludes.addExcludeFilePath(config);
        excludes.addExcludeFilePath(config);
        excludes.addExcludeFilePath(sub);
        // Added by hand before the reload, which reads the list files anew and has to keep this
        // pattern. The expected result also shows "*.tmp" once only, although its list was
        // registered twice.
        excludes.addManualExclude(QStringLiteral("manual"));
        QVERIFY(excludes.reloadExcludeFiles());
        QVERIFY(excludes.errorString().isEmpty());
        QCOMPARE(excludes._allExcludes.value(dir + QStringLiteral("sync/")), (QStringList { "*.tmp", "manual" }));
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a.tmp"), File), Listed);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub/only.txt"), File), Listed);

        // A deleted list is forgotten with its patterns.
        QVERIFY(QFile::remove(sub));
        // A list that has gone missing is no failure: the reload succeeds, and the entry for the
        // subfolder disappears, leaving the one for the sync folder.
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub/only.txt"), File), NotExcluded);
        QCOMPARE(excludes._excludeFiles.size(), 1);

        // Takes effect without another reload. Only the pattern added by hand goes; the one read
        // from the list stays under the same base path.
        excludes.clearManualExcludes();
        QCOMPARE(excludes._allExcludes.value(dir + QStringLiteral("sync/")), QStringList { "*.tmp" });
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("manual"), File), NotExcluded);
    }

    void unreadableListKeepsItsPatterns()
    {
        const QString dir = TestEnvironment::makeTempDir() + QLatin1Char('/');
        const QString user = dir + QStringLiteral("config/sync-exclude.lst");
        const QString other = dir + QStringLiteral("sync/sub/.sync-exclude.lst");
        QVERIFY(writeFile(user, "*.tmp\n"));
        QVERIFY(writeFile(other, "*.bak\n"));
        ExcludedFiles excludes(dir + QStringLiteral("sync/"));
        excludes.addExcludeFilePath(user);
        excludes.addExcludeFilePath(other);
        QVERIFY(excludes.reloadExcludeFiles());

        // The user list turns into something that cannot be read; the other list changes.
        QVERIFY(QFile::remove(user));
        // A folder in the file's place exists but cannot be opened for reading. Unlike withdrawn
        // file permissions, this also works when the tests run as root.
        QVERIFY(QDir().mkpath(user));
        QVERIFY(writeFile(other, "*.old\n"));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("System exclude list file could not be opened:.*sync-exclude.lst")));
        // The reload reports failure, yet it must not stop at the list it could not read. That
        // list keeps its last known patterns, so "a.tmp" stays excluded, while the other one
        // already applies "*.old" in place of "*.bak".
        QVERIFY(!excludes.reloadExcludeFiles());
        QVERIFY2(excludes.errorString().contains(user), qPrintable(excludes.errorString()));
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a.tmp"), File), Listed);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub/a.old"), File), Listed);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub/a.bak"), File), NotExcluded);

        // Readable again: its new content applies.
        QVERIFY(QDir().rmdir(user));
        QVERIFY(writeFile(user, "*.log\n"));
        QVERIFY(excludes.reloadExcludeFiles());
        // The earlier error text must not outlive a reload that succeeds.
        QVERIFY(excludes.errorString().isEmpty());
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a.tmp"), File), NotExcluded);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a.log"), File), Listed);
    }

    void brokenPatternInAList()
    {
        const QString dir = TestEnvironment::makeTempDir() + QLatin1Char('/');
        // The broken pattern sits between two valid ones, so the checks show that reading goes on
        // after it and that what came before is kept.
        QVERIFY(writeFile(dir + QStringLiteral("sync-exclude.lst"), "*.tmp\n[z-a]\n*.bak\n"));
        ExcludedFiles excludes(dir);
        excludes.addExcludeFilePath(dir + QStringLiteral("sync-exclude.lst"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Skipping exclude pattern.*z-a")));
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a.tmp"), File), Listed);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a.bak"), File), Listed);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("z"), File), NotExcluded);
    }

    void perDirectoryLists_data()
    {
        // With no other pattern loaded, a matcher might answer before looking for a folder's own
        // list. The second row makes sure the list is still found.
        QTest::addColumn<bool>("withRootList");
        QTest::newRow("with a root list") << true;
        QTest::newRow("no other pattern loaded") << false;
    }
    void perDirectoryLists()
    {
        QFETCH(bool, withRootList);
        const QString root = TestEnvironment::makeTempDir() + QLatin1Char('/');
        // The pattern "sub" bears the name of the folder holding the list. A list speaks for what
        // is below its folder, so both matchers must leave "sub" itself alone.
        QVERIFY(writeFile(root + QStringLiteral("sub/.sync-exclude.lst"), "only.txt\nsub\ninner/\n"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("sub/inner")));
        // "sub2" begins with the same letters as "sub". Comparing paths without the slash would
        // wrongly apply the list there.
        QVERIFY(QDir().mkpath(root + QStringLiteral("sub2")));
        ExcludedFiles excludes(root);
        if (withRootList)
            excludes.addManualExclude(QStringLiteral("*.tmp"));

        // The "*.tmp" pattern belongs to the root, so it reaches into "sub" as well; without it,
        // both .tmp files are kept.
        const auto rootAnswer = withRootList ? Listed : NotExcluded;
        // Parents before children, as discovery walks.
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub"), Dir), NotExcluded);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub/only.txt"), File), Listed);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub/inner"), Dir), Listed);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub/x.tmp"), File), rootAnswer);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub/other.txt"), File), NotExcluded);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub2"), Dir), NotExcluded);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub2/only.txt"), File), NotExcluded);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("only.txt"), File), NotExcluded);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("x.tmp"), File), rootAnswer);
        QCOMPARE(full(excludes, QStringLiteral("sub/only.txt"), File), Listed);
        // The folder-only pattern matches "sub/inner", and the full match carries that over to the
        // file inside.
        QCOMPARE(full(excludes, QStringLiteral("sub/inner/deep.txt"), File), Listed);
        QCOMPARE(full(excludes, QStringLiteral("sub"), Dir), NotExcluded);
    }

    void pathPatternInPerDirectoryList()
    {
        // A path pattern of a folder's list is anchored at that folder, whose name is literal.
        const QString root = TestEnvironment::makeTempDir() + QLatin1Char('/');
        // In an expression, an unescaped "[1]" would stand for the single character 1, so the list
        // would apply to a folder "a 1" and miss its own.
        QVERIFY(writeFile(root + QStringLiteral("a [1]/.sync-exclude.lst"), "out/*.bin\n"));
        ExcludedFiles excludes(root);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a [1]"), Dir), NotExcluded);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a [1]/out"), Dir), NotExcluded);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a [1]/out/x.bin"), File), Listed);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a [1]/x.bin"), File), NotExcluded);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("out/x.bin"), File), NotExcluded);
        QCOMPARE(full(excludes, QStringLiteral("a [1]/out/x.bin"), File), Listed);
    }

    void isExcluded_data()
    {
        QTest::addColumn<QString>("path"); // relative to the sync folder; "../" leaves it
        QTest::addColumn<bool>("excludeHidden");
        QTest::addColumn<bool>("expected");
        QTest::newRow("plain file") << "docs/a.txt" << true << false;
        // cleanPath resolves the "..", which gives a sibling of the sync folder. Whatever is not
        // below the sync folder counts as excluded.
        QTest::newRow("outside the folder") << "../elsewhere.txt" << false << true;
        QTest::newRow("listed extension") << "docs/a.tmp" << false << true;
        // The name "out.bin" matches nothing, so the answer has to come from the parent folder,
        // which the folder-only pattern covers.
        QTest::newRow("file in a folder-only match") << "build/out.bin" << false << true;
        QTest::newRow("folder-only match") << "build" << false << true;
        QTest::newRow("dot file, hidden excluded") << "docs/.env" << true << true;
        QTest::newRow("dot file, hidden synced") << "docs/.env" << false << false;
        QTest::newRow("in a dot folder") << ".cache/a.txt" << true << true;
        QTest::newRow("hidden attribute") << "docs/marked.txt" << true << true;
        // The list file starts with a dot but is exempt from the hidden rule, so it stays included
        // even when hidden files are left out.
        QTest::newRow("list file is no hidden file") << "docs/.sync-exclude.lst" << true << false;
        QTest::newRow("reserved name") << "docs/nul" << false << true;
    }
    void isExcluded()
    {
        QFETCH(QString, path);
        QFETCH(bool, excludeHidden);
        QFETCH(bool, expected);
        // The sync folder itself lies in a dot folder: only what is below it counts.
        const QString root = TestEnvironment::makeTempDir(QStringLiteral(".hidden")) + QStringLiteral("/sync/");
        // The same one-letter content also goes into docs/.sync-exclude.lst. Read as a list, it
        // would hold the pattern "x", which fits none of the paths in the rows.
        for (const auto *file : { "docs/a.txt", "docs/a.tmp", "build/out.bin", "docs/.env", ".cache/a.txt",
                 "docs/marked.txt", "docs/.sync-exclude.lst", "docs/nul" })
            QVERIFY(writeFile(root + QString::fromUtf8(file), "x"));
        TLN::FileSystem::setFileHidden(root + QStringLiteral("docs/marked.txt"), true);
        // Confirms that the mark was really set, so a failure in the "hidden attribute" row points
        // at isExcluded and not at the preparation.
        QVERIFY(TLN::FileSystem::isFileHidden(root + QStringLiteral("docs/marked.txt")));
        ExcludedFiles excludes(root);
        excludes.addManualExclude(QStringLiteral("*.tmp"));
        excludes.addManualExclude(QStringLiteral("build/"));
        QCOMPARE(excludes.isExcluded(QDir::cleanPath(root + path), root, excludeHidden), expected);
    }

    // Walks a tree as discovery does (parents first, nothing below an excluded folder) with
    // the shipped system list and some path patterns: the traversal and the full matcher
    // agree on every visited path, and the full matcher excludes everything below an
    // excluded folder.
    void matchersAgree()
    {
        const QString root = TestEnvironment::makeTempDir() + QLatin1Char('/');
        ExcludedFiles excludes(root);
        excludes.addExcludeFilePath(systemList());
        QVERIFY(excludes.reloadExcludeFiles());
        // Without patterns from the system list the matchers would agree far too easily, so an
        // empty result ends the test here.
        QVERIFY(!excludes._allExcludes.isEmpty());
        for (const auto *pattern : { "docs/*.pdf", "]cache/", "a/b/", "*.o" })
            excludes.addManualExclude(QString::fromUtf8(pattern));
        // A folder's own list, which traversal picks up on its way.
        QVERIFY(writeFile(root + QStringLiteral("b/.sync-exclude.lst"), "b\nx.txt\n]x.pdf\ndocs/\na/build\n"));

        // Apart from the list in "b", nothing of this tree is on disk: the walk only forms path
        // names. Names such as "b", "docs" and "build" recur at every level, so anchored patterns
        // are tried both where they apply and where they must not.
        const QStringList dirs { "a", "b", "docs", "cache", ".Trash-1000", "build" };
        const QStringList files { "x.txt", "x.o", "x.pdf", "x~", ".DS_Store", "~$doc.docx", "#x#", "Thumbs.db", "Con",
            "notes.tmp" };
        int visited = 0;
        int excludedBelow = 0;
        QStringList mismatches;
        // The lambda calls itself through the captured variable, which needs a declared type; auto
        // would not compile. The prefix is empty or ends with a slash.
        std::function<void(const QString &, int, bool)> walk = [&](const QString &prefix, int depth, bool excluded) {
            auto visit = [&](const QString &path, Type type) {
                // The full match is asked before traversal sees the same path. For "b/x.txt" to
                // agree, the list in "b" must therefore be known once "b" itself has been visited.
                const auto fullAnswer = full(excludes, path, type);
                // Traversal does not enter excluded folders, so only the full match is asked here,
                // and any answer other than NotExcluded will do.
                if (excluded) {
                    if (fullAnswer == NotExcluded)
                        mismatches.append(path + QStringLiteral(": not excluded below an excluded folder"));
                    ++excludedBelow;
                    return fullAnswer;
                }
                const auto traversal = excludes.traversalPatternMatch(path, type);
                // Differences are collected because QCOMPARE would return from the lambda only,
                // and without the value it has to deliver. It also lets one run show all of them.
                if (traversal != fullAnswer)
                    mismatches.append(QStringLiteral("%1: %2 / %3").arg(path).arg(traversal).arg(fullAnswer));
                if (type == File && inFolder(excludes, path) != traversal)
                    mismatches.append(QStringLiteral("%1: %2 in its folder").arg(path).arg(inFolder(excludes, path)));
                ++visited;
                return traversal;
            };
            for (const auto &file : files)
                visit(prefix + file, File);
            // Files are tried at depths 0 to 3 and folders at 0 to 2. That makes 1 + 6 + 36 + 216
            // = 259 places with 10 files each, plus 258 folders, or 2848 calls of visit.
            if (depth == 3)
                return;
            for (const auto &dir : dirs) {
                const auto answer = visit(prefix + dir, Dir);
                // Once a folder is excluded, the flag stays set for the whole branch below it.
                walk(prefix + dir + QLatin1Char('/'), depth + 1, excluded || answer != NotExcluded);
            }
        };
        walk(QString(), 0, false);
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join(QLatin1Char('\n'))));
        // Both counters must be well above zero; if nearly everything or nothing were excluded,
        // one half of the comparison would hardly have been exercised.
        QVERIFY(visited > 100);
        QVERIFY(excludedBelow > 100);
        // Agreement alone would also hold if the matchers were wrong in the same way, so a few
        // answers are fixed here.
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("docs/x.pdf"), File), Listed);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("b/.DS_Store"), File), Remove);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("b/#x#"), File), Listed);
    }

    // A folder's matcher keeps the rules it was made with, and answers on another thread.
    void fileMatcherKeepsItsRules()
    {
        const QString root = TestEnvironment::makeTempDir() + QLatin1Char('/');
        ExcludedFiles excludes(root);
        excludes.addManualExclude(QStringLiteral("*.tmp"));
        excludes.addManualExclude(QStringLiteral("docs/*.pdf"));
        // Taken before the two changes below. It must go on answering by the rules of this moment:
        // "a.txt" stays included, and conflict copies are still reported.
        const auto matcher = excludes.fileMatcherFor(QStringLiteral("docs"));
        excludes.addManualExclude(QStringLiteral("*.txt"));
        excludes.setExcludeConflictFiles(false);

        const QList<std::pair<QString, LOWSYNC_EXCLUDE_TYPE>> cases { { QStringLiteral("a.tmp"), Listed },
            { QStringLiteral("a.pdf"), Listed }, { QStringLiteral("a.txt"), NotExcluded },
            { QStringLiteral("desktop.ini"), Silent }, { QStringLiteral("a (conflicted copy 2024-01-01 101010).doc"), Conflict },
            { QStringLiteral("a.doc"), NotExcluded } };
        QList<LOWSYNC_EXCLUDE_TYPE> elsewhere;
        // Only the other thread writes to the result list, and it is read after join, so no lock
        // is needed. Joining before the first QCOMPARE matters too: an early return with a thread
        // still joinable would end the program.
        std::thread other([&] {
            for (const auto &c : cases)
                elsewhere.append(matcher.matchFile(c.first));
        });
        other.join();
        for (qsizetype i = 0; i < cases.size(); ++i) {
            QCOMPARE(matcher.matchFile(cases.at(i).first), cases.at(i).second);
            QCOMPARE(elsewhere.at(i), cases.at(i).second);
        }
        // The object itself does follow the later change: the same file, asked through it, is now
        // excluded by "*.txt".
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("docs/a.txt"), File), Listed);
    }
};

// The class with Q_OBJECT is defined in this source file, so the generated moc code has to be
// included below it; otherwise its meta-object would be undefined when linking.
TLN_TEST_MAIN(TestExcludedFiles)
#include "tst_excludedfiles.moc"
