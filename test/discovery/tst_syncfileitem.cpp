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
        QCOMPARE(item.affectedItems(), 1);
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

    // The original path costs nothing while it is the item's own path, and stays where it was
    // when the item moves, whether it was the item's own path or another one.
    void originalFileStaysWhenTheItemMoves()
    {
        SyncFileItem item;
        QVERIFY(item.originalFile().isEmpty());
        item._file = QStringLiteral("a/b");
        item.setOriginalFile(item._file);
        QCOMPARE(item.originalFile(), QStringLiteral("a/b"));
        item.setFile(QStringLiteral("a/c"));
        QCOMPARE(item._file, QStringLiteral("a/c"));
        QCOMPARE(item.originalFile(), QStringLiteral("a/b"));

        const SyncFileItem copy(item);
        item.setFile(QStringLiteral("a/d"));
        QCOMPARE(copy.originalFile(), QStringLiteral("a/b"));
        QCOMPARE(item.originalFile(), QStringLiteral("a/b"));

        item.setOriginalFile(QStringLiteral("a/d"));
        item.setFile(QStringLiteral("e"));
        QCOMPARE(item.originalFile(), QStringLiteral("a/d"));
        item.setOriginalFile(QStringLiteral("old"));
        item.setFile(QStringLiteral("f"));
        QCOMPARE(item.originalFile(), QStringLiteral("old"));
        QCOMPARE(copy._file, QStringLiteral("a/c"));
    }

    // The rarely set fields keep what a plain QString or QByteArray member would: null and empty
    // stay apart, copies are deep, and text builds and compares as it did.
    void rarelySetFields()
    {
        SyncFileItem item;
        QVERIFY(item._errorString.isNull());
        QVERIFY(item.lockToken().isEmpty());
        QCOMPARE(QString(item.lockOwnerId()), QString());

        item._errorString = QString(QLatin1String(""));
        QVERIFY(!item._errorString.isNull());
        QVERIFY(item._errorString.isEmpty());
        item._errorString = QString();
        QVERIFY(item._errorString.isNull());

        item._errorString = QStringLiteral("disk full");
        item.setRequestId(QByteArrayLiteral("req-1"));
        SyncFileItem copy = item;
        item._errorString += QStringLiteral(" twice");
        QCOMPARE(copy._errorString, QStringLiteral("disk full"));
        QCOMPARE(item._errorString, QStringLiteral("disk full twice"));
        QCOMPARE(copy.requestId(), QByteArrayLiteral("req-1"));

        const QString built = QStringLiteral("Error: ") + copy._errorString + QLatin1Char('.');
        QCOMPARE(built, QStringLiteral("Error: disk full."));
        const QString chosen = copy._isRestoration ? copy._errorString : QStringLiteral("none");
        QCOMPARE(chosen, QStringLiteral("none"));
        QVERIFY(QStringLiteral("disk full") == copy._errorString);

        copy._errorString.clear();
        QVERIFY(copy._errorString.isNull());
        SyncFileItem moved = std::move(item);
        QCOMPARE(moved._errorString, QStringLiteral("disk full twice"));
    }

    void rarelySetFieldsFollowTheirItem()
    {
        // The values live outside the items: they must follow moves, copies and reallocations,
        // survive reassignments of a field from itself, and leave nothing behind.
        const size_t stringsBefore = lazyFieldValues<QString>().values.size();
        const size_t numbersBefore = lazyFieldValues<qint64>().values.size();
        const size_t repliesBefore = lazyFieldValues<SyncFileItemReply>().values.size();
        {
            std::vector<SyncFileItem> items(1);
            items[0]._renameTarget = QStringLiteral("moved/a");
            items[0].setRequestId(QByteArrayLiteral("req-a"));
            for (int i = 1; i < 100; ++i) { // the vector reallocates several times
                items.emplace_back();
                items.back()._errorString = QStringLiteral("error %1").arg(i);
            }
            QCOMPARE(items[0]._renameTarget, QStringLiteral("moved/a"));
            QCOMPARE(items[0].requestId(), QByteArrayLiteral("req-a"));
            QCOMPARE(items[42]._errorString, QStringLiteral("error 42"));
            QVERIFY(items[42]._renameTarget.isNull());

            // A number reads as zero until set; setting zero removes it.
            items[7]._lastShareStateFetchedTimestamp = 4096;
            items[7].setAffectedItems(items[7]._lastShareStateFetchedTimestamp + 2);
            QCOMPARE(qint64(items[7]._lastShareStateFetchedTimestamp), qint64(4096));
            QCOMPARE(items[7].affectedItems(), qint64(4098));
            QVERIFY(items[7]._lastShareStateFetchedTimestamp > items[8]._lastShareStateFetchedTimestamp);
            items[7].setAffectedItems(1);
            QCOMPARE(lazyFieldValues<qint64>().values.size(), numbersBefore + 1);

            // Parts of a group read as null until one is set; the group goes once all are null
            // again, and a null part alone creates nothing.
            const size_t locksBefore = lazyFieldValues<SyncFileItemLock>().values.size();
            items[8].setLockToken(QString());
            items[8].setLockTime(0);
            QCOMPARE(lazyFieldValues<SyncFileItemLock>().values.size(), locksBefore);
            items[7].setLockTimeout(4096);
            items[7].setLockTime(items[7].lockTimeout() + 1);
            QCOMPARE(items[7].lockTimeout(), qint64(4096));
            QCOMPARE(items[7].lockTime(), qint64(4097));
            QVERIFY(items[7].lockTimeout() > items[8].lockTimeout());
            QVERIFY(items[7].lockToken().isNull());
            items[7].setLockTime(0);
            QCOMPARE(lazyFieldValues<SyncFileItemLock>().values.size(), locksBefore + 1);
            items[7].setLockTimeout(0);
            QCOMPARE(lazyFieldValues<SyncFileItemLock>().values.size(), locksBefore);
            items[7].setHttpErrorCode(507);
            items[7].setErrorExceptionName(QStringLiteral("InsufficientStorage"));
            const SyncFileItem withReply = items[7];
            items[7].setHttpErrorCode(0);
            QCOMPARE(items[7].errorExceptionName(), QStringLiteral("InsufficientStorage"));
            QCOMPARE(withReply.httpErrorCode(), qint64(507));

            SyncFileItem target;
            target._errorString = QStringLiteral("old");
            target = std::move(items[42]);
            QCOMPARE(target._errorString, QStringLiteral("error 42"));
            QVERIFY(items[42]._errorString.isNull());
            target = items[0];
            QCOMPARE(target._renameTarget, QStringLiteral("moved/a"));
            QVERIFY(target._errorString.isNull());

            target._renameTarget = target._renameTarget.get();
            target._renameTarget = target._renameTarget.left(5);
            QCOMPARE(target._renameTarget, QStringLiteral("moved"));
            target._renameTarget.chop(2);
            QCOMPARE(target._renameTarget, QStringLiteral("mov"));
            SyncFileItem &self = target;
            target = self;
            QCOMPARE(target._renameTarget, QStringLiteral("mov"));

            // An item built on a worker thread reads the same on this one.
            auto fromWorker = SyncFileItemPtr::create();
            std::thread worker([&fromWorker] { fromWorker->setLockOwnerId(QStringLiteral("alice")); });
            worker.join();
            QCOMPARE(fromWorker->lockOwnerId(), QStringLiteral("alice"));
            QVERIFY(lazyFieldValues<QString>().values.size() > stringsBefore);
        }
        QCOMPARE(lazyFieldValues<QString>().values.size(), stringsBefore);
        QCOMPARE(lazyFieldValues<qint64>().values.size(), numbersBefore);
        QCOMPARE(lazyFieldValues<SyncFileItemReply>().values.size(), repliesBefore);
    }

    // The state before the run and the direct download are groups too: a file new on both sides
    // (every file of a first upload) sets neither, and the journal's values follow the item.
    void previousStateAndDirectDownloadGroups()
    {
        const size_t previousBefore = lazyFieldValues<SyncFileItemPrevious>().values.size();
        const size_t downloadsBefore = lazyFieldValues<SyncFileItemDirectDownload>().values.size();
        {
            auto fresh = SyncFileItem::fromSyncJournalFileRecord(SyncJournalFileRecord(), QStringLiteral("new.bin"));
            fresh->setPreviousSize(0);
            fresh->setPreviousModtime(0);
            QCOMPARE(lazyFieldValues<SyncFileItemPrevious>().values.size(), previousBefore);

            SyncFileItem changed;
            changed.setPreviousSize(10);
            changed.setPreviousModtime(1600000000);
            changed.setDirectDownloadUrl(QStringLiteral("https://cdn.example/f"));
            changed.setDirectDownloadCookies(QStringLiteral("dl=token"));
            const SyncFileItem copy = changed;
            changed.setPreviousSize(0);
            changed.setDirectDownloadUrl(QString());
            QCOMPARE(copy.previousSize(), qint64(10));
            QCOMPARE(copy.previousModtime(), qint64(1600000000));
            QCOMPARE(copy.directDownloadUrl(), QStringLiteral("https://cdn.example/f"));
            QCOMPARE(changed.previousSize(), qint64(0));
            QCOMPARE(changed.previousModtime(), qint64(1600000000));
            QVERIFY(changed.directDownloadUrl().isNull());
            QCOMPARE(changed.directDownloadCookies(), QStringLiteral("dl=token"));
            changed.setPreviousModtime(0);
            changed.setDirectDownloadCookies(QString());
            QCOMPARE(lazyFieldValues<SyncFileItemPrevious>().values.size(), previousBefore + 1);
            QCOMPARE(lazyFieldValues<SyncFileItemDirectDownload>().values.size(), downloadsBefore + 1);
        }
        QCOMPARE(lazyFieldValues<SyncFileItemPrevious>().values.size(), previousBefore);
        QCOMPARE(lazyFieldValues<SyncFileItemDirectDownload>().values.size(), downloadsBefore);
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
        item.setLockToken(QStringLiteral("tok"));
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
        QCOMPARE(back->lockToken(), QStringLiteral("tok"));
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
