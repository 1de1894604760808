/*
 * Exercises the free-standing helpers in Utility: path and URL joining, conflict file names, text
 * for sizes and times, number narrowing, and a few that touch the disk or the clock. Most slots
 * are table-driven, with the _data function giving input and expected output and the slot of the
 * same name making the call. initTestCase sets the default locale for the whole run, and the
 * expected texts with grouped digits depend on it. The conflict name tests go both ways: a name is
 * built, recognised and turned back into the original. The watch test is a single sequence whose
 * steps rely on what the earlier ones left behind.
 */
#include "testenvironment.h"
#include "utility.h"

#include <QRegularExpression>
#include <QtTest>

using namespace TLN;

// Apart from the default locale the slots share no state; those that need files make a temporary
// folder of their own.
class TestUtility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Texts such as "1,023 B" need the comma as group separator, so the result must not depend on
    // the machine's language. QLocale::system() is not affected by this.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void slashes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("trailing");
        QTest::addColumn<QString>("noTrailing");
        QTest::addColumn<QString>("leading");
        QTest::addColumn<QString>("noLeading");
        QTest::newRow("empty") << ""
                               << "/"
                               << ""
                               << "/"
                               << "";
        // A lone slash is the root, and both removing functions leave it alone instead of
        // returning an empty path.
        QTest::newRow("slash") << "/"
                               << "/"
                               << "/"
                               << "/"
                               << "/";
        QTest::newRow("plain") << "a/b"
                               << "a/b/"
                               << "a/b"
                               << "/a/b"
                               << "a/b";
        QTest::newRow("both") << "/a/"
                              << "/a/"
                              << "/a"
                              << "/a/"
                              << "a/";
        // One slash at most is removed, so "a//" becomes "a/" and is not cleaned up further.
        // Adding stops as soon as there is one.
        QTest::newRow("double trailing") << "a//"
                                         << "a//"
                                         << "a/"
                                         << "/a//"
                                         << "a//";
        QTest::newRow("double leading") << "//a"
                                        << "//a/"
                                        << "//a"
                                        << "//a"
                                        << "/a";
    }
    void slashes()
    {
        QFETCH(QString, trailing);
        QFETCH(QString, noTrailing);
        QFETCH(QString, leading);
        QFETCH(QString, noLeading);
        QFETCH(QString, path);
        QCOMPARE(Utility::trailingSlashPath(path), trailing);
        QCOMPARE(Utility::noTrailingSlashPath(path), noTrailing);
        QCOMPARE(Utility::leadingSlashPath(path), leading);
        QCOMPARE(Utility::noLeadingSlashPath(path), noLeading);
    }

    void concatUrlPath_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("append");
        QTest::addColumn<QString>("expected");
        // The joint gets exactly one slash whether both sides, one side or neither supplies it, as
        // this row and the next two show.
        QTest::newRow("both slashes") << "https://h/remote.php/dav/"
                                      << "/files/x"
                                      << "https://h/remote.php/dav/files/x";
        QTest::newRow("no slashes") << "https://h/remote.php/dav"
                                    << "files/x"
                                    << "https://h/remote.php/dav/files/x";
        QTest::newRow("one slash") << "https://h/a/"
                                   << "b"
                                   << "https://h/a/b";
        // With nothing to append the path is left as it is: no slash is added after "a", while the
        // query is still replaced.
        QTest::newRow("empty append") << "https://h/a?old=1"
                                      << ""
                                      << "https://h/a?q=v";
        QTest::newRow("no path") << "https://h"
                                 << "status.php"
                                 << "https://h/status.php";
        // The text to append is taken as decoded. Its # and ? are percent-encoded, as otherwise
        // they would start a fragment or a query, while the %20 already in the base URL is not
        // encoded twice.
        QTest::newRow("decoded characters") << "https://h/a%20b/"
                                            << "c d#e?f"
                                            << "https://h/a%20b/c%20d%23e%3Ff";
        QTest::newRow("query replaced") << "https://h/a?old=1"
                                        << "b"
                                        << "https://h/a/b?q=v";
    }
    void concatUrlPath()
    {
        QFETCH(QString, url);
        QFETCH(QString, append);
        QFETCH(QString, expected);
        QUrlQuery query;
        // The word "old" in a row's URL is the switch for passing a query, so a new row containing
        // it must expect "?q=v" in the result.
        if (url.contains(QLatin1String("old"))) {
            query.addQueryItem(QStringLiteral("q"), QStringLiteral("v"));
        }
        const QUrl result = Utility::concatUrlPath(QUrl(url), append, query);
        QCOMPARE(result.toString(QUrl::FullyEncoded), expected);
    }

    void concatUrlPathEmptyQueryRemovesQuery()
    {
        // Leaving out the query argument does not mean "keep it": the query that the URL already
        // had is dropped.
        const QUrl result = Utility::concatUrlPath(QUrl(QStringLiteral("https://h/a?x=1")), QStringLiteral("b"));
        QVERIFY(!result.hasQuery());
    }

    void syncRootRelative_data()
    {
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("expected");
        QTest::newRow("below") << "/Photos/2024/a.jpg"
                               << "/Photos"
                               << "2024/a.jpg";
        // The trailing slash disappears from the result as well as from the root, so a folder
        // gives "2024" and not "2024/".
        QTest::newRow("root with slash") << "/Photos/2024/"
                                         << "/Photos/"
                                         << "2024";
        // A path outside the root comes back unchanged, with its leading slash. That slash is what
        // tells it from a relative result.
        QTest::newRow("outside") << "/Other/a.jpg"
                                 << "/Photos"
                                 << "/Other/a.jpg";
        // The root must end at a slash in the path. A bare prefix test would cut this into
        // "Old/a.jpg".
        QTest::newRow("prefix of a name") << "/PhotosOld/a.jpg"
                                          << "/Photos"
                                          << "/PhotosOld/a.jpg";
        QTest::newRow("case matters") << "/photos/a.jpg"
                                      << "/Photos"
                                      << "/photos/a.jpg";
        QTest::newRow("server root") << "/a/b/"
                                     << "/"
                                     << "a/b";
        // An empty root behaves like the server root "/".
        QTest::newRow("empty root") << "/a/b"
                                    << ""
                                    << "a/b";
    }
    void syncRootRelative()
    {
        QFETCH(QString, full);
        QFETCH(QString, root);
        QFETCH(QString, expected);
        QCOMPARE(Utility::fullRemotePathToRemoteSyncRootRelative(full, root), expected);
    }

    void driveRoot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("root");
        QTest::newRow("C:") << "C:" << true;
        QTest::newRow("c:/") << "c:/" << true;
        QTest::newRow("C:\\") << "C:\\" << true;
        // The character before the colon has to be a letter.
        QTest::newRow("1:") << "1:" << false;
        QTest::newRow("C:x") << "C:x" << false;
        // Anything after the one permitted slash makes it an ordinary path below the drive.
        QTest::newRow("C:/x") << "C:/x" << false;
        QTest::newRow("C") << "C" << false;
        QTest::newRow("/") << "/" << false;
    }
    void driveRoot()
    {
        QFETCH(bool, root);
        QFETCH(QString, path);
        QCOMPARE(Utility::isPathWindowsDrivePartitionRoot(path), root);
    }

    void fileNamesEqual()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("equal"));
        QVERIFY(Test::writeFile(dir + QStringLiteral("/File.txt"), "x"));
        // The strings differ but lead to the same file, so the comparison has to resolve the paths
        // first.
        QVERIFY(Utility::fileNamesEqual(dir + QStringLiteral("/File.txt"), dir + QStringLiteral("/./File.txt")));
        // A path that does not exist equals nothing, not even itself. Equal strings are not
        // enough.
        QVERIFY(!Utility::fileNamesEqual(dir + QStringLiteral("/none"), dir + QStringLiteral("/none")));
        // Where case counts on disk this makes a second file next to File.txt, so the comparison
        // below rests on the flag alone.
        QVERIFY(Test::writeFile(dir + QStringLiteral("/file.txt"), "y"));
        // Two real files that differ only in case: equal only where case does not count.
        QCOMPARE(Utility::fileNamesEqual(dir + QStringLiteral("/File.txt"), dir + QStringLiteral("/file.txt")),
            Utility::fsCasePreserving());
    }

    void caseFlagFollowsEnvironment()
    {
        // Registered a second time with "PELLION_TEST_CASE_PRESERVING=0".
        const QByteArray value = qgetenv("PELLION_TEST_CASE_PRESERVING");
        // Unset or empty means true. Otherwise the value is read as a number, and text that is no
        // number reads as 0 and so means false.
        QCOMPARE(Utility::fsCasePreserving(), value.isEmpty() || value.toInt() != 0);
    }

    void sanitizeAndEscape()
    {
        // Forbidden characters are removed, not replaced, so different inputs can end up as the
        // same name.
        QCOMPARE(Utility::sanitizeForFileName(QStringLiteral("a/b?c<d>e\\f:g*h|i\"j")), QStringLiteral("abcdefghij"));
        // The tab, the zero-width space and U+E0001 vanish. The last one lies beyond U+FFFF and
        // takes two QChars, so both halves have to go; é, the space and the parentheses stay.
        QCOMPARE(Utility::sanitizeForFileName(QStringLiteral("t\tab\u200Bz\U000E0001\u00e9 (x)")),
            QStringLiteral("tabz\u00e9 (x)"));
        // Quotes are escaped too, so the result can be put inside an HTML attribute as well as in
        // text.
        QCOMPARE(Utility::escape(QStringLiteral("<a href=\"x\">&</a>")),
            QStringLiteral("&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"));
    }

    // What a server names can reach a terminal or a window: no character of it may act there.
    void escapeControlCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QStringLiteral("Docs/a b.txt") << QStringLiteral("Docs/a b.txt");
        // Backslashes are not doubled, so the output cannot be turned back reliably: a name that
        // really contains "\x1b" as four characters looks like an escaped one.
        QTest::newRow("backslashes stay")
            << QStringLiteral("Sabre\\DAV\\Exception\\Forbidden") << QStringLiteral("Sabre\\DAV\\Exception\\Forbidden");
        QTest::newRow("title, bell, screen clear")
            << QStringLiteral("\x1b]0;owned\x07\x1b[2Jx") << QStringLiteral("\\x1b]0;owned\\x07\\x1b[2Jx");
        // Carriage return and line feed become \x0d and \x0a, so one name cannot appear as two log
        // lines.
        QTest::newRow("forged line") << QStringLiteral("a\rb\nFAKE-LINE all files synced")
                                     << QStringLiteral("a\\x0db\\x0aFAKE-LINE all files synced");
        QTest::newRow("C1 control and DEL") << QStringLiteral("a\u009b2Jb\x7f") << QStringLiteral("a\\x9b2Jb\\x7f");
        QTest::newRow("reordering and line separators")
            << QStringLiteral("gpj.\u202etxt\u2028x") << QStringLiteral("gpj.\\u202etxt\\u2028x");
        // Only characters that act are escaped; ordinary letters and signs outside ASCII remain
        // readable.
        QTest::newRow("non-ASCII stays") << QStringLiteral("caf\u00e9 \u20ac") << QStringLiteral("caf\u00e9 \u20ac");
    }

    void escapeControlCharacters()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(Utility::escapeControlCharacters(text), shown);
    }

    void sortFilenames()
    {
        QStringList names
            = { QStringLiteral("file10"), QStringLiteral("File2"), QStringLiteral("file1"), QStringLiteral("a") };
        Utility::sortFilenames(names);
        // Digits compare as numbers, so 2 comes before 10, and case is ignored, so File2 falls
        // between file1 and file10.
        QCOMPARE(names, QStringList({ "a", "file1", "File2", "file10" }));
    }

    void freeDiskSpace()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("space"));
        QVERIFY(Utility::freeDiskSpace(dir) > 0);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not read the free disk space")));
        // -1 means "could not be read" and must be told apart from 0, a full disk.
        QCOMPARE(Utility::freeDiskSpace(dir + QStringLiteral("/missing/deeper")), qint64(-1));
    }

    void conflictNames_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("conflict");
        QTest::addColumn<QString>("caseClash");
        // Parentheses in the user name turn into underscores, so the tag's own closing parenthesis
        // remains the one that ends it.
        QTest::newRow("extension") << "Documents/report.txt"
                                   << "Ann (work)"
                                   << "Documents/report (conflicted copy Ann _work_ 2024-03-05 142501).txt"
                                   << "Documents/report (case clash from 2024-03-05 142501).txt";
        QTest::newRow("no user") << "Notes.md"
                                 << ""
                                 << "Notes (conflicted copy 2024-03-05 142501).md"
                                 << "Notes (case clash from 2024-03-05 142501).md";
        // The tag goes before the last dot, so of "x.tar.gz" only ".gz" counts as the extension.
        QTest::newRow("two dots") << "a/x.tar.gz"
                                  << "bo"
                                  << "a/x.tar (conflicted copy bo 2024-03-05 142501).gz"
                                  << "a/x.tar (case clash from 2024-03-05 142501).gz";
        // A dot at the start of the name does not begin an extension, so the tag goes at the end.
        // Otherwise the name would start with the tag.
        QTest::newRow("dot file") << "a/.bashrc"
                                  << "bo"
                                  << "a/.bashrc (conflicted copy bo 2024-03-05 142501)"
                                  << "a/.bashrc (case clash from 2024-03-05 142501)";
        QTest::newRow("no extension") << "a/Makefile"
                                      << "bo"
                                      << "a/Makefile (conflicted copy bo 2024-03-05 142501)"
                                      << "a/Makefile (case clash from 2024-03-05 142501)";
        // The search for a dot stops at the last slash; the one in "dir.old" must not split the
        // path.
        QTest::newRow("dot in folder") << "dir.old/readme"
                                       << "bo"
                                       << "dir.old/readme (conflicted copy bo 2024-03-05 142501)"
                                       << "dir.old/readme (case clash from 2024-03-05 142501)";
        QTest::newRow("unsafe user") << "r.txt"
                                     << "a/b:c"
                                     << "r (conflicted copy abc 2024-03-05 142501).txt"
                                     << "r (case clash from 2024-03-05 142501).txt";
        // The user name was given but nothing of it survives, so its place stays empty between two
        // spaces. With no user at all there is one space, as in the second row.
        QTest::newRow("user of unsafe characters only") << "r.txt"
                                                        << "/:"
                                                        << "r (conflicted copy  2024-03-05 142501).txt"
                                                        << "r (case clash from 2024-03-05 142501).txt";
    }
    void conflictNames()
    {
        QFETCH(QString, file);
        QFETCH(QString, user);
        QFETCH(QString, conflict);
        QFETCH(QString, caseClash);
        // 14:25:01 appears as 142501 in the name. Colons are not allowed in file names on Windows.
        const QDateTime when(QDate(2024, 3, 5), QTime(14, 25, 1), Qt::UTC);
        const QString made = Utility::makeConflictFileName(file, when, user);
        QCOMPARE(made, conflict);
        QVERIFY(Utility::isConflictFile(made));
        QVERIFY(!Utility::isCaseClashConflictFile(made));
        QVERIFY(!Utility::isConflictFile(file));
        // The exact inverse of building the name: folder, name and extension come back byte for
        // byte, whatever user name was put in.
        QCOMPARE(Utility::conflictFileBaseNameFromPattern(made.toUtf8()), file.toUtf8());

        const QString clash = Utility::makeCaseClashConflictFileName(file, when);
        QCOMPARE(clash, caseClash);
        QVERIFY(Utility::isCaseClashConflictFile(clash));
        // A case clash also counts as a conflict, so code that treats the two differently has to
        // ask isCaseClashConflictFile first.
        QVERIFY(Utility::isConflictFile(clash));
    }

    void conflictRecognition_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("conflict");
        QTest::addColumn<bool>("caseClash");
        QTest::addColumn<QByteArray>("baseName");
        // The older "_conflict-" spelling is still recognised, since files with such names may
        // already be on users' disks.
        QTest::newRow("older marker") << "report_conflict-20240305-142501.txt" << true << false
                                      << QByteArray("report.txt");
        QTest::newRow("older marker in path")
            << "d/report_conflict-20240305-142501.txt" << true << false << QByteArray("d/report.txt");
        // isConflictFile looks at the file name alone, but the base name function searches the
        // whole path and strips the folder's tag. Ask isConflictFile before using its result.
        QTest::newRow("marker in folder only")
            << "a (conflicted copy 2020-01-01 000000)/b.txt" << false << false << QByteArray("a/b.txt");
        // One call removes the last tag alone, which gives the file that this copy was made from
        // and not the first original.
        QTest::newRow("conflict of a conflict")
            << "a (conflicted copy 2020-01-01 000000) (conflicted copy 2021-01-01 000000).txt" << true << false
            << QByteArray("a (conflicted copy 2020-01-01 000000).txt");
        // The extension starts after the closing parenthesis, so the dot in "j.doe" does not cut
        // the name short.
        QTest::newRow("dot in user name")
            << "r (conflicted copy j.doe 2020-01-01 000000).txt" << true << false << QByteArray("r.txt");
        // A case clash name has no base name to offer: the result is empty although the path
        // counts as a conflict.
        QTest::newRow("case clash only") << "n (case clash from 2024-03-05 142501).md" << true << true << QByteArray();
        QTest::newRow("wrong case marker")
            << "r (Conflicted Copy 2020-01-01 000000).txt" << false << false << QByteArray();
        QTest::newRow("plain") << "plain.txt" << false << false << QByteArray();
    }
    void conflictRecognition()
    {
        QFETCH(bool, conflict);
        QFETCH(bool, caseClash);
        QFETCH(QByteArray, baseName);
        QFETCH(QString, path);
        QCOMPARE(Utility::isConflictFile(path), conflict);
        QCOMPARE(Utility::isCaseClashConflictFile(path), caseClash);
        QCOMPARE(Utility::conflictFileBaseNameFromPattern(path.toUtf8()), baseName);
    }

    void normalizeEtag_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("normalized");
        // The quotes have to go first; as long as they are there the value does not end in
        // "-gzip".
        QTest::newRow("quoted gzip") << QByteArray("\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("gzip") << QByteArray("abc-gzip") << QByteArray("abc");
        QTest::newRow("quoted") << QByteArray("\"abc\"") << QByteArray("abc");
        // A weak tag begins with W and not with a quote, so it is left whole, its inner quotes
        // included.
        QTest::newRow("weak") << QByteArray("W/\"abc\"") << QByteArray("W/\"abc\"");
        // One character cannot be both the opening and the closing quote, so it is kept instead of
        // cutting a string shorter than two.
        QTest::newRow("lone quote") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("plain") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void normalizeEtag()
    {
        QFETCH(QByteArray, normalized);
        QFETCH(QByteArray, etag);
        QCOMPARE(Utility::normalizeEtag(etag), normalized);
    }

    void octetsToString_data()
    {
        QTest::addColumn<qint64>("octets");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1,023 B";
        QTest::newRow("1024") << qint64(1024) << "1 KB";
        // 1536 bytes are 1.5 KB, but KB is shown without decimals and so becomes 2.
        QTest::newRow("1536 rounds up") << qint64(1536) << "2 KB";
        QTest::newRow("1 MB") << qint64(1048576) << "1 MB";
        // From MB upwards small values get one decimal; the "1 MB" row shows that a decimal of
        // zero is left out.
        QTest::newRow("1.5 MB") << qint64(1572864) << "1.5 MB";
        QTest::newRow("9.5 MB") << qint64(9961472) << "9.5 MB";
        // 9.9500008 MB lies above 9.95, so it is a whole number.
        QTest::newRow("just above 9.95 MB") << qint64(10433332) << "10 MB";
        // 9.95 MB is 10433331.2 bytes, so these two rows are the nearest whole byte counts on
        // either side. The lower one keeps its decimal and shows 9.9.
        QTest::newRow("just below 9.95 MB") << qint64(10433331) << "9.9 MB";
        QTest::newRow("10 MB") << qint64(10485760) << "10 MB";
        // 1023 MB is still below 1 GB, so the unit stays and the digits are grouped.
        QTest::newRow("large MB grouped") << qint64(1023) * 1048576 << "1,023 MB";
        QTest::newRow("1 GB") << qint64(1073741824) << "1 GB";
        QTest::newRow("2.5 TB") << qint64(5) * 1099511627776LL / 2 << "2.5 TB";
    }
    void octetsToString()
    {
        QFETCH(QString, text);
        QFETCH(qint64, octets);
        QCOMPARE(Utility::octetsToString(octets), text);
    }

    void compactFormatDouble_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("precision");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("text");
        // Formatting with the given precision comes first, then zeros at the end of the decimals
        // are dropped: 100.0 in the next row becomes "100".
        QTest::newRow("12.50") << 12.50 << 1 << ""
                               << "12.5";
        QTest::newRow("100.0") << 100.0 << 1 << ""
                               << "100";
        QTest::newRow("percent") << 7.0 << 0 << "%"
                                 << "7 %";
        // Without decimals there is nothing to trim. Cutting zeros blindly would turn 100 into 1.
        QTest::newRow("zero decimals keep zeros") << 100.0 << 0 << ""
                                                  << "100";
        // A unit is set off by one space, and an empty unit leaves no space behind.
        QTest::newRow("rounded") << 2.345 << 2 << "MB"
                                 << "2.35 MB";
    }
    void compactFormatDouble()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QFETCH(int, precision);
        QFETCH(QString, unit);
        // The guard reads the system locale, which the default set in initTestCase does not
        // change, so a machine that writes 12,5 skips the row.
        if (QLocale::system().decimalPoint() != QLatin1String(".")) {
            QSKIP("needs a system locale with a decimal point");
        }
        QCOMPARE(Utility::compactFormatDouble(value, precision, unit), text);
    }

    void durations_data()
    {
        QTest::addColumn<quint64>("msecs");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");
        QTest::newRow("0") << quint64(0) << "0 second(s)"
                           << "0 second(s)";
        QTest::newRow("400 ms") << quint64(400) << "0 second(s)"
                                << "0 second(s)";
        // The single-unit form rounds 59.999 to 60 and does not move on to "1 minute(s)"; the
        // two-unit form cuts off and shows 59.
        QTest::newRow("59999") << quint64(59999) << "60 second(s)"
                               << "59 second(s)";
        QTest::newRow("1 h") << quint64(3600000) << "1 hour(s)"
                             << "1 hour(s)";
        // 1.5 hours round up to 2 in the single-unit form, while the two-unit form keeps the rest
        // as 30 minutes.
        QTest::newRow("1.5 h") << quint64(5400000) << "2 hour(s)"
                               << "1 hour(s) 30 minute(s)";
        // Two units are the limit: the minute and the second are dropped. 25 hours and a bit are
        // still nearest to one day.
        QTest::newRow("1 d 1 h 1 m 1 s") << quint64(90061000) << "1 day(s)"
                                         << "1 day(s) 1 hour(s)";
        // A month counts as 30 days here: 45 days are one month and 15 days, or 1.5 months,
        // rounded to 2.
        QTest::newRow("45 days") << quint64(45) * 86400000 << "2 month(s)"
                                 << "1 month(s) 15 day(s)";
        // A year counts as 365 days. The 35 days left over hold one month, and the last 5 days are
        // not shown.
        QTest::newRow("400 days") << quint64(400) * 86400000 << "1 year(s)"
                                  << "1 year(s) 1 month(s)";
    }
    void durations()
    {
        QFETCH(QString, one);
        QFETCH(QString, two);
        QFETCH(quint64, msecs);
        QCOMPARE(Utility::durationToDescriptiveString1(msecs), one);
        QCOMPARE(Utility::durationToDescriptiveString2(msecs), two);
    }

    void timeAgo_data()
    {
        QTest::addColumn<qint64>("secondsBefore");
        QTest::addColumn<QString>("text");
        // A negative offset places the time one second after the reference.
        QTest::newRow("future") << qint64(-1) << "in the future";
        QTest::newRow("0 s") << qint64(0) << "now";
        QTest::newRow("4 s") << qint64(4) << "now";
        // From 5 seconds on the smallest step shown is one minute, so there is no text in seconds.
        QTest::newRow("5 s") << qint64(5) << "1m";
        QTest::newRow("29 s") << qint64(29) << "1m";
        QTest::newRow("30 s") << qint64(30) << "1m";
        // Minutes are rounded: 90 seconds are 1.5 minutes and show as 2m.
        QTest::newRow("90 s") << qint64(90) << "2m";
        // Rounding does not carry into the next unit, so the last second of the hour shows 60m and
        // not 1h.
        QTest::newRow("3599 s") << qint64(3599) << "60m";
        QTest::newRow("2 h") << qint64(7300) << "2h";
        QTest::newRow("2 days") << qint64(2 * 86400) << "2d";
    }
    void timeAgo()
    {
        QFETCH(QString, text);
        QFETCH(qint64, secondsBefore);
        const QDateTime from(QDate(2024, 3, 5), QTime(14, 0), Qt::UTC);
        QCOMPARE(Utility::timeAgoInWords(from.addSecs(-secondsBefore), from), text);
    }

    void timeAgoAcrossMidnight()
    {
        // A calendar day has passed although fewer than 24 hours have.
        const QDateTime from(QDate(2024, 3, 5), QTime(0, 10), Qt::UTC);
        // 20 minutes before 00:10 is 23:50 on the previous date. Days are counted by the calendar,
        // and that check comes before hours and minutes.
        QCOMPARE(Utility::timeAgoInWords(from.addSecs(-20 * 60), from), QStringLiteral("1d"));
        // Without a second argument the current time is the reference.
        QCOMPARE(Utility::timeAgoInWords(QDateTime::currentDateTimeUtc().addSecs(-120)), QStringLiteral("2m"));
    }

    void formatFingerprint()
    {
        QCOMPARE(Utility::formatFingerprint("a1b2c3"), QStringLiteral("a1:b2:c3"));
        // Digits are taken in pairs, and the odd "d" at the end is dropped. The false argument
        // puts spaces where colons would be.
        QCOMPARE(Utility::formatFingerprint("a1b2c3d", false), QStringLiteral("a1 b2 c3"));
        QCOMPARE(Utility::formatFingerprint("a", true), QString());
    }

    void userAgent()
    {
        const QString agent = QString::fromLatin1(Utility::userAgentString());
        const QRegularExpression pattern(
            QStringLiteral("^Mozilla/5\\.0 \\(Windows\\) ostrel/([^ ]+) \\(([^,]+), ([^-]+)-(.+) ClientArchitecture: "
                           "(.+) OsArchitecture: (.+)\\)$"));
        const auto match = pattern.match(agent);
        // Stops here with the actual text when the pattern does not fit; the captures below would
        // merely be empty strings.
        QVERIFY2(match.hasMatch(), qPrintable(agent));
        QCOMPARE(match.captured(1), QStringLiteral(TLN_VERSION_STRING));
        QCOMPARE(match.captured(2), QCoreApplication::applicationName());
        QCOMPARE(match.captured(5), QSysInfo::buildCpuArchitecture());
        QCOMPARE(match.captured(6), QSysInfo::currentCpuArchitecture());

        QCOMPARE(Utility::friendlyUserAgentString(),
            (QSysInfo::machineHostName() + QStringLiteral(" (Desktop Client - Windows)")).toUtf8());
        QVERIFY(!Utility::platformName().isEmpty());
        // No installed binary's version is available in this set-up, and the result is then an
        // empty version rather than an error.
        QVERIFY(Utility::versionOfInstalledBinary().isEmpty());
    }

    void narrowing_data()
    {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<int>("asInt");
        QTest::addColumn<quint32>("asUint");
        QTest::newRow("small") << quint64(42) << 42 << quint32(42);
        QTest::newRow("int max") << quint64(2147483647) << 2147483647 << quint32(2147483647);
        // Three thousand million is too big for int but fits in 32 unsigned bits, so the two
        // results differ in this row.
        QTest::newRow("3e9") << quint64(3000000000) << 2147483647 << quint32(3000000000u);
        QTest::newRow("uint max") << quint64(4294967295u) << 2147483647 << quint32(4294967295u);
        // 2 to the power of 32 would become 0 if the upper bits were simply cut off. The largest
        // value is returned instead.
        QTest::newRow("beyond") << (quint64(1) << 32) << 2147483647 << quint32(4294967295u);
    }
    void narrowing()
    {
        QFETCH(quint64, size);
        QFETCH(int, asInt);
        QFETCH(quint32, asUint);
        // A copy is passed because the function changes its argument: afterwards the variable
        // holds the limited size too, as the next check shows. Pass a copy wherever the full size
        // is still needed.
        quint64 forInt = size;
        QCOMPARE(Utility::convertSizeToInt(forInt), asInt);
        QCOMPARE(forInt, quint64(std::min<quint64>(size, 2147483647)));
        quint64 forUint = size;
        QCOMPARE(Utility::convertSizeToDWORD(forUint), asUint);
        QCOMPARE(forUint, quint64(asUint));
        std::size_t native = size;
        QCOMPARE(Utility::convertSizeToUint(native), asUint);
        QCOMPARE(quint64(native), quint64(asUint));
    }

    void timeConversions()
    {
        const QDateTime dt = Utility::qDateTimeFromTime_t(1700000000);
        // The same moment expressed in local time. The count of seconds since the epoch does not
        // depend on the zone.
        QCOMPARE(dt.timeSpec(), Qt::LocalTime);
        QCOMPARE(dt.toSecsSinceEpoch(), qint64(1700000000));
        QCOMPARE(Utility::qDateTimeToTime_t(dt), qint64(1700000000));
        // Truncated towards zero, also before 1970.
        QCOMPARE(Utility::qDateTimeToTime_t(QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC)), qint64(-1));
        // 1999 ms give 1, since the fraction is cut off and not rounded. Flooring would also give
        // 1 here but -2 for the row before 1970.
        QCOMPARE(Utility::qDateTimeToTime_t(QDateTime::fromMSecsSinceEpoch(1999, Qt::UTC)), qint64(1));
    }

    void randRange()
    {
        for (int i = 0; i < 2000; ++i) {
            const int r = Utility::rand();
            // The upper bound is exclusive: 32766 is the largest result accepted. 2000 draws are a
            // sample, not a proof.
            QVERIFY(r >= 0 && r < 32767);
        }
    }

    void writeRandomFile()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("random"));
        const QString path = dir + QStringLiteral("/r.txt");
        QVERIFY(Utility::writeRandomFile(path, 500));
        const QByteArray data = Test::readFile(path);
        QVERIFY(data.size() >= 500); // line feeds may become two bytes
        // The cast matters where char is signed: a byte such as 0x80 would be negative and slip
        // through the comparison.
        QVERIFY(std::all_of(data.cbegin(), data.cend(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        // Writing to the same path replaces the 500 characters from before, and a size of 0 leaves
        // an empty file.
        QVERIFY(Utility::writeRandomFile(path, 0));
        QVERIFY(Test::readFile(path).isEmpty());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not open")));
        // A missing parent folder is not created; the call warns and returns false.
        QVERIFY(!Utility::writeRandomFile(dir + QStringLiteral("/missing/r.txt"), 10));
    }

    void stopWatch()
    {
        Utility::StopWatch watch;
        QVERIFY(watch.startTime().isNull());
        // Asking for a lap that was not recorded gives a null time, or 0 as a duration. The 0
        // alone does not tell a missing lap from an instant one.
        QVERIFY(watch.timeOfLap(QStringLiteral("never")).isNull());
        QCOMPARE(watch.durationOfLap(QStringLiteral("never")), quint64(0));

        // Stopping a watch that never ran starts it first.
        QVERIFY(watch.stop() < 1000);
        QVERIFY(watch.startTime().isValid());
        QCOMPARE(watch.startTime().timeSpec(), Qt::UTC);

        // Starting again sets a new start time, so the laps below are measured from here.
        watch.start();
        QTest::qSleep(20);
        const quint64 lap = watch.addLapTime(QStringLiteral("lap"));
        QVERIFY(lap >= 20);
        QCOMPARE(watch.durationOfLap(QStringLiteral("lap")), lap);
        // The time of a lap is worked out as start time plus duration, so it stays exact even if
        // the system clock moves in between.
        QCOMPARE(watch.timeOfLap(QStringLiteral("lap")), watch.startTime().addMSecs(qint64(lap)));
        const quint64 total = watch.stop();
        QVERIFY(total >= lap);
        // stop() stores its total as a lap under this reserved name. A lap of the caller's own
        // must not use it.
        QCOMPARE(watch.durationOfLap(QStringLiteral("_STOPWATCH_END")), total);
        QCOMPARE(watch.durationOfLap(QStringLiteral("lap")), lap); // kept after stop

        watch.reset();
        // reset() forgets the laps as well as the running time, unlike stop().
        QCOMPARE(watch.durationOfLap(QStringLiteral("lap")), quint64(0));
        QCOMPARE(watch.startTime(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        // After a reset the start time is the epoch, while on a new watch it is null. Testing for
        // null therefore does not reveal a watch that was reset.
        QVERIFY(!watch.startTime().isNull());

        // The first lap starts a stopped watch.
        QVERIFY(watch.addLapTime(QStringLiteral("first")) < 1000);
        // A start time later than the epoch shows that addLapTime really started the watch and did
        // not just measure from the reset value.
        QVERIFY(watch.startTime() > QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    }
};

TLN_TEST_MAIN(TestUtility)
#include "tst_utility.moc"
