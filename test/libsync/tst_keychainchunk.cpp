/*
 * Runs the chunked keychain jobs against a real keychain and checks both what they report and
 * which single entries they leave behind. Values go in and out through the write, read and delete
 * jobs, while the raw helpers fetch one entry by name and so show where the 2048 byte cuts fall.
 * The keychain is the state the tests share, so each test stores under keys of its own. Jobs
 * delete themselves by default; where a test needs a result after the run, it turns that off and
 * deletes the job itself.
 */
#include "account.h"
#include "creds/abstractcredentials.h"
#include "creds/keychainchunk.h"
#include "rawkeychainentry.h"
#include "testenvironment.h"
#include "theme.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <qt6keychain/keychain.h>

using namespace TLN;

namespace {

// Rebuilds the name that a job without an account gives its entry: the application name, an
// underscore and the key, with the chunk index worked in by chunkKey().
QString entryName(const QString &key, int index)
{
    return KeychainChunk::chunkKey(QCoreApplication::applicationName() + QLatin1Char('_') + key, index);
}

/// Reads one raw entry, bypassing the chunking, to see what really is in the keychain.
QByteArray rawEntryNamed(const QString &name, QKeychain::Error *error = nullptr)
{
    const Test::RawKeychainEntry entry = Test::readRawKeychainEntry(name);
    if (error)
        *error = entry.error;
    return entry.data;
}

QByteArray rawEntry(const QString &key, int index, QKeychain::Error *error = nullptr)
{
    return rawEntryNamed(entryName(key, index), error);
}

// The job frees itself after the run, so only the result of exec() is used and no pointer is kept.
bool writeValue(const QString &key, const QByteArray &data)
{
    return (new KeychainChunk::WriteJob(key, data))->exec();
}

// Self-deletion is off because binaryData() is read after exec() has returned. An empty result may
// also mean a failure, which is what ok tells apart.
QByteArray readValue(const QString &key, bool *ok = nullptr)
{
    auto job = new KeychainChunk::ReadJob(key);
    job->setAutoDelete(false);
    const bool result = job->exec();
    if (ok)
        *ok = result;
    const QByteArray data = job->binaryData();
    delete job;
    return data;
}

// The letters repeat every 26 bytes and 2048 is not a multiple of 26, so chunks start on different
// letters: the first on 'a', the second on 'u' (2048 % 26 = 20). Chunks joined in the wrong order
// would therefore not compare equal.
QByteArray pattern(int size)
{
    QByteArray data;
    data.reserve(size);
    for (int i = 0; i < size; ++i)
        data.append(char('a' + i % 26));
    return data;
}

} // namespace

class TestKeychainChunk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase() leaves out the whole test class, not just this function.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs the secret service of scripts/with-test-session.sh");
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("entries");
        QTest::newRow("short") << 12 << 1;
        // The two rows around the limit: 2048 bytes still fit one entry, while 2049 need a second
        // one that holds a single byte.
        QTest::newRow("one full chunk") << 2048 << 1;
        QTest::newRow("one byte more") << 2049 << 2;
        QTest::newRow("ten chunks") << 20480 << 10;
    }

    void roundTrip()
    {
        QFETCH(int, size);
        QFETCH(int, entries);
        const QString key = QStringLiteral("roundtrip-%1").arg(size);
        const QByteArray value = pattern(size);
        QVERIFY(writeValue(key, value));
        bool ok = false;
        QCOMPARE(readValue(key, &ok), value);
        QVERIFY(ok);
        QCOMPARE(rawEntry(key, 0), value.left(2048));
        QKeychain::Error error = QKeychain::NoError;
        // Chunk indexes start at 0, so index "entries" is one past the last. It must be missing,
        // also when the size is an exact multiple of 2048.
        rawEntry(key, entries, &error);
        QCOMPARE(error, QKeychain::EntryNotFound);
        if (entries > 1)
            QCOMPARE(rawEntry(key, entries - 1), value.mid((entries - 1) * 2048));

        QVERIFY((new KeychainChunk::DeleteJob(key))->exec());
        for (int i = 0; i < entries; ++i) {
            rawEntry(key, i, &error);
            QCOMPARE(error, QKeychain::EntryNotFound);
        }
        QVERIFY(readValue(key, &ok).isEmpty());
        QVERIFY(!ok);
    }

    void shorterRewriteRemovesLeftovers()
    {
        const QString key = QStringLiteral("shrinking");
        // 6154 bytes take four entries, 0 to 3. The short value needs entry 0 only, so 1 to 3 have
        // to be gone afterwards.
        QVERIFY(writeValue(key, pattern(3 * 2048 + 10)));
        QVERIFY(writeValue(key, "short"));
        QCOMPARE(readValue(key), QByteArray("short"));
        for (int i = 1; i < 4; ++i) {
            QKeychain::Error error = QKeychain::NoError;
            rawEntry(key, i, &error);
            QCOMPARE(error, QKeychain::EntryNotFound);
        }
        // An empty value leaves nothing behind either.
        QVERIFY(writeValue(key, QByteArray()));
        // Starts as true so that the check below proves the failed read has changed it.
        bool ok = true;
        QVERIFY(readValue(key, &ok).isEmpty());
        QVERIFY(!ok);
    }

    void tooLongIsRefused()
    {
        const QString key = QStringLiteral("too-long");
        QVERIFY(writeValue(key, "previous"));
        // 25000 bytes would need 13 chunks: twelve full ones make 24576 bytes and 424 remain.
        auto job = new KeychainChunk::WriteJob(key, pattern(25000));
        job->setAutoDelete(false);
        // Both messages have to be announced before exec(), and the test also fails if one of them
        // does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Maximum chunk count exceeded")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("WritePasswordJob failed with")));
        QVERIFY(!job->exec());
        QCOMPARE(job->error(), QKeychain::OtherError);
        delete job;
        // A refused write must leave the stored value as it was.
        QCOMPARE(readValue(key), QByteArray("previous"));
        QVERIFY((new KeychainChunk::DeleteJob(key))->exec());
    }

    void missingValue()
    {
        auto job = new KeychainChunk::ReadJob(QStringLiteral("never-stored"));
        job->setAutoDelete(false);
        // The spy is connected before start(), so the signal cannot be missed.
        QSignalSpy finished(job, &KeychainChunk::ReadJob::finished);
        job->start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(job->error(), QKeychain::EntryNotFound);
        QVERIFY(job->binaryData().isEmpty());
        delete job;

        auto del = new KeychainChunk::DeleteJob(QStringLiteral("never-stored"));
        del->setAutoDelete(false);
        // Deleting what does not exist counts as a failure, with the same error as reading it.
        QVERIFY(!del->exec());
        QCOMPARE(del->error(), QKeychain::EntryNotFound);
        delete del;
    }

    void accountEntryNames()
    {
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.com")));
        // The id is part of the entry name, so it is fixed here to make the names below
        // predictable.
        account->setProperty("id", QStringLiteral("7"));
        const QString key = QStringLiteral("ann_clientKeyPEM");
        const QByteArray value = pattern(2049);
        QVERIFY((new KeychainChunk::WriteJob(account.data(), key, value))->exec());

        const QString url = account->url().toString();
        QCOMPARE(rawEntryNamed(AbstractCredentials::keychainKey(url, key, QStringLiteral("7"))), value.left(2048));
        // The index is attached to the key before the address and the id are added, so ".1" is not
        // simply the end of the full name. The first chunk has no suffix.
        QCOMPARE(rawEntryNamed(AbstractCredentials::keychainKey(url, key + QStringLiteral(".1"), QStringLiteral("7"))),
            value.right(1));

        auto read = new KeychainChunk::ReadJob(account.data(), key, false);
        read->setAutoDelete(false);
        QVERIFY(read->exec());
        QCOMPARE(read->binaryData(), value);
        delete read;
        // The older key form without the account id finds nothing here.
        auto migration = new KeychainChunk::ReadJob(account.data(), key, true);
        migration->setAutoDelete(false);
        QVERIFY(!migration->exec());
        delete migration;

        QVERIFY((new KeychainChunk::DeleteJob(account.data(), key, false))->exec());
        QKeychain::Error error = QKeychain::NoError;
        // Looks at the second chunk, since a delete that stopped after the first would leave it
        // behind.
        rawEntryNamed(AbstractCredentials::keychainKey(url, key + QStringLiteral(".1"), QStringLiteral("7")), &error);
        QCOMPARE(error, QKeychain::EntryNotFound);
    }

    void autoDelete()
    {
        QPointer<KeychainChunk::WriteJob> job = new KeychainChunk::WriteJob(QStringLiteral("auto"), "x");
        QSignalSpy finished(job.data(), &KeychainChunk::WriteJob::finished);
        job->start();
        QVERIFY(finished.wait(10000));
        // The job may outlive its finished signal for a moment, so the guarded pointer is polled
        // until it turns null.
        QTRY_VERIFY(job.isNull());
        QVERIFY((new KeychainChunk::DeleteJob(QStringLiteral("auto")))->exec());
    }
};

TLN_TEST_MAIN(TestKeychainChunk)
#include "tst_keychainchunk.moc"
