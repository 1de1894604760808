// The multistatus reply of a PROPFIND, and each entry's properties as discovery reads them.
#include "discoveryphase.h"
#include "fuzzsupport.h"
#include "networkjobs.h"

using namespace TLN;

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
        [](const QString &name, const QMap<QString, QString> &properties) {
            for (const auto algorithm :
                { RemotePermissions::UseMountRootProperty, RemotePermissions::IgnoreMountRootProperty }) {
                RemoteInfo info;
                info.name = name;
                propertyMapToRemoteInfo(properties, algorithm, info);
            }
        });
    QHash<QString, ExtraFolderInfo> folderInfo;
    parser.parse(input, &folderInfo, expectedPath);
    return 0;
}
