#include "syncfileitem.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QTest>

#include <thread>
#include <vector>

using namespace TLN;
using namespace LowSyncEnums;
using ItemEnc = EncryptionStatusEnums::ItemEncryptionStatus;
using DbEnc = EncryptionStatusEnums::JournalDbEncryptionStatus;

class TestSyncFileItem : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaults()
    {
        const SyncFileItem item;
        QCOMPARE(item._type, ItemTypeSkip);
        QCOMPARE(item._status, SyncFileItem::NoStatus);
        QCOMPARE(item._instruction, int(LOWSYNC_INSTRUCTION_NONE));
        QCOMPARE(item._affectedItems, 1);
        QVERIFY(item._remotePerm.isNull());
        QVERIFY(item.isEmpty());
        QVERIFY(!item.hasErrorStatus());
        QVERIFY(item.showInProtocolTab());
    }

    void predicates_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("errorString");
        QTest::addColumn<bool>("hasError");
        QTest::addColumn<bool>("issuesTab");
        QTest::addColumn<bool>("protocolTab");
        QTest::newRow("success") << int(SyncFileItem::Success) << int(LOWSYNC_INSTRUCTION_NEW) << QString() << false
                                 << false << true;
        QTest::newRow("success with error text") << int(SyncFileItem::Success) << int(LOWSYNC_INSTRUCTION_NEW)
                                                 << QStringLiteral("x") << true << true << false;
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << int(LOWSYNC_INSTRUCTION_SYNC) << QString() << false
                                  << true << false;
        QTest::newRow("successful conflict instruction")
            << int(SyncFileItem::Success) << int(LOWSYNC_INSTRUCTION_CONFLICT) << QString() << false << false << false;
        QTest::newRow("restoration with text") << int(SyncFileItem::Restoration) << int(LOWSYNC_INSTRUCTION_SYNC)
                                               << QStringLiteral("x") << true << true << true;
        QTest::newRow("soft error") << int(SyncFileItem::SoftError) << int(LOWSYNC_INSTRUCTION_SYNC) << QString()
                                    << true << true << false;
    }
    void predicates()
    {
        QFETCH(int, status);
        QFETCH(int, instruction);
        QFETCH(QString, errorString);
        SyncFileItem item;
        item._status = SyncFileItem::Status(status);
        item._instruction = instruction;
        item._errorString = errorString;
        QTEST(item.hasErrorStatus(), "hasError");
        QTEST(item.showInIssuesTab(), "issuesTab");
        QTEST(item.showInProtocolTab(), "protocolTab");
    }

    void destination()
    {
        SyncFileItem item;
        item._file = QStringLiteral("a/b");
        QCOMPARE(item.destination(), QStringLiteral("a/b"));
        item._renameTarget = QStringLiteral("a/c");
        QCOMPARE(item.destination(), QStringLiteral("a/c"));
    }

    void recordRoundTrip()
    {
        const QString dir = Test::TestEnvironment::makeTempDir();
        QVERIFY(Test::writeFile(dir + QStringLiteral("/f.txt"), "x"));

        SyncFileItem item;
        item._file = QStringLiteral("old.txt");
        item._renameTarget = QStringLiteral("f.txt");
        item._type = ItemTypeVirtualFileDownload;
        item._etag = "etag";
        item._fileId = "00000042ocid";
        item._size = 3000000000LL;
        item._modtime = 1700000000;
        item._checksumHeader = "SHA1:abc";
        item._locked = SyncFileItem::LockStatus::LockedItem;
        item._lockOwnerType = SyncFileItem::LockOwnerType::TokenLock;
        item._lockToken = QStringLiteral("tok");
        item._e2eEncryptionStatus = ItemEnc::EncryptedMigratedV2_0;

        const SyncJournalFileRecord rec = item.toSyncJournalFileRecordWithInode(dir + QStringLiteral("/f.txt"));
        QCOMPARE(rec.path(), QStringLiteral("f.txt"));
        QCOMPARE(rec._type, ItemTypeFile);
        QCOMPARE(rec._fileSize, 3000000000LL);
        QVERIFY(rec._inode != 0);
        QVERIFY(rec._lockInfo._locked);
        QCOMPARE(rec._lockInfo._lockOwnerType, qint64(2));
        QCOMPARE(rec._e2eEncryptionStatus, DbEnc::EncryptedMigratedV2_0);

        const SyncFileItemPtr back = SyncFileItem::fromSyncJournalFileRecord(rec);
        QCOMPARE(back->_file, QStringLiteral("f.txt"));
        QCOMPARE(back->_size, 3000000000LL);
        QCOMPARE(back->_etag, QByteArray("etag"));
        QCOMPARE(back->_lockToken, QStringLiteral("tok"));
        QCOMPARE(back->_lockOwnerType, SyncFileItem::LockOwnerType::TokenLock);
        QCOMPARE(back->_status, SyncFileItem::NoStatus);
        QCOMPARE(back->_e2eEncryptionServerCapability, ItemEnc::EncryptedMigratedV2_0);
    }

    void dehydrationIsStoredAsVirtualFile()
    {
        SyncFileItem item;
        item._file = QStringLiteral("missing");
        item._type = ItemTypeVirtualFileDehydration;
        item._inode = 7;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Failed to query the 'inode'")));
        const SyncJournalFileRecord rec = item.toSyncJournalFileRecordWithInode(QStringLiteral("/nonexistent/x"));
        QCOMPARE(rec._type, ItemTypeVirtualFile);
        QCOMPARE(rec._inode, quint64(7));
    }

    void encryptionConversions()
    {
        using namespace EncryptionStatusEnums;
        QCOMPARE(fromDbEncryptionStatus(DbEnc::EncryptedMigratedV1_2Invalid), ItemEnc::Encrypted);
        QCOMPARE(toDbEncryptionStatus(fromDbEncryptionStatus(DbEnc::EncryptedMigratedV1_2Invalid)), DbEnc::Encrypted);
        QCOMPARE(fromEndToEndEncryptionApiVersion(0.9), ItemEnc::NotEncrypted);
        QCOMPARE(fromEndToEndEncryptionApiVersion(1.1), ItemEnc::Encrypted);
        QCOMPARE(fromEndToEndEncryptionApiVersion(1.2), ItemEnc::EncryptedMigratedV1_2);
        QCOMPARE(fromEndToEndEncryptionApiVersion(2.0), ItemEnc::EncryptedMigratedV2_0);
    }

    void fromProperties()
    {
        QMap<QString, QString> props {
            { QStringLiteral("resourcetype"), QString() },
            { QStringLiteral("size"), QStringLiteral("3000000000") },
            { QStringLiteral("id"), QStringLiteral("00000042ocid") },
            { QStringLiteral("share-types"), QStringLiteral("0") },
            { QStringLiteral("getetag"), QStringLiteral("W/\"abc-gzip\"") },
            { QStringLiteral("checksums"), QStringLiteral("MD5:aa SHA1:bb") },
            { QStringLiteral("lock"), QStringLiteral("1") },
            { QStringLiteral("lock-owner-type"), QStringLiteral("nope") },
            { QStringLiteral("getlastmodified"), QStringLiteral("Tue, 14 Nov 2023 22:13:20 +0000") },
        };
        const auto item = SyncFileItem::fromProperties(
            QStringLiteral("dir/file"), props, RemotePermissions::MountedPermissionAlgorithm::IgnoreMountRootProperty);
        QCOMPARE(item->_type, ItemTypeFile);
        // Files beyond 2 GiB keep their real size.
        QCOMPARE(item->_size, 3000000000LL);
        QCOMPARE(item->_fileId, QByteArray("00000042ocid"));
        QVERIFY(!item->_remotePerm.isNull());
        QVERIFY(item->_remotePerm.hasPermission(RemotePermissions::IsShared));
        QVERIFY(!item->_remotePerm.hasPermission(RemotePermissions::CanWrite));
        QVERIFY(item->_isShared);
        QCOMPARE(item->_etag, QByteArray("abc"));
        QCOMPARE(item->_checksumHeader, QByteArray("SHA1:bb"));
        QCOMPARE(item->_locked, SyncFileItem::LockStatus::LockedItem);
        QCOMPARE(item->_lockOwnerType, SyncFileItem::LockOwnerType::UserLock);
        QCOMPARE(item->_modtime, qint64(1700000000));

        props[QStringLiteral("resourcetype")] = QStringLiteral("<collection></collection>");
        const auto dir = SyncFileItem::fromProperties(
            QStringLiteral("dir"), props, RemotePermissions::MountedPermissionAlgorithm::IgnoreMountRootProperty);
        QCOMPARE(dir->_type, ItemTypeDirectory);
        QCOMPARE(dir->_size, qint64(0));
    }
};

TLN_TEST_MAIN(TestSyncFileItem)
#include "tst_syncfileitem.moc"
