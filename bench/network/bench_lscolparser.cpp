// Parses a listing of 10,000 entries the way the server answers a PROPFIND of depth 1 and
// prints how many entries per second the multistatus parser reads.

#include "networkjobs.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace TLN;

namespace {

// main builds one multistatus document in memory with makeListing and parses the same bytes in
// several rounds, each with a new parser and an empty folder map, so that no round profits from
// the one before. A lambda on directoryListingIterated counts the entries, and a round whose parse
// fails or whose count is off ends the program with 1. Only the parse call is timed, and the
// fastest round is the final figure.
QByteArray makeListing(int entries)
{
    const QByteArray root = "/remote.php/dav/files/alice/Photos";
    QByteArray xml = "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\" "
                     "xmlns:cv=\"http://corvath.org/ns\">";
    // An entry takes roughly 600 bytes, so 700 for each, 7,000,000 for 10,000 entries, lets the
    // appends go on without moving the buffer.
    xml.reserve(entries * 700);
    for (int i = 0; i < entries; ++i) {
        const bool folder = i % 10 == 0;
        // Names carry percent escapes, a space for folders and a UTF-8 letter for files. Entry 0
        // ends in "folder%200/", which decodes to "folder 0/", and entry 1 in "IMG_%C3%A41.jpg".
        const QByteArray name
            = root + "/" + (folder ? "folder%20" : "IMG_%C3%A4") + QByteArray::number(i) + (folder ? "/" : ".jpg");
        xml += "<d:response><d:href>" + name + "</d:href><d:propstat><d:prop>";
        xml += folder ? "<d:resourcetype><d:collection/></d:resourcetype>" : "<d:resourcetype/>";
        xml += "<d:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT</d:getlastmodified>";
        if (!folder)
            xml += "<d:getcontentlength>" + QByteArray::number(100000 + i) + "</d:getcontentlength>";
        // The number in hexadecimal makes each etag distinct: entry 255 gets "65539e40ff".
        xml += "<d:getetag>\"65539e40" + QByteArray::number(i, 16) + "\"</d:getetag>";
        xml += "<pl:id>" + QByteArray::number(i).rightJustified(8, '0') + "ocabcdef</pl:id>";
        xml += "<pl:fileid>" + QByteArray::number(i) + "</pl:fileid>";
        xml += "<pl:permissions>RGDNVW</pl:permissions>";
        xml += "<pl:size>" + QByteArray::number(100000 + i) + "</pl:size>";
        xml += "<cv:is-encrypted>0</cv:is-encrypted>";
        xml += "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
        xml += "<d:propstat><d:prop><pl:checksums/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
        xml += "</d:response>";
    }
    xml += "</d:multistatus>";
    return xml;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    constexpr int Entries = 10000;
    constexpr int Rounds = 5;
    const QByteArray xml = makeListing(Entries);

    double best = 0;
    for (int round = 0; round < Rounds; ++round) {
        LsColXMLParser parser;
        QHash<QString, ExtraFolderInfo> folderInfo;
        qint64 seen = 0;
        QObject::connect(&parser, &LsColXMLParser::directoryListingIterated,
            [&seen](const QString &, const QMap<QString, QString> &) { ++seen; });
        QElapsedTimer timer;
        timer.start();
        const bool ok = parser.parse(xml, &folderInfo, QStringLiteral("/remote.php/dav/files/alice/Photos"));
        const qint64 ns = timer.nsecsElapsed();
        // Without the count check, a parse that stopped early would pass for a fast one.
        if (!ok || seen != Entries) {
            std::fprintf(stderr, "parse failed: ok=%d entries=%lld\n", ok, static_cast<long long>(seen));
            return 1;
        }
        // 10,000 entries in 20 ms, or 20,000,000 ns, come to 500,000 entries per second.
        const double perSecond = seen * 1e9 / double(ns);
        best = qMax(best, perSecond);
        std::printf("round %d: %lld entries (%.1f MiB) in %.1f ms: %.0f entries/s\n", round + 1,
            static_cast<long long>(seen), xml.size() / 1048576.0, ns / 1e6, perSecond);
    }
    std::printf("multistatus parser, best of %d rounds: %.0f entries/s\n", Rounds, best);
    return 0;
}
