// The multistatus reply of a PROPFIND, and each entry's properties as discovery reads them.
#include "discoveryphase.h"
#include "fuzzsupport.h"
#include "networkjobs.h"

using namespace TLN;

namespace {
bool liesWithin(const QString &path, const QString &folder)
{
    const QStringList segments = path.split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")) || segments.contains(QStringLiteral(".")))
        return false;
    const QString base = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path == folder || path.startsWith(base) || path + QLatin1Char('/') == base;
}

/// What reaches discovery lies at or below the listed folder and never climbs out of it.
void requireWithin(const QString &path, const QString &folder, const char *what)
{
    if (!path.isEmpty() && !liesWithin(path, folder)) {
        std::fprintf(stderr, "%s outside the listed folder: %s\n", what, qPrintable(path));
        std::abort();
    }
}
/// Inputs stay small, yet the bounds of a listing concern values of megabytes: a marker byte
/// 0x7f followed by a byte that picks a length and a filler stands for a run of that filler. So
/// "<d:getetag>\x7f\x03</d:getetag>" is an ETag just above a property's bound.
QByteArray expandRuns(const QByteArray &input)
{
    static const qsizetype lengths[] = { 16, 4096, ListingLimits::MaxPropertySize - 1,
        ListingLimits::MaxPropertySize + 1, 256 * 1024, ListingLimits::MaxTokenBytes - 1,
        ListingLimits::MaxTokenBytes + 1, 3 * 1024 * 1024 };
    static const QByteArray fillers[] = { "x", " ", "&amp;", "\xc3\xa9", "&#x1F600;", "<b>", "<!--c-->",
        "<![CDATA[<>]]>" };
    // Enough for several runs beyond every bound, few enough to keep the runs fast.
    constexpr qsizetype MaxExpanded = 8 * 1024 * 1024;
    QByteArray out;
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (input.at(i) != '\x7f' || i + 1 >= input.size()) {
            out.append(input.at(i));
            continue;
        }
        const auto pick = static_cast<uchar>(input.at(++i));
        const QByteArray &filler = fillers[(pick >> 3) & 7];
        const qsizetype bytes = std::min(lengths[pick & 7], MaxExpanded - out.size());
        if (bytes > 0)
            out.append(filler.repeated(std::max<qsizetype>(1, bytes / filler.size())));
    }
    return out;
}

/// No property handed on outgrows its bound, whatever the reply holds.
void requireBounded(const QMap<QString, QString> &properties)
{
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        if (it.value().size() > ListingLimits::MaxPropertySize) {
            std::fprintf(stderr, "property %s of %lld characters\n", qPrintable(it.key()),
                static_cast<long long>(it.value().size()));
            std::abort();
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the folder listed: the account root ("/") and a nested folder take
    // different prefix paths. The rest is the reply.
    if (size == 0)
        return 0;
    const bool root = data[0] & 1;
    const QByteArray input = expandRuns(Fuzz::bytes(data + 1, size - 1));
    // The count that grants a listing its size runs on raw bytes as they arrive: any bytes.
    if (ListingLimits::countClosedResponses(input, data[0] >> 1) < 0)
        std::abort();
    const QString expectedPath = root ? QStringLiteral("/") : QStringLiteral("/dav/files/alice/docs");

    // The body as a reply without compression brings it: in pieces of any size, with or without a
    // length. The collector never holds more than its bounds allow, and what it passes on is
    // the body as it arrived.
    const qsizetype pieceSize = 1 + (data[0] >> 1) * 97;
    ListingBodyCollector collector;
    bool refused = false;
    for (qsizetype at = 0; at < input.size() && !refused; at += pieceSize) {
        refused = !collector.append(QByteArrayView(input).sliced(at, std::min(pieceSize, input.size() - at)));
        if (collector.size() > ListingLimits::maxBodySize(collector.closedResponses())) {
            std::fprintf(stderr, "listing body of %lld bytes and %lld entries kept\n",
                static_cast<long long>(collector.size()), static_cast<long long>(collector.closedResponses()));
            std::abort();
        }
    }
    if (refused && (collector.error(expectedPath).isEmpty() || collector.size() != 0))
        std::abort();
    if (!refused && collector.take() != input)
        std::abort();

    LsColXMLParser parser;
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated,
        [&expectedPath](const QString &name, const QMap<QString, QString> &properties) {
            requireWithin(name, expectedPath, "entry");
            requireBounded(properties);
            for (const auto algorithm :
                { RemotePermissions::UseMountRootProperty, RemotePermissions::IgnoreMountRootProperty }) {
                RemoteInfo info;
                info.name = name;
                propertyMapToRemoteInfo(properties, algorithm, info);
            }
        });
    QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders, [&expectedPath](const QStringList &folders) {
        for (const QString &folder : folders)
            requireWithin(folder, expectedPath, "subfolder");
    });
    QHash<QString, ExtraFolderInfo> folderInfo;
    parser.parse(input, &folderInfo, expectedPath);
    return 0;
}
