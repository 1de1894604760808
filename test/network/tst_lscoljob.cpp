/*
 * Checks how a folder listing is parsed and how LsColJob fetches one. Crafted XML goes straight to
 * LsColXMLParser or readLsColListing(), while the job runs against a test server that holds seeded
 * files or sends an injected reply. Small helpers build the XML and collect what the parser
 * reports. The server is started once and its users and files last for the whole run, but injected
 * faults are cleared before each test.
 */
#include "corvathtestserver.h"
#include "networkjobs.h"
#include "networktestutil.h"
#include "testenvironment.h"

#include "../common/hostilehttpserver.h"

#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

// What one parse reported. `names` and `properties` grow together, so the same index in both is
// the same entry. Both can hold entries although `ok` is false, because entries are reported while
// the rest is still being read.
struct Listing
{
    QStringList names;
    QList<QMap<QString, QString>> properties;
    QStringList subfolders;
    bool ok = false;
};

// Runs the parser to its end before returning, so the lambdas may refer to the local `listing`.
// `info` may be left null when the sizes and file ids are not wanted.
Listing parseListing(
    const QByteArray &xml, const QString &expectedPath, QHash<QString, ExtraFolderInfo> *info = nullptr)
{
    Listing listing;
    LsColXMLParser parser;
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated, [&](const QString &name, const auto &props) {
        listing.names.append(name);
        listing.properties.append(props);
    });
    // Stays empty when the signal is not emitted, which is what the refused replies are expected
    // to show.
    QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders,
        [&](const QStringList &folders) { listing.subfolders = folders; });
    listing.ok = parser.parse(xml, info, expectedPath);
    return listing;
}

// Builds one entry. `href` and the properties are inserted as they stand, so the caller has to
// percent-encode and escape them. An empty property argument leaves out its whole propstat block.
QByteArray response(const QByteArray &href, const QByteArray &okProps, const QByteArray &missingProps = {})
{
    QByteArray r = "<d:response><d:href>" + href + "</d:href>";
    if (!okProps.isEmpty())
        r += "<d:propstat><d:prop>" + okProps + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
    // The block a server sends for properties it does not have; the parser must not report these.
    if (!missingProps.isEmpty())
        r += "<d:propstat><d:prop>" + missingProps
            + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
    return r + "</d:response>";
}

// Declares the prefixes `d` and `pl` that the fragments use, so a fragment is meant to be wrapped
// here before it is parsed.
QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\">" + responses
        + "</d:multistatus>";
}

// The collection element is what makes an entry a subfolder. `fileProps` has an empty resourcetype
// instead, so its entries must not show up among the subfolders.
const QByteArray folderProps = "<d:resourcetype><d:collection/></d:resourcetype><pl:size>121780</pl:size>";
const QByteArray fileProps = "<d:resourcetype/><d:getetag>\"abc\"</d:getetag><pl:permissions>RDNVW</pl:permissions>";

} // namespace

class TestLsColJob : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here makes QtTest skip all the tests, so none of them runs against a server
        // that did not start.
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("secret"));
    }

    // Runs before each data row as well, so a fault injected by one row cannot answer the request
    // of the next.
    void init() { _server.clearFaults(); }

    // `names` lists what must have been reported by the time parsing ends, for refused replies
    // too; `subfolders` is expected only from accepted ones.
    void testParser_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("expectedPath");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("subfolders");

        const QByteArray share = response("/dav/sharefolder/", folderProps)
            + response("/dav/sharefolder/quitte.pdf", fileProps, "<pl:privatelink/>");
        // The name loses the trailing slash of the href, while the subfolder keeps it.
        QTest::newRow("folder and file") << multistatus(share) << "/dav/sharefolder" << true
                                         << QStringList { "/dav/sharefolder", "/dav/sharefolder/quitte.pdf" }
                                         << QStringList { "/dav/sharefolder/" };
        // "%C3%A4" is "ä" in UTF-8: the expected path is given decoded and names come back
        // decoded. The folder's href has no trailing slash here, and none is added to the
        // subfolder.
        QTest::newRow("percent-encoded") << multistatus(
            response("/%C3%A4", folderProps) + response("/%C3%A4/%C3%A4.pdf", fileProps))
                                         << "/ä" << true << QStringList { "/ä", "/ä/ä.pdf" } << QStringList { "/ä" };
        // Resolves to a path inside the folder, and the resolved form is what gets reported.
        QTest::newRow("dot-dot inside") << multistatus(response("/dav/sharefolder/../sharefolder/quitte.pdf",
            fileProps)) << "/dav/sharefolder"
                                        << true << QStringList { "/dav/sharefolder/quitte.pdf" } << QStringList();
        // Starts with the expected path as text but resolves to "/dav/quitte.pdf", outside the
        // folder.
        QTest::newRow("dot-dot escaping") << multistatus(response("/dav/sharefolder/../quitte.pdf", fileProps))
                                          << "/dav/sharefolder" << false << QStringList() << QStringList();
        // "/dav/folder2/x" starts with "/dav/folder" as a string, so a bare prefix comparison
        // would let it in; the match has to end at a slash.
        QTest::newRow("sibling with same prefix")
            << multistatus(response("/dav/folder/", folderProps) + response("/dav/folder2/x", fileProps))
            << "/dav/folder" << false << QStringList { "/dav/folder" } << QStringList();
        QTest::newRow("another user's path")
            << multistatus(response("/remote.php/dav/files/bob/secret.txt", fileProps)) << "/remote.php/dav/files/alice"
            << false << QStringList() << QStringList();
        // Refused although the path within the URL, "/dav/a", would lie in the folder.
        QTest::newRow("absolute url") << multistatus(response("http://cloud.example.com/dav/a", fileProps)) << "/dav"
                                      << false << QStringList() << QStringList();
        // The cut keeps the five letters "quitt" of the second href. The first entry is complete
        // and has been reported, the second must not be.
        QTest::newRow("cut after first response")
            << multistatus(share).left(multistatus(share).indexOf("quitte.pdf</d:href>") + 5) << "/dav/sharefolder"
            << false << QStringList { "/dav/sharefolder" } << QStringList();
        // An empty body is an error, not an empty folder; otherwise a lost reply would look like a
        // folder without content.
        QTest::newRow("empty body") << QByteArray() << "/dav" << false << QStringList() << QStringList();
        QTest::newRow("no multistatus") << QByteArray("<?xml version=\"1.0\"?><a xmlns=\"DAV:\"/>") << "/dav" << false
                                        << QStringList() << QStringList();
        // Accepted, with an empty name: whoever receives the entries has to cope with one.
        QTest::newRow("response without href") << multistatus(response("", fileProps).replace("<d:href></d:href>", ""))
                                               << "/dav" << true << QStringList { "" } << QStringList();
        // A property is bounded; so is every single piece of the reply, a name as much as a
        // comment between the entries (to within what the reader takes in at once).
        const QByteArray atBound(ListingLimits::MaxPropertySize, 'e');
        // The bound on a piece holds only to within one read, so the excess is made large enough
        // to be noticed.
        const qsizetype beyondAPiece = ListingLimits::MaxTokenBytes + 64 * 1024;
        // The bound is inclusive: exactly this many bytes pass, and the next row's single extra
        // byte does not.
        QTest::newRow("property at its bound")
            << multistatus(response("/dav/a", "<d:getetag>" + atBound + "</d:getetag>")) << "/dav" << true
            << QStringList { "/dav/a" } << QStringList();
        QTest::newRow("property beyond its bound")
            << multistatus(response("/dav/a", "<d:getetag>" + atBound + "e</d:getetag>")) << "/dav" << false
            << QStringList() << QStringList();
        // The markup counts, not just the text: 10000 times the 8 bytes of "<c>x</c>" is 80000
        // bytes, over the 64 KiB bound, though the text alone is only 10000.
        QTest::newRow("nested property beyond its bound")
            << multistatus(response("/dav/a", "<pl:checksums>" + QByteArray("<c>x</c>").repeated(10000)
                + "</pl:checksums>")) << "/dav" << false << QStringList() << QStringList();
        QTest::newRow("name beyond a piece's bound")
            << multistatus(response("/dav/" + QByteArray(beyondAPiece, 'n'), fileProps)) << "/dav"
            << false << QStringList() << QStringList();
        // The entry before the comment has already been reported; the one after it is never
        // reached.
        QTest::newRow("comment beyond a piece's bound")
            << multistatus(response("/dav/a", fileProps) + "<!--" + QByteArray(beyondAPiece, 'c')
                   + "-->" + response("/dav/b", fileProps))
            << "/dav" << false << QStringList { "/dav/a" } << QStringList();
        QTest::newRow("undeclared d prefix")
            << QByteArray("<d:multistatus><d:response><d:href>/dav/a</d:href></d:response></d:multistatus>") << "/dav"
            << true << QStringList { "/dav/a" } << QStringList();
    }

    void testParser()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, expectedPath);
        QFETCH(bool, ok);
        QFETCH(QStringList, names);
        QFETCH(QStringList, subfolders);

        // QtTest fails a test whose announced message does not come, so each refused reply must
        // also log a warning that matches.
        if (!ok)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Invalid href|ERROR")));
        const Listing listing = parseListing(xml, expectedPath);
        QCOMPARE(listing.ok, ok);
        QCOMPARE(listing.names, names);
        QCOMPARE(listing.subfolders, subfolders);
    }

    // Elements that open without end cost the reader memory for each: a listing that nests
    // deeper than any real one is refused at once, not after hundreds of MB.
    void testParserNesting_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("error");
        // Two million open tags in just 6 MB of XML: the input is small, and the cost lies in what
        // a reader keeps for each open element.
        const QByteArray unclosed = QByteArray("<a>").repeated(2 * 1000 * 1000);
        QTest::newRow("between the entries")
            << multistatus(response("/dav/a", fileProps)).replace("</d:multistatus>", unclosed)
            << QStringLiteral("Server error: the listing nests elements deeper than 64 levels");
        // Within a property the size bound strikes, not the nesting bound, so the error names the
        // property.
        QTest::newRow("inside a property")
            << multistatus(response("/dav/a", "<d:getetag>" + unclosed + "</d:getetag>"))
            << QStringLiteral("Server error: the property \"getetag\" in the listing is larger than 64 KiB");
    }

    void testParserNesting()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, error);

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ERROR")));
        // The XML exists by now, so the growth measured below is that of reading it.
        Test::resetPeakResidentBytes();
        const qint64 before = Test::peakResidentBytes();
        QString errorText;
        // Called directly because it hands back the error text, which parseListing() does not.
        const bool ok = readLsColListing(
            xml, QStringLiteral("/dav"), [](const QString &, const QMap<QString, QString> &) {}, nullptr, nullptr,
            &errorText);
        QVERIFY(!ok);
        QCOMPARE(errorText, error);
        if (before > 0) {
            const qint64 grown = Test::peakResidentBytes() - before;
            // 64 MiB over two million elements is about 33 bytes for each, hardly enough for a
            // reader that keeps them all.
            QVERIFY2(grown < 64 * 1024 * 1024, QByteArray::number(grown).constData());
        }
    }

    void testParserProperties()
    {
        QHash<QString, ExtraFolderInfo> info;
        // The fileid is in a foreign namespace and still arrives as "fileid": properties are keyed
        // by their local name alone.
        const QByteArray xml = multistatus(response("/dav/sharefolder/", folderProps)
            + response("/dav/sharefolder/quitte.pdf", fileProps + "<x:fileid xmlns:x=\"urn:other\">1</x:fileid>",
                "<pl:privatelink/>"));
        const Listing listing = parseListing(xml, QStringLiteral("/dav/sharefolder"), &info);
        QVERIFY(listing.ok);

        // Nested elements are written out again without prefix and with a closing tag, so
        // "<d:collection/>" changes its form.
        QCOMPARE(listing.properties.at(0).value(QStringLiteral("resourcetype")),
            QStringLiteral("<collection></collection>"));
        // An empty property that was found stays in the map with an empty value, unlike a missing
        // one.
        const QMap<QString, QString> expectedFile { { "resourcetype", "" }, { "getetag", "\"abc\"" },
            { "permissions", "RDNVW" }, { "fileid", "1" } };
        QCOMPARE(listing.properties.at(1), expectedFile); // the 404 property is absent

        QCOMPARE(info.size(), 2);
        // The keys here keep a folder's trailing slash, unlike the reported names.
        QCOMPARE(info.value(QStringLiteral("/dav/sharefolder/")).size, 121780);
        QCOMPARE(info.value(QStringLiteral("/dav/sharefolder/")).fileId, QByteArray());
        QCOMPARE(info.value(QStringLiteral("/dav/sharefolder/quitte.pdf")).fileId, QByteArray("1"));
    }

    void testListsSeededFolder()
    {
        const QString user = QStringLiteral("alice");
        QVERIFY(_server.mkdir(user, QStringLiteral("Docs/Sub")));
        QVERIFY(_server.putFile(user, QStringLiteral("Docs/a b.txt"), "hello", 1700000000));
        // "#" would start a fragment and "ä" is not ASCII, so the name survives only if it is
        // encoded and decoded properly.
        QVERIFY(_server.putFile(user, QStringLiteral("Docs/ä#1.txt"), "x", 1700000001));

        AccountPtr account = Test::makeAccount(_base, user, QStringLiteral("secret"));
        auto job = new LsColJob(account, QStringLiteral("Docs"));
        job->setProperties({ "resourcetype", "getetag", "getcontentlength", QByteArray(DavNamespace::Pl) + ":fileid",
            QByteArray(DavNamespace::Pl) + ":permissions", QByteArray(DavNamespace::Pl) + ":size" });

        // Sorted by name, so the comparison below does not depend on the order in which the server
        // lists the files.
        QMap<QString, QMap<QString, QString>> entries;
        QStringList subfolders;
        connect(job, &LsColJob::directoryListingIterated, this,
            [&](const QString &name, const QMap<QString, QString> &props) { entries.insert(name, props); });
        connect(job, &LsColJob::directoryListingSubfolders, this, [&](const QStringList &f) { subfolders = f; });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        QVERIFY(ok.wait());
        QCOMPARE(failed.count(), 0);

        const QString root = QStringLiteral("/remote.php/dav/files/alice/Docs");
        QCOMPARE(QStringList(entries.keys()),
            (QStringList { root, root + "/Sub", root + "/a b.txt", root + QStringLiteral("/ä#1.txt") }));
        // The listed folder itself counts as the first subfolder.
        QCOMPARE(subfolders, (QStringList { root + "/", root + "/Sub/" }));

        for (const QString &path : { QStringLiteral("Docs"), QStringLiteral("Docs/Sub"), QStringLiteral("Docs/a b.txt"),
                 QStringLiteral("Docs/ä#1.txt") }) {
            const auto fileInfo = _server.fileInfo(user, path);
            QVERIFY(fileInfo);
            // Taken from the server's own records, since etags and file ids are not known
            // beforehand.
            QMap<QString, QString> expected { { "resourcetype",
                                                  fileInfo->isDirectory ? "<collection></collection>" : "" },
                { "getetag", "\"" + QString::fromLatin1(fileInfo->etag) + "\"" },
                { "fileid", QString::number(fileInfo->fileId) }, { "permissions", fileInfo->permissions },
                { "size", QString::number(fileInfo->size) } };
            // Was asked for on every entry, but a folder must come back without it.
            if (!fileInfo->isDirectory)
                expected.insert(QStringLiteral("getcontentlength"), QString::number(fileInfo->size));
            // Cuts off "Docs", so "Docs/Sub" becomes `root` followed by "/Sub".
            const QString name = path == QLatin1String("Docs") ? root : root + path.mid(4);
            QCOMPARE(entries.value(name), expected);
        }
    }


    // The listing is read from the reply while it is parsed: a body many times longer than any
    // piece read at once (names with multi-byte characters split across pieces) loses no entry.
    void testListsLongFolderFromTheReply()
    {
        const QString user = QStringLiteral("bob");
        const int count = 600;
        // Four padded digits make the order by name equal to the order of creation, on which the
        // comparison by index below relies.
        for (int i = 0; i < count; ++i) {
            QVERIFY(_server.putFile(
                user, QStringLiteral("Long/ünïcödé-%1.txt").arg(i, 4, 10, QLatin1Char('0')), "x", 1700000000 + i));
        }
        AccountPtr account = Test::makeAccount(_base, user, QStringLiteral("secret"));
        auto job = new LsColJob(account, QStringLiteral("Long"));
        job->setProperties({ "resourcetype", "getetag", QByteArray(DavNamespace::Pl) + ":fileid" });
        QStringList names;
        connect(job, &LsColJob::directoryListingIterated, this,
            [&](const QString &name, const QMap<QString, QString> &props) {
                // Marking the name makes the comparison below fail and show which entry lost its
                // etag.
                if (props.value(QStringLiteral("getetag")).isEmpty())
                    names.append(QStringLiteral("no etag: ") + name);
                else
                    names.append(name);
            });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        job->start();
        QVERIFY(ok.wait());

        const QString root = QStringLiteral("/remote.php/dav/files/bob/Long");
        // The folder itself comes first, so file `i` is found at `i + 1`.
        QCOMPARE(names.size(), count + 1);
        QCOMPARE(names.first(), root);
        for (int i = 0; i < count; ++i)
            QCOMPARE(names.at(i + 1), root + QStringLiteral("/ünïcödé-%1.txt").arg(i, 4, 10, QLatin1Char('0')));
    }
    // `expectedEntries` is the number of entries reported before the job fails. The first three
    // rows send a valid body, so only the content type can be the reason for the refusal.
    void testRejectsBadReplies_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedEntries");

        const QByteArray root = "/remote.php/dav/files/alice/Docs";
        const QByteArray good = multistatus(response(root + "/", folderProps) + response(root + "/a", fileProps));
        QTest::newRow("html page") << QByteArray("text/html; charset=utf-8") << good << 0;
        QTest::newRow("xml without charset") << QByteArray("application/xml") << good << 0;
        QTest::newRow("upper-case type") << QByteArray("TEXT/XML; CHARSET=UTF-8") << good << 0;
        // The last 30 bytes are the 29 of the two outer closing tags and the ">" before them. The
        // second entry thus stays open and only the first is reported.
        QTest::newRow("malformed") << QByteArray("application/xml; charset=utf-8") << good.left(good.size() - 30) << 1;
        // Climbs from "Docs" past "alice" into "bob". Reading stops there, so the valid "b" after
        // it is not reported.
        QTest::newRow("escaping href") << QByteArray("application/xml; charset=utf-8")
                                       << multistatus(response(root + "/", folderProps)
                                              + response(root + "/../../bob/secret.txt", fileProps)
                                              + response(root + "/b", fileProps))
                                       << 1;
        QTest::newRow("other user") << QByteArray("text/xml; charset=\"utf-8\"")
                                    << multistatus(response("/remote.php/dav/files/bob/Docs/x", fileProps)) << 0;
    }

    void testRejectsBadReplies()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedEntries);

        // Replaces the server's answer for the folder. The status is the regular 207, so a refusal
        // is due to the content type or the body.
        TestServer::Fault fault;
        fault.method = "PROPFIND";
        fault.pathPattern = QStringLiteral("/Docs$");
        fault.status = 207;
        fault.body = body;
        fault.headers = { { "Content-Type", contentType } };
        _server.injectFault(fault);

        AccountPtr account = Test::makeAccount(_base, QStringLiteral("alice"), QStringLiteral("secret"));
        auto job = new LsColJob(account, QStringLiteral("Docs"));
        job->setProperties({ "resourcetype" });
        QStringList names;
        connect(job, &LsColJob::directoryListingIterated, this,
            [&](const QString &name, const auto &) { names.append(name); });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        QVERIFY(failed.wait());
        // The job must not report success as well as failure.
        QCOMPARE(ok.count(), 0);
        QCOMPARE(names.size(), expectedEntries);
        // Entries reach the receiver before the failure does, so even those must lie within the
        // folder.
        for (const QString &name : std::as_const(names))
            QVERIFY2(name.startsWith(QLatin1String("/remote.php/dav/files/alice/Docs")), qPrintable(name));
    }
};

TLN_TEST_MAIN(TestLsColJob)
#include "tst_lscoljob.moc"
