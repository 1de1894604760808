// A listing handed over whole is read straight from its bytes where it can be, and by the stream
// reader otherwise; a listing read from a device always goes through the stream reader. Both
// readings must give the same entries, folders, folder details and outcome for any reply.
#include "networkjobs.h"
#include "testenvironment.h"

#include <QBuffer>
#include <QTest>

using namespace TLN;

namespace {

// Holds what one run of a reader produced. The comparison covers every member, so two runs that
// fail must also agree on the error text. Entries form a list, so the order in which the reader
// reported them counts, while the properties of one entry sit in a sorted map, so their order in
// the XML does not.
struct Reading
{
    bool ok = false;
    QList<QPair<QString, QMap<QString, QString>>> entries;
    QStringList folders;
    // Maps a folder's path to its size and file id, copied from ExtraFolderInfo into a pair that
    // compares member by member.
    QMap<QString, QPair<qint64, QByteArray>> folderInfo;
    QString errorText;

    bool operator==(const Reading &other) const
    {
        return ok == other.ok && entries == other.entries && folders == other.folders
            && folderInfo == other.folderInfo && errorText == other.errorText;
    }
};

// Runs readLsColListing and gathers its results. The type of the source alone decides which
// reading is taken: readWhole passes a QByteArray, readStreamed a pointer to a device. Everything
// else is shared, so a difference between two results comes from the readers.
template <typename Source>
Reading readWith(const Source &source, const QString &expectedPath)
{
    Reading reading;
    QHash<QString, ExtraFolderInfo> info;
    // Entries are appended as the reader reports them and are not dropped when it fails later. A
    // listing that breaks halfway is therefore also compared by how many entries came out before
    // the error.
    reading.ok = readLsColListing(
        source, expectedPath,
        [&](const QString &path, const QMap<QString, QString> &properties) {
            reading.entries.append({ path, properties });
        },
        &reading.folders, &info, &reading.errorText);
    for (auto it = info.cbegin(); it != info.cend(); ++it)
        reading.folderInfo.insert(it.key(), { it->size, it->fileId });
    return reading;
}

Reading readWhole(const QByteArray &xml, const QString &expectedPath)
{
    return readWith(xml, expectedPath);
}

Reading readStreamed(const QByteArray &xml, const QString &expectedPath)
{
    // QBuffer ignores setData() while it is open, so the data goes in first. The buffer lives on
    // the stack, which is enough because the result is complete when readWith returns.
    QBuffer buffer;
    buffer.setData(xml);
    buffer.open(QIODevice::ReadOnly);
    return readWith(&buffer, expectedPath);
}

// Puts a reading into words for a failure message. The folder details are not part of the text, so
// when a comparison fails and both descriptions look the same, the difference is in folderInfo.
QString describe(const Reading &reading)
{
    // The error text and the folders go in with one arg() call, which replaces both places in a
    // single pass. A "%3" inside the error text is thus not mistaken for the place of the folders.
    QString text = QStringLiteral("ok=%1 error=\"%2\" folders=%3 entries:").arg(reading.ok).arg(reading.errorText,
        reading.folders.join(QLatin1Char(',')));
    for (const auto &[path, properties] : reading.entries) {
        text += QStringLiteral(" [%1").arg(path);
        for (auto it = properties.cbegin(); it != properties.cend(); ++it)
            text += QStringLiteral(" %1=\"%2\"").arg(it.key(), it.value());
        text += QLatin1Char(']');
    }
    return text;
}

// The folder being listed, without a trailing slash: rows add "/name" to it for an entry, and the
// tests pass it as the expected path.
const QByteArray Folder = "/remote.php/dav/files/alice/Docs";

// Builds one entry with a single propstat. The arguments go in unescaped, so a row can plant
// entities, broken bytes or stray tags in the href or in the properties.
QByteArray response(const QByteArray &href, const QByteArray &props, const QByteArray &status = "HTTP/1.1 200 OK")
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props + "</d:prop><d:status>" + status
        + "</d:status></d:propstat></d:response>";
}

// Wraps entries in a complete document whose first response is the listed folder itself. A row
// replaces the head or the root tag to damage just that part: listing("", "", "<d:multistatus>")
// has no declaration and leaves the prefix d unbound. The closing tag is fixed, so a replaced root
// must still be called d:multistatus to match it.
QByteArray listing(const QByteArray &responses, const QByteArray &head = "<?xml version=\"1.0\"?>\n",
    const QByteArray &root = "<d:multistatus xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\">")
{
    return head + root + response(Folder + "/", "<d:resourcetype><d:collection/></d:resourcetype>") + responses
        + "</d:multistatus>";
}

/// A listing that holds a little of everything a server sends.
QByteArray typicalListing()
{
    // The last entry is written out by hand because response() makes just one propstat, and this
    // one needs two: a found property under 200 and a missing one under 404.
    return listing(response(Folder + "/a%20file.txt",
                       "<d:resourcetype/><d:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT</d:getlastmodified>"
                       "<d:getcontentlength>12</d:getcontentlength><d:getetag>\"abc\"</d:getetag>"
                       "<pl:id>00000012oc</pl:id><pl:fileid>12</pl:fileid><pl:permissions>RGDNVW</pl:permissions>"
                       "<pl:checksums><pl:checksum>SHA1:0123</pl:checksum></pl:checksums>")
        + response(Folder + "/sub/", "<d:resourcetype><d:collection/></d:resourcetype><pl:size>4096</pl:size>"
                                     "<pl:fileid>13</pl:fileid>")
        + "<d:response><d:href>" + Folder + "/two</d:href><d:propstat><d:prop><d:getetag>\"e\"</d:getetag>"
          "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat><d:propstat><d:prop><pl:size/></d:prop>"
          "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>");
}

} // namespace

// Compares the two readings with each other and never with an expected result. A row that both
// readings reject with the same error passes, so a new row needs no knowledge of the right
// outcome, but it can't show that both are wrong in the same way.
class TestLsColReadings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Most rows change one thing in an otherwise ordinary listing, so that the name of a failing
    // row tells which construct the readings disagree on.
    void testReadingsAgree_data()
    {
        QTest::addColumn<QByteArray>("xml");

        const QByteArray plain = typicalListing();
        QTest::newRow("typical") << plain;
        QTest::newRow("no declaration") << listing(response(Folder + "/x", "<d:getetag>e</d:getetag>"), "");
        QTest::newRow("declaration with encoding")
            << listing("", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
        QTest::newRow("declaration in single quotes") << listing("", "<?xml version='1.0' encoding='utf-8' ?>");
        QTest::newRow("declaration of another encoding") << listing("", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>");
        QTest::newRow("declaration of another version") << listing("", "<?xml version=\"1.1\"?>");
        QTest::newRow("declaration without space") << listing("", "<?xml version=\"1.0\"encoding=\"utf-8\"?>");
        // An XML declaration is allowed at the very start of a document and nowhere else, so one
        // space in front is enough to make it an error.
        QTest::newRow("declaration after space") << listing("", " <?xml version=\"1.0\"?>");
        QTest::newRow("byte order mark") << listing("", "\xef\xbb\xbf<?xml version=\"1.0\"?>");
        // The head is empty here, because white space may stand before the root but not before a
        // declaration.
        QTest::newRow("white space around") << "\n\t " + listing("", "") + "\r\n ";
        QTest::newRow("entities in text")
            << listing(response(Folder + "/a&amp;b", "<d:getetag>&quot;x&lt;y&gt;&apos;&amp;</d:getetag>"));
        // The references stand for ordinary characters: &#38; is an ampersand, and &#x41;&#66;
        // reads as AB.
        QTest::newRow("character references")
            << listing(response(Folder + "/a&#38;b", "<d:getetag>&#x41;&#66;</d:getetag>"));
        QTest::newRow("unknown entity") << listing(response(Folder + "/a", "<d:getetag>&nbsp;</d:getetag>"));
        QTest::newRow("text beyond ascii")
            << listing(response(Folder + "/%C3%A4", "<pl:owner-display-name>J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80</pl:owner-display-name>"));
        // The byte c3 opens a two-byte sequence, but 28 is no continuation byte. The next rows
        // hold a slash spelled in two bytes, the surrogate U+D800 and the non-character U+FFFE.
        QTest::newRow("broken utf-8") << listing(response(Folder + "/x", "<d:getetag>\xc3\x28</d:getetag>"));
        QTest::newRow("overlong utf-8") << listing(response(Folder + "/x", "<d:getetag>\xc0\xaf</d:getetag>"));
        QTest::newRow("encoded surrogate") << listing(response(Folder + "/x", "<d:getetag>\xed\xa0\x80</d:getetag>"));
        QTest::newRow("non-character") << listing(response(Folder + "/x", "<d:getetag>\xef\xbf\xbe</d:getetag>"));
        QTest::newRow("control character") << listing(response(Folder + "/x", "<d:getetag>a\x01</d:getetag>"));
        // XML turns both a CR LF pair and a lone CR into one line feed, so the value to agree on
        // is a, b and c on three lines.
        QTest::newRow("carriage return") << listing(response(Folder + "/x", "<d:getetag>a\r\nb\rc</d:getetag>"));
        QTest::newRow("tabs and line feeds") << listing(response(Folder + "/x", "<d:getetag>\ta\nb </d:getetag>"));
        QTest::newRow("cdata") << listing(response(Folder + "/x", "<d:getetag><![CDATA[<e>]]></d:getetag>"));
        // The sequence ]]> may not appear in plain text. The row after it has brackets that come
        // close without forming it.
        QTest::newRow("cdata end in text") << listing(response(Folder + "/x", "<d:getetag>a]]>b</d:getetag>"));
        QTest::newRow("brackets in text") << listing(response(Folder + "/x", "<d:getetag>]a]>]]</d:getetag>"));
        QTest::newRow("comment") << listing(response(Folder + "/x", "<d:getetag>a<!-- c -->b</d:getetag>"));
        QTest::newRow("processing instruction") << listing(response(Folder + "/x", "<d:getetag>a<?pi x?>b</d:getetag>"));
        // The document type has to stand between the declaration and the root, so both are put in
        // front by hand and listing() gets an empty head. The entity p expands to RGDNVW.
        QTest::newRow("internal entity")
            << "<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY p \"RGDNVW\">]>"
               + listing(response(Folder + "/x", "<pl:permissions>&p;</pl:permissions>"), "");
        QTest::newRow("outside entity")
            << "<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY p SYSTEM \"file:///etc/passwd\">]>"
               + listing(response(Folder + "/x", "<pl:permissions>&p;</pl:permissions>"), "");
        QTest::newRow("nested property") << listing(response(Folder + "/x",
            "<pl:share-types><pl:share-type>0</pl:share-type> <pl:share-type>3</pl:share-type></pl:share-types>"));
        QTest::newRow("empty elements spaced") << listing(response(Folder + "/x", "<d:resourcetype /><d:getetag></d:getetag>"));
        QTest::newRow("element in href") << listing("<d:response><d:href>" + Folder + "/<b>x</b></d:href></d:response>");
        QTest::newRow("empty href") << listing("<d:response><d:href/></d:response>");
        QTest::newRow("href outside") << listing(response("/remote.php/dav/files/alice/Other/x", ""));
        // Two steps up from Docs lead to /remote.php/dav/files/x, which is outside the listed
        // folder although the text of the href begins with its path.
        QTest::newRow("href climbing") << listing(response(Folder + "/../../x", ""));
        QTest::newRow("href normalised") << listing(response(Folder + "//a/./b", ""));
        QTest::newRow("status not 200") << listing(response(Folder + "/x", "<d:getetag>e</d:getetag>", "HTTP/1.1 403 Forbidden"));
        // Here the status is known before the properties it applies to, the reverse of what
        // response() builds.
        QTest::newRow("status before prop")
            << listing("<d:response><d:href>" + Folder + "/x</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status>"
                       "<d:prop><d:getetag>e</d:getetag></d:prop></d:propstat></d:response>");
        QTest::newRow("status outside propstat")
            << listing("<d:response><d:href>" + Folder + "/x</d:href><d:status>HTTP/1.1 200 OK</d:status></d:response>");
        QTest::newRow("default namespace")
            << listing("<response xmlns=\"DAV:\"><href>" + Folder + "/x</href><propstat><prop><getetag>e</getetag>"
                       "</prop><status>HTTP/1.1 200 OK</status></propstat></response>");
        // An empty xmlns takes the default namespace away again, so this getetag is in no
        // namespace, although its parents are in DAV:.
        QTest::newRow("default namespace undone")
            << listing("<d:response xmlns=\"DAV:\"><d:href>" + Folder + "/x</d:href><d:propstat><d:prop>"
                       "<getetag xmlns=\"\">e</getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                       "</d:response>");
        QTest::newRow("other prefix for dav")
            << listing("<D:response xmlns:D=\"DAV:\"><D:href>" + Folder + "/x</D:href></D:response>");
        QTest::newRow("d bound elsewhere")
            << listing("<d:response xmlns:d=\"urn:other\"><d:href>" + Folder + "/x</d:href></d:response>");
        QTest::newRow("undeclared d prefix") << listing("", "", "<d:multistatus>");
        QTest::newRow("undeclared prefix") << listing(response(Folder + "/x", "<q:thing>1</q:thing>"));
        QTest::newRow("declared twice") << listing("", "", "<d:multistatus xmlns:d=\"DAV:\" xmlns:d=\"DAV:\">");
        // Binding a prefix to an empty name is an error in Namespaces in XML 1.0, whereas the
        // empty default namespace above is allowed.
        QTest::newRow("empty prefixed declaration") << listing("", "", "<d:multistatus xmlns:d=\"DAV:\" xmlns:e=\"\">");
        QTest::newRow("other attribute") << listing(response(Folder + "/x", "<d:getetag a=\"1\">e</d:getetag>"));
        QTest::newRow("attributes unspaced") << listing("", "", "<d:multistatus xmlns:d=\"DAV:\"xmlns:e=\"x\">");
        QTest::newRow("xml prefix") << listing(response(Folder + "/x", "<xml:thing>1</xml:thing>"));
        QTest::newRow("name beyond ascii") << listing(response(Folder + "/x", "<pl:\xc3\xa9t\xc3\xa9>1</pl:\xc3\xa9t\xc3\xa9>"));
        QTest::newRow("two colons") << listing(response(Folder + "/x", "<pl:a:b>1</pl:a:b>"));
        // Element names are case sensitive, so getEtag does not close getetag.
        QTest::newRow("mismatched end") << listing(response(Folder + "/x", "<d:getetag>e</d:getEtag>"));
        QTest::newRow("end with space") << listing(response(Folder + "/x", "<d:getetag>e</d:getetag >"));
        QTest::newRow("text after root") << listing("") + "x";
        QTest::newRow("second root") << listing("") + "<d:multistatus xmlns:d=\"DAV:\"/>";
        QTest::newRow("text before root") << "x" + listing("", "");
        QTest::newRow("no multistatus") << QByteArray("<?xml version=\"1.0\"?><d:foo xmlns:d=\"DAV:\"/>");
        QTest::newRow("empty multistatus") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"/>");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not xml") << QByteArray("{\"json\": true}");
        QTest::newRow("lt in text") << listing(response(Folder + "/x", "<d:getetag>a < b</d:getetag>"));
        QTest::newRow("gt in text") << listing(response(Folder + "/x", "<d:getetag>a > b</d:getetag>"));
        QByteArray deep;
        // Goes two levels past MaxNestingDepth. The tags are never closed, so a reader without the
        // limit would fail as well, but at the first end tag and for another reason.
        for (int i = 0; i < ListingLimits::MaxNestingDepth + 2; ++i)
            deep += "<pl:a>";
        QTest::newRow("nesting deep") << listing(response(Folder + "/x", "<pl:p>" + deep + "</pl:p>"));
        QTest::newRow("nesting outside property") << listing(deep);
        QTest::newRow("property too large")
            << listing(response(Folder + "/x", "<d:getetag>" + QByteArray(ListingLimits::MaxPropertySize + 1, 'e') + "</d:getetag>"));
        // Together with the row above this pins the edge: MaxPropertySize bytes here, one byte
        // more there.
        QTest::newRow("property at its bound")
            << listing(response(Folder + "/x", "<d:getetag>" + QByteArray(ListingLimits::MaxPropertySize, 'e') + "</d:getetag>"));
        QTest::newRow("long href")
            << listing(response(Folder + "/" + QByteArray(600 * 1024, 'h'), ""));
        QTest::newRow("href beyond the token bound")
            << listing(response(Folder + "/" + QByteArray(ListingLimits::MaxTokenBytes + 10, 'h'), ""));
        QTest::newRow("long white space") << listing(QByteArray(700 * 1024, ' '));
        QByteArray many;
        // Two thousand entries, f0 to f1999, each with its number as ETag. The last two rows go
        // wrong only after these, so both readings must have handed out the same entries by the
        // time they stop.
        for (int i = 0; i < 2000; ++i)
            many += response(Folder + "/f" + QByteArray::number(i), "<d:getetag>" + QByteArray::number(i) + "</d:getetag>");
        QTest::newRow("many entries") << listing(many);
        QTest::newRow("many entries, then broken") << listing(many + "<d:response>");
        QTest::newRow("many entries, then outside") << listing(many + response("/elsewhere", ""));
    }

    void testReadingsAgree()
    {
        QFETCH(QByteArray, xml);
        const QString expectedPath = QString::fromUtf8(Folder);
        const Reading whole = readWhole(xml, expectedPath);
        const Reading streamed = readStreamed(xml, expectedPath);
        QVERIFY2(whole == streamed, qPrintable(describe(whole) + QStringLiteral("\n  streamed: ") + describe(streamed)));
    }

    // Listings for the byte by byte test must stay short. One position costs 38 readings, so 1000
    // bytes already need about 38,000, and the time of each reading grows with the length too.
    void testReadingsAgreeOnDamagedListings_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::newRow("typical") << typicalListing();
        QTest::newRow("entities, text beyond ascii, namespaces")
            << listing(response(Folder + "/%C3%A4&amp;b",
                           "<pl:owner-display-name>J\xc3\xb6rg &lt;\xe2\x82\xac&gt;</pl:owner-display-name>"
                           "<pl:share-types><pl:share-type>0</pl:share-type></pl:share-types>")
                    + "<response xmlns=\"DAV:\"><href>" + Folder + "/b</href><propstat><prop><getetag>e</getetag>"
                      "</prop><status>HTTP/1.1 200 OK</status></propstat></response>",
                   "<?xml version='1.0' encoding='UTF-8'?>\n");
    }

    /// Every prefix of a listing, and the listing with one byte replaced by one of those that
    /// steer a reader, wherever it is.
    void testReadingsAgreeOnDamagedListings()
    {
        QFETCH(QByteArray, xml);
        const QString expectedPath = QString::fromUtf8(Folder);
        // NUL is one of the values, so the array has to be walked by its size and not as a C
        // string. The last two are a UTF-8 lead byte and a continuation byte, which break or
        // misplace a sequence.
        static const char replacements[] = { '<', '>', '&', '/', ':', '"', '\'', '=', ' ', '\r', '\0', 'x', '!', '?',
            ']', ';', '\xc3', '\x80' };
        // Runs one past the last byte: a cut at 0 gives the empty document and a cut at the full
        // size the undamaged one.
        for (qsizetype at = 0; at <= xml.size(); ++at) {
            const QByteArray cut = xml.left(at);
            const Reading whole = readWhole(cut, expectedPath);
            const Reading streamed = readStreamed(cut, expectedPath);
            QVERIFY2(whole == streamed, qPrintable(QStringLiteral("cut at %1:\n  whole: %2\n  streamed: %3")
                                                       .arg(at).arg(describe(whole), describe(streamed))));
            // The full length is a cut but not a position, so there is no byte left to replace.
            if (at == xml.size())
                break;
            for (const char replacement : replacements) {
                // Starts again from the intact listing, so that exactly one byte differs. Writing
                // to the copy detaches it and leaves xml as it was.
                QByteArray changed = xml;
                changed[at] = replacement;
                const Reading changedWhole = readWhole(changed, expectedPath);
                const Reading changedStreamed = readStreamed(changed, expectedPath);
                // The byte is shown as a number because NUL or half a UTF-8 sequence would spoil
                // the message. Where char is signed, c3 appears as -61.
                QVERIFY2(changedWhole == changedStreamed,
                    qPrintable(QStringLiteral("byte %1 made %2:\n  whole: %3\n  streamed: %4")
                                   .arg(at)
                                   .arg(int(replacement))
                                   .arg(describe(changedWhole), describe(changedStreamed))));
            }
        }
    }
};

TLN_TEST_MAIN(TestLsColReadings)
#include "tst_lscolreadings.moc"
