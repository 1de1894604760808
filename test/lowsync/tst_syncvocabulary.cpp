/*
 * Pins the enumerations of the sync engine, their values and their printed names, together with
 * the words that SyncFileStatus sends over the socket. The enum tests go through Qt's meta-object
 * data, so they also fail when an enumeration is no longer registered there. The status tests
 * build a tag, add the shared flag and compare the resulting word. A failure here means that a
 * value or word known outside the running program has changed.
 */
#include "lowsync.h"
#include "remotepermissions.h"
#include "syncfilestatus.h"
#include "testenvironment.h"

#include <QMetaEnum>
#include <QtTest>

using namespace TLN;

// The numbers below are stored in journals and exchanged with plug-ins, and the names are what
// the logs show, so both are pinned here value by value.
class TestSyncVocabulary : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void itemTypeNames_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("0") << 0 << QByteArray("ItemTypeFile");
        QTest::newRow("1") << 1 << QByteArray("ItemTypeSoftLink");
        QTest::newRow("2") << 2 << QByteArray("ItemTypeDirectory");
        QTest::newRow("3") << 3 << QByteArray("ItemTypeSkip");
        QTest::newRow("4") << 4 << QByteArray("ItemTypeVirtualFile");
        QTest::newRow("5") << 5 << QByteArray("ItemTypeVirtualFileDownload");
        QTest::newRow("6") << 6 << QByteArray("ItemTypeVirtualFileDehydration");
        // valueToKey returns a null pointer for 7, which makes an empty QByteArray. A new eighth
        // item type would break this row and call for one of its own.
        QTest::newRow("none beyond") << 7 << QByteArray();
    }
    void itemTypeNames()
    {
        QFETCH(int, value);
        QFETCH(QByteArray, name);
        const auto meta = QMetaEnum::fromType<LowSyncEnums::ItemType>();
        // Registered as a plain enumeration, each value stands alone and is not a combination; 3
        // is ItemTypeSkip, not 1 and 2 together.
        QVERIFY(!meta.isFlag());
        QCOMPARE(QByteArray(meta.valueToKey(value)), name);
    }

    // Order matters as well as value. EVAL_RENAME is 2048 but is declared between RENAME and NEW,
    // so sorting the declaration by number would fail.
    void instructionsInDeclarationOrder()
    {
        const auto meta = QMetaEnum::fromType<LowSyncEnums::SyncInstructions>();
        const QList<QPair<QByteArray, int>> expected = {
            { "LOWSYNC_INSTRUCTION_NONE", 0 },
            { "LOWSYNC_INSTRUCTION_EVAL", 1 },
            { "LOWSYNC_INSTRUCTION_REMOVE", 2 },
            { "LOWSYNC_INSTRUCTION_RENAME", 4 },
            { "LOWSYNC_INSTRUCTION_EVAL_RENAME", 2048 },
            { "LOWSYNC_INSTRUCTION_NEW", 8 },
            { "LOWSYNC_INSTRUCTION_CONFLICT", 16 },
            { "LOWSYNC_INSTRUCTION_IGNORE", 32 },
            { "LOWSYNC_INSTRUCTION_SYNC", 64 },
            { "LOWSYNC_INSTRUCTION_STAT_ERROR", 128 },
            { "LOWSYNC_INSTRUCTION_ERROR", 256 },
            { "LOWSYNC_INSTRUCTION_TYPE_CHANGE", 512 },
            { "LOWSYNC_INSTRUCTION_UPDATE_METADATA", 1024 },
            { "LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT", 4096 },
            { "LOWSYNC_INSTRUCTION_UPDATE_VFS_METADATA", 8192 },
            { "LOWSYNC_INSTRUCTION_UPDATE_ENCRYPTION_METADATA", 16384 },
        };
        // Comparing the counts first also keeps expected.at(i) within range: an extra instruction
        // stops the test here.
        QCOMPARE(meta.keyCount(), expected.size());
        for (int i = 0; i < meta.keyCount(); ++i) {
            QCOMPARE(QByteArray(meta.key(i)), expected.at(i).first);
            QCOMPARE(meta.value(i), expected.at(i).second);
        }
        QCOMPARE(QByteArray(meta.valueToKey(2048)), QByteArray("LOWSYNC_INSTRUCTION_EVAL_RENAME"));
        // The non-zero values are distinct powers of two, yet the enumeration is not registered as
        // flags, so a combined value has no name of its own.
        QVERIFY(!meta.isFlag());
    }

    void statusCodes()
    {
        const auto meta = QMetaEnum::fromType<LowSyncEnums::lowsync_status_codes_e>();
        // One key for 0 and 29 for 1024 to 1052 make 30. Adding a code changes this number and the
        // end checked below.
        QCOMPARE(meta.keyCount(), 30);
        QCOMPARE(QByteArray(meta.valueToKey(0)), QByteArray("LOWSYNC_STATUS_OK"));
        QCOMPARE(QByteArray(meta.valueToKey(1024)), QByteArray("LOWSYNC_STATUS_ERROR"));
        QCOMPARE(QByteArray(meta.valueToKey(1041)), QByteArray("LOWSYNC_STATUS_INDIVIDUAL_IS_SYMLINK"));
        QCOMPARE(QByteArray(meta.valueToKey(1052)), QByteArray("LOWSYNC_STATUS_INDIVIDUAL_CANNOT_ENCODE"));
        // Consecutive from 1024 on, nothing between 1 and 1023.
        for (int i = 1; i < meta.keyCount(); ++i) {
            // Key 0 is OK, so key 1 is 1024 and key 29 is 1052.
            QCOMPARE(meta.value(i), 1023 + i);
        }
        // The three probes lie just past OK, just before the first error and just past the last
        // one.
        QCOMPARE(meta.valueToKey(1), nullptr);
        QCOMPARE(meta.valueToKey(1023), nullptr);
        QCOMPARE(meta.valueToKey(1053), nullptr);
    }

    void debugStreamShowsNames()
    {
        QString text;
        // The temporary QDebug is destroyed at the end of this statement, so everything has been
        // written to text before the next line reads it.
        QDebug(&text) << LowSyncEnums::ItemTypeVirtualFileDownload << LowSyncEnums::LOWSYNC_INSTRUCTION_EVAL_RENAME;
        // Looks for the name anywhere in the text, since QDebug may add the enumeration's scope
        // and spaces around it.
        QVERIFY2(text.contains(QLatin1String("ItemTypeVirtualFileDownload")), qPrintable(text));
        QVERIFY2(text.contains(QLatin1String("LOWSYNC_INSTRUCTION_EVAL_RENAME")), qPrintable(text));
    }

    void excludeTypeRange()
    {
        // Discovery and the matcher exchange these through one enumeration; the last one is 14.
        QCOMPARE(int(LOWSYNC_NOT_EXCLUDED), 0);
        // Samples at 0, 2, 6, 10 and 14 are enough to catch an entry inserted between them, as it
        // would shift the later ones.
        QCOMPARE(int(LOWSYNC_FILE_EXCLUDE_AND_REMOVE), 2);
        QCOMPARE(int(LOWSYNC_FILE_EXCLUDE_LONG_FILENAME), 6);
        QCOMPARE(int(LOWSYNC_FILE_EXCLUDE_CASE_CLASH_CONFLICT), 10);
        QCOMPARE(int(LOWSYNC_FILE_EXCLUDE_LEADING_AND_TRAILING_SPACE), 14);
    }

    void socketWords_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("word");
        QTest::newRow("none") << int(SyncFileStatus::StatusNone) << false << "NOP";
        // Without a status there is nothing to decorate, so the shared flag adds no suffix to NOP.
        QTest::newRow("none shared") << int(SyncFileStatus::StatusNone) << true << "NOP";
        QTest::newRow("sync") << int(SyncFileStatus::StatusSync) << false << "SYNC";
        QTest::newRow("sync shared") << int(SyncFileStatus::StatusSync) << true << "SYNC+SWM";
        // Warning and excluded share the word IGNORE, so the receiver cannot tell them apart.
        QTest::newRow("warning") << int(SyncFileStatus::StatusWarning) << false << "IGNORE";
        QTest::newRow("up to date") << int(SyncFileStatus::StatusUpToDate) << false << "OK";
        QTest::newRow("up to date shared") << int(SyncFileStatus::StatusUpToDate) << true << "OK+SWM";
        QTest::newRow("error") << int(SyncFileStatus::StatusError) << false << "ERROR";
        QTest::newRow("error shared") << int(SyncFileStatus::StatusError) << true << "ERROR+SWM";
        QTest::newRow("excluded") << int(SyncFileStatus::StatusExcluded) << false << "IGNORE";
        QTest::newRow("excluded shared") << int(SyncFileStatus::StatusExcluded) << true << "IGNORE+SWM";
        // A tag outside the enumeration gives an empty word instead of failing; with the shared
        // flag just the suffix is left.
        QTest::newRow("unknown tag") << 17 << false << "";
        QTest::newRow("unknown tag shared") << 17 << true << "+SWM";
    }
    void socketWords()
    {
        QFETCH(int, tag);
        QFETCH(bool, shared);
        QFETCH(QString, word);
        SyncFileStatus status(static_cast<SyncFileStatus::SyncFileStatusTag>(tag));
        // The flag is off after construction from a tag, so sharing has to be set separately.
        QVERIFY(!status.shared());
        status.setShared(shared);
        QCOMPARE(status.toSocketAPIString(), word);
    }

    void statusValue()
    {
        const SyncFileStatus fresh;
        QCOMPARE(fresh.tag(), SyncFileStatus::StatusNone);
        QVERIFY(!fresh.shared());

        SyncFileStatus status(SyncFileStatus::StatusWarning);
        status.setShared(true);
        SyncFileStatus copy = status;
        // set() replaces the tag alone. The shared flag copied from status is still on, as checked
        // below.
        copy.set(SyncFileStatus::StatusExcluded);
        // Same word, told apart by the tag only.
        QCOMPARE(copy.toSocketAPIString(), status.toSocketAPIString());
        QVERIFY(copy != status);
        QVERIFY(copy.shared());
        // The number itself is pinned here, since the comparisons by name would pass after a
        // renumbering.
        QCOMPARE(int(copy.tag()), 5);
    }
};

TLN_TEST_MAIN(TestSyncVocabulary)
#include "tst_syncvocabulary.moc"
