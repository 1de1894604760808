/*
 * Runs the cloud-files emulation against a provider inside the test process, from registering a
 * sync root to filling and emptying its placeholders. init() registers and connects a temporary
 * root; Driver::open then plays a program opening a file, which sets off the callbacks in the
 * table, and onFetch answers with blocks as Provider::answer says. Those callbacks are plain
 * functions that reach the test's state through the global provider pointer, so it has to be set
 * before the connection is made. A fetching test sets answer and content first, waits for the
 * request to finish and then compares result, attributes and bytes.
 */
#include "platform/cloudfiles.h"
#include "platform/direnum.h"
#include "platform/fileattributes.h"
#include "platform/placeholderstate.h"
#include "testenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TLN::Platform;
using namespace TLN::Platform::CloudFiles;

namespace {

// Creation stamps this time on the placeholders, so a test can tell whether a fetch kept or
// restored it.
constexpr qint64 PlaceholderTime = 1700000000;

// What the test provider does when asked for data.
enum class Answer { Whole, Half, Refuse, WaitForCancel };

struct Provider
{
    Answer answer = Answer::Whole;
    QByteArray content;
    // In order of arrival, so a test can compare the whole sequence.
    QList<CallbackType> calls;
    // Atomic because onFetch loops until it is set, which can only happen from another thread.
    std::atomic<bool> cancelled { false };
};
Provider *provider = nullptr;

// Answers the request that the two keys in info name, with one block of data or, given a null
// block, with a bare status.
void transfer(const CallbackInfo *info, Status status, const QByteArray &block, qint64 offset)
{
    OperationInfo operation;
    operation.connectionKey = info->connectionKey;
    operation.transferKey = info->transferKey;
    TransferDataParameters parameters;
    parameters.completionStatus = status;
    // constData() of a null QByteArray is not a null pointer, so a refusal without data needs the
    // explicit nullptr.
    parameters.buffer = block.isNull() ? nullptr : block.constData();
    parameters.offset = offset;
    parameters.length = block.size();
    execute(operation, parameters);
}

// Content is cut at 4096 bytes: 6000 bytes go out as 4096 at offset 0 and 1904 at offset 4096. The
// other answers also deliver the first block properly, which lets the tests check that a fetch
// once begun leaves no partial content behind.
void onFetch(const CallbackInfo *info, const CallbackParameters *)
{
    provider->calls << CallbackType::FetchData;
    const QByteArray &content = provider->content;
    switch (provider->answer) {
    case Answer::Whole:
        transfer(info, StatusCode::Success, content.left(4096), 0);
        transfer(info, StatusCode::Success, content.mid(4096), 4096);
        break;
    case Answer::Half:
        // The provider returns without an error and without the rest, so the bytes after 4096
        // never arrive.
        transfer(info, StatusCode::Success, content.left(4096), 0);
        break;
    case Answer::Refuse:
        transfer(info, StatusCode::Success, content.left(4096), 0);
        transfer(info, StatusCode::Unsuccessful, QByteArray(), 0);
        break;
    case Answer::WaitForCancel:
        transfer(info, StatusCode::Success, content.left(4096), 0);
        while (!provider->cancelled)
            QThread::yieldCurrentThread();
        // This late block would complete the content, but it is sent after the cancel, and the
        // file must stay a placeholder all the same.
        transfer(info, StatusCode::Success, content.mid(4096), 4096);
        break;
    }
}

// The call is recorded before the flag is set, so code that sees the flag also finds the entry in
// the list.
void onCancel(const CallbackInfo *, const CallbackParameters *)
{
    provider->calls << CallbackType::CancelFetchData;
    provider->cancelled = true;
}

void onOpen(const CallbackInfo *, const CallbackParameters *)
{
    provider->calls << CallbackType::NotifyFileOpenCompletion;
}

void onClose(const CallbackInfo *, const CallbackParameters *)
{
    provider->calls << CallbackType::NotifyFileCloseCompletion;
}

// connectSyncRoot gets no count; the None entry marks the end and has to stay last.
const CallbackRegistration table[] = {
    { CallbackType::FetchData, onFetch },
    { CallbackType::CancelFetchData, onCancel },
    { CallbackType::NotifyFileOpenCompletion, onOpen },
    { CallbackType::NotifyFileCloseCompletion, onClose },
    { CallbackType::None, nullptr },
};

struct Entry
{
    QString name;
    qint64 size;
    bool directory = false;
};

// Makes one placeholder below base and marks it in sync, so a later NotInSync shows that something
// changed it. The status is handed back unchecked because some callers expect a refusal.
Status create(const QString &base, const Entry &entry, const QByteArray &identity = "id")
{
    PlaceholderCreateInfo info;
    info.relativeFileName = entry.name;
    info.fileIdentity = identity;
    info.flags = PlaceholderCreateFlag::MarkInSync;
    info.metadata.lastWriteTime = unixTimeToFileTime(PlaceholderTime);
    info.metadata.fileSize = entry.size;
    info.metadata.fileAttributes = entry.directory ? FileAttribute::Directory : FileAttribute::Normal;
    return createPlaceholders(base, &info, 1, nullptr);
}

quint32 attributesOf(const QString &path)
{
    quint32 attributes = 0;
    fileAttributes(path, &attributes);
    return attributes;
}

// A file that cannot be opened gives an empty array, while a placeholder without content reads as
// zero bytes of its full length; a comparison tells the two apart.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct HandleCloser
{
    Handle handle = nullptr;
    ~HandleCloser() { closeHandle(handle); }
};

// The returned handle belongs to closer and is valid until that goes out of scope. Use a closer of
// its own for each file: a second open would overwrite the handle stored first.
Handle open(const QString &path, HandleCloser &closer)
{
    openFile(path, &closer.handle);
    return closer.handle;
}

} // namespace

class TestCloudFiles : public QObject
{
    Q_OBJECT

    QString _root;
    ConnectionKey _key = 0;
    // Owns what the global pointer refers to. It is replaced in the next init(), so it still
    // exists when cleanup() disconnects.
    std::unique_ptr<Provider> _provider;

private Q_SLOTS:
    // The root must be registered before it can be connected, and provider is set earlier still,
    // as callbacks may use it from then on. Clearing the records last makes Driver::transfers()
    // start empty for each test and data row.
    void init()
    {
        _root = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("root"));
        _provider = std::make_unique<Provider>();
        provider = _provider.get();
        SyncRegistration registration;
        registration.providerName = QStringLiteral("Tolvane");
        registration.providerId = QUuid::createUuid();
        QCOMPARE(registerSyncRoot(_root, registration, SyncPolicies(), RegisterFlag::None), StatusCode::Success);
        QCOMPARE(connectSyncRoot(_root, table, this, ConnectFlag::RequireProcessInfo, &_key), StatusCode::Success);
        Driver::clearRecords();
    }

    // The connection ends before provider becomes null, because the callbacks dereference it
    // without a check.
    void cleanup()
    {
        disconnectSyncRoot(_key);
        unregisterSyncRoot(_root);
        provider = nullptr;
    }

    void testRegistrationIsKeptAndReplacedOnlyOnUpdate()
    {
        SyncRegistration registration;
        registration.providerName = QStringLiteral("Tolvane");
        registration.providerId = QUuid::createUuid();
        // init() has registered this root already, so a second registration without Update is
        // refused.
        QCOMPARE(registerSyncRoot(_root, registration, SyncPolicies(), RegisterFlag::None), StatusCode::AlreadyExists);
        QCOMPARE(registerSyncRoot(_root, registration, SyncPolicies(), RegisterFlag::Update), StatusCode::Success);
        SyncRegistration stored;
        SyncPolicies policies;
        QVERIFY(registeredSyncRoot(_root, &stored, &policies));
        // The id was newly made in this test and differs from that of init(), so a match proves
        // that the update replaced the stored registration.
        QCOMPARE(stored.providerId, registration.providerId);
        QCOMPARE(policies.hydration, HydrationPolicy::Full);
        QCOMPARE(policies.population, PopulationPolicy::AlwaysFull);
        QCOMPARE(policies.inSync, InSyncPolicy::PreserveInSyncForSyncEngine);

        ConnectionKey second = 0;
        // A root takes one connection at a time; the one from init() stays in force and is the one
        // cleanup() ends.
        QCOMPARE(connectSyncRoot(_root, table, this, 0, &second), StatusCode::AlreadyConnected);
        QCOMPARE(registerSyncRoot(_root + "/missing", registration, SyncPolicies(), 0), StatusCode::FileNotFound);
        QCOMPARE(unregisterSyncRoot(_root + "/other"), StatusCode::NotRegistered);
        QCOMPARE(resultText(StatusCode::SharingViolation),
            QStringLiteral("The process cannot access the file because it is being used by another process."));
        QCOMPARE(resultText(Status(0x80071234)), QStringLiteral("Unknown error 0x80071234"));
        // For the user id 1000 this is "S-1-22-1-1000".
        QCOMPARE(currentUserSid(), QStringLiteral("S-1-22-1-%1").arg(::getuid()));
    }

    void testDehydratedPlaceholderIsSparseWithItsSizeTimeAndCloudTag()
    {
        QCOMPARE(create(_root, { "file.bin", 10000 }, "abc"), StatusCode::Success);
        QCOMPARE(create(_root, { "dir", 0, true }), StatusCode::Success);
        // A name already taken is refused even with another size, and the first file stays as it
        // was: the size read below is still 10000.
        QCOMPARE(create(_root, { "file.bin", 10 }), StatusCode::AlreadyExists);
        QCOMPARE(create(_root, { "../escape", 10 }), StatusCode::InvalidParameter);
        QVERIFY(!QFileInfo::exists(_root + "/../escape"));

        const QString file = _root + "/file.bin";
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        // The full length shows although no block is stored, so programs see the real size before
        // a fetch.
        QCOMPARE(qint64(st.st_size), 10000);
        QCOMPARE(qint64(st.st_mtim.tv_sec), PlaceholderTime);
        QCOMPARE(qint64(st.st_blocks), 0); // nothing stored

        // The listing sees what a placeholder looks like: reparse point with the cloud tag,
        // sparse while dehydrated; a directory placeholder is no sparse file.
        DirectoryEnumerator listing(_root);
        FindData data;
        QMap<QByteArray, FindData> entries;
        // next() fills the same variable again and again; the map keeps a copy for each name.
        while (listing.next(&data))
            entries.insert(data.name, data);
        QVERIFY(entries["file.bin"].attributes & FileAttribute::SparseFile);
        QVERIFY(entries["file.bin"].attributes & FileAttribute::ReparsePoint);
        QCOMPARE(entries["file.bin"].reparseTag, quint32(ReparseTag::Cloud));
        QVERIFY(!(entries["dir"].attributes & FileAttribute::SparseFile));
        QCOMPARE(entries["dir"].reparseTag, quint32(ReparseTag::Cloud));

        HandleCloser closer;
        PlaceholderBasicInfo info;
        QCOMPARE(getPlaceholderInfo(open(file, closer), &info), StatusCode::Success);
        QCOMPARE(info.fileIdentity, QByteArray("abc"));
        QCOMPARE(info.inSyncState, InSyncState::InSync);
    }

    void testAnOutsideChangeFillsNoContent_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("time set") << "time";
        QTest::newRow("truncated shorter") << "shorter";
        QTest::newRow("truncated longer") << "longer";
        QTest::newRow("bytes written") << "write";
    }

    // Absent content is never data: whatever another program did to a placeholder without
    // content, it stays one; bytes written into it are told apart, never served as content.
    void testAnOutsideChangeFillsNoContent()
    {
        QFETCH(QString, change);
        provider->answer = Answer::Whole;
        provider->content = TLN::Test::randomBytes(5000);
        QCOMPARE(create(_root, { "file.txt", 5000 }), StatusCode::Success);
        const QString file = _root + "/file.txt";
        const QByteArray native = QFile::encodeName(file);
        if (change == "time") {
            // Differs from PlaceholderTime, so the check after the fetch shows that the original
            // time was put back.
            const struct timespec times[2] = { { 1577836800, 0 }, { 1577836800, 0 } };
            QCOMPARE(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
        } else if (change == "write") {
            QVERIFY(TLN::Test::writeFile(file, "the user's own text"));
        } else {
            // The placeholder was made with 5000 bytes; this cuts it to 5 or stretches it to 9000,
            // and the fetch must still end with the 5000 bytes of the content.
            QCOMPARE(::truncate(native.constData(), change == "shorter" ? 5 : 9000), 0);
        }
        QVERIFY(attributesOf(file) & FileAttribute::SparseFile);
        HandleCloser closer;
        PlaceholderBasicInfo info;
        QCOMPARE(getPlaceholderInfo(open(file, closer), &info), StatusCode::Success);
        // The file was created in sync; each of the four changes has to take that mark away.
        QCOMPARE(info.inSyncState, InSyncState::NotInSync);
        QCOMPARE(placeholderHoldsWrittenBytes(file), change == "write");

        auto request = Driver::open(file, 4242);
        QTRY_VERIFY(request->isFinished());
        if (change == "write") {
            // The fetch would overwrite them: the open is refused, the bytes stay.
            QCOMPARE(request->result(), StatusCode::Unsuccessful);
            // Not even the open notification is recorded: the refusal comes before the provider is
            // called at all.
            QVERIFY(provider->calls.isEmpty());
            QCOMPARE(contentOf(file), QByteArray("the user's own text"));
            return;
        }
        // The fetch fills the placeholder of the size and time it was made with.
        QCOMPARE(request->result(), StatusCode::Success);
        QCOMPARE(contentOf(file), provider->content);
        QCOMPARE(QFileInfo(file).lastModified().toSecsSinceEpoch(), PlaceholderTime);
        QVERIFY(!(attributesOf(file) & FileAttribute::SparseFile));
    }

    void testPinStateRecurseModes_data()
    {
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<bool>("self");
        QTest::addColumn<bool>("below");
        QTest::newRow("self only") << quint32(SetPinFlag::None) << true << false;
        QTest::newRow("self and below") << quint32(SetPinFlag::Recurse) << true << true;
        QTest::newRow("below only") << quint32(SetPinFlag::RecurseOnly) << false << true;
    }

    // The tree is two levels deep, so that "dir/sub/deep.txt" shows whether a recursion goes on
    // below the direct children.
    void testPinStateRecurseModes()
    {
        QFETCH(quint32, flags);
        QFETCH(bool, self);
        QFETCH(bool, below);
        QCOMPARE(create(_root, { "dir", 0, true }), StatusCode::Success);
        QCOMPARE(create(_root + "/dir", { "sub", 0, true }), StatusCode::Success);
        QCOMPARE(create(_root + "/dir/sub", { "deep.txt", 3 }), StatusCode::Success);
        // Lies in the way of the recursion, which must pass over a file without placeholder data
        // and still report Success.
        QVERIFY(TLN::Test::writeFile(_root + "/dir/plain.txt", "no placeholder"));

        HandleCloser closer;
        QCOMPARE(setPinState(open(_root + "/dir", closer), PinState::Unpinned, flags), StatusCode::Success);
        const auto pinOf = [](const QString &path) {
            HandleCloser c;
            PlaceholderBasicInfo info;
            getPlaceholderInfo(open(path, c), &info);
            return info.pinState;
        };
        QCOMPARE(pinOf(_root + "/dir") == PinState::Unpinned, self);
        QCOMPARE(pinOf(_root + "/dir/sub") == PinState::Unpinned, below);
        QCOMPARE(pinOf(_root + "/dir/sub/deep.txt") == PinState::Unpinned, below);
        // The pin state also shows as a file attribute, so the attributes have to agree with the
        // queried info.
        QCOMPARE(bool(attributesOf(_root + "/dir/sub/deep.txt") & FileAttribute::Unpinned), below);
        HandleCloser plain;
        // The handle is good, as the query after it shows; the missing output pointer alone gives
        // InvalidHandle.
        QCOMPARE(getPlaceholderInfo(open(_root + "/dir/plain.txt", plain), nullptr), StatusCode::InvalidHandle);
        PlaceholderBasicInfo info;
        QCOMPARE(getPlaceholderInfo(plain.handle, &info), StatusCode::NotAPlaceholder);
    }

    void testOpenFetchesTheWholeFile_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("hydrated");
        // Passed as int because Answer is not declared as a metatype; the test casts it back.
        QTest::newRow("whole") << int(Answer::Whole) << true;
        QTest::newRow("half") << int(Answer::Half) << false;
        QTest::newRow("refused") << int(Answer::Refuse) << false;
    }

    void testOpenFetchesTheWholeFile()
    {
        QFETCH(int, answer);
        QFETCH(bool, hydrated);
        provider->answer = Answer(answer);
        provider->content = TLN::Test::randomBytes(6000);
        QCOMPARE(create(_root, { "data.bin", 6000 }), StatusCode::Success);
        const QString file = _root + "/data.bin";

        auto request = Driver::open(file, 4242, QStringLiteral("viewer"));
        QTRY_VERIFY(request->isFinished());
        QCOMPARE(request->result() == StatusCode::Success, hydrated);
        // The sequence is the same for all three answers: the close is reported after a failed
        // fetch too, and the single FetchData shows that nothing is fetched a second time.
        QCOMPARE(provider->calls,
            (QList<CallbackType> { CallbackType::NotifyFileOpenCompletion, CallbackType::FetchData,
                CallbackType::NotifyFileCloseCompletion }));
        QCOMPARE(QFileInfo(file).lastModified().toSecsSinceEpoch(), PlaceholderTime);
        QCOMPARE(QFileInfo(file).size(), 6000);
        QCOMPARE(bool(attributesOf(file) & FileAttribute::SparseFile), !hydrated);
        // Either the whole content or none of it stays.
        QCOMPARE(contentOf(file), hydrated ? provider->content : QByteArray(6000, '\0'));
        // Holds for the failing answers as well, since they send their first block; first() in the
        // next line needs a list that is not empty.
        QVERIFY(!Driver::transfers().isEmpty());
        QCOMPARE(Driver::transfers().first().transferKey, request->transferKey());
    }

    void testGivingUpRaisesTheCancelAndKeepsThePlaceholder()
    {
        provider->answer = Answer::WaitForCancel;
        provider->content = TLN::Test::randomBytes(8192);
        QCOMPARE(create(_root, { "data.bin", 8192 }), StatusCode::Success);
        auto request = Driver::open(_root + "/data.bin", 4242);
        // Waits for the first block to be recorded, so that giving up meets a fetch under way and
        // the provider has something to cancel.
        QTRY_VERIFY(!Driver::transfers().isEmpty());
        request->giveUp();
        QTRY_VERIFY(request->isFinished());
        QCOMPARE(request->result(), StatusCode::Unsuccessful);
        QVERIFY(provider->calls.contains(CallbackType::CancelFetchData));
        QVERIFY(attributesOf(_root + "/data.bin") & FileAttribute::SparseFile);
        QCOMPARE(contentOf(_root + "/data.bin"), QByteArray(8192, '\0'));
    }

    void testDehydrationIsRefusedWhileAnotherProcessHoldsTheFile()
    {
        const QString file = _root + "/held.txt";
        QVERIFY(TLN::Test::writeFile(file, "content"));
        // The test's own handle stays open through both dehydration attempts, so the refusal is
        // due to the other process and not to this handle.
        HandleCloser closer;
        QCOMPARE(convertToPlaceholder(open(file, closer), "id", ConvertFlag::MarkInSync), StatusCode::Success);

        QProcess holder;
        // The script gets the file as $0, opens it as descriptor 3 and only then prints "ready",
        // so waiting for output means the file is held. The last exec turns the shell into sleep
        // within the same process, which keeps the descriptor open until kill() ends it.
        holder.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("exec 3<\"$0\"; echo ready; exec sleep 60"), file });
        QVERIFY(holder.waitForReadyRead(10000));
        // Offset 0 and length 7 cover the whole of "content".
        const FileRange range { 0, 7 };
        QCOMPARE(updatePlaceholder(closer.handle, nullptr, {}, &range, 1, UpdateFlag::Dehydrate), StatusCode::SharingViolation);
        QCOMPARE(contentOf(file), QByteArray("content"));
        // kill() only sends the signal; without the wait below, the file might still be held at
        // the second attempt.
        holder.kill();
        holder.waitForFinished();

        QCOMPARE(updatePlaceholder(closer.handle, nullptr, {}, &range, 1, UpdateFlag::Dehydrate | UpdateFlag::MarkInSync),
            StatusCode::Success);
        QVERIFY(attributesOf(file) & FileAttribute::SparseFile);
        // Only the content is gone; the file keeps its length of 7.
        QCOMPARE(QFileInfo(file).size(), 7);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in a .cpp file and not in
// a header.
TLN_TEST_MAIN(TestCloudFiles)
#include "tst_cloudfiles.moc"
