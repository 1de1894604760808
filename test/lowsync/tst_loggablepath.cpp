// What log lines may show of a path: plain outside encrypted folders, the server's encrypted name
// or a redacted tag inside them.

#include "loggablepath.h"

#include <QtTest>

using namespace TLN;

// The folders marked in initTestCase stay in force for the tests that follow, so every expectation
// below depends on them.
class TestLoggablePath : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // One mark is relative and the other is absolute with a trailing slash; the rows below
        // show that both spellings work.
        LoggablePath::markEncryptedFolder(QStringLiteral("vault"));
        LoggablePath::markEncryptedFolder(QStringLiteral("/home/user/Sync/vault/"));
    }

    void of_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("inside");
        QTest::addColumn<QString>("encrypted");
        QTest::addColumn<bool>("redacted");
        QTest::addColumn<QString>("shown");
        const QString mangled = QStringLiteral("vault/0123456789abcdef0123456789abcdef");
        QTest::newRow("plain") << "docs/report.txt" << false << QString() << false << "docs/report.txt";
        // An empty path stays empty even when flagged as inside, so no tag is made up for it.
        QTest::newRow("empty") << "" << true << QString() << false << "";
        QTest::newRow("server name known") << "vault/report.txt" << true << mangled << false << mangled;
        QTest::newRow("inside, no server name") << "vault/new/report.txt" << true << QString() << true << "";
        // The caller says "not inside", yet the marked folder above the path is enough to redact
        // it.
        QTest::newRow("below a marked folder") << "vault/report.txt" << false << QString() << true << "";
        QTest::newRow("below the marked local folder")
            << "/home/user/Sync/vault/sub/report.txt" << false << QString() << true << "";
        // Just the content is hidden: the name of the marked folder remains readable.
        QTest::newRow("the marked folder itself") << "vault" << false << QString() << false << "vault";
        // The match ends at a path separator, so "vaults" is not taken for something inside
        // "vault".
        QTest::newRow("a sibling sharing the prefix")
            << "vaults/report.txt" << false << QString() << false << "vaults/report.txt";
    }

    void of()
    {
        QFETCH(QString, path);
        QFETCH(bool, inside);
        QFETCH(QString, encrypted);
        QFETCH(bool, redacted);
        QFETCH(QString, shown);
        const QString result = LoggablePath::of(path, inside, encrypted);
        if (!redacted) {
            QCOMPARE(result, shown);
            return;
        }
        // The tag is computed afresh for the comparison, which works because a path keeps its tag
        // within a process.
        QCOMPARE(result, LoggablePath::redacted(path));
        QVERIFY(!result.contains(QStringLiteral("report")));
        QVERIFY(!result.contains(QStringLiteral("vault")));
    }

    // One path keeps one tag in a process, so lines about it can be followed; others differ.
    void tagIsStablePerPath()
    {
        const QString a = QStringLiteral("vault/a.txt");
        QCOMPARE(LoggablePath::redacted(a), LoggablePath::redacted(a));
        QVERIFY(LoggablePath::redacted(a) != LoggablePath::redacted(QStringLiteral("vault/b.txt")));
        // With the other arguments left to their defaults, the marked folder alone decides.
        QCOMPARE(LoggablePath::of(a), LoggablePath::redacted(a));
    }
};

QTEST_GUILESS_MAIN(TestLoggablePath)
#include "tst_loggablepath.moc"
