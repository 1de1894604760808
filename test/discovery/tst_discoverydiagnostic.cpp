/*
 * Checks that two ways of building a discovery log line agree, with the version that goes through
 * the debug stream as the reference. Each data row gives a path, an edit and a flag for a server
 * entry; the test applies the edit to a fresh, fully synced case and hands the same views to both
 * functions. As a row changes just the fields it is about, a mismatch points at how those fields
 * are written. No expected text is spelt out here.
 */
#include "discoverydiagnostic.h"
#include "discoveryphase.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include <QTest>

#include <functional>

using namespace TLN;

namespace {

// The three sources a line is built from, held together so that one edit can change more than one
// of them.
struct Case
{
    SyncJournalFileRecord db;
    LocalInfo local;
    RemoteInfo server;
};

using Edit = std::function<void(Case &)>;

// Record and local entry agree on inode, time, size and type. The server side stays default
// constructed, so a row that wants a server entry has to fill it and also pass true for hasServer.
Case syncedFile()
{
    Case c;
    c.db._path = "d/f.bin";
    c.db._inode = 11094646;
    c.db._modtime = 1798475495;
    c.db._type = LowSyncEnums::ItemTypeFile;
    c.db._etag = "be7c400000000c3";
    c.db._fileId = "00000195tlnsrv0";
    c.db._fileSize = 1024;
    c.db._remotePerm = RemotePermissions::fromDbValue("GWDNVR");
    c.local.name = QStringLiteral("f.bin");
    c.local.modtime = 1798475495;
    c.local.size = 1024;
    c.local.inode = 11094646;
    c.local.type = LowSyncEnums::ItemTypeFile;
    return c;
}

} // namespace

// Lets QtTest keep an Edit in a data column and QFETCH take it out again. The macro specialises a
// Qt template, so it stands at global scope, after the unnamed namespace has ended.
Q_DECLARE_METATYPE(Edit)

class TestDiscoveryDiagnostic : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameAsTheDebugStream_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<bool>("hasServer");

        const QString plain = QStringLiteral("d/f.bin");
        QTest::newRow("unchanged file") << plain << Edit([](Case &) {}) << false;
        QTest::newRow("with a server entry") << plain << Edit([](Case &c) {
            c.server.name = QStringLiteral("f.bin");
            c.server.etag = "be7c400000000c9";
            c.server.fileId = "00000195tlnsrv0";
            c.server.checksumHeader = "SHA1:0123abcd";
            c.server.remotePerm = RemotePermissions::fromDbValue("GWDNVRS");
            c.server.modtime = 1798475500;
            c.server.size = 2048;
        }) << true;
        QTest::newRow("folder on the server") << QStringLiteral("d") << Edit([](Case &c) {
            c.db._type = LowSyncEnums::ItemTypeDirectory;
            c.local.type = LowSyncEnums::ItemTypeDirectory;
            c.server.name = QStringLiteral("d");
            c.server.isDirectory = true;
        }) << true;
        QTest::newRow("accented name") << QStringLiteral("d/\u00e9t\u00e9.txt") << Edit([](Case &) {}) << false;
        QTest::newRow("quote and backslash") << QStringLiteral("d/a \"b\" \\c") << Edit([](Case &) {}) << false;
        // The literal is in two pieces because a hex escape takes in every hex digit that follows:
        // written as one, the b would join the escape and make a single character 0x1b. Split, the
        // etag is a, 0x01, b.
        QTest::newRow("control character in an etag") << plain << Edit([](Case &c) { c.db._etag = "a\x01" "b"; })
                                                      << false;
        QTest::newRow("locked on both sides") << plain << Edit([](Case &c) {
            c.db._lockInfo._locked = true;
            c.db._lockInfo._lockOwnerType = 2;
            c.server.name = QStringLiteral("f.bin");
            c.server.locked = SyncFileItem::LockStatus::LockedItem;
            c.server.lockOwnerType = SyncFileItem::LockOwnerType::AppLock;
        }) << true;
        QTest::newRow("encrypted") << plain << Edit([](Case &c) {
            c.db._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
            c.db._e2eMangledName = "d/0a1b2c3d";
            c.server.name = QStringLiteral("f.bin");
            c.server.isE2eEncrypted = true;
            c.server.e2eMangledName = QStringLiteral("d/0a1b2c3d");
        }) << true;
        QTest::newRow("placeholder, metadata missing") << plain << Edit([](Case &c) {
            c.db._type = LowSyncEnums::ItemTypeVirtualFile;
            c.local.type = LowSyncEnums::ItemTypeVirtualFileDownload;
            c.local.isMetadataMissing = true;
            c.db._isLivePhoto = true;
        }) << false;
        QTest::newRow("type without a name") << plain
                                             << Edit([](Case &c) { c.local.type = LowSyncEnums::ItemType(77); })
                                             << false;
        QTest::newRow("no record") << plain << Edit([](Case &c) { c.db = SyncJournalFileRecord(); }) << false;
    }

    void sameAsTheDebugStream()
    {
        QFETCH(QString, path);
        QFETCH(Edit, edit);
        QFETCH(bool, hasServer);
        Case c = syncedFile();
        edit(c);
        // The initialiser goes by position, so it depends on the member order of Views. The sixth
        // value follows hasServer: "unchanged file" passes "db" and false, "with a server entry"
        // passes "true" and true.
        const DiscoveryDiagnostic::Views views { path, c.db, c.local, c.server, "true", hasServer ? "true" : "db",
            hasServer };
        QCOMPARE(DiscoveryDiagnostic::line(views), DiscoveryDiagnostic::lineThroughDebugStream(views));
    }
};

TLN_TEST_MAIN(TestDiscoveryDiagnostic)
#include "tst_discoverydiagnostic.moc"
