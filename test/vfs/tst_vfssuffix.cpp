// The suffix plug-in on its own: loaded through the plug-in loader, exercised on a temporary
// folder and journal.
#include "filesystem.h"
#include "lowsync_vio_local_win.h"
#include "platform/direnum.h"
#include "platform/fileattributes.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QPluginLoader>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <functional>

using namespace TLN;

namespace {

// Exercises the suffix plug-in on real files: init() gives every test row a fresh folder and
// journal with the plug-in started on them, and cleanup() takes them down again. A typical slot
// writes a file, calls a Vfs operation, then checks the disk, the modification times and the pins
// stored in the journal. A placeholder is a one-byte file holding a single space, under a name
// that ends in ".tolvane". Refused operations are tested as closely as successful ones, since they
// must leave the existing file as it was.
constexpr qint64 ServerMtime = 1700000000;
// Differs from ServerMtime so that a file's time tells whether the plug-in stamped it or left it
// as the test wrote it.
constexpr qint64 LocalMtime = 1600000000;

using SlotCall = std::function<QVariant(Vfs &)>;

/// Names and contents of every file below `dir`, to show that a call left the disk alone.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> files;
    const QDir root(dir);
    // The listing does not descend into subfolders, so the bare file name is a unique key. The map
    // orders by that key, which lets two snapshots be compared directly.
    const auto entries = root.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : entries)
        files.insert(info.fileName(), Test::readFile(info.filePath()));
    return files;
}

bool writeWithMtime(const QString &path, const QByteArray &content, qint64 mtime)
{
    // The time has to be set after the content, because writing would move it again. A failed
    // write skips the second step and returns false.
    return Test::writeFile(path, content) && FileSystem::setModTime(path, mtime);
}

QString pinText(const Optional<PinState> &pin)
{
    // An empty optional means that the path has no pin of its own. Comparing names instead of
    // numbers makes a failed check readable.
    return pin ? QString::fromLatin1(QMetaEnum::fromType<PinState>().valueToKey(int(*pin)))
               : QStringLiteral("Inherited");
}

/// The pin stored for exactly this path, as text ("Inherited" without one).
QString rawPin(SyncJournalDb &journal, const QByteArray &path)
{
    // The raw lookup does not resolve parents: a file below an online-only root that has no pin
    // itself gives "Inherited", not "OnlineOnly".
    return pinText(journal.internalPinStates().rawForPath(path));
}

} // namespace

// Both types are used as test table columns, which store their values through the meta-type
// system.
Q_DECLARE_METATYPE(SlotCall)
Q_DECLARE_METATYPE(Optional<PinState>)

class TestVfsSuffix : public QObject
{
    Q_OBJECT

    QString _dir;
    // Must outlive _vfs, which is started with a raw pointer to it. Members are destroyed in
    // reverse order, so declaring the journal first keeps that true even without cleanup().
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<Vfs> _vfs;

    // _dir already ends in a slash, so "d/a.txt" is appended without a separator. An argument with
    // a leading slash would double it.
    QString local(const QString &relative) const { return _dir + relative; }

    // Creates a new plug-in instance on the current folder and journal, replacing a running one.
    // init() calls it on an empty journal, and the record test calls it again after filling that
    // journal.
    void startVfs()
    {
        _vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(_vfs);
        VfsSetupParams params;
        params.localPath = _dir;
        // The fixture keeps ownership; the plug-in only borrows the journal.
        params.journal = _journal.get();
        _vfs->start(params);
    }

    // The default size of 3 is the length of "abc", the content the slots write for a real file.
    SyncFileItem item(const QString &file, qint64 modtime = ServerMtime, qint64 size = 3) const
    {
        SyncFileItem result;
        result._file = file;
        result._modtime = modtime;
        result._size = size;
        return result;
    }

    /// What discovery hands over for a three-byte file written at LocalMtime that goes online-only.
    SyncFileItem dehydrationOf(const QString &file) const
    {
        SyncFileItem result = item(file, ServerMtime, 3);
        // The placeholder's name is the full old name plus the suffix: "d/a.txt" becomes
        // "d/a.txt.tolvane".
        result._renameTarget = file + QStringLiteral(".tolvane");
        // The previous size and time describe the file as discovery saw it, and a file on disk
        // that differs from them counts as edited. The item's own time, ServerMtime, is the one
        // the placeholder receives.
        result._previousSize = 3;
        result._previousModtime = LocalMtime;
        return result;
    }

private Q_SLOTS:
    void init()
    {
        _dir = Test::TestEnvironment::makeTempDir(QStringLiteral("suffix")) + QLatin1Char('/');
        // The journal lives in a folder of its own, so its database files do not appear in the
        // snapshots and file counts taken of the sync folder.
        _journal = std::make_unique<SyncJournalDb>(
            Test::TestEnvironment::makeTempDir(QStringLiteral("journal")) + QStringLiteral("/.sync_test.db"));
        startVfs();
    }

    void cleanup()
    {
        // The plug-in goes first because it still holds the raw journal pointer.
        _vfs.reset();
        _journal.reset();
    }

    void pluginDeclaresItself()
    {
        QVERIFY(isVfsPluginAvailable(Vfs::WithSuffix));
        // The metadata is read from the library without creating the plug-in object. Qt puts the
        // class name at the top level and nests the plug-in's own JSON under "MetaData".
        QPluginLoader loader(pluginFileName(QStringLiteral("vfs"), QStringLiteral("suffix")));
        const QJsonObject meta = loader.metaData();
        QCOMPARE(meta.value(QStringLiteral("className")).toString(), QStringLiteral("SuffixVfsPluginFactory"));
        const QJsonObject own = meta.value(QStringLiteral("MetaData")).toObject();
        QCOMPARE(own.value(QStringLiteral("type")).toString(), QStringLiteral("vfs"));
        QCOMPARE(own.value(QStringLiteral("version")).toString(), QStringLiteral(TLN_VERSION_STRING));
        // Without the Cloud Files plug-in, the suffix mode is the best one here.
        if (!isVfsPluginAvailable(Vfs::WindowsCfApi))
            QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
    }

    // What the plug-in answers without looking at the disk, and that it leaves the disk alone.
    void slotsThatNeedNoDisk_data()
    {
        // Each row carries its own call, and QVariant lets calls with different return types share
        // one expected column. Calls that return nothing give an invalid QVariant, which is also
        // what their rows expect.
        QTest::addColumn<SlotCall>("call");
        QTest::addColumn<QVariant>("expected");
        const QString placeholder = QStringLiteral("a.txt.tolvane");
        QTest::newRow("mode") << SlotCall([](Vfs &v) { return QVariant::fromValue(v.mode()); })
                              << QVariant::fromValue(Vfs::WithSuffix);
        QTest::newRow("suffix") << SlotCall([](Vfs &v) { return QVariant(v.fileSuffix()); })
                                << QVariant(QStringLiteral(".tolvane"));
        QTest::newRow("not hydrating") << SlotCall([](Vfs &v) { return QVariant(v.isHydrating()); }) << QVariant(false);
        QTest::newRow("pin actions shown")
            << SlotCall([](Vfs &v) { return QVariant(v.socketApiPinStateActionsShown()); }) << QVariant(true);
        // The path is built inside the lambda on purpose. Qt Test runs a _data slot before init(),
        // so _dir does not yet name this row's folder while the table is being filled.
        QTest::newRow("convert does nothing") << SlotCall([this, placeholder](Vfs &v) {
            const auto r = v.convertToPlaceholder(local(placeholder), item(placeholder), {}, Vfs::AllMetadata);
            // Success gives the result value and failure gives the error text, so the type of the
            // variant already separates the two.
            return r ? QVariant::fromValue(*r) : QVariant(r.error());
        }) << QVariant::fromValue(Vfs::ConvertToPlaceholderResult::Ok);
        // The call fails with an empty error string, so a caller must test the result itself and
        // not the text.
        QTest::newRow("mark in sync fails with no text") << SlotCall([this, placeholder](Vfs &v) {
            const auto r = v.updatePlaceholderMarkInSync(local(placeholder), "id");
            return r ? QVariant::fromValue(*r) : QVariant(r.error());
        }) << QVariant(QString());
        QTest::newRow("always in sync") << SlotCall([this, placeholder](Vfs &v) {
            return QVariant(v.isPlaceHolderInSync(local(placeholder)));
        }) << QVariant(true);
        QTest::newRow("no metadata update needed")
            << SlotCall([placeholder, this](Vfs &v) { return QVariant(v.needsMetadataUpdate(item(placeholder))); })
            << QVariant(false);
        QTest::newRow("stop") << SlotCall([](Vfs &v) {
            v.stop();
            return QVariant();
        }) << QVariant();
        QTest::newRow("unregister") << SlotCall([](Vfs &v) {
            v.unregisterFolder();
            return QVariant();
        }) << QVariant();
    }
    void slotsThatNeedNoDisk()
    {
        QFETCH(SlotCall, call);
        QFETCH(QVariant, expected);
        QVERIFY(writeWithMtime(local(QStringLiteral("a.txt.tolvane")), " ", ServerMtime));
        QVERIFY(writeWithMtime(local(QStringLiteral("a.txt")), "abc", ServerMtime));
        const auto before = snapshot(_dir);
        QCOMPARE(call(*_vfs), expected);
        QCOMPARE(snapshot(_dir), before);
        // The snapshot holds only names and contents, so a changed modification time has to be
        // checked separately.
        QCOMPARE(FileSystem::getModTime(local(QStringLiteral("a.txt.tolvane"))), ServerMtime);
    }

    void createPlaceholder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("existing"); // null: no file there
        QTest::addColumn<qint64>("modtime"); // the item's
        QTest::addColumn<QString>("error"); // empty: created
        const QByteArray none;
        QTest::newRow("new") << "a.txt.tolvane" << none << ServerMtime << "";
        QTest::newRow("over an old placeholder") << "a.txt.tolvane" << QByteArray(" ") << ServerMtime << "";
        // QByteArray("") is empty but not null, so this row writes a zero-byte file, while the
        // rows with none write no file at all.
        QTest::newRow("over an empty file") << "a.txt.tolvane" << QByteArray("") << ServerMtime << "";
        QTest::newRow("over another file") << "a.txt.tolvane" << QByteArray("my notes") << ServerMtime
                                           << "Cannot create a placeholder because a file with the placeholder name "
                                              "already exist";
        // The smallest size that is refused: zero bytes and the single space may be replaced, two
        // bytes may be somebody's data. The file matches the item in neither size (2 against 3)
        // nor time, so that exception does not apply either.
        QTest::newRow("over two bytes") << "a.txt.tolvane" << QByteArray("ab") << ServerMtime
                                        << "Cannot create a placeholder because a file with the placeholder name "
                                           "already exist";
        QTest::newRow("mtime 0") << "a.txt.tolvane" << none << qint64(0)
                                 << "Error updating metadata due to invalid modification time";
        // A placeholder already exists here, which shows that the time is checked before anything
        // is overwritten: the old file must keep its content and LocalMtime.
        QTest::newRow("negative mtime") << "a.txt.tolvane" << QByteArray(" ") << qint64(-5)
                                        << "Error updating metadata due to invalid modification time";
        // The suffix comparison is case-sensitive.
        QTest::newRow("suffix in other letters")
            << "a.txt.TOLVANE" << none << ServerMtime << "vfs file isn't ending with suffix";
    }
    void createPlaceholder()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, existing);
        QFETCH(qint64, modtime);
        QFETCH(QString, error);
        const QString path = local(name);
        if (!existing.isNull())
            QVERIFY(writeWithMtime(path, existing, LocalMtime));
        // ignoreMessage() also fails the test if the message never appears, so it is registered
        // only for the row that logs it.
        if (error.startsWith(QLatin1String("vfs file")))
            QTest::ignoreMessage(
                QtCriticalMsg, QRegularExpression(QStringLiteral("vfs file isn't ending with suffix")));

        const auto result = _vfs->createPlaceholder(item(name, modtime));
        // An empty string stands for success, and error() is read only when the call failed.
        QCOMPARE(result ? QString() : result.error(), error);
        const QString folder = QFileInfo(path).absolutePath();
        if (error.isEmpty()) {
            QCOMPARE(Test::readFile(path), QByteArray(" "));
            QCOMPARE(FileSystem::getModTime(path), ServerMtime);
            QVERIFY(_vfs->isDehydratedPlaceholder(path));
        } else {
            // After a refusal the disk must look as before: no new file where there was none,
            // otherwise the old content with the old time.
            QCOMPARE(QFile::exists(path), !existing.isNull());
            if (!existing.isNull()) {
                QCOMPARE(Test::readFile(path), existing);
                QCOMPARE(FileSystem::getModTime(path), LocalMtime);
            }
        }
        // Written aside and renamed: nothing else is left in the folder.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), QFile::exists(path) ? 1 : 0);
    }

    void fileMatchingTheItemIsReplaced()
    {
        // The file the item describes (same size and time) may give way to its placeholder.
        const QString path = local(QStringLiteral("a.txt.tolvane"));
        QVERIFY(writeWithMtime(path, "abc", ServerMtime));
        QVERIFY(_vfs->createPlaceholder(item(QStringLiteral("a.txt.tolvane"), ServerMtime, 3)));
        QCOMPARE(Test::readFile(path), QByteArray(" "));
    }

    void recognisesPlaceholders_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content"); // null: no file
        // The two answers differ on purpose. isDehydratedPlaceholder() looks at the file and wants
        // exactly one byte, so two bytes, zero bytes or no file give false. statTypeVirtualFile()
        // goes by the name in the listing entry and says true for all three.
        QTest::addColumn<bool>("dehydrated");
        QTest::addColumn<bool>("listedAsVirtual");
        QTest::newRow("placeholder") << "a.tolvane" << QByteArray(" ") << true << true;
        QTest::newRow("two bytes") << "a.tolvane" << QByteArray("ab") << false << true;
        QTest::newRow("empty") << "a.tolvane" << QByteArray("") << false << true;
        QTest::newRow("missing") << "a.tolvane" << QByteArray() << false << true;
        QTest::newRow("other letters") << "a.TOLVANE" << QByteArray(" ") << false << false;
        QTest::newRow("no suffix") << "a.txt" << QByteArray(" ") << false << false;
        // The suffix has to end the name; "a.tolvane.txt" is an ordinary file to both calls.
        QTest::newRow("suffix inside the name") << "a.tolvane.txt" << QByteArray(" ") << false << false;
        QTest::newRow("non-ASCII name") << QStringLiteral("\u00e9t\u00e9.tolvane") << QByteArray(" ") << true << true;
    }
    void recognisesPlaceholders()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, dehydrated);
        QFETCH(bool, listedAsVirtual);
        if (!content.isNull())
            QVERIFY(Test::writeFile(local(name), content));
        QCOMPARE(_vfs->isDehydratedPlaceholder(local(name)), dehydrated);

        lowsync_file_stat_s stat;
        stat.name = name.toUtf8();
        stat.type = LowSyncEnums::ItemTypeFile;
        Platform::FindData data;
        data.name = stat.name;
        // A match also rewrites stat.type in place to ItemTypeVirtualFile; without a match it must
        // stay ItemTypeFile.
        QCOMPARE(_vfs->statTypeVirtualFile(&stat, &data), listedAsVirtual);
        QCOMPARE(stat.type, listedAsVirtual ? LowSyncEnums::ItemTypeVirtualFile : LowSyncEnums::ItemTypeFile);
    }

    void folderWithThePlaceholderSuffixIsNoPlaceholder()
    {
        QVERIFY(QDir().mkpath(local(QStringLiteral("d.tolvane"))));
        lowsync_file_stat_s stat;
        stat.name = "d.tolvane";
        Platform::FindData data;
        data.name = stat.name;
        // The name alone would match, so this attribute is what makes the call refuse the entry.
        // The folder is also created on disk because the second check takes only a path.
        data.attributes = Platform::FileAttribute::Directory;
        QVERIFY(!_vfs->statTypeVirtualFile(&stat, &data));
        QVERIFY(!_vfs->isDehydratedPlaceholder(local(QStringLiteral("d.tolvane"))));
    }

    void updateMetadata_data()
    {
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<qint64>("expectedMtime");
        QTest::addColumn<QString>("error");
        QTest::newRow("new time") << ServerMtime << ServerMtime << "";
        // A refused time must leave the file's own time alone, hence LocalMtime as the expected
        // value.
        QTest::newRow("zero") << qint64(0) << LocalMtime << "Error updating metadata due to invalid modification time";
    }
    void updateMetadata()
    {
        QFETCH(qint64, modtime);
        QFETCH(qint64, expectedMtime);
        QFETCH(QString, error);
        const QString path = local(QStringLiteral("a.tolvane"));
        QVERIFY(writeWithMtime(path, " ", LocalMtime));
        const auto result = _vfs->updateMetadata(path, modtime, 10, "id");
        QCOMPARE(result ? QString() : result.error(), error);
        QCOMPARE(FileSystem::getModTime(path), expectedMtime);
    }

    void updateMetadataOfAMissingFileFails()
    {
        // A time that cannot be set would show as a local change next run.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Could not set the modification time")));
        QVERIFY(!_vfs->updateMetadata(local(QStringLiteral("gone.tolvane")), ServerMtime, 1, "id"));
    }

    void dehydrate_data()
    {
        // rootPin is set on the sync folder itself and filePin on the file; an empty optional
        // leaves that level without a pin.
        QTest::addColumn<Optional<PinState>>("rootPin");
        QTest::addColumn<Optional<PinState>>("filePin");
        QTest::addColumn<QString>("placeholderPin"); // stored for exactly that name, afterwards
        const Optional<PinState> none;
        // A folder without any pin counts as always-local.
        QTest::newRow("unpinned") << none << none << "Unspecified";
        QTest::newRow("always local becomes unspecified")
            << none << Optional<PinState>(PinState::AlwaysLocal) << "Unspecified";
        // A pin set on the file itself follows it to the new name.
        QTest::newRow("online only moves") << none << Optional<PinState>(PinState::OnlineOnly) << "OnlineOnly";
        // The placeholder needs an explicit "Unspecified" here. Without a pin of its own it would
        // inherit always-local from the folder although its content has just been removed.
        QTest::newRow("always local from the folder")
            << Optional<PinState>(PinState::AlwaysLocal) << none << "Unspecified";
        // The inherited pin already fits an online-only file, so nothing is stored for the
        // placeholder.
        QTest::newRow("online only from the folder") << Optional<PinState>(PinState::OnlineOnly) << none << "Inherited";
    }
    void dehydrate()
    {
        QFETCH(Optional<PinState>, rootPin);
        QFETCH(Optional<PinState>, filePin);
        QFETCH(QString, placeholderPin);
        QVERIFY(writeWithMtime(local(QStringLiteral("d/a.txt")), "abc", LocalMtime));
        // An empty path addresses the sync folder, the same entry that rawPin() reads below with
        // "".
        if (rootPin)
            QVERIFY(_vfs->setPinState(QString(), *rootPin));
        if (filePin)
            QVERIFY(_vfs->setPinState(QStringLiteral("d/a.txt"), *filePin));

        const SyncFileItem dehydration = dehydrationOf(QStringLiteral("d/a.txt"));
        const auto result = _vfs->dehydratePlaceholder(dehydration);
        QVERIFY2(result, qPrintable(result ? QString() : result.error()));

        QVERIFY(!QFile::exists(local(QStringLiteral("d/a.txt"))));
        QVERIFY(_vfs->isDehydratedPlaceholder(local(QStringLiteral("d/a.txt.tolvane"))));
        QCOMPARE(FileSystem::getModTime(local(QStringLiteral("d/a.txt.tolvane"))), ServerMtime);
        QCOMPARE(rawPin(*_journal, "d/a.txt.tolvane"), placeholderPin);
        // The old name must not keep a pin, because a file that later appears there would pick it
        // up. The folder's pin stays as the row set it.
        QCOMPARE(rawPin(*_journal, "d/a.txt"), QStringLiteral("Inherited"));
        QCOMPARE(rawPin(*_journal, ""), pinText(rootPin));
    }

    void dehydrationKeepsAnEditedFile()
    {
        // Differs from what dehydrationOf() describes in both respects: 22 bytes instead of 3, and
        // a time 60 seconds later than LocalMtime.
        QVERIFY(writeWithMtime(local(QStringLiteral("a.txt")), "edited after discovery", LocalMtime + 60));
        QVERIFY(_vfs->setPinState(QStringLiteral("a.txt"), PinState::OnlineOnly));
        const SyncFileItem dehydration = dehydrationOf(QStringLiteral("a.txt"));
        QVERIFY(!_vfs->dehydratePlaceholder(dehydration));
        QCOMPARE(Test::readFile(local(QStringLiteral("a.txt"))), QByteArray("edited after discovery"));
        QVERIFY(!QFile::exists(local(QStringLiteral("a.txt.tolvane"))));
        // Nothing happened, so the pin stays where it was.
        QCOMPARE(rawPin(*_journal, "a.txt"), QStringLiteral("OnlineOnly"));
    }

    // Covers a removal that fails halfway through dehydration: the real file stays intact and no
    // placeholder may remain, or one item would have two files on disk.
    void dehydrationThatCannotRemoveKeepsNoPlaceholder()
    {
        const QString real = local(QStringLiteral("a.txt"));
        QVERIFY(writeWithMtime(real, "abc", LocalMtime));
        // An immutable file cannot be removed by anyone, root included.
        const auto chattr = [&real](const char *flag) {
            QProcess p;
            p.start(QStringLiteral("chattr"), { QString::fromLatin1(flag), real });
            // False covers a missing tool, a timeout after ten seconds, a crash and a refusal
            // alike, and the test is then skipped instead of failed.
            return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        if (!chattr("+i"))
            QSKIP("cannot make a file immutable here");
        // Set up only once the flag is on, and run on every way out, including a failed check. A
        // file left immutable could not be deleted with its temporary folder.
        const auto release = qScopeGuard([&] { chattr("-i"); });

        const SyncFileItem dehydration = dehydrationOf(QStringLiteral("a.txt"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Could not remove .* to dehydrate it")));
        const auto result = _vfs->dehydratePlaceholder(dehydration);
        QVERIFY(!result);
        QVERIFY(!result.error().isEmpty());
        QCOMPARE(Test::readFile(real), QByteArray("abc"));
        QVERIFY(!QFile::exists(local(QStringLiteral("a.txt.tolvane"))));
    }

    // Starting the plug-in removes the records of plain files whose names end in the exact suffix,
    // in subfolders too: "y.tolvane" and "d/q.tolvane" go. Virtual types, the folder, the name
    // with the suffix in capitals and the name without a suffix stay.
    void startDropsRecordsOfRealFilesUnderPlaceholderNames()
    {
        const QList<std::pair<QByteArray, LowSyncEnums::ItemType>> records {
            { "y.tolvane", LowSyncEnums::ItemTypeFile },
            { "d", LowSyncEnums::ItemTypeDirectory },
            { "d/q.tolvane", LowSyncEnums::ItemTypeFile },
            { "v.tolvane", LowSyncEnums::ItemTypeVirtualFile },
            { "w.tolvane", LowSyncEnums::ItemTypeVirtualFileDownload },
            { "x.TOLVANE", LowSyncEnums::ItemTypeFile },
            { "plain", LowSyncEnums::ItemTypeFile },
        };
        quint64 inode = 1;
        for (const auto &[path, type] : records) {
            SyncJournalFileRecord record;
            record._path = path;
            record._type = type;
            record._inode = inode++;
            record._modtime = ServerMtime;
            record._etag = "etag";
            // inode has already been incremented here, so the first record gets inode 1 and file
            // id "id2". Both values are still unique to each record.
            record._fileId = "id" + QByteArray::number(inode);
            QVERIFY(_journal->setFileRecord(record));
        }
        // The start in init() saw an empty journal, so a second start is needed for the plug-in to
        // meet these records.
        startVfs();
        QStringList left;
        QVERIFY(_journal->getFilesBelowPath({}, [&](const SyncJournalFileRecord &r) { left << r.path(); }));
        // The comparison includes the order, so the journal has to hand the records out sorted by
        // path, whatever order they were added in.
        QCOMPARE(left, (QStringList { "d", "plain", "v.tolvane", "w.tolvane", "x.TOLVANE" }));
    }
};

TLN_TEST_MAIN(TestVfsSuffix)
#include "tst_vfssuffix.moc"
