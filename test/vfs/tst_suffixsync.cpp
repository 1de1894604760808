// Whole sync runs of a folder in the suffix mode: the real engine with the plug-in as the
// loader makes it, against the Corvath test server over a real socket and a real folder.
#include "account.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "filesystem.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"
#include "vfs.h"

#include "../network/networktestutil.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

const QString User = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
// The seeded files take ServerMtime plus a small offset, so every placeholder has its own expected
// time: big.bin gets 1700000002. LaterMtime lies 500 seconds after the base, so an edit stamped
// with it differs from every seeded time.
constexpr qint64 ServerMtime = 1700000000;
constexpr qint64 LaterMtime = 1700000500;

// Small is 3072 bytes and Big is 1048576, so neither can be mistaken for the one-byte content of a
// placeholder.
const QByteArray Small = Test::randomBytes(3 * 1024, 1);
const QByteArray Big = Test::randomBytes(1024 * 1024, 2);
const QByteArray Deep = "two folders down";

/// The transfers and changes a run sent, as "METHOD path" below the user's folder.
QStringList changesSent(const QList<TestServer::LoggedRequest> &log)
{
    QStringList result;
    // The root has no trailing slash, so cutting it off leaves one in front of the path:
    // "/remote.php/dav/files/ann/small.bin" is reported as "/small.bin".
    const QString root = QStringLiteral("/remote.php/dav/files/") + User;
    for (const auto &request : log) {
        // Requests with other methods, such as the PROPFINDs of discovery, are dropped. An empty
        // result therefore means that no content or change was sent, not that the server was left
        // alone. The log's order is kept, so a test that expects several entries in no fixed order
        // has to sort them.
        if (request.method == "PUT" || request.method == "GET" || request.method == "MKCOL"
            || request.method == "DELETE" || request.method == "MOVE")
            result << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path.mid(root.size());
    }
    return result;
}

} // namespace

// Server and account are made once and serve all tests, while the folder, the journal and the
// plug-in are new for each test and each data row. A typical test seeds the server, runs the
// engine through runSync, then compares three things: the files on disk, the journal records and
// the requests the server logged. Placeholders are addressed by the name with ".tolvane" on disk,
// in the journal and for pins, but by the plain name on the server.
class TestSuffixSync : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    // Ends with a slash. local() appends relative paths to it directly, and localFiles() cuts off
    // exactly its length.
    QString _dir;
    // The plug-in and the engines get this as a raw pointer, so it has to outlive them. Being
    // declared before _vfs, it is also destroyed after it.
    std::unique_ptr<SyncJournalDb> _journal;
    QSharedPointer<Vfs> _vfs;

    // Without an argument this is the folder itself with its trailing slash, the form the engine
    // calls take.
    QString local(const QString &relative = {}) const { return _dir + relative; }

    /// The plug-in as a folder starts it.
    QSharedPointer<Vfs> startSuffixVfs()
    {
        // A plug-in that can't be made gives a null pointer here, which goes back to init() and
        // fails its QVERIFY(_vfs). A refused pin state ends the same way.
        QSharedPointer<Vfs> vfs(createVfsFromPlugin(Vfs::WithSuffix).release());
        if (!vfs)
            return vfs;
        VfsSetupParams params;
        params.localPath = _dir;
        params.displayName = QStringLiteral("Tolvane");
        params.folderAlias = QStringLiteral("1");
        params.remotePath = QStringLiteral("/");
        params.account = _account;
        // The same journal goes to every engine run. Pins set through the plug-in can be read back
        // from it, as pinningOnlineOnlyDehydrates does with internalPinStates().
        params.journal = _journal.get();
        params.providerName = QStringLiteral("Tolvane");
        params.providerVersion = QStringLiteral(TLN_VERSION_STRING);
        // Starting comes before the pin state, since start() is what gives the plug-in its folder
        // and journal.
        vfs->start(params);
        // As the folder wizard leaves a new folder with virtual files: nothing comes down
        // unless asked for.
        if (!vfs->setPinState(QString(), PinState::OnlineOnly))
            return {};
        return vfs;
    }

    /// One run to its end with the given plug-in (none: without virtual files); its items by path.
    QMap<QString, SyncFileItemPtr> runSync(const QSharedPointer<Vfs> &vfs, bool *ok = nullptr)
    {
        SyncOptions options;
        // A null pointer stands for a folder without virtual files and is replaced by VfsOff, so
        // the engine gets a Vfs object either way.
        options._vfs = vfs ? vfs : QSharedPointer<Vfs>(new VfsOff);
        SyncEngine engine(_account, local(), options, QStringLiteral("/"), _journal.get());
        QMap<QString, SyncFileItemPtr> items;
        // Keyed by the item's _file, so a second completion for the same path replaces the first.
        // For a placeholder that key includes the suffix, for example "x.tolvane".
        connect(&engine, &SyncEngine::itemCompleted, this,
            [&items](const SyncFileItemPtr &item, ErrorCategory) { items.insert(item->_file, item); });
        // The spy has to exist before startSync(), or a run that ends inside that call would go
        // unnoticed.
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        // wait() returns only for a signal emitted after it is called. Without the isEmpty()
        // check, a run already finished would cost the full 60 seconds and count as not ended.
        const bool ended = !finished.isEmpty() || finished.wait(60000);
        if (ok)
            *ok = ended && finished.first().first().toBool();
        return items;
    }

    // For runs that must succeed. Tests that expect an item error, or that only care about the
    // final state, call runSync() and leave the flag alone.
    bool runSyncOk(const QSharedPointer<Vfs> &vfs)
    {
        bool ok = false;
        runSync(vfs, &ok);
        return ok;
    }

    SyncJournalFileRecord record(const QString &path) const
    {
        // When nothing is stored for the path, the result stays default-constructed. Tests rely on
        // this by checking isValid() to show that a record is gone.
        SyncJournalFileRecord result;
        _journal->getFileRecord(path, &result);
        return result;
    }

    /// Every file below the folder (journal files aside), relative.
    QStringList localFiles() const
    {
        QStringList files;
        // Only files are listed, so an empty folder needs a check of its own. Hidden files are
        // included so that a stray dot file would show up in the comparisons.
        QDirIterator it(_dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next().mid(_dir.size());
            // The prefix is compared with the relative path, so only journal files at the top of
            // the folder are skipped; one in a subfolder would be listed.
            if (!path.startsWith(QLatin1String(".sync_")))
                files << path;
        }
        // The iterator promises no order. Sorted by character code, "A/B/deep.txt" comes before
        // "big.bin", and the expected lists are written that way.
        files.sort();
        return files;
    }

    // A failed QVERIFY here returns from this helper only: the test is marked as failed but its
    // next statement still runs. The same holds for the other void helpers.
    void seedServerTree()
    {
        QVERIFY(_server.putFile(User, QStringLiteral("empty.bin"), QByteArray(), ServerMtime));
        QVERIFY(_server.putFile(User, QStringLiteral("small.bin"), Small, ServerMtime + 1));
        QVERIFY(_server.putFile(User, QStringLiteral("big.bin"), Big, ServerMtime + 2));
        QVERIFY(_server.mkdir(User, QStringLiteral("Empty")));
        // No mkdir is made for A or A/B; putting the file brings its parent folders along.
        QVERIFY(_server.putFile(User, QStringLiteral("A/B/deep.txt"), Deep, ServerMtime + 3));
    }

    // Takes the server's name without the suffix. A placeholder is a file holding one single
    // space, with the server's modification time, recorded as a virtual file under the suffixed
    // name, and with no file under the plain name beside it.
    void verifyPlaceholder(const QString &name, qint64 mtime)
    {
        const QString path = local(name + QStringLiteral(".tolvane"));
        QCOMPARE(Test::readFile(path), QByteArray(" "));
        QCOMPARE(FileSystem::getModTime(path), mtime);
        QCOMPARE(record(name + QStringLiteral(".tolvane"))._type, LowSyncEnums::ItemTypeVirtualFile);
        QVERIFY(!QFile::exists(local(name)));
    }

    // The reverse of verifyPlaceholder: content and record are under the plain name, and neither a
    // file nor a record is left under the suffixed one. A leftover record would describe a file
    // that no longer exists.
    void verifyHydrated(const QString &name, const QByteArray &content)
    {
        QCOMPARE(Test::readFile(local(name)), content);
        QVERIFY(!QFile::exists(local(name + QStringLiteral(".tolvane"))));
        QCOMPARE(record(name)._type, LowSyncEnums::ItemTypeFile);
        QVERIFY(!record(name + QStringLiteral(".tolvane")).isValid());
    }

    /// The tree of seedServerTree as placeholders, after a first run.
    void syncPlaceholders()
    {
        seedServerTree();
        QVERIFY(runSyncOk(_vfs));
        // Cleared so that a later changesSent() shows only what the test itself caused.
        _server.clearRequestLog();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Checked first, so that a missing plug-in is reported by name instead of as a null
        // pointer in every init().
        QVERIFY2(isVfsPluginAvailable(Vfs::WithSuffix), "the suffix plug-in is not beside the test");
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Ann"));
        _account = Test::makeAccount(_base, User, Password);
    }

    void init()
    {
        // The server outlives the single test, so files of the previous one have to go before the
        // next starts with an empty folder and journal.
        _server.clearAccount(User);
        _server.clearRequestLog();
        _dir = Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QLatin1Char('/');
        // The database lies in a temporary folder of its own, outside the synced one, so it can't
        // turn up in localFiles().
        _journal = std::make_unique<SyncJournalDb>(
            Test::TestEnvironment::makeTempDir(QStringLiteral("db")) + QStringLiteral("/.sync_test.db"));
        ConfigFile().setPromptDeleteFiles(false);
        // Comes last because it hands _dir, _account and _journal to the plug-in.
        _vfs = startSuffixVfs();
        QVERIFY(_vfs);
    }

    void cleanup()
    {
        // The plug-in goes before the journal, whose raw pointer it was given.
        _vfs.reset();
        _journal.reset();
    }

    void firstRunCreatesPlaceholdersOnly()
    {
        seedServerTree();
        QVERIFY(runSyncOk(_vfs));
        verifyPlaceholder(QStringLiteral("empty.bin"), ServerMtime);
        verifyPlaceholder(QStringLiteral("small.bin"), ServerMtime + 1);
        verifyPlaceholder(QStringLiteral("big.bin"), ServerMtime + 2);
        verifyPlaceholder(QStringLiteral("A/B/deep.txt"), ServerMtime + 3);
        // Folders have no placeholder form: an empty one is created as a real directory.
        // localFiles() wouldn't show it.
        QVERIFY(QFileInfo(local(QStringLiteral("Empty"))).isDir());
        QCOMPARE(record(QStringLiteral("A/B"))._type, LowSyncEnums::ItemTypeDirectory);
        QCOMPARE(localFiles(),
            (QStringList { "A/B/deep.txt.tolvane", "big.bin.tolvane", "empty.bin.tolvane", "small.bin.tolvane" }));
        // No GET is among the requests, so name and time of the placeholders came from the listing
        // alone.
        QCOMPARE(changesSent(_server.requestLog()), QStringList());

        // Placeholders are stable: the next run finds nothing to do.
        _server.clearRequestLog();
        QVERIFY(runSyncOk(_vfs));
        QCOMPARE(changesSent(_server.requestLog()), QStringList());
        verifyPlaceholder(QStringLiteral("small.bin"), ServerMtime + 1);
    }

    void pinningAlwaysLocalHydrates()
    {
        syncPlaceholders();
        // The pin is set on the name the file has on disk at that moment, with the suffix. The run
        // that follows fetches the content and renames the file.
        QVERIFY(_vfs->setPinState(QStringLiteral("small.bin.tolvane"), PinState::AlwaysLocal));
        QVERIFY(runSyncOk(_vfs));
        QCOMPARE(changesSent(_server.requestLog()), QStringList { "GET /small.bin" });
        verifyHydrated(QStringLiteral("small.bin"), Small);
        QCOMPARE(FileSystem::getModTime(local(QStringLiteral("small.bin"))), ServerMtime + 1);
        verifyPlaceholder(QStringLiteral("big.bin"), ServerMtime + 2);

        // A folder pinned always-local brings down everything below it.
        _server.clearRequestLog();
        // deep.txt.tolvane has no pin of its own and takes this one from its folder two levels up.
        QVERIFY(_vfs->setPinState(QStringLiteral("A"), PinState::AlwaysLocal));
        QVERIFY(runSyncOk(_vfs));
        QCOMPARE(changesSent(_server.requestLog()), QStringList { "GET /A/B/deep.txt" });
        verifyHydrated(QStringLiteral("A/B/deep.txt"), Deep);
        QCOMPARE(*_vfs->availability(QStringLiteral("A"), Vfs::AvailabilityRecursivity::RecursiveAvailability),
            VfsItemAvailability::AlwaysLocal);

        // Hydrated files stay as they are.
        _server.clearRequestLog();
        QVERIFY(runSyncOk(_vfs));
        QCOMPARE(changesSent(_server.requestLog()), QStringList());
    }

    void pinningOnlineOnlyDehydrates()
    {
        syncPlaceholders();
        QVERIFY(_vfs->setPinState(QStringLiteral("big.bin.tolvane"), PinState::AlwaysLocal));
        QVERIFY(runSyncOk(_vfs));
        verifyHydrated(QStringLiteral("big.bin"), Big);
        const auto availability = [this](const QString &path) {
            return *_vfs->availability(path, Vfs::AvailabilityRecursivity::RecursiveAvailability);
        };
        // big.bin is hydrated while the other files are placeholders, so the folder as a whole is
        // neither one nor the other.
        QCOMPARE(availability(QString()), VfsItemAvailability::Mixed);
        QCOMPARE(availability(QStringLiteral("big.bin")), VfsItemAvailability::AlwaysLocal);

        _server.clearRequestLog();
        QVERIFY(_vfs->setPinState(QStringLiteral("big.bin"), PinState::OnlineOnly));
        QVERIFY(runSyncOk(_vfs));
        // Dehydrating is purely local: the content is already on the server, so nothing is sent or
        // fetched.
        QCOMPARE(changesSent(_server.requestLog()), QStringList());
        verifyPlaceholder(QStringLiteral("big.bin"), ServerMtime + 2);
        // The file's own pin went with it to the placeholder's name.
        QCOMPARE(*_journal->internalPinStates().rawForPath("big.bin"), PinState::Inherited);
        QCOMPARE(*_journal->internalPinStates().rawForPath("big.bin.tolvane"), PinState::OnlineOnly);
        QCOMPARE(availability(QStringLiteral("big.bin.tolvane")), VfsItemAvailability::OnlineOnly);
        QCOMPARE(availability(QString()), VfsItemAvailability::OnlineOnly);
        // The files are the same as before; only the root's pin changes. With it the answer was
        // OnlineOnly, without it the same set of placeholders is reported as AllDehydrated.
        QVERIFY(_vfs->setPinState(QString(), PinState::Unspecified));
        QCOMPARE(availability(QString()), VfsItemAvailability::AllDehydrated);

        // The placeholder stays one: no download follows.
        _server.clearRequestLog();
        QVERIFY(runSyncOk(_vfs));
        QCOMPARE(changesSent(_server.requestLog()), QStringList());
        verifyPlaceholder(QStringLiteral("big.bin"), ServerMtime + 2);
    }

    void editOfAFilePinnedOnlineOnlyGoesUpFirst()
    {
        syncPlaceholders();
        QVERIFY(_vfs->setPinState(QStringLiteral("small.bin.tolvane"), PinState::AlwaysLocal));
        QVERIFY(runSyncOk(_vfs));
        verifyHydrated(QStringLiteral("small.bin"), Small);

        QVERIFY(Test::writeFile(local(QStringLiteral("small.bin")), "edited here"));
        // Moves the time from the recorded 1700000001 to 1700000500, so the edit is visible by
        // time as well as by size. The final check looks for this later time on the placeholder.
        QVERIFY(FileSystem::setModTime(local(QStringLiteral("small.bin")), LaterMtime));
        QVERIFY(_vfs->setPinState(QStringLiteral("small.bin"), PinState::OnlineOnly));
        // The edit goes up before anything replaces the file; the next run dehydrates it.
        QVERIFY(runSyncOk(_vfs));
        QCOMPARE(_server.fileContent(User, QStringLiteral("small.bin")), QByteArray("edited here"));
        QCOMPARE(Test::readFile(local(QStringLiteral("small.bin"))), QByteArray("edited here"));
        QVERIFY(runSyncOk(_vfs));
        verifyPlaceholder(QStringLiteral("small.bin"), LaterMtime);
        QCOMPARE(_server.fileContent(User, QStringLiteral("small.bin")), QByteArray("edited here"));
    }

    void changesWhileDehydrated()
    {
        syncPlaceholders();
        // Four changes meet in one run: a new version and a removal on the server, and a removal
        // and a new file in the folder.
        QVERIFY(_server.putFile(User, QStringLiteral("small.bin"), "changed on the server", LaterMtime));
        QVERIFY(_server.remove(User, QStringLiteral("big.bin")));
        // Removed first: the new file may well get the placeholder's inode, and is new all the same.
        QVERIFY(QFile::remove(local(QStringLiteral("empty.bin.tolvane"))));
        QVERIFY(Test::writeFile(local(QStringLiteral("new.txt")), "made here"));
        QVERIFY(FileSystem::setModTime(local(QStringLiteral("new.txt")), ServerMtime));

        QVERIFY(runSyncOk(_vfs));
        QStringList sent = changesSent(_server.requestLog());
        sent.sort();
        // The placeholder's removal reaches the server under the real name, without the suffix.
        // small.bin has new content, yet no GET appears: only its placeholder's time is updated.
        // The list is sorted because the order of the two requests isn't part of the test.
        QCOMPARE(sent, (QStringList { "DELETE /empty.bin", "PUT /new.txt" }));
        verifyPlaceholder(QStringLiteral("small.bin"), LaterMtime);
        QVERIFY(!QFile::exists(local(QStringLiteral("big.bin.tolvane"))));
        QVERIFY(!record(QStringLiteral("big.bin.tolvane")).isValid());
        QVERIFY(!_server.exists(User, QStringLiteral("empty.bin")));
        QVERIFY(!record(QStringLiteral("empty.bin.tolvane")).isValid());
        QCOMPARE(_server.fileContent(User, QStringLiteral("new.txt")), QByteArray("made here"));
        QCOMPARE(record(QStringLiteral("new.txt"))._type, LowSyncEnums::ItemTypeFile);
        QCOMPARE(Test::readFile(local(QStringLiteral("new.txt"))), QByteArray("made here"));
    }

    void switchThenWipe()
    {
        seedServerTree();
        // The empty argument is a null plug-in, so this run works without virtual files and
        // downloads everything.
        QVERIFY(runSyncOk({}));
        QCOMPARE(localFiles(), (QStringList { "A/B/deep.txt", "big.bin", "empty.bin", "small.bin" }));

        // The switch comes before the pin and the run, which then turn the real files into
        // placeholders without any transfer.
        SyncEngine::switchToVirtualFiles(local(), *_journal, *_vfs);
        QVERIFY(_vfs->setPinState(QString(), PinState::OnlineOnly));
        _server.clearRequestLog();
        QVERIFY(runSyncOk(_vfs));
        QCOMPARE(changesSent(_server.requestLog()), QStringList());
        QCOMPARE(localFiles(),
            (QStringList { "A/B/deep.txt.tolvane", "big.bin.tolvane", "empty.bin.tolvane", "small.bin.tolvane" }));
        verifyPlaceholder(QStringLiteral("small.bin"), ServerMtime + 1);

        // After this the files have to come back as downloads. If the missing placeholders were
        // taken for local deletions, the next run would delete them on the server; the last check
        // covers that.
        SyncEngine::wipeVirtualFiles(local(), *_journal, *_vfs);
        QVERIFY(runSyncOk({}));
        QCOMPARE(localFiles(), (QStringList { "A/B/deep.txt", "big.bin", "empty.bin", "small.bin" }));
        QCOMPARE(Test::readFile(local(QStringLiteral("empty.bin"))), QByteArray());
        QCOMPARE(Test::readFile(local(QStringLiteral("small.bin"))), Small);
        QCOMPARE(Test::readFile(local(QStringLiteral("big.bin"))), Big);
        QCOMPARE(Test::readFile(local(QStringLiteral("A/B/deep.txt"))), Deep);
        QStringList virtualRecords;
        // Looks at both kinds of leftover: plain placeholders and those marked for download. A run
        // without virtual files has no plug-in to deal with either.
        QVERIFY(_journal->getFilesBelowPath({}, [&](const SyncJournalFileRecord &r) {
            if (r.isVirtualFile() || r._type == LowSyncEnums::ItemTypeVirtualFileDownload)
                virtualRecords << r.path();
        }));
        QCOMPARE(virtualRecords, QStringList());
        QVERIFY(_server.fileContent(User, QStringLiteral("big.bin")) == Big);
    }

    void bytesWrittenIntoAPlaceholderAreKept_data()
    {
        QTest::addColumn<QString>("madeAvailableBy");
        QTest::newRow("pinned always local") << "pin";
        // What the folder does when a file association asks for the file.
        QTest::newRow("opened through the folder") << "open";
        // No branch in the test matches this row, so the placeholder is edited and then simply
        // synced.
        QTest::newRow("the next run alone") << "nothing";
        QTest::newRow("removed on the server") << "removed";
        QTest::newRow("virtual files switched off") << "off";
    }

    void bytesWrittenIntoAPlaceholderAreKept()
    {
        QFETCH(QString, madeAvailableBy);
        syncPlaceholders();
        // An editor opened the placeholder and saved the user's text into it.
        const QString placeholder = local(QStringLiteral("small.bin.tolvane"));
        QVERIFY(Test::writeFile(placeholder, "notes typed into the placeholder"));
        // The edited file now differs from its record in size and time: 1700000500 against the
        // recorded 1700000001.
        QVERIFY(FileSystem::setModTime(placeholder, LaterMtime));
        if (madeAvailableBy == QLatin1String("pin")) {
            QVERIFY(_vfs->setPinState(QStringLiteral("small.bin.tolvane"), PinState::AlwaysLocal));
        } else if (madeAvailableBy == QLatin1String("removed")) {
            QVERIFY(_server.remove(User, QStringLiteral("small.bin")));
        } else if (madeAvailableBy == QLatin1String("open")) {
            auto asked = record(QStringLiteral("small.bin.tolvane"));
            // Changing the type in the journal is the whole request: the next run finds the record
            // marked for download and fetches the content.
            asked._type = LowSyncEnums::ItemTypeVirtualFileDownload;
            QVERIFY(_journal->setFileRecord(asked));
        }
        if (madeAvailableBy == QLatin1String("off"))
            SyncEngine::wipeVirtualFiles(local(), *_journal, *_vfs);
        // The runs' success is deliberately not checked, since what counts is the state after the
        // second one. The "off" row runs without a plug-in, after the wipe above.
        for (int run = 0; run < 2; ++run)
            runSync(madeAvailableBy == QLatin1String("off") ? QSharedPointer<Vfs>() : _vfs);

        if (madeAvailableBy == QLatin1String("removed")) {
            // Nothing of the server's is left to keep; the user's bytes are not lost with it.
            const QStringList left = localFiles().filter(QStringLiteral("small"));
            QCOMPARE(left.size(), 1);
            QCOMPARE(Test::readFile(local(left.first())), QByteArray("notes typed into the placeholder"));
            return;
        }
        // The server's version stays, and comes down when it was asked for; the user's bytes are
        // kept, beside it as a conflict copy once it is there.
        QCOMPARE(_server.fileContent(User, QStringLiteral("small.bin")), Small);
        // Neither small.bin nor small.bin.tolvane may have been uploaded; the filter text matches
        // both.
        QCOMPARE(changesSent(_server.requestLog()).filter(QStringLiteral("PUT /small")), QStringList());
        QVERIFY(!_server.exists(User, QStringLiteral("small.bin.tolvane")));
        // Nobody asked for the content here, so the edited placeholder stays in place and no
        // small.bin appears beside it.
        if (madeAvailableBy == QLatin1String("nothing")) {
            QCOMPARE(Test::readFile(placeholder), QByteArray("notes typed into the placeholder"));
            QVERIFY(!QFile::exists(local(QStringLiteral("small.bin"))));
            return;
        }
        const QStringList copies = localFiles().filter(QStringLiteral("(conflicted copy"));
        QCOMPARE(copies.size(), 1);
        // The copy is named after small.bin and not after the placeholder: a name starting with
        // "small.bin (conflicted copy" would fail here.
        QVERIFY2(copies.first().startsWith(QLatin1String("small (conflicted copy ")), qPrintable(copies.first()));
        QCOMPARE(Test::readFile(local(copies.first())), QByteArray("notes typed into the placeholder"));
        verifyHydrated(QStringLiteral("small.bin"), Small);
    }

    void renameDuringADownloadIsKept_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("renamed") << "renamed.bin.tolvane";
        // The target folder A exists locally, since the seeded tree has A/B/deep.txt.
        QTest::newRow("moved into another folder") << "A/moved.bin.tolvane";
    }

    void renameDuringADownloadIsKept()
    {
        QFETCH(QString, target);
        syncPlaceholders();
        // The placeholder is opened through the folder, and renamed while its content comes.
        auto asked = record(QStringLiteral("small.bin.tolvane"));
        asked._type = LowSyncEnums::ItemTypeVirtualFileDownload;
        QVERIFY(_journal->setFileRecord(asked));
        // Both objects are shared with the callback below by copy, so they stay alive for the
        // server even if the test function returns early.
        auto semaphore = std::make_shared<QSemaphore>();
        auto arrived = std::make_shared<std::atomic<int>>(0);
        TestServer::Fault hold;
        hold.method = "GET";
        // The pattern is anchored at the end and its dot is escaped, so it holds the GET of
        // small.bin and not of a longer name.
        hold.pathPattern = QStringLiteral("small\\.bin$");
        hold.count = 1;
        hold.onArrival = [semaphore, arrived] {
            ++*arrived;
            // Blocks the answer to the GET until the test releases it. The test meanwhile keeps
            // its event loop turning.
            semaphore->acquire();
        };
        _server.injectFault(hold);

        SyncOptions options;
        options._vfs = _vfs;
        {
            // The engine lives only in this block, so it is gone before the later runs open the
            // same journal with engines of their own.
            SyncEngine engine(_account, local(), options, QStringLiteral("/"), _journal.get());
            QSignalSpy finished(&engine, &SyncEngine::finished);
            engine.startSync();
            // Only once the request has reached the server is the download surely under way; a
            // rename before that could be seen by discovery as an ordinary one.
            QTRY_COMPARE_WITH_TIMEOUT(arrived->load(), 1, 30000);
            QVERIFY(QFile::rename(local(QStringLiteral("small.bin.tolvane")), local(target)));
            // One permit is enough for the held request; the spare ones keep a further acquire
            // from blocking.
            semaphore->release(10);
            QVERIFY(!finished.isEmpty() || finished.wait(60000));
        }
        _server.clearFaults();
        QVERIFY(!QFile::exists(local(QStringLiteral("small.bin"))));

        _server.clearRequestLog();
        for (int run = 0; run < 2; ++run)
            runSync(_vfs);
        QString serverTarget = target;
        // Removes the eight characters of ".tolvane": "renamed.bin.tolvane" becomes "renamed.bin",
        // the name expected on the server.
        serverTarget.chop(QStringLiteral(".tolvane").size());
        const QStringList sent = changesSent(_server.requestLog());
        // With neither DELETE nor PUT sent, the server can only have got the new name by a move,
        // not by a fresh upload.
        QCOMPARE(sent.filter(QStringLiteral("DELETE")), QStringList());
        QCOMPARE(sent.filter(QStringLiteral("PUT")), QStringList());
        QVERIFY(!_server.exists(User, QStringLiteral("small.bin")));
        QCOMPARE(_server.fileContent(User, serverTarget), Small);
        // The new name stays, here and on the server.
        QVERIFY(!QFile::exists(local(QStringLiteral("small.bin"))));
        QVERIFY(!QFile::exists(local(QStringLiteral("small.bin.tolvane"))));
        // Either form is accepted: the renamed file may be a placeholder or hydrated, as long as
        // it has the new name.
        QVERIFY(QFile::exists(local(target)) || QFile::exists(local(serverTarget)));
    }

    void freeingSpaceOfAFileHeldOpenIsRefused()
    {
        syncPlaceholders();
        QVERIFY(_vfs->setPinState(QStringLiteral("small.bin.tolvane"), PinState::AlwaysLocal));
        QVERIFY(runSyncOk(_vfs));
        verifyHydrated(QStringLiteral("small.bin"), Small);

        // Another program holds the file open for writing and writes again later.
        QProcess holder;
        // Runs in the child before the shell starts. Should the test process die, the kernel kills
        // the shell, which would otherwise sit in read with the file open.
        holder.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // The shell opens the file for appending as descriptor 3, says "ready", waits for a line
        // and then writes "later". The "sh" argument fills $0 and the path becomes $1, so it needs
        // no quoting inside the script.
        holder.start(QStringLiteral("/bin/sh"),
            { QStringLiteral("-c"), QStringLiteral("exec 3>>\"$1\"; echo ready; read line; echo later >&3"),
                QStringLiteral("sh"), local(QStringLiteral("small.bin")) });
        QVERIFY(holder.waitForReadyRead(10000));
        // "ready" is printed after the open, so from here on the file is surely held.
        QCOMPARE(holder.readLine(), QByteArray("ready\n"));

        QVERIFY(_vfs->setPinState(QStringLiteral("small.bin"), PinState::OnlineOnly));
        const auto items = runSync(_vfs);
        QVERIFY(items.contains(QStringLiteral("small.bin")));
        QCOMPARE(items.value(QStringLiteral("small.bin"))->_errorString,
            QStringLiteral("Couldn't update placeholder info: "
                           "The process cannot access the file because it is being used by another process."));
        QVERIFY(!QFile::exists(local(QStringLiteral("small.bin.tolvane"))));

        // The program's later write lands in the file the folder still shows.
        holder.write("\n");
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(Test::readFile(local(QStringLiteral("small.bin"))), Small + "later\n");
    }

    void placeholderNameTakenByALocalFile()
    {
        QVERIFY(_server.putFile(User, QStringLiteral("x"), "server file", ServerMtime));
        QVERIFY(Test::writeFile(local(QStringLiteral("x.tolvane")), "mine"));
        // Set 100 seconds before the server's time, so an overwritten or re-stamped file would
        // show.
        QVERIFY(FileSystem::setModTime(local(QStringLiteral("x.tolvane")), ServerMtime - 100));
        const auto items = runSync(_vfs);
        QCOMPARE(Test::readFile(local(QStringLiteral("x.tolvane"))), QByteArray("mine"));
        QCOMPARE(FileSystem::getModTime(local(QStringLiteral("x.tolvane"))), ServerMtime - 100);
        // The error belongs to the placeholder's name, the one that is taken, and not to "x".
        QVERIFY(items.contains(QStringLiteral("x.tolvane")));
        QCOMPARE(items.value(QStringLiteral("x.tolvane"))->_errorString,
            QStringLiteral("Cannot create a placeholder because a file with the placeholder name already exist"));
    }

    void folderWithAPlaceholderNameIsNoPlaceholder()
    {
        QVERIFY(_server.putFile(User, QStringLiteral("photos/s.jpg"), "server photo", ServerMtime));
        // A folder whose name ends in the suffix, next to a server folder "photos" that has just
        // the name without it.
        QVERIFY(Test::writeFile(local(QStringLiteral("photos.tolvane/p.jpg")), "my photo"));
        QVERIFY(FileSystem::setModTime(local(QStringLiteral("photos.tolvane/p.jpg")), ServerMtime));
        // Taken for the placeholder of "photos", the folder had the server's files deleted.
        for (int run = 0; run < 3; ++run)
            runSync(_vfs);
        QCOMPARE(changesSent(_server.requestLog()).filter(QStringLiteral("DELETE")), QStringList());
        QCOMPARE(_server.fileContent(User, QStringLiteral("photos/s.jpg")), QByteArray("server photo"));
        QCOMPARE(Test::readFile(local(QStringLiteral("photos.tolvane/p.jpg"))), QByteArray("my photo"));
        verifyPlaceholder(QStringLiteral("photos/s.jpg"), ServerMtime);
    }

    void invalidServerMtime()
    {
        QVERIFY(_server.putFile(User, QStringLiteral("t0"), "zero time", ServerMtime));
        // The file is put with a valid time first and then set to 0, the time under test.
        QVERIFY(_server.setMtime(User, QStringLiteral("t0"), 0));
        const auto items = runSync(_vfs);
        QVERIFY(!QFile::exists(local(QStringLiteral("t0.tolvane"))));
        QVERIFY(!QFile::exists(local(QStringLiteral("t0"))));
        QVERIFY(items.contains(QStringLiteral("t0.tolvane")));
        // Discovery holds the item back before the plug-in would refuse the time itself.
        QCOMPARE(items.value(QStringLiteral("t0.tolvane"))->_errorString,
            QStringLiteral("Cannot sync due to invalid modification time"));
    }

    void suffixInOtherLettersIsARealFile()
    {
        // The content is the single space of a real placeholder, so only the letter case of the
        // suffix tells the two apart.
        QVERIFY(Test::writeFile(local(QStringLiteral("x.TOLVANE")), " "));
        QVERIFY(FileSystem::setModTime(local(QStringLiteral("x.TOLVANE")), ServerMtime));
        QVERIFY(_server.putFile(User, QStringLiteral("y.TOLVANE"), "server", ServerMtime));
        QVERIFY(runSyncOk(_vfs));
        QCOMPARE(_server.fileContent(User, QStringLiteral("x.TOLVANE")), QByteArray(" "));
        QCOMPARE(record(QStringLiteral("x.TOLVANE"))._type, LowSyncEnums::ItemTypeFile);
        // The server's name is treated as an ordinary one and gets the suffix added: the file on
        // disk is "y.TOLVANE.tolvane".
        verifyPlaceholder(QStringLiteral("y.TOLVANE"), ServerMtime);
    }
};

// The class is defined in this source file, so its Q_OBJECT code comes from the .moc include,
// which has to follow the class definition.
TLN_TEST_MAIN(TestSuffixSync)
#include "tst_suffixsync.moc"
