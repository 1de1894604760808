// Listing replies that once got past the parser's checks.
#include "networkjobs.h"
#include "testenvironment.h"

#include <QTest>

using namespace TLN;

// Hands two-entry listings straight to the parser, without a server, and checks both the verdict
// and the names that were reported before it.
class TestLsColFuzzRegressions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testClimbingHrefIsRefused_data()
    {
        QTest::addColumn<QByteArray>("href");
        QTest::addColumn<QString>("expectedPath");
        QTest::addColumn<bool>("ok");

        // Normalising cannot remove a ".." above the root, so it survives into the path.
        QTest::newRow("above the root") << QByteArray("/../etc/passwd") << "/" << false;
        // The check has to see the decoded path: "%2E%2E" is ".." only after percent-decoding.
        QTest::newRow("above the root, encoded") << QByteArray("/%2E%2E/x") << "/" << false;
        QTest::newRow("above the root, doubled slash") << QByteArray("//../x") << "/" << false;
        // The first ".." cancels "a"; the second has nothing left to cancel.
        QTest::newRow("up and beyond the root") << QByteArray("/a/../../x") << "/" << false;
        // Dropping the surplus ".." would leave "/dav/x", which lies below the expected folder and
        // would pass.
        QTest::newRow("above the root, below a folder") << QByteArray("/dav/../../dav/x") << "/dav" << false;
        // Dots that are part of a name and ".." that stays inside are fine.
        QTest::newRow("dots in a name") << QByteArray("/a/..b/x..") << "/" << true;
        QTest::newRow("back into the root") << QByteArray("/a/../x") << "/" << true;
    }

    void testClimbingHrefIsRefused()
    {
        QFETCH(QByteArray, href);
        QFETCH(QString, expectedPath);
        QFETCH(bool, ok);

        // The expected folder comes first as a valid entry, so a refusal can only be due to
        // `href`.
        const QByteArray xml = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>"
            + expectedPath.toUtf8() + "</d:href></d:response><d:response><d:href>" + href
            + "</d:href></d:response></d:multistatus>";
        LsColXMLParser parser;
        QStringList names;
        QObject::connect(&parser, &LsColXMLParser::directoryListingIterated,
            [&](const QString &name, const auto &) { names.append(name); });

        QCOMPARE(parser.parse(xml, nullptr, expectedPath), ok);
        // Names reported before a refusal count too. Splitting at the slashes keeps "..b" from
        // being taken for "..".
        for (const QString &name : std::as_const(names))
            QVERIFY2(!name.split(QLatin1Char('/')).contains(QStringLiteral("..")), qPrintable(name));
        // A refused reply has still reported the folder that precedes the bad entry.
        QCOMPARE(names.size(), ok ? 2 : 1);
    }
};

TLN_TEST_MAIN(TestLsColFuzzRegressions)
#include "tst_lscolfuzzregressions.moc"
