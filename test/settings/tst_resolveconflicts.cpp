// The resolve-conflicts window over three real conflicts: the ticks and the "All …" flags of its
// model, and "Resolve conflicts" carrying out each ticked row, leaving the others, and
// scheduling the folder.

#include "settingstestsupport.h"

#include "filesystem.h"
#include "pelliongui.h"
#include "syncconflictsmodel.h"
#include "tray/activity.h"

#include <QQmlApplicationEngine>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");

// Serves a plain grey image for any id, so the window's preview and icon URLs resolve without the
// tray's real provider. A valid requested size is honoured; otherwise the image is 16 by 16.
class BlankImageProvider : public QQuickImageProvider
{
public:
    BlankImageProvider()
        : QQuickImageProvider(QQuickImageProvider::Image)
    { }
    QImage requestImage(const QString &, QSize *size, const QSize &requested) override
    {
        const QSize wanted = requested.isValid() ? requested : QSize(16, 16);
        // The out parameter is optional and may be null.
        if (size)
            *size = wanted;
        QImage image(wanted, QImage::Format_ARGB32);
        image.fill(Qt::gray);
        return image;
    }
};

// Returns an empty array both for an empty file and for one that cannot be opened. The tests
// compare with non-empty content, so a missing file still fails them.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// makeConflicts() syncs three files, changes each on both sides and syncs again, which yields real
// conflict files. One test feeds the resulting activities to the model alone; the other loads the
// QML window, clicks its button and checks the files on disk. The server, account and engine live
// for the whole class, while init() and cleanup() give each test an emptied server account and a
// folder of its own.
class TestResolveConflicts : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    AccountState *_state = nullptr;
    std::unique_ptr<FolderMan> _folderMan;
    // Owned by the folder manager and valid only between init() and cleanup().
    Folder *_folder = nullptr;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    // Kept in alphabetical order, so that row 0 is a.txt, row 1 b.txt and row 2 c.txt.
    const QStringList _names { QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt") };

    // Runs one sync and returns whether it finished in time, not whether it succeeded. startSync()
    // may return without starting a run, in which case it is tried again after 20 ms, up to 100
    // times.
    bool runSync()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (!QTest::qWaitFor([this] { return !_folder->isBusy(); }, 10000))
                return false;
            // Both spies exist before startSync(), so a signal sent during that call is not
            // missed.
            QSignalSpy started(_folder, &Folder::syncStarted);
            QSignalSpy finished(_folder, &Folder::syncFinished);
            _folder->startSync();
            if (started.isEmpty()) {
                QTest::qWait(20);
                continue;
            }
            return finished.wait(30000);
        }
        return false;
    }

    /// Each name changed on both sides since the last sync; the tray's conflict activities.
    ActivityList makeConflicts()
    {
        // One hour back leaves room for three distinct times that all lie in the past: the base at
        // past, the local edit at past + 30 and the server edit at past + 60.
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 3600;
        for (const QString &name : _names)
            _server.putFile(Alice, name, "base", past);
        // This first run gives both sides a common state. Without it the later edits would not
        // count as changes to a known file.
        if (!runSync())
            return {};
        for (const QString &name : _names) {
            QFile file(_folder->path() + name);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return {};
            file.write("local " + name.toUtf8());
            file.close();
            // Set after closing, because writing the file gives it the current time.
            FileSystem::setModTime(_folder->path() + name, past + 30);
            _server.putFile(Alice, name, "server " + name.toUtf8(), past + 60);
        }
        // The second run finds both sides changed: the server's version takes the plain name and
        // the local one moves to a conflict file beside it. An empty list is returned on failure,
        // which the callers notice by the size.
        if (!runSync())
            return {};
        ActivityList activities;
        // Sorting by name makes the activities follow the order of _names, on which the row
        // numbers in the tests depend.
        const QStringList local = QDir(_folder->path()).entryList(QDir::Files, QDir::Name);
        for (const QString &entry : local) {
            if (!Utility::isConflictFile(entry))
                continue;
            Activity activity;
            activity._type = Activity::SyncFileItemType;
            // The size before the append plus one gives the ids 1, 2 and 3, so they are unique
            // within the list.
            activity._id = activities.size() + 1;
            activity._folder = _folder->alias();
            activity._file = entry;
            activities.append(activity);
        }
        return activities;
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY(base.isValid());
        _server.addUser(Alice, QStringLiteral("secret"));
        _state = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, QStringLiteral("secret"));
        _folderMan = std::make_unique<FolderMan>();
        // Keeps the manager from starting runs by itself; runSync() starts the folder directly.
        _folderMan->setSyncEnabled(false);
        PellionGui::registerQmlTypes();
        _engine = std::make_unique<QQmlApplicationEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/qml/theme"));
        // The engine takes ownership of the provider, so it is not deleted here.
        _engine->addImageProvider(QStringLiteral("tray-image-provider"), new BlankImageProvider);
    }

    void init()
    {
        _server.clearAccount(Alice);
        // The local directory carries the test function's name, which keeps the files of the two
        // tests apart.
        _folder = _folderMan->addFolder(_state,
            Test::definition(QStringLiteral("docs"),
                Test::canonicalTempDir(QStringLiteral("local-") + QString::fromLatin1(QTest::currentTestFunction()))));
        QVERIFY(_folder);
    }

    void cleanup()
    {
        if (_folder)
            _folderMan->removeFolder(_folder);
        // Cleared because the folder is gone after removal. If the next init() failed early,
        // cleanup() would otherwise use a dangling pointer.
        _folder = nullptr;
    }

    void ticksAndAllFlags()
    {
        const ActivityList conflicts = makeConflicts();
        QCOMPARE(conflicts.size(), 3);
        SyncConflictsModel model;
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setConflictActivities(conflicts);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.data(model.index(0), SyncConflictsModel::ExistingFileName).toString(), QStringLiteral("a.txt"));
        // The conflict file holds "local a.txt", which is 6 + 5 = 11 bytes.
        QCOMPARE(model.data(model.index(0), SyncConflictsModel::ConflictSize).toString(), QLocale().formattedDataSize(11, 2));
        QCOMPARE(model.data(model.index(0), SyncConflictsModel::ExistingPreviewUrl).toUrl().toString(),
            QStringLiteral("image://tray-image-provider/:/fileicon") + _folder->path() + QStringLiteral("a.txt"));
        // An equal list again keeps the model as it is.
        model.setConflictActivities(conflicts);
        // Still one reset after two calls: a needless second one would throw away the ticks
        // already made.
        QCOMPARE(reset.count(), 1);

        // The flag is checked before each tick, so it has to stay false with 0, 1 and 2 rows
        // ticked and turn true only with the third.
        for (int row = 0; row < 3; ++row) {
            QVERIFY(!model.allConflictingSelected());
            QVERIFY(model.setData(model.index(row), true, SyncConflictsModel::ConflictSelected));
        }
        QVERIFY(model.allConflictingSelected());
        QVERIFY(!model.allExistingsSelected());
        // A single cleared row is enough to take the flag back.
        model.setData(model.index(1), false, SyncConflictsModel::ConflictSelected);
        QVERIFY(!model.allConflictingSelected());
        model.selectAllExisting(true);
        QVERIFY(model.allExistingsSelected());
        QVERIFY(model.data(model.index(1), SyncConflictsModel::ExistingSelected).toBool());
        // The server column's flag leaves the local ticks as they were.
        QVERIFY(!model.data(model.index(1), SyncConflictsModel::ConflictSelected).toBool());
        model.setData(model.index(2), false, SyncConflictsModel::ExistingSelected);
        QVERIFY(!model.allExistingsSelected());
        // Other roles are not written.
        QVERIFY(!model.setData(model.index(0), QStringLiteral("x"), SyncConflictsModel::ExistingFileName));

        SyncConflictsModel empty;
        // With no rows there is nothing to tick, yet the flag must still follow the request.
        empty.selectAllConflicting(true);
        QVERIFY(empty.allConflictingSelected());
        QCOMPARE(empty.rowCount(), 0);
    }

    void resolveFromTheWindow()
    {
        const ActivityList conflicts = makeConflicts();
        QCOMPARE(conflicts.size(), 3);
        // A fourth row whose folder is gone: shown empty, left alone.
        Activity orphan = conflicts.first();
        orphan._id = 99;
        orphan._folder = QStringLiteral("gone");
        // Initial properties apply to objects created afterwards, so they must be set before
        // load().
        _engine->setInitialProperties(
            { { QStringLiteral("allConflicts"), QVariant::fromValue(ActivityList(conflicts) << orphan) } });
        // The window's QML loads without a complaint of the engine.
        QStringList warnings;
        // The context object of the connection. It is declared after the list and so destroyed
        // first, which ends the connection before the captured reference goes stale.
        QObject listening;
        connect(_engine.get(), &QQmlEngine::warnings, &listening, [&warnings](const QList<QQmlError> &errors) {
            for (const QQmlError &error : errors)
                warnings.append(error.toString());
        });
        _engine->load(QUrl(QStringLiteral("qrc:/qml/src/gui/ResolveConflictsDialog.qml")));
        QCOMPARE(warnings, QStringList());
        QVERIFY(!_engine->rootObjects().isEmpty());
        // A QPointer turns null when the window is deleted, which is how the test later sees that
        // it has closed.
        QPointer<QQuickWindow> window = qobject_cast<QQuickWindow *>(_engine->rootObjects().last());
        QVERIFY(window);
        // The window must be on screen, with its items laid out, before the button's position can
        // be used for a click.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->title(), QStringLiteral("Solve sync conflicts"));
        auto *model = window->findChild<SyncConflictsModel *>(QStringLiteral("syncConflictsModel"));
        QVERIFY(model);
        // Three conflicts and the orphan: it is counted in the model and in the headline, though
        // it cannot be resolved.
        QCOMPARE(model->rowCount(), 4);
        auto *headline = window->findChild<QQuickItem *>(QStringLiteral("conflictsHeadline"));
        QVERIFY(headline);
        QCOMPARE(headline->property("text").toString(), QStringLiteral("4 files in conflict"));

        // a.txt: local only; b.txt: nothing; c.txt: both.
        auto *allLocal = window->findChild<QQuickItem *>(QStringLiteral("allLocalVersions"));
        QVERIFY(allLocal);
        // All four rows are ticked on the local side, then rows 1 and 3 are cleared. That leaves
        // a.txt and c.txt, and c.txt also gets the server tick below. The button's checked state
        // has to follow the model both ways.
        QMetaObject::invokeMethod(model, "selectAllConflicting", Q_ARG(bool, true));
        QVERIFY(allLocal->property("checked").toBool());
        model->setData(model->index(1), false, SyncConflictsModel::ConflictSelected);
        model->setData(model->index(3), false, SyncConflictsModel::ConflictSelected);
        QVERIFY(!allLocal->property("checked").toBool());
        model->setData(model->index(2), true, SyncConflictsModel::ExistingSelected);
        // Noted before resolving, to show afterwards that an unticked row keeps its conflict file.
        const QString conflictB = _folder->path() + conflicts.at(1)._file;

        // Only a folder that can sync is scheduled; a busy machine may still be checking the account.
        QTRY_VERIFY_WITH_TIMEOUT(_folder->canSync(), 10000);
        // Scheduled once the choices are carried out (a queue run may take it on at once).
        bool scheduled = false;
        // Declared after the flag, so the connections end before the flag they write to.
        QObject watching;
        connect(_folderMan.get(), &FolderMan::scheduleQueueChanged, &watching,
            [this, &scheduled] { scheduled = scheduled || _folderMan->scheduleQueue().contains(_folder); });
        // The folder's own check of the server may have queued it already and switched the
        // queue on: then the run it starts is the scheduled one.
        connect(_folder, &Folder::syncStarted, &watching, [&scheduled] { scheduled = true; });
        auto *resolve = window->findChild<QQuickItem *>(QStringLiteral("resolveConflictsButton"));
        QVERIFY(resolve);
        // Turns the button's centre into window coordinates, so the click goes through real mouse
        // handling instead of calling a slot.
        const QPointF centre = resolve->mapToScene(QPointF(resolve->width() / 2, resolve->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        // The window closes and is deleted some time after the click, so this is awaited before
        // the files are read.
        QTRY_VERIFY(!window);

        // A local tick alone puts the local content under the plain name. For b.txt, with no tick,
        // both versions stay where the sync left them.
        QCOMPARE(readFile(_folder->path() + QStringLiteral("a.txt")), QByteArray("local a.txt"));
        QCOMPARE(readFile(_folder->path() + QStringLiteral("b.txt")), QByteArray("server b.txt"));
        QCOMPARE(readFile(conflictB), QByteArray("local b.txt"));
        QCOMPARE(readFile(_folder->path() + QStringLiteral("c.txt")), QByteArray("server c.txt"));
        // With both ticks the server's version keeps the name c.txt and the local one is saved
        // next to it under a numbered name.
        QCOMPARE(readFile(_folder->path() + QStringLiteral("c_1.txt")), QByteArray("local c.txt"));
        // The queue is looked at as well as the flag: a folder queued before the connections were
        // made need not cause another signal.
        QTRY_VERIFY(scheduled || _folderMan->scheduleQueue().contains(_folder));
    }
};

QTEST_MAIN(TestResolveConflicts)
#include "tst_resolveconflicts.moc"
