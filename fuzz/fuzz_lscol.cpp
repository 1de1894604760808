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
    const QByteArray input = Fuzz::bytes(data + 1, size - 1);
    const QString expectedPath = root ? QStringLiteral("/") : QStringLiteral("/dav/files/alice/docs");

    LsColXMLParser parser;
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated,
        [&expectedPath](const QString &name, const QMap<QString, QString> &properties) {
            requireWithin(name, expectedPath, "entry");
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
