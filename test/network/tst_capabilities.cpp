/*
 * Checks what Capabilities answers for given server JSON, mostly through one table of cases.
 * testGetter_data turns each case into a capability map, the name of a getter and an expected
 * value, and testGetter finds the name in getters() and compares the results. initTestCase first
 * clears environment variables so that the table depends on the JSON alone. Two further tests
 * cover what the table cannot express: a checksum type set through the environment, and direct
 * editors that are added, copied and moved.
 */
#include "capabilities.h"
#include "testenvironment.h"

#include <QColor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QTest>

#include <functional>

using namespace TLN;

namespace {

using Getter = std::function<QVariant(const Capabilities &)>;

// Lets a data row choose a getter by text: each lambda calls one getter and wraps its result in a
// QVariant, so one test function serves results of many types. A key must match the name used in
// the rows exactly. Results that would be awkward to compare are converted here, such as flags to
// int, a URL to its text and colours to their names.
const QHash<QString, Getter> &getters()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid
    // and later rows reuse the same table.
    static const QHash<QString, Getter> table = {
        { "isValid", [](const Capabilities &c) { return QVariant(c.isValid()); } },
        { "availablePushNotifications",
            [](const Capabilities &c) { return QVariant(int(c.availablePushNotifications())); } },
        { "blacklistedFiles", [](const Capabilities &c) { return QVariant(c.blacklistedFiles()); } },
        { "bulkUpload", [](const Capabilities &c) { return QVariant(c.bulkUpload()); } },
        { "chunkingNg", [](const Capabilities &c) { return QVariant(c.chunkingNg()); } },
        { "chunkingParallelUploadDisabled",
            [](const Capabilities &c) { return QVariant(c.chunkingParallelUploadDisabled()); } },
        { "clientSideEncryptionAvailable",
            [](const Capabilities &c) { return QVariant(c.clientSideEncryptionAvailable()); } },
        { "clientSideEncryptionVersion",
            [](const Capabilities &c) { return QVariant(c.clientSideEncryptionVersion()); } },
        { "cvAssistantEnabled", [](const Capabilities &c) { return QVariant(c.cvAssistantEnabled()); } },
        { "desktopEnterpriseChannel", [](const Capabilities &c) { return QVariant(c.desktopEnterpriseChannel()); } },
        { "filesLockAvailable", [](const Capabilities &c) { return QVariant(c.filesLockAvailable()); } },
        { "filesLockTypeAvailable", [](const Capabilities &c) { return QVariant(c.filesLockTypeAvailable()); } },
        { "forbiddenFilenameBasenames",
            [](const Capabilities &c) { return QVariant(c.forbiddenFilenameBasenames()); } },
        { "forbiddenFilenameCharacters",
            [](const Capabilities &c) { return QVariant(c.forbiddenFilenameCharacters()); } },
        { "forbiddenFilenameExtensions",
            [](const Capabilities &c) { return QVariant(c.forbiddenFilenameExtensions()); } },
        { "forbiddenFilenames", [](const Capabilities &c) { return QVariant(c.forbiddenFilenames()); } },
        { "groupFoldersAvailable", [](const Capabilities &c) { return QVariant(c.groupFoldersAvailable()); } },
        { "hasActivities", [](const Capabilities &c) { return QVariant(c.hasActivities()); } },
        { "httpErrorCodesThatResetFailingChunkedUploads",
            [](const Capabilities &c) {
                // The codes are copied one by one into a QVariantList, in order, so that the
                // result has the same shape as the list written in the "reset codes" row.
                QVariantList l;
                for (int code : c.httpErrorCodesThatResetFailingChunkedUploads())
                    l.append(code);
                return QVariant(l);
            } },
        { "invalidFilenameRegex", [](const Capabilities &c) { return QVariant(c.invalidFilenameRegex()); } },
        { "isClientStatusReportingEnabled",
            [](const Capabilities &c) { return QVariant(c.isClientStatusReportingEnabled()); } },
        { "maxChunkSize", [](const Capabilities &c) { return QVariant(c.maxChunkSize()); } },
        { "maxConcurrentChunkUploads", [](const Capabilities &c) { return QVariant(c.maxConcurrentChunkUploads()); } },
        { "notificationsAvailable", [](const Capabilities &c) { return QVariant(c.notificationsAvailable()); } },
        { "preferredUploadChecksumType",
            [](const Capabilities &c) { return QVariant(c.preferredUploadChecksumType()); } },
        { "privateLinkPropertyAvailable",
            [](const Capabilities &c) { return QVariant(c.privateLinkPropertyAvailable()); } },
        { "pushNotificationsWebSocketUrl",
            [](const Capabilities &c) { return QVariant(c.pushNotificationsWebSocketUrl().toString()); } },
        { "serverColor",
            [](const Capabilities &c) {
                // QColor::name() gives "#000000" for an invalid colour, the same text as for
                // black. The separate word "invalid" lets a row tell a missing colour from a black
                // one.
                const QColor color = c.serverColor();
                return QVariant(color.isValid() ? color.name() : QStringLiteral("invalid"));
            } },
        { "serverTextColor",
            [](const Capabilities &c) {
                // Same mapping as for serverColor. name() writes lower-case hex digits, so
                // expected colours in the rows have to be lower case too.
                const QColor color = c.serverTextColor();
                return QVariant(color.isValid() ? color.name() : QStringLiteral("invalid"));
            } },
        { "serverHasValidSubscription",
            [](const Capabilities &c) { return QVariant(c.serverHasValidSubscription()); } },
        { "shareAPI", [](const Capabilities &c) { return QVariant(c.shareAPI()); } },
        { "shareDefaultPermissions", [](const Capabilities &c) { return QVariant(c.shareDefaultPermissions()); } },
        { "shareEmailPasswordEnabled", [](const Capabilities &c) { return QVariant(c.shareEmailPasswordEnabled()); } },
        { "shareEmailPasswordEnforced",
            [](const Capabilities &c) { return QVariant(c.shareEmailPasswordEnforced()); } },
        { "shareInternalEnforceExpireDate",
            [](const Capabilities &c) { return QVariant(c.shareInternalEnforceExpireDate()); } },
        { "shareInternalExpireDateDays",
            [](const Capabilities &c) { return QVariant(c.shareInternalExpireDateDays()); } },
        { "sharePublicLink", [](const Capabilities &c) { return QVariant(c.sharePublicLink()); } },
        { "sharePublicLinkAllowUpload",
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkAllowUpload()); } },
        { "sharePublicLinkAskOptionalPassword",
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkAskOptionalPassword()); } },
        { "sharePublicLinkEnforceExpireDate",
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkEnforceExpireDate()); } },
        { "sharePublicLinkEnforcePassword",
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkEnforcePassword()); } },
        { "sharePublicLinkExpireDateDays",
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkExpireDateDays()); } },
        { "sharePublicLinkMultiple", [](const Capabilities &c) { return QVariant(c.sharePublicLinkMultiple()); } },
        { "sharePublicLinkSupportsUploadOnly",
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkSupportsUploadOnly()); } },
        { "shareRemoteEnforceExpireDate",
            [](const Capabilities &c) { return QVariant(c.shareRemoteEnforceExpireDate()); } },
        { "shareRemoteExpireDateDays", [](const Capabilities &c) { return QVariant(c.shareRemoteExpireDateDays()); } },
        { "shareResharing", [](const Capabilities &c) { return QVariant(c.shareResharing()); } },
        { "supportedChecksumTypes",
            [](const Capabilities &c) {
                // The byte arrays become strings so that the variant holds a QStringList, the type
                // the "supported list" row expects.
                QStringList l;
                for (const QByteArray &t : c.supportedChecksumTypes())
                    l.append(QString::fromLatin1(t));
                return QVariant(l);
            } },
        { "uploadChecksumType", [](const Capabilities &c) { return QVariant(c.uploadChecksumType()); } },
        { "uploadConflictFiles", [](const Capabilities &c) { return QVariant(c.uploadConflictFiles()); } },
        { "userStatus", [](const Capabilities &c) { return QVariant(c.userStatus()); } },
        { "userStatusSupportsEmoji", [](const Capabilities &c) { return QVariant(c.userStatusSupportsEmoji()); } },
    };
    return table;
}

// Turns a JSON text into the map that Capabilities is built from. The top level has to be an
// object; an array would parse without an error but give an empty map.
QVariantMap caps(const char *json)
{
    // Written with single quotes to keep the table readable.
    QJsonParseError error {};
    // Every apostrophe is replaced, also inside values, so a test text cannot contain a literal
    // one. The replacement has to happen before parsing because JSON accepts only double quotes.
    const auto doc = QJsonDocument::fromJson(QByteArray(json).replace('\'', '"'), &error);
    // Stops the whole program on a typing mistake. Without this a broken text would become an
    // empty map, and rows that expect a default value would pass for the wrong reason.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", json);
    return doc.object().toVariantMap();
}

} // namespace

class TestCapabilities : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot once, before all the tests. A checksum type left in the shell would
    // win over the server's preferred type, as testChecksumTypeFromEnvironment shows, and make the
    // checksum rows fail.
    void initTestCase()
    {
        qunsetenv("PELLION_CONTENT_CHECKSUM_TYPE");
        qunsetenv("PELLION_CHUNKING_NG");
        qunsetenv("PELLION_UPLOAD_CONFLICT_FILES");
    }

    // Each row here causes one run of testGetter. The column names and types have to agree with
    // the QFETCH lines there, and the QVariant column lets bool, number, text and list results
    // share one table.
    void testGetter_data()
    {
        QTest::addColumn<QVariantMap>("capabilities");
        QTest::addColumn<QString>("getter");
        QTest::addColumn<QVariant>("expected");

        // The C++ type of the expected argument ends up in the variant, so it should be the type
        // the table entry returns. That is why rows write qint64(0), 1.0 or QByteArray("SHA1")
        // rather than a plain 0, 1 or string literal.
        const auto row = [](const char *tag, const char *json, const char *getter, const QVariant &expected) {
            QTest::newRow(tag) << caps(json) << QString::fromLatin1(getter) << expected;
        };

        // An empty map answers with the defaults.
        row("empty isValid", "{}", "isValid", false);
        // Sharing is on unless the server says otherwise: with no files_sharing group both the API
        // and public links answer true. The "api disabled" and "public disabled" rows show the
        // explicit refusals.
        row("empty shareAPI", "{}", "shareAPI", true);
        row("empty sharePublicLink", "{}", "sharePublicLink", true);
        // The version is 1.0 when the group is missing, but 0.0 when the group is present and
        // disabled, as the "e2e disabled v" row shows.
        row("empty e2e version", "{}", "clientSideEncryptionVersion", 1.0);
        row("empty preferred checksum", "{}", "preferredUploadChecksumType", QByteArray("SHA1"));
        row("empty upload checksum", "{}", "uploadChecksumType", QByteArray("SHA1"));
        row("empty chunkingNg", "{}", "chunkingNg", false);
        row("empty push", "{}", "availablePushNotifications", 0);
        row("empty serverColor", "{}", "serverColor", QStringLiteral("invalid"));
        row("empty default permissions", "{}", "shareDefaultPermissions", 0);
        row("empty maxChunkSize", "{}", "maxChunkSize", qint64(0));
        row("empty lists", "{}", "forbiddenFilenames", QStringList());
        // Validity depends on the map having an entry, not on what the entry holds: an empty dav
        // group is enough.
        row("non-empty isValid", "{'dav':{}}", "isValid", true);

        // Version flags compare texts against "1.0".
        row("chunking 1.0", "{'dav':{'chunking':'1.0'}}", "chunkingNg", true);
        row("chunking 0.9", "{'dav':{'chunking':'0.9'}}", "chunkingNg", false);
        row("bulk 1.1", "{'dav':{'bulkupload':'1.1'}}", "bulkUpload", true);
        // Text order decides at the first differing character, so "2" comes after "1.0" and the
        // feature is on.
        row("bulk 2", "{'dav':{'bulkupload':'2'}}", "bulkUpload", true);
        // "1" is only the beginning of "1.0" and therefore sorts before it, so the feature is off
        // although the two are equal as numbers.
        row("bulk 1", "{'dav':{'bulkupload':'1'}}", "bulkUpload", false);
        // The opposite case: "1.0.1" starts with "1.0" and is longer, so it sorts after it and
        // counts as available.
        row("lock 1.0.1", "{'files':{'locking':'1.0.1'}}", "filesLockAvailable", true);
        row("lock type empty", "{'files':{'api-feature-lock-type':''}}", "filesLockTypeAvailable", false);

        // End-to-end encryption versions.
        row("e2e no version", "{'end-to-end-encryption':{'enabled':true}}", "clientSideEncryptionAvailable", true);
        // An enabled group without api-version is treated as version 1.0, and the row above shows
        // that it also counts as available.
        row("e2e no version v", "{'end-to-end-encryption':{'enabled':true}}", "clientSideEncryptionVersion", 1.0);
        row("e2e 2.0", "{'end-to-end-encryption':{'enabled':true,'api-version':'2.0'}}",
            "clientSideEncryptionAvailable", true);
        row("e2e 2.0 v", "{'end-to-end-encryption':{'enabled':true,'api-version':'2.0'}}",
            "clientSideEncryptionVersion", 2.0);
        row("e2e 0.9", "{'end-to-end-encryption':{'enabled':true,'api-version':'0.9'}}",
            "clientSideEncryptionAvailable", false);
        // A version without a minor part is refused: "2" makes encryption unavailable while "2.0"
        // above is accepted.
        row("e2e 2", "{'end-to-end-encryption':{'enabled':true,'api-version':'2'}}", "clientSideEncryptionAvailable",
            false);
        // The major part is not a number here, so the version cannot be used and encryption stays
        // unavailable even though it is enabled.
        row("e2e letter", "{'end-to-end-encryption':{'enabled':true,'api-version':'x.1'}}",
            "clientSideEncryptionAvailable", false);
        row("e2e disabled", "{'end-to-end-encryption':{'enabled':false}}", "clientSideEncryptionAvailable", false);
        row("e2e disabled v", "{'end-to-end-encryption':{'enabled':false}}", "clientSideEncryptionVersion", 0.0);

        // Sharing.
        row("public without api", "{'files_sharing':{'api_enabled':false,'public':{'enabled':true}}}",
            "sharePublicLink", false);
        // The missing public group leaves links allowed, whereas in the row above api_enabled set
        // to false overrides a public group that is enabled.
        row("sharing without public", "{'files_sharing':{'api_enabled':true}}", "sharePublicLink", true);
        row("public disabled", "{'files_sharing':{'public':{'enabled':false}}}", "sharePublicLink", false);
        row("api disabled", "{'files_sharing':{'api_enabled':false}}", "shareAPI", false);
        row("default permissions", "{'files_sharing':{'default_permissions':31}}", "shareDefaultPermissions", 31);
        row("mail password", "{'files_sharing':{'sharebymail':{'password':{'enabled':true,'enforced':true}}}}",
            "shareEmailPasswordEnforced", true);
        // The limits for internal and remote shares are read from inside the public group, next to
        // the one for public links, and differ only in the key: expire_date_internal,
        // expire_date_remote and expire_date.
        row("internal expiry days", "{'files_sharing':{'public':{'expire_date_internal':{'enforced':true,'days':7}}}}",
            "shareInternalExpireDateDays", 7);
        row("remote expiry", "{'files_sharing':{'public':{'expire_date_remote':{'enforced':true,'days':3}}}}",
            "shareRemoteEnforceExpireDate", true);
        row("public password",
            "{'files_sharing':{'public':{'password':{'enforced':true,'askForOptionalPassword':true}}}}",
            "sharePublicLinkAskOptionalPassword", true);
        row("public expire days", "{'files_sharing':{'public':{'expire_date':{'enforced':true,'days':14}}}}",
            "sharePublicLinkExpireDateDays", 14);
        row("public multiple",
            "{'files_sharing':{'public':{'multiple':true,'upload':true,'supports_upload_only':true}}}",
            "sharePublicLinkSupportsUploadOnly", true);
        row("resharing", "{'files_sharing':{'resharing':true}}", "shareResharing", true);

        // Push notifications.
        row("push files+notifications", "{'notify_push':{'type':['files','notifications']}}",
            "availablePushNotifications", 5);
        // The group alone switches nothing on; only the names in its type list do.
        row("push without type", "{'notify_push':{}}", "availablePushNotifications", 0);
        // The result is a sum of flags. Files and notifications together gave 5, that is 4 + 1,
        // which leaves 2 for activities. "Files" with a capital letter is not recognised, so only
        // the 2 remains.
        row("push case-sensitive", "{'notify_push':{'type':['Files','activities']}}", "availablePushNotifications", 2);
        row("push websocket", "{'notify_push':{'endpoints':{'websocket':'wss://cloud.example.com/push/ws'}}}",
            "pushNotificationsWebSocketUrl", QStringLiteral("wss://cloud.example.com/push/ws"));

        // Assistant.
        row("assistant 1.0.8", "{'assistant':{'enabled':true,'version':'1.0.8'}}", "cvAssistantEnabled", false);
        // The lowest version accepted in these rows; 1.0.8 just above is refused.
        row("assistant 1.0.9", "{'assistant':{'enabled':true,'version':'1.0.9'}}", "cvAssistantEnabled", true);
        // A version with two parts is compared as well: 1.1 is newer than 1.0.9, while 1.0 in the
        // next row is older and refused.
        row("assistant 1.1", "{'assistant':{'enabled':true,'version':'1.1'}}", "cvAssistantEnabled", true);
        row("assistant 1.0", "{'assistant':{'enabled':true,'version':'1.0'}}", "cvAssistantEnabled", false);
        // The enabled flag comes first: a version that is new enough does not help when the
        // assistant is off.
        row("assistant disabled", "{'assistant':{'enabled':false,'version':'2.0'}}", "cvAssistantEnabled", false);

        // Checksums.
        row("empty preferred falls back", "{'checksums':{'preferredUploadType':'','supportedTypes':['MD5','SHA1']}}",
            "uploadChecksumType", QByteArray("MD5"));
        // A preferred type is used even if the supported list does not name it: SHA256 is the
        // answer although only MD5 is listed.
        row("preferred unlisted", "{'checksums':{'preferredUploadType':'SHA256','supportedTypes':['MD5']}}",
            "uploadChecksumType", QByteArray("SHA256"));
        row("supported list", "{'checksums':{'supportedTypes':['MD5','SHA1']}}", "supportedChecksumTypes",
            QStringList { "MD5", "SHA1" });

        // Other groups.
        row("guard without diagnostics", "{'security_guard':{}}", "isClientStatusReportingEnabled", false);
        row("guard diagnostics", "{'security_guard':{'diagnostics':true}}", "isClientStatusReportingEnabled", true);
        // Only the presence of the activity key counts, so even the value false answers true.
        row("activity any value", "{'activity':false}", "hasActivities", true);
        // Here too the key decides: an empty ocs-endpoints list is enough, while the next row
        // without the key answers false.
        row("notifications endpoints", "{'notifications':{'ocs-endpoints':[]}}", "notificationsAvailable", true);
        row("notifications without endpoints", "{'notifications':{}}", "notificationsAvailable", false);
        row("group folders", "{'groupfolders':{'hasGroupFolders':true}}", "groupFoldersAvailable", true);
        row("user status", "{'user_status':{'enabled':true,'supports_emoji':true}}", "userStatusSupportsEmoji", true);
        // Emoji support is reported only together with an enabled user status, so supports_emoji
        // alone is not enough.
        row("emoji without status", "{'user_status':{'enabled':false,'supports_emoji':true}}",
            "userStatusSupportsEmoji", false);
        row("theming colour", "{'theming':{'color':'#0082c9','color-text':'#ffffff'}}", "serverColor",
            QStringLiteral("#0082c9"));
        row("theming text colour", "{'theming':{'color':'#0082c9','color-text':'#ffffff'}}", "serverTextColor",
            QStringLiteral("#ffffff"));
        row("subscription", "{'support':{'hasValidSubscription':true}}", "serverHasValidSubscription", true);
        row("enterprise channel", "{'support':{'desktopEnterpriseChannel':'enterprise'}}", "desktopEnterpriseChannel",
            QStringLiteral("enterprise"));
        // An entry that is not a number becomes 0 and keeps its place instead of being dropped, so
        // three entries in give three codes out.
        row("reset codes", "{'dav':{'httpErrorCodesThatResetFailingChunkedUploads':[500,'x',404]}}",
            "httpErrorCodesThatResetFailingChunkedUploads", QVariantList { 500, 0, 404 });
        // The backslash is escaped twice: four in the C++ source are two in the JSON text and one
        // in the parsed value. The expected string needs only the C++ level, hence two.
        row("invalid regex", "{'dav':{'invalidFilenameRegex':'[\\\\:]'}}", "invalidFilenameRegex",
            QStringLiteral("[\\:]"));
        // 104857600 bytes are 100 MiB, a size inside the accepted range.
        row("chunk size", "{'files':{'chunked_upload':{'max_size':104857600,'max_parallel_count':4}}}", "maxChunkSize",
            qint64(104857600));
        row("chunk parallel", "{'files':{'chunked_upload':{'max_size':104857600,'max_parallel_count':4}}}",
            "maxConcurrentChunkUploads", 4);
        // Numbers outside their sensible range answer as if the server had not sent them.
        row("chunk size negative", "{'files':{'chunked_upload':{'max_size':-1}}}", "maxChunkSize", qint64(0));
        // The same size as the accepted 100 MiB but negative, so a check that looked only at the
        // magnitude would let it through.
        row("chunk size very negative", "{'files':{'chunked_upload':{'max_size':-104857600}}}", "maxChunkSize",
            qint64(0));
        // Positive but too small to be useful: 10 bytes are refused, while 65536 in the next row
        // is accepted unchanged.
        row("chunk size a few bytes", "{'files':{'chunked_upload':{'max_size':10}}}", "maxChunkSize", qint64(0));
        row("chunk size smallest", "{'files':{'chunked_upload':{'max_size':65536}}}", "maxChunkSize", qint64(65536));
        // 1e18 still fits into a qint64, whose maximum is about 9.2e18, so the 0 comes from an
        // upper limit and not from an overflow.
        row("chunk size beyond any server", "{'files':{'chunked_upload':{'max_size':1e18}}}", "maxChunkSize",
            qint64(0));
        row("chunk size text", "{'files':{'chunked_upload':{'max_size':'lots'}}}", "maxChunkSize", qint64(0));
        row("parallel negative", "{'files':{'chunked_upload':{'max_parallel_count':-3}}}", "maxConcurrentChunkUploads",
            0);
        // A value that is too large is dropped, not cut down to the highest allowed number.
        row("parallel absurd", "{'files':{'chunked_upload':{'max_parallel_count':100000}}}",
            "maxConcurrentChunkUploads", 0);
        // 4294967297 is 2^32 + 1 and would turn into a believable 1 if it were cut to 32 bits. The
        // expected 0 requires the range check to come before the conversion to int.
        row("parallel beyond int", "{'files':{'chunked_upload':{'max_parallel_count':4294967297}}}",
            "maxConcurrentChunkUploads", 0);
        row("expiry negative", "{'files_sharing':{'public':{'expire_date':{'enforced':true,'days':-5}}}}",
            "sharePublicLinkExpireDateDays", 0);
        // An excessive number of days answers 0 even though the limit is marked as enforced.
        row("expiry beyond a century",
            "{'files_sharing':{'public':{'expire_date_internal':{'enforced':true,'days':99999999}}}}",
            "shareInternalExpireDateDays", 0);
        row("remote expiry negative", "{'files_sharing':{'public':{'expire_date_remote':{'days':-1}}}}",
            "shareRemoteExpireDateDays", 0);
        // The accepted 31 above is 16 + 8 + 4 + 2 + 1, the five lowest bits. 1024 is a single bit
        // far above them, and the whole value is refused.
        row("default permissions beyond the bits", "{'files_sharing':{'default_permissions':1024}}",
            "shareDefaultPermissions", 0);
        // In two's complement -1 has all bits set, so masking it instead of refusing it would
        // grant every permission.
        row("default permissions negative", "{'files_sharing':{'default_permissions':-1}}", "shareDefaultPermissions",
            0);
        // Four backslashes in the source again stand for a single one after C++ and JSON
        // unescaping, which is the "\\" in the expected list.
        row("forbidden names",
            "{'files':{'forbidden_filenames':['.htaccess'],'forbidden_filename_characters':['\\\\','/']}}",
            "forbiddenFilenameCharacters", QStringList { "\\", "/" });
        row("blacklist", "{'files':{'blacklisted_files':['.htaccess']}}", "blacklistedFiles",
            QStringList { ".htaccess" });
        row("private links", "{'files':{'privateLinks':true}}", "privateLinkPropertyAvailable", true);
        // This key sits at the top level of the map and not inside a group such as dav or files.
        row("conflict files", "{'uploadConflictFiles':true}", "uploadConflictFiles", true);
        row("parallel disabled", "{'dav':{'chunkingParallelUploadDisabled':true}}", "chunkingParallelUploadDisabled",
            true);
    }

    void testGetter()
    {
        QFETCH(QVariantMap, capabilities);
        QFETCH(QString, getter);
        QFETCH(QVariant, expected);

        // For an unknown name value() returns an empty std::function, and calling that throws.
        // Checking first makes a misspelt row fail with the name in the message.
        QVERIFY2(getters().contains(getter), qPrintable(getter));
        const QVariant actual = getters().value(getter)(Capabilities(capabilities));
        QCOMPARE(actual, expected);
    }

    // A type set in the environment replaces the server's preferred one, even when it is empty.
    // The upload type then falls back to the first supported type, so the answer is MD5 and not
    // the preferred SHA256.
    void testChecksumTypeFromEnvironment()
    {
        qputenv("PELLION_CONTENT_CHECKSUM_TYPE", "");
        const Capabilities c(caps("{'checksums':{'preferredUploadType':'SHA256','supportedTypes':['MD5']}}"));
        QCOMPARE(c.preferredUploadChecksumType(), QByteArray());
        QCOMPARE(c.uploadChecksumType(), QByteArray("MD5"));
        // Cleared again so that tests which run later get the server's preference.
        qunsetenv("PELLION_CONTENT_CHECKSUM_TYPE");
    }

    // Covers which editor a look-up returns, and that copies and moves of Capabilities treat the
    // added editors as part of the value.
    void testDirectEditors()
    {
        const QMimeDatabase db;
        const QMimeType text = db.mimeTypeForName(QStringLiteral("text/plain"));
        const QMimeType markdown = db.mimeTypeForName(QStringLiteral("text/markdown"));

        // Look-ups hand back these very objects, compared by address below. Both editors are
        // declared before the Capabilities objects and so are destroyed after them.
        DirectEditor first(QStringLiteral("text"), QStringLiteral("Text"));
        first.addMimetype("text/plain");
        first.addOptionalMimetype("text/markdown");
        DirectEditor second(QStringLiteral("other"), QStringLiteral("Other"));
        second.addMimetype("text/plain");

        // The map is not empty, so the object is valid; only then does the isValid() check at the
        // end show an effect of the move.
        Capabilities caps1(caps("{'files':{}}"));
        // Copied before any editor is added, to show later that additions to caps1 do not reach
        // it.
        const Capabilities before = caps1;
        caps1.addDirectEditor(&first);
        caps1.addDirectEditor(&second);
        // Adding null must not disturb the look-ups below, which all run after it.
        caps1.addDirectEditor(nullptr);
        Capabilities after = caps1;

        // Both editors handle plain text; the one added first is returned.
        QCOMPARE(caps1.getDirectEditorForMimetype(text), &first);
        // Markdown was registered only as an optional type, so the ordinary look-up finds nothing
        // and the optional one on the next line finds the editor.
        QCOMPARE(caps1.getDirectEditorForMimetype(markdown), nullptr);
        QCOMPARE(caps1.getDirectEditorForOptionalMimetype(markdown), &first);
        QCOMPARE(Capabilities(before).getDirectEditorForMimetype(text), nullptr);
        // The copy taken after the additions carries the editors along, unlike the earlier one.
        QCOMPARE(after.getDirectEditorForMimetype(text), &first);

        Capabilities moved(std::move(after));
        QCOMPARE(moved.getDirectEditorForMimetype(text), &first);
        QVERIFY(!after.isValid()); // NOLINT: a moved-from object is empty by contract
    }
};

// The .moc include below has to stay: the Q_OBJECT class is defined in a .cpp file, so its
// meta-object code is compiled in through that include.
TLN_TEST_MAIN(TestCapabilities)
#include "tst_capabilities.moc"
