// The file details window as a person uses it: offscreen, against the test server, its controls
// found by object name, any QML warning a failure.
#include "testenvironment.h"
#include "sharingtestsupport.h"
#include "pelliongui.h"
#include "systray.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "socketapi/socketapi.h"
#include "filedetails/datefieldbackend.h"

#include <QClipboard>
#include <cstdio>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QUrlQuery>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
// Opens the real QML window on files of a synced folder and works its controls, while an
// in-process server answers and logs the requests. The server, account, folder and QML engine are
// made once in initTestCase() and shared by the tests. Each test opens its window with open(),
// finds controls by object name, and compares what is shown with what the request log holds.
// init() empties the log and cleanup() deletes the window and restores the capabilities, so counts
// of requests start at zero in each test. Files, shares and journal records stay, which is why
// tests that need an untouched item create one under its own name.
const QString Ann = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");

/// The tray window's icon providers answer with blank icons here: the views only need them to exist.
class BlankImageProvider : public QQuickImageProvider
{
public:
    BlankImageProvider()
        : QQuickImageProvider(QQuickImageProvider::Image)
    {
    }
    QImage requestImage(const QString &, QSize *size, const QSize &requested) override
    {
        // The views may ask without a size; 16x16 then keeps the image valid, as a null image
        // would count as a failed load and give a QML warning.
        const QSize s = requested.isValid() && !requested.isEmpty() ? requested : QSize(16, 16);
        if (size)
            *size = s;
        QImage image(s, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        return image;
    }
};

// Lists the visual descendants depth first, parents before children, without the starting item.
// item() and visibleItems() rely on this order when they speak of the first match.
QList<QQuickItem *> itemsBelow(QQuickItem *from)
{
    QList<QQuickItem *> found;
    for (QQuickItem *child : from->childItems()) {
        found.append(child);
        found.append(itemsBelow(child));
    }
    return found;
}
} // namespace

class TestFileDetailsView : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Set in initTestCase() by a helper and used by each window; the tests do not delete it.
    AccountState *_state = nullptr;
    // Held by pointer so that it can be created after the account and destroyed at a chosen moment
    // in cleanupTestCase().
    std::unique_ptr<FolderMan> _folderMan;
    // Owned by the folder manager, so it must not be used once the folders have been unloaded.
    Folder *_folder = nullptr;
    QString _root;
    // Owns the image providers and outlives the windows, which the tests delete one by one.
    std::unique_ptr<QQmlApplicationEngine> _engine;
    // The window of the running test, or null. The lookup helpers use it without a check, so they
    // may only be called after open() has succeeded or the pointer has been set by hand.
    QQuickWindow *_window = nullptr;
    // The capabilities as they stand at the end of the setup: the base for
    // setSharingCapabilities() and the state to which cleanup() returns.
    QJsonObject _capabilities;
    // Set by the first open() and never reset. The tray test reads it to know whether it still has
    // the engine to itself.
    bool _engineUsed = false;

    /// A display name that would load an image from the server if it were rendered as markup.
    QString markupName() const
    {
        // The image address points at the test server, so if a view rendered the name, a request
        // for probe.png would appear in the request log.
        return QStringLiteral("<b>Ann</b><img src=\"%1probe.png\">").arg(_server.baseUrl().toString());
    }

    QString pathOf(const QString &name) const { return _root + QLatin1Char('/') + name; }

    // Makes a path look like a synced item without running a sync. The defaults describe an
    // ordinary, unencrypted file that may be shared. QVERIFY returns from this helper only, so
    // after a failure the calling test goes on, though it is already marked as failed.
    void addRecord(const QString &name, const QByteArray &fileId, const QByteArray &permissions = "RGDNVW",
        LowSyncEnums::ItemType type = LowSyncEnums::ItemTypeFile,
        EncryptionStatusEnums::JournalDbEncryptionStatus encryption = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted)
    {
        SyncJournalFileRecord record;
        record._path = name.toUtf8();
        record._type = type;
        record._fileId = fileId;
        record._etag = "e";
        record._remotePerm = RemotePermissions::fromDbValue(permissions);
        record._e2eEncryptionStatus = encryption;
        QVERIFY(_folder->journalDb()->setFileRecord(record));
    }

    /// The sharing capabilities on both sides: what the server enforces and what the account read.
    void setSharingCapabilities(const QJsonObject &sharing)
    {
        // Starts from the saved capabilities and not from the current ones, so two calls in one
        // test do not add up. Only the top level of files_sharing is merged: passing "public"
        // replaces that whole object.
        QJsonObject caps = _capabilities;
        QJsonObject files = caps.value(QLatin1String("files_sharing")).toObject();
        for (auto it = sharing.begin(); it != sharing.end(); ++it)
            files.insert(it.key(), it.value());
        caps.insert(QStringLiteral("files_sharing"), files);
        _server.setCapabilities(caps);
        // The account does not have to fetch the capabilities again; the change is there for the
        // next window opened.
        _state->account()->setCapabilities(caps.toVariantMap());
    }

    /// The row of the item's first confirmed link.
    QQuickItem *linkRow() const
    {
        // The placeholder that offers to create a link has another type, so this finds nothing
        // until the server has confirmed one.
        for (QQuickItem *row : visibleItems(QStringLiteral("shareDelegate"))) {
            if (row->property("shareType").toInt() == 3)
                return row;
        }
        return nullptr;
    }

    /// Creates a link from the placeholder and opens its details page.
    QQuickItem *createLinkAndOpenDetails()
    {
        QQuickItem *create = item(QStringLiteral("createLinkButton"));
        // item() falls back to hidden items, so finding the button does not yet mean that it can
        // be used.
        if (!create || !create->isVisible())
            return nullptr;
        QMetaObject::invokeMethod(create, "clicked");
        // Both conditions are needed: the row must be there, and the view must be done with its
        // reload, before the row's menu button is used.
        if (!Test::waitUntil([&] { return linkRow() && !shareView()->property("loading").toBool(); }))
            return nullptr;
        QMetaObject::invokeMethod(item(QStringLiteral("shareMenuButton"), linkRow()), "clicked");
        QQuickItem *details = nullptr;
        // When the page does not come up the pointer is still null and is returned as such, so
        // callers have to check it.
        Test::waitUntil([&] { return (details = item(QStringLiteral("shareDetailsPage"))) != nullptr; });
        return details;
    }

    // Finds the entry by the name it shows and returns the item two levels above the label, the
    // one that takes the click. The two steps follow the nesting in the QML file and have to
    // change with it.
    QQuickItem *suggestion(const QString &name) const
    {
        for (QQuickItem *label : visibleItems(QStringLiteral("shareeName"))) {
            if (label->property("text").toString() == name)
                return label->parentItem()->parentItem();
        }
        return nullptr;
    }

    // The names in tree order, without the entries that are not visible.
    QStringList suggestionNames() const
    {
        QStringList names;
        for (QQuickItem *label : visibleItems(QStringLiteral("shareeName")))
            names.append(label->property("text").toString());
        return names;
    }

    /// Types the text into the recipient field and waits for the suggestions of one search.
    bool search(const QString &text)
    {
        // The field is used unchecked, so the sharing page must be open before a search.
        QQuickItem *field = item(QStringLiteral("shareeSearchField"));
        field->forceActiveFocus();
        // Cleared first so that the text changes even when the same search is made twice in a row,
        // as with "an" in globalSearchAndSharedRecipients(). Setting an equal text would send no
        // change signal and start no search.
        field->setProperty("text", QString());
        field->setProperty("text", text);
        // Waits for the end of the fetch as well as for entries, since the list may still hold
        // those of an earlier search. A search that finds nothing runs into the ten seconds and
        // returns false.
        return Test::waitUntil([&] {
            QQuickItem *list = item(QStringLiteral("shareeList"));
            return list && list->property("count").toInt() > 0 && !field->property("isShareeFetchOngoing").toBool();
        });
    }

    /// The window for the item, shown.
    QQuickWindow *open(const QString &name)
    {
        // The engine collects the root objects of its loads, so success shows as a longer list and
        // not as a list that has something in it.
        const int before = _engine->rootObjects().size();
        _engineUsed = true;
        // Set anew before each load, so that the window gets the path of this item and not that of
        // the previous one.
        _engine->setInitialProperties({ { QStringLiteral("accountState"), QVariant::fromValue(_state) },
            { QStringLiteral("localPath"), pathOf(name) } });
        _engine->load(QUrl(QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml")));
        if (_engine->rootObjects().size() == before)
            return nullptr;
        // The newest root object is the last one. It is stored before the wait below, so cleanup()
        // deletes the window even when it never becomes exposed.
        _window = qobject_cast<QQuickWindow *>(_engine->rootObjects().last());
        if (_window) {
            _window->show();
            if (!QTest::qWaitForWindowExposed(_window))
                return nullptr;
        }
        return _window;
    }

    // Searches twice: first for a visible item of that name, then for any. A list can hold hidden
    // items of the same name before the one on show, while some tests need a hidden item in order
    // to check that it is hidden. Without a starting item the whole window is searched. A result
    // does not imply that the item is visible.
    QQuickItem *item(const QString &name, QQuickItem *below = nullptr) const
    {
        const auto all = itemsBelow(below ? below : _window->contentItem());
        for (QQuickItem *candidate : all) {
            if (candidate->objectName() == name && candidate->isVisible())
                return candidate;
        }
        for (QQuickItem *candidate : all) {
            if (candidate->objectName() == name)
                return candidate;
        }
        return nullptr;
    }

    // Unlike item() this has no fallback to hidden items, so the size of the result can be
    // compared with the number of items a person would see.
    QList<QQuickItem *> visibleItems(const QString &name) const
    {
        QList<QQuickItem *> found;
        for (QQuickItem *candidate : itemsBelow(_window->contentItem())) {
            if (candidate->objectName() == name && candidate->isVisible())
                found.append(candidate);
        }
        return found;
    }

    // Sending the clicked signal by name would work on a hidden or disabled control too, so those
    // states are checked first. The signal does not change the state of a check box; tests that
    // need the new state call toggle before this.
    void click(QQuickItem *target)
    {
        QVERIFY(target);
        QVERIFY(target->isVisible());
        QVERIFY(target->isEnabled());
        QMetaObject::invokeMethod(target, "clicked");
    }

    // Looked up at each call, as the view exists only when the page has it. The result may be
    // null, so most waits check it or wait for a control inside it first.
    QQuickItem *shareView() const { return item(QStringLiteral("shareView")); }

    // The names of the share rows from top to bottom, as they are displayed.
    QStringList shareNames() const
    {
        QStringList names;
        for (QQuickItem *label : visibleItems(QStringLiteral("shareDisplayName")))
            names.append(label->property("text").toString());
        return names;
    }

    // Works for a.txt only; tests of other files send the signal with their own path. The page
    // must have switched by the time the signal returns, while the loading of the shares is waited
    // for.
    bool showSharing()
    {
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(QStringLiteral("a.txt")), Systray::FileDetailsPage::Sharing);
        QQuickItem *page = item(QStringLiteral("fileDetailsPage"));
        return page && page->property("currentPage").toInt() == 1 && Test::waitUntil([this] {
            QQuickItem *view = shareView();
            return view && !view->property("loading").toBool();
        });
    }

    // Finds logged requests whose path contains the text, for one verb or, with an empty one, for
    // any. The trailing slash makes a difference: "/shares" also matches the POST that creates a
    // share, while "/shares/" matches only requests to an existing share by its id. The log holds
    // what came since init() or the last clearRequestLog().
    QList<TestServer::LoggedRequest> requestsTo(const QString &part, const QByteArray &verb = {}) const
    {
        QList<TestServer::LoggedRequest> found;
        for (const auto &request : _server.requestLog()) {
            if (request.path.contains(part) && (verb.isEmpty() || request.method == verb))
                found.append(request);
        }
        return found;
    }

private Q_SLOTS:
    // Builds the shared state from the outside in: server, users and data first, then the account,
    // the folder with its files and records, and the QML engine last. Each step needs the ones
    // before it.
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        QVERIFY(_server.start().isValid());
        _server.addUser(Ann, Password, QStringLiteral("Ann A."));
        _server.addUser(QStringLiteral("anna"), Password, QStringLiteral("Anna B."));
        // A user whose display name is markup, for markupStaysText().
        _server.addUser(QStringLiteral("markup"), Password, markupName());
        QJsonObject caps = _server.capabilities();
        caps.insert(QStringLiteral("activity"), QJsonObject { { QStringLiteral("apiv2"), QJsonArray { QStringLiteral("filters") } } });
        _server.setCapabilities(caps);
        QString error;
        // The activity carries object_id 10, which is the file id given to a.txt below. Its link
        // leads to probe.png, so a view that loaded it would leave a trace in the log. five.txt
        // gets three tags of the user and two system tags, five in all.
        QVERIFY2(_server.seedSharing(QJsonDocument::fromJson(QString::fromLatin1(
            "{\"lookup\": [{\"id\": \"zed@far.example\", \"displayName\": \"Zed\"}],"
            " \"activities\": [{\"user\": \"ann\", \"object_id\": 10, \"activity_id\": 1, \"subject\": \"You created <b>a.txt</b>\","
            "                  \"object_type\": \"files\", \"datetime\": \"%1\","
            "                  \"link\": \"%2probe.png\"}],"
            " \"tags\": [{\"user\": \"ann\", \"path\": \"/five.txt\", \"tags\": [\"a\", \"b\", \"<b>c</b>\"],"
            "            \"systemTags\": [{\"name\": \"d\"}, {\"name\": \"e\"}]}]}")
                .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate), _server.baseUrl().toString()).toUtf8())
                                         .object(), &error), qPrintable(error));
        _server.putFile(Ann, QStringLiteral("a.txt"), "a");
        _server.putFile(Ann, QStringLiteral("five.txt"), "5");
        _state = Test::addConnectedAccount(_server.baseUrl(), QStringLiteral("0"), Ann, Password);
        QVERIFY(_state->isConnected());
        _folderMan = std::make_unique<FolderMan>();
        // Resolved once, so that the paths built by pathOf() equal the folder's own even when the
        // temporary directory is reached through a link.
        _root = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("sync"))).canonicalFilePath();
        _folder = _folderMan->addFolder(_state, Test::definition(Ann, _root));
        QVERIFY(_folder);
        QVERIFY(Test::writeFile(pathOf(QStringLiteral("a.txt")), "a"));
        QVERIFY(Test::writeFile(pathOf(QStringLiteral("five.txt")), "5"));
        // These ids tie the local files to the server's data: "10" is the one that activityTab()
        // expects to see in the request.
        addRecord(QStringLiteral("a.txt"), "10");
        addRecord(QStringLiteral("five.txt"), "11");
        // Saved after the activity entry was added, so that cleanup() restores it as well.
        _capabilities = _server.capabilities();
        PellionGui::registerQmlTypes();
        // One engine, as in the program: the tray's singletons belong to one engine only.
        _engine = std::make_unique<QQmlApplicationEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/qml/theme"));
        // The engine owns the providers it is given, hence one object for each name.
        _engine->addImageProvider(QStringLiteral("svgimage-custom-color"), new BlankImageProvider);
        _engine->addImageProvider(QStringLiteral("tray-image-provider"), new BlankImageProvider);
    }

    void init()
    {
        // Any warning of the QML engine about the views; the account's own background reports are not theirs.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^(qrc:|file:|<Unknown File>|QML|.*\\.qml)")));
        // An injected fault or a logged request left by one test would change the counts in the
        // next.
        _server.clearFaults();
        _server.clearRequestLog();
    }

    // Runs after failed tests too. Deleting a null window is harmless, so this also holds when
    // open() gave nothing. The capabilities are put back on both sides, the server's and the
    // account's, as the tests change the first or both.
    void cleanup()
    {
        delete _window;
        _window = nullptr;
        _server.setCapabilities(_capabilities);
        _state->account()->setCapabilities(_capabilities.toVariantMap());
    }

    // The engine goes first, because its QML objects refer to the account and the folder. The
    // folders are unloaded before their manager is destroyed.
    void cleanupTestCase()
    {
        _engine.reset();
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
    }

    void everyIconExists()
    {
        // The share model's own icons, and those the views name.
        QSet<QString> names { QStringLiteral("user.svg"), QStringLiteral("wizard-groupware.svg"), QStringLiteral("public.svg"),
            QStringLiteral("email.svg"), QStringLiteral("wizard-talk.svg"), QStringLiteral("external.svg") };
        // Captures the file name out of the address of a coloured icon. It matches names of
        // letters and hyphens that are written out in the QML; those put together at run time are
        // not seen, which is why the model's own icons are listed above by hand.
        const QRegularExpression asked(QStringLiteral("image://svgimage-custom-color/([A-Za-z-]+\\.svg)"));
        const QDir views(QStringLiteral(":/qml/src/gui/filedetails"));
        const QStringList files = views.entryList({ QStringLiteral("*.qml") });
        // Proves that the folder was found. With an empty listing the loop would read nothing and
        // the test would still pass.
        QVERIFY(files.contains(QStringLiteral("ShareView.qml")));
        for (const QString &file : files) {
            QFile qml(views.filePath(file));
            QVERIFY(qml.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(qml.readAll());
            for (auto it = asked.globalMatch(text); it.hasNext();)
                names.insert(it.next().captured(1));
        }
        // confirm.svg is not among the names listed by hand, so it can only come from the scan.
        // This shows that the expression still matches the way the views write their icons.
        QVERIFY(names.contains(QStringLiteral("confirm.svg")));
        for (const QString &name : std::as_const(names))
            QVERIFY2(QFile::exists(QStringLiteral(":/client/theme/") + name), qPrintable(name));
    }

    void titleAndHeader_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("tags");
        // Two header rows without tags; the tags of five.txt add a third.
        QTest::newRow("no lock, no tags") << QStringLiteral("a.txt") << 2 << QStringList();
        // The tag is user text: its markup is shown, not rendered.
        QTest::newRow("five tags") << QStringLiteral("five.txt") << 3
                                   << QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("<b>c</b>"), QStringLiteral("+2") };
    }

    // Opens each file and waits for its header, as the tags arrive from the server after the
    // window is shown.
    void titleAndHeader()
    {
        QFETCH(QString, name);
        QFETCH(int, rows);
        QFETCH(QStringList, tags);
        QVERIFY(open(name));
        QCOMPARE(_window->title(), QStringLiteral("File details of %1 · %2").arg(name, Systray::instance()->windowTitle()));
        QQuickItem *header = item(QStringLiteral("fileDetailsHeader"));
        QVERIFY(Test::waitUntil([&] { return header->property("rows").toInt() == rows; }));
        QCOMPARE(item(QStringLiteral("fileNameLabel"))->property("text").toString(), name);
        QStringList shown;
        QVERIFY(Test::waitUntil([&] {
            // The condition is polled, so the list is emptied at the start of each round;
            // otherwise the names would pile up and never equal the expected ones.
            shown.clear();
            for (QQuickItem *tag : visibleItems(QStringLiteral("fileTag")))
                shown.append(tag->property("text").toString());
            // The overflow tag may exist while hidden, and item() would still return it, so its
            // visibility decides whether it counts.
            if (QQuickItem *overflow = item(QStringLiteral("overflowTag")); overflow && overflow->isVisible())
                shown.append(overflow->property("text").toString());
            return shown == tags;
        }));
        if (!tags.isEmpty()) {
            // Of the five tags three are shown, and "+2" stands for the two that its tool tip
            // names.
            QCOMPARE(item(QStringLiteral("overflowTag"))->property("toolTipText").toString(), QStringLiteral("d, e"));
            QCOMPARE(item(QStringLiteral("fileTag"))->property("textFormat").toInt(), int(Qt::PlainText));
        }
    }

    void activityTab()
    {
        QVERIFY(open(QStringLiteral("a.txt")));
        QQuickItem *subject = nullptr;
        // The row first shows a text about fetching, so waiting for the item alone would compare
        // the wrong text. The lookup starts at the activity view to leave out rows of the same
        // name elsewhere.
        QVERIFY(Test::waitUntil([&] { return (subject = item(QStringLiteral("activitySubject"), item(QStringLiteral("fileActivityView")))) != nullptr
                                          && subject->property("text").toString() != QStringLiteral("Fetching activities …"); }));
        // The item's own activity, its markup shown as it stands; no action or dismiss buttons.
        QCOMPARE(subject->property("text").toString(), QStringLiteral("You created <b>a.txt</b>"));
        QCOMPARE(subject->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(visibleItems(QStringLiteral("activityTime")).size(), 1);
        QVERIFY(visibleItems(QStringLiteral("dismissActivityButton")).isEmpty());
        QVERIFY(visibleItems(QStringLiteral("activityActionButton_0")).isEmpty());
        const auto sent = requestsTo(QStringLiteral("/activity/api/v2/activity/filter"));
        // Exactly one request for the one window: the log was empty when the test began.
        QCOMPARE(sent.size(), 1);
        QVERIFY(sent.first().query.contains("object_id=10"));
    }

    void sizeFollowsTheFile_data()
    {
        // The two ways of saving differ for a file watcher: writing in place keeps the file, while
        // a rename puts a new file under the old name, and a watch on the old one would be lost.
        QTest::addColumn<bool>("byRename");
        QTest::newRow("written in place") << false;
        QTest::newRow("replaced by a rename") << true;
    }

    // Changes the file while the window is open and waits for the size label to follow, without
    // any call to the window.
    void sizeFollowsTheFile()
    {
        QFETCH(bool, byRename);
        const QString path = pathOf(QStringLiteral("a.txt"));
        // Starts from one byte, so that the label begins with "1 " before the first change.
        QVERIFY(Test::writeFile(path, "a"));
        QVERIFY(open(QStringLiteral("a.txt")));
        QQuickItem *label = item(QStringLiteral("fileSizeAgeLabel"));
        const QString before = label->property("text").toString();
        QVERIFY(before.startsWith(QLatin1String("1 ")));
        // Two rounds, since the first change could be noticed by a watch that does not survive it.
        // The sizes are 200 and then 400 bytes, so each round waits for a new text.
        for (int round = 0; round < 2; ++round) {
            const QByteArray content(200 * (round + 1), 'x');
            if (byRename) {
                const QString temporary = path + QStringLiteral(".tmp");
                QVERIFY(Test::writeFile(temporary, content));
                // Replaces the file in one step, as editors save.
                QCOMPARE(std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()), 0);
            } else {
                QVERIFY(Test::writeFile(path, content));
            }
            // The space after the number keeps a longer number that begins with the same digits
            // from matching.
            QVERIFY(Test::waitUntil([&] { return label->property("text").toString().startsWith(QString::number(content.size()) + QLatin1Char(' ')); }));
        }
        // The file is shared by the tests, so its first content is put back.
        QVERIFY(Test::writeFile(path, "a"));
    }

    // The page signal goes to each open window, and only the one with that path may react. Each
    // request for five.txt is therefore followed by a check that the page of a.txt has not moved,
    // first from page 0 and then from page 1. The checks follow directly, as the page changes
    // within the signal.
    void pageRequests()
    {
        QVERIFY(open(QStringLiteral("a.txt")));
        QQuickItem *page = item(QStringLiteral("fileDetailsPage"));
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(QStringLiteral("five.txt")), Systray::FileDetailsPage::Sharing);
        QCOMPARE(page->property("currentPage").toInt(), 0);
        QVERIFY(showSharing());
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(QStringLiteral("five.txt")), Systray::FileDetailsPage::Activity);
        QCOMPARE(page->property("currentPage").toInt(), 1);
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(QStringLiteral("a.txt")), Systray::FileDetailsPage::Activity);
        QCOMPARE(page->property("currentPage").toInt(), 0);
    }

    void linkLifecycle()
    {
        QVERIFY(open(QStringLiteral("a.txt")));
        QVERIFY(showSharing());
        // A known text in the clipboard, so that a copy made by mistake while the link is created
        // would be noticed.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // The placeholder offers creation, nothing to copy.
        QQuickItem *create = item(QStringLiteral("createLinkButton"));
        QVERIFY(create && create->isVisible());
        click(create);
        // Waits for the request and not for the view, so that the clipboard is also checked close
        // to the moment of creation.
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares"), "POST").size() == 1; }));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        // Two copy buttons once the link is there: one on the row of the new link and one on the
        // row of the internal link.
        QVERIFY(Test::waitUntil([&] { return !shareView()->property("loading").toBool() && visibleItems(QStringLiteral("copyLinkButton")).size() == 2; }));

        // The row of the new link copies the server's address.
        QQuickItem *linkRow = nullptr;
        for (QQuickItem *row : visibleItems(QStringLiteral("shareDelegate"))) {
            if (row->property("shareType").toInt() == 3)
                linkRow = row;
        }
        QVERIFY(linkRow);
        const QString url = linkRow->property("shareLink").toString();
        QVERIFY(url.startsWith(QLatin1String("http")));
        // The search starts at the link's row, since the internal link has a button of the same
        // name.
        click(item(QStringLiteral("copyLinkButton"), linkRow));
        QCOMPARE(QGuiApplication::clipboard()->text(), url);

        // Its details page: the label goes out on Enter, the unshare button deletes it.
        click(item(QStringLiteral("shareMenuButton"), linkRow));
        QQuickItem *details = nullptr;
        QVERIFY(Test::waitUntil([&] { return (details = item(QStringLiteral("shareDetailsPage"))) != nullptr; }));
        QQuickItem *label = item(QStringLiteral("linkLabelField"), details);
        label->setProperty("text", QStringLiteral("<i>team</i>"));
        // The signal a text field sends on Enter. Setting the text alone sends nothing to the
        // server.
        QMetaObject::invokeMethod(label, "accepted");
        // The field is locked as soon as the request is under way and is released by the answer,
        // which the next line waits for.
        QVERIFY(!label->isEnabled());
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares/"), "PUT").size() == 1 && label->isEnabled(); }));
        QVERIFY(_server.requestLog().last().body.contains("label"));
        // The name in the list contains the label as typed, with its markup as plain characters.
        QVERIFY(Test::waitUntil([&] { return shareNames().contains(QStringLiteral("Share link (<i>team</i>)")); }));

        QQuickItem *hide = item(QStringLiteral("hideDownloadCheckBox"), details);
        click(hide);
        // The second PUT of this test: the log has not been cleared since the label was sent, so
        // the count goes on from one.
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares/"), "PUT").size() == 2; }));

        click(item(QStringLiteral("unshareButton"), details));
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares/"), "DELETE").size() == 1; }));
        // With the last link gone the placeholder comes back and a new link can be created.
        QVERIFY(Test::waitUntil([&] { return item(QStringLiteral("createLinkButton")) && item(QStringLiteral("createLinkButton"))->isVisible(); }));
    }

    void twoServerErrorsShowBoth()
    {
        QVERIFY(open(QStringLiteral("a.txt")));
        QVERIFY(showSharing());
        // The model is taken from the view as a plain QObject, so its signal can be sent by name
        // without a request that fails.
        QObject *model = shareView()->property("model").value<QObject *>();
        QVERIFY(model);
        QMetaObject::invokeMethod(model, "serverError", Q_ARG(int, 400), Q_ARG(QString, QStringLiteral("<b>first</b>")));
        QMetaObject::invokeMethod(model, "serverError", Q_ARG(int, 500), Q_ARG(QString, QStringLiteral("second")));
        QQuickItem *box = item(QStringLiteral("shareErrorBox"));
        QVERIFY(box->isVisible());
        QQuickItem *text = item(QStringLiteral("errorBoxText"), box);
        // The second message is added below the first, with an empty line between them, and does
        // not replace it.
        QCOMPARE(text->property("text").toString(), QStringLiteral("<b>first</b>\n\nsecond"));
        QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
        click(item(QStringLiteral("errorBoxCloseButton"), box));
        // One close takes away both messages, as they share one box.
        QVERIFY(!box->isVisible());
    }

    // Goes through the search by keyboard: text, arrow down, Enter. The suggestions must be there
    // before the first key, or there would be nothing to select.
    void shareeSearch()
    {
        QVERIFY(open(QStringLiteral("a.txt")));
        QVERIFY(showSharing());
        QQuickItem *field = item(QStringLiteral("shareeSearchField"));
        QVERIFY(field->isVisible() && field->isEnabled());
        field->forceActiveFocus();
        field->setProperty("text", QStringLiteral("an"));
        QQuickItem *list = nullptr;
        QVERIFY(Test::waitUntil([&] {
            list = item(QStringLiteral("shareeList"));
            return list && list->property("count").toInt() > 0;
        }));
        // The text was set in one step, so it must lead to a single search.
        QCOMPARE(requestsTo(QStringLiteral("/sharees")).size(), 1);
        QTest::keyClick(_window, Qt::Key_Down);
        QTest::keyClick(_window, Qt::Key_Return);
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares"), "POST").size() == 1; }));
        // The first entry is Anna. The request carries the user id "anna", not the display name
        // shown in the list.
        QVERIFY(requestsTo(QStringLiteral("/shares"), "POST").first().body.contains("shareWith=anna"));
        QVERIFY(Test::waitUntil([&] { return shareNames().contains(QStringLiteral("Anna B.")); }));
        // The field is emptied after a choice and is ready for the next name.
        QCOMPARE(field->property("text").toString(), QString());
    }

    void sharingUnavailable_data()
    {
        QTest::addColumn<bool>("shareApi");
        QTest::addColumn<QByteArray>("permissions");
        QTest::newRow("server without the sharing API") << false << QByteArray("RGDNVW");
        // The same permissions as in the row above, without the R.
        QTest::newRow("item without the share permission") << true << QByteArray("GDNVW");
    }

    // Tells two cases apart. Without the sharing API the tab is gone and a request for its page is
    // ignored; without the permission on the item the tab stays and the page explains why nothing
    // can be shared.
    void sharingUnavailable()
    {
        QFETCH(bool, shareApi);
        QFETCH(QByteArray, permissions);
        const QString name = QStringLiteral("closed.txt");
        QVERIFY(Test::writeFile(pathOf(name), "c"));
        addRecord(name, "20", permissions);
        // The capabilities are changed before the window is opened.
        if (!shareApi)
            setSharingCapabilities({ { QStringLiteral("api_enabled"), false } });
        QVERIFY(open(name));
        QQuickItem *page = item(QStringLiteral("fileDetailsPage"));
        QQuickItem *tab = item(QStringLiteral("sharingTab"));
        QVERIFY(tab);
        QCOMPARE(tab->isVisible(), shareApi);
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(name), Systray::FileDetailsPage::Sharing);
        QCOMPARE(page->property("currentPage").toInt(), shareApi ? 1 : 0);
        if (!shareApi) {
            // item() also returns hidden items, so a null result means that the view was not
            // created at all.
            QVERIFY(!item(QStringLiteral("shareView")));
            return;
        }
        QQuickItem *disabled = item(QStringLiteral("sharingDisabled"));
        QVERIFY(Test::waitUntil([&] { return disabled->isVisible(); }));
        QCOMPARE(item(QStringLiteral("cannotShareLabel"))->property("text").toString(), QStringLiteral("This item cannot be shared."));
        QVERIFY(item(QStringLiteral("cannotShareLabel"))->isVisible());
        QVERIFY(!item(QStringLiteral("shareeSearchField"))->isVisible());
        // The button may be missing or merely hidden; both are right for an item that cannot be
        // shared.
        QVERIFY(!item(QStringLiteral("createLinkButton")) || !item(QStringLiteral("createLinkButton"))->isVisible());
    }

    void enforcedLinkPassword()
    {
        // Only the server knows: the first POST has no password and is refused.
        _server.mergeCapabilities({ { QStringLiteral("files_sharing"),
            QJsonObject { { QStringLiteral("public"),
                QJsonObject { { QStringLiteral("enabled"), true },
                    { QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } } } } } } } });
        // A file of its own, without any link, so that the placeholder button is there to be
        // clicked.
        const QString name = QStringLiteral("guarded.txt");
        QVERIFY(Test::writeFile(pathOf(name), "g"));
        QVERIFY(_server.putFile(Ann, name, "g"));
        addRecord(name, "21");
        QVERIFY(open(name));
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(name), Systray::FileDetailsPage::Sharing);
        QVERIFY(Test::waitUntil([&] { return item(QStringLiteral("createLinkButton")) && !shareView()->property("loading").toBool(); }));
        click(item(QStringLiteral("createLinkButton")));
        QObject *dialog = nullptr;
        QVERIFY(Test::waitUntil([&] {
            // The dialog is no item of the window's visual tree, so item() would not find it; it
            // is searched for among the view's QObject children.
            dialog = shareView()->findChild<QObject *>(QStringLiteral("passwordDialog"));
            return dialog && dialog->property("visible").toBool();
        }));
        // Only the refused request so far: the dialog opens because of the server's answer, and
        // nothing more is sent until it is accepted.
        QCOMPARE(requestsTo(QStringLiteral("/shares"), "POST").size(), 1);
        QQuickItem *field = item(QStringLiteral("passwordDialogField"));
        // Read before the dialog is accepted, since accepting empties the field. The value is
        // needed twice below.
        const QString generated = field->property("text").toString();
        QVERIFY(generated.size() >= 8);
        // The view stays busy behind the dialog until the share is in.
        QVERIFY(shareView()->property("loading").toBool());

        QMetaObject::invokeMethod(dialog, "accept");
        QCOMPARE(field->property("text").toString(), QString());
        QVERIFY(Test::waitUntil([&] { return linkRow() && !shareView()->property("loading").toBool(); }));
        const auto posts = requestsTo(QStringLiteral("/shares"), "POST");
        // The refused request and the repeated one with the password.
        QCOMPARE(posts.size(), 2);
        // The password can contain characters that are escaped in a form body, so it is decoded
        // before the comparison.
        QVERIFY(QUrlQuery(QString::fromUtf8(posts.last().body)).queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded) == generated);
        const auto records = _server.shareRecords();
        // Looks at what the server stored, not only at what was sent: a share of this path whose
        // password is the generated one.
        QVERIFY(std::any_of(records.cbegin(), records.cend(), [&](const QJsonObject &r) {
            return r.value(QLatin1String("path")).toString() == QLatin1Char('/') + name
                && _server.checkSharePassword(r.value(QLatin1String("id")).toString(), generated);
        }));
    }

    void folderLinkPermissions()
    {
        const QString name = QStringLiteral("dir");
        QVERIFY(QDir(_root).mkpath(name));
        QVERIFY(_server.mkdir(Ann, name));
        // An item of type directory, as the choice between the modes below is tested on a folder
        // link.
        addRecord(name, "22", "RGDNVCK", LowSyncEnums::ItemTypeDirectory);
        QVERIFY(open(name));
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(name), Systray::FileDetailsPage::Sharing);
        // The page is ready when the placeholder is there and the shares have been loaded.
        QVERIFY(Test::waitUntil([&] { return item(QStringLiteral("createLinkButton")) && !shareView()->property("loading").toBool(); }));
        QQuickItem *details = createLinkAndOpenDetails();
        QVERIFY(details);
        QQuickItem *busy = item(QStringLiteral("permissionBusyIndicator"), details);
        // File drop, then editing, then view only: each mode is one PUT of its permissions.
        const QList<QPair<int, QByteArray>> modes { { 2, "permissions=4" }, { 1, "permissions=15" }, { 0, "permissions=1" } };
        for (const auto &[mode, body] : modes) {
            // Cleared for each mode, so that exactly one request can be expected each time.
            _server.clearRequestLog();
            click(item(QStringLiteral("permissionMode%1").arg(mode), details));
            // Checked right after the click, before any event is handled, so the indicator must be
            // switched on by the click itself and not by the answer.
            QVERIFY(busy->isVisible());
            QVERIFY(Test::waitUntil([&] { return !busy->isVisible(); }));
            const auto puts = requestsTo(QStringLiteral("/shares/"), "PUT");
            QCOMPARE(puts.size(), 1);
            QVERIFY2(puts.first().body.contains(body), puts.first().body.constData());
            QVERIFY(item(QStringLiteral("permissionMode%1").arg(mode), details)->property("checked").toBool());
        }
        _server.clearRequestLog();
        QQuickItem *hide = item(QStringLiteral("hideDownloadCheckBox"), details);
        // The clicked signal alone leaves the check box as it is. The state is changed first, as
        // with a real click, and the request then carries the new value, hideDownload=true.
        QMetaObject::invokeMethod(hide, "toggle");
        click(hide);
        QVERIFY(!hide->isEnabled());
        QVERIFY(item(QStringLiteral("hideDownloadBusyIndicator"), details)->isVisible());
        // The check box stays disabled until the server has answered, so this wait also covers the
        // request counted below.
        QVERIFY(Test::waitUntil([&] { return hide->isEnabled(); }));
        const auto puts = requestsTo(QStringLiteral("/shares/"), "PUT");
        QCOMPARE(puts.size(), 1);
        QVERIFY2(puts.first().body.contains("hideDownload=true"), puts.first().body.constData());
        QVERIFY(hide->property("checked").toBool());
    }

    void passwordRefused_data()
    {
        QTest::addColumn<QString>("serverMessage");
        QTest::addColumn<QString>("shown");
        QTest::newRow("the server's message") << QStringLiteral("<b>Password</b> is too weak") << QStringLiteral("<b>Password</b> is too weak");
        // A server that refuses without giving a reason leads to a general text of the program.
        QTest::newRow("no message") << QString() << QStringLiteral("An error occurred setting the share password.");
    }

    // Creates a link, switches its password on, and lets the server refuse the password. The
    // reason must show in the box of the details page, as plain text.
    void passwordRefused()
    {
        QFETCH(QString, serverMessage);
        QFETCH(QString, shown);
        // Counts across the rows, as each calls this function anew. A second use of the same file
        // would find the link of the first row and no placeholder.
        static int round = 0;
        const QString name = QStringLiteral("locked%1.txt").arg(++round);
        QVERIFY(Test::writeFile(pathOf(name), "l"));
        QVERIFY(_server.putFile(Ann, name, "l"));
        // Ids 401 and 402, apart from the 300s that expireDate() gives to its files, since the
        // journal is shared by the tests.
        addRecord(name, QByteArray::number(400 + round));
        QVERIFY(open(name));
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(name), Systray::FileDetailsPage::Sharing);
        QVERIFY(Test::waitUntil([&] { return item(QStringLiteral("createLinkButton")) && !shareView()->property("loading").toBool(); }));
        QQuickItem *details = createLinkAndOpenDetails();
        QVERIFY(details);
        QQuickItem *protect = item(QStringLiteral("passwordProtectCheckBox"), details);
        // Checked first and then clicked, since the signal does not change the state by itself.
        QMetaObject::invokeMethod(protect, "toggle");
        click(protect);
        QQuickItem *field = item(QStringLiteral("sharePasswordField"), details);
        // The password field appears with the check box; both have to be enabled before text is
        // entered.
        QVERIFY(Test::waitUntil([&] { return field->isVisible() && field->isEnabled() && protect->isEnabled(); }));

        // The answer has the form of an OCS reply, with the message in its meta part, where the
        // program looks for the reason.
        const QJsonObject meta { { QStringLiteral("status"), QStringLiteral("failure") }, { QStringLiteral("statuscode"), 400 },
            { QStringLiteral("message"), serverMessage } };
        // Set only after the link exists and for PUT alone, so that neither its creation nor the
        // switch above is affected.
        _server.injectFault("PUT", QStringLiteral("/shares/"), 400,
            QJsonDocument(QJsonObject { { QStringLiteral("ocs"), QJsonObject { { QStringLiteral("meta"), meta } } } }).toJson());
        field->setProperty("text", QStringLiteral("abc"));
        QMetaObject::invokeMethod(field, "accepted");
        QQuickItem *box = item(QStringLiteral("passwordErrorBox"), details);
        // The field must be usable again after the refusal, so that another password can be tried.
        QVERIFY(Test::waitUntil([&] { return box->isVisible() && field->isEnabled(); }));
        QQuickItem *text = item(QStringLiteral("errorBoxText"), box);
        QCOMPARE(text->property("text").toString(), shown);
        QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
    }

    void expireDate_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("daysAhead");
        QTest::addColumn<bool>("accepted");
        // A given text is typed as it is. In the rows with an empty text the date is worked out
        // from the number of days.
        QTest::newRow("not a date") << QStringLiteral("soon") << 0 << false;
        // The maximum is 7 days, so a date 30 days ahead lies past it and one 3 days ahead lies
        // within it.
        QTest::newRow("past the enforced maximum") << QString() << 30 << false;
        QTest::newRow("within the maximum") << QString() << 3 << true;
        QTest::newRow("today, before the first day a link may expire") << QString() << 0 << false;
        QTest::newRow("tomorrow") << QString() << 1 << true;
    }

    // Types a date into the link's details page and checks both what the submit button offers and
    // what reaches the server. A refused date must not lead to a request, even when Enter is
    // pressed.
    void expireDate()
    {
        QFETCH(QString, text);
        QFETCH(int, daysAhead);
        QFETCH(bool, accepted);
        const QJsonObject rule { { QStringLiteral("enabled"), true }, { QStringLiteral("enforced"), true }, { QStringLiteral("days"), 7 } };
        // Set on both sides: the program needs the limit to judge the date, and the server needs
        // it to give a new link its default expiry.
        setSharingCapabilities({ { QStringLiteral("public"), QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("expire_date"), rule } } } });
        // A new item each round: its link starts with the server's default expiry.
        static int round = 0;
        ++round;
        const QString name = QStringLiteral("dated%1.txt").arg(round);
        QVERIFY(Test::writeFile(pathOf(name), "d"));
        QVERIFY(_server.putFile(Ann, name, "d"));
        // Ids 301 to 305 for the five rows.
        addRecord(name, QByteArray::number(300 + round));
        QVERIFY(open(name));
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(name), Systray::FileDetailsPage::Sharing);
        QVERIFY(Test::waitUntil([&] { return item(QStringLiteral("createLinkButton")) && !shareView()->property("loading").toBool(); }));
        QQuickItem *details = createLinkAndOpenDetails();
        QVERIFY(details);
        QQuickItem *field = item(QStringLiteral("expireDateField"), details);
        QVERIFY(Test::waitUntil([&] { return field->isVisible() && field->isEnabled(); }));
        // The text the field itself would show for that day.
        const QDate day = QDate::currentDate().addDays(daysAhead);
        if (text.isEmpty()) {
            // Uses the field's own backend to write the date, so the text has the expected format
            // whatever the locale is.
            Quick::DateFieldBackend format;
            format.setDate(day);
            text = format.dateString();
        }
        // Leaves out the requests made while the link was created, so that only a PUT caused by
        // the date counts.
        _server.clearRequestLog();
        field->forceActiveFocus();
        field->setProperty("text", text);
        QQuickItem *confirm = item(QStringLiteral("expireDateFieldSubmit"), details);
        // The button follows the text at once, so there is nothing to wait for.
        QCOMPARE(confirm->isEnabled(), accepted);
        // Enter takes another path than the button and has to keep to the same limits.
        QMetaObject::invokeMethod(field, "accepted");
        if (!accepted) {
            // A short time in which a wrong request would arrive; right after the signal the log
            // could still be empty.
            QTest::qWait(100);
            QVERIFY(requestsTo(QStringLiteral("/shares/"), "PUT").isEmpty());
            return;
        }
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares/"), "PUT").size() == 1 && field->isEnabled(); }));
        const QByteArray body = requestsTo(QStringLiteral("/shares/"), "PUT").first().body;
        // The server gets the date as yyyy-MM-dd, independent of the format in which it was typed.
        QVERIFY2(body.contains(QByteArray(QByteArray("expireDate=") + day.toString(Qt::ISODate).toLatin1())), body.constData());
    }

    void globalSearchAndSharedRecipients()
    {
        const QString name = QStringLiteral("offered.txt");
        QVERIFY(Test::writeFile(pathOf(name), "o"));
        _server.putFile(Ann, name, "o");
        addRecord(name, "25");
        QVERIFY(open(name));
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(name), Systray::FileDetailsPage::Sharing);
        QVERIFY(Test::waitUntil([&] { return !shareView()->property("loading").toBool(); }));
        QVERIFY(search(QStringLiteral("an")));
        QVERIFY(suggestionNames().contains(QStringLiteral("Anna B.")));
        click(suggestion(QStringLiteral("Anna B.")));
        // The next search needs the finished list of shares, because recipients are left out by
        // comparing with it.
        QVERIFY(Test::waitUntil([&] { return shareNames().contains(QStringLiteral("Anna B.")) && !shareView()->property("loading").toBool(); }));
        // Anna has her share: she is offered no more.
        QVERIFY(search(QStringLiteral("an")));
        // Other names still match "an"; search() returns true only when the list has entries, so
        // an empty list cannot make this pass.
        QVERIFY(!suggestionNames().contains(QStringLiteral("Anna B.")));

        _server.clearRequestLog();
        // No local user matches "zed". The list still has an entry, the one that offers the global
        // search, and that is enough for search() to succeed.
        QVERIFY(search(QStringLiteral("zed")));
        click(suggestion(QStringLiteral("Search globally")));
        // The seeded lookup entry "Zed" is marked as remote, so it can be told from a local user
        // of that name.
        QVERIFY(Test::waitUntil([&] { return suggestionNames().contains(QStringLiteral("Zed (remote)")); }));
        const auto searches = requestsTo(QStringLiteral("/sharees"));
        QVERIFY(!searches.isEmpty());
        // The last search must be the global one, which asks the server with lookup=true.
        QVERIFY(QUrlQuery(QString::fromLatin1(searches.last().query)).queryItemValue(QStringLiteral("lookup")) == QStringLiteral("true"));
    }

    void encryptedFolderDisablesTheSearch()
    {
        const QString name = QStringLiteral("vault/x.txt");
        QVERIFY(QDir(_root).mkpath(QStringLiteral("vault")));
        QVERIFY(Test::writeFile(pathOf(name), "x"));
        // The folder and the file are both recorded as encrypted, and the parent's record is
        // written before that of the file inside it.
        addRecord(QStringLiteral("vault"), "26", "RGDNVCK", LowSyncEnums::ItemTypeDirectory,
            EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0);
        addRecord(name, "27", "RGDNVW", LowSyncEnums::ItemTypeFile, EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0);
        QVERIFY(open(name));
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(name), Systray::FileDetailsPage::Sharing);
        QQuickItem *field = nullptr;
        // The field is visible but locked, so the wait asks for visibility and the end of loading,
        // and the lock is checked afterwards.
        QVERIFY(Test::waitUntil([&] { return (field = item(QStringLiteral("shareeSearchField"))) && field->isVisible() && !shareView()->property("loading").toBool(); }));
        QVERIFY(!field->isEnabled());
        QCOMPARE(field->property("placeholderText").toString(), QStringLiteral("Sharing is not available for this folder"));
    }

    void openedFromTheTrayAndTheShell_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("page");
        QTest::newRow("tray activity entry") << QStringLiteral("activity") << 0;
        QTest::newRow("tray share entry") << QStringLiteral("share") << 1;
        QTest::newRow("shell SHARE command") << QStringLiteral("socket") << 1;
        // The server refuses to create the drop link, and the sharing page opens in its place.
        QTest::newRow("failed drop-link command") << QStringLiteral("droplink") << 1;
    }

    // Opens the window the way the tray and the file manager do and asks a second time. Both
    // requests must end in the same single window, on the page that belongs to the way it was
    // asked for.
    void openedFromTheTrayAndTheShell()
    {
        // open() sets the flag, so this test runs when it is started by itself and is skipped
        // after tests that have opened a window.
        if (_engineUsed)
            QSKIP("Runs in a process of its own: the tray's singletons belong to the tray's engine alone");
        QFETCH(QString, how);
        QFETCH(int, page);
        const QString path = pathOf(QStringLiteral("a.txt"));
        // One tray engine for every row, as in the program.
        static const bool trayEngineSet = [this] {
            Systray::instance()->setTrayEngine(_engine.get());
            return true;
        }();
        Q_UNUSED(trayEngineSet);
        // The program's own wiring of the shell's requests to the tray.
        QMetaObject::Connection wiring = connect(_folderMan->socketApi(), &SocketApi::shareCommandReceived,
            Systray::instance(), &Systray::createShareDialog);
        // Runs on each way out, including a failed check. A connection left behind would make the
        // next row's command open the dialog twice.
        const auto cleanupWiring = qScopeGuard([&] { disconnect(wiring); });
        // These windows are made by the tray and not by open(), so they are found among the
        // top-level windows of the program, by object name and path.
        const auto windows = [&] {
            QList<QQuickWindow *> found;
            for (QWindow *window : QGuiApplication::topLevelWindows()) {
                auto *candidate = qobject_cast<QQuickWindow *>(window);
                if (candidate && candidate->isVisible() && candidate->objectName() == QLatin1String("fileDetailsWindow")
                    && candidate->property("localPath").toString() == path)
                    found.append(candidate);
            }
            return found;
        };
        QLocalSocket shell;
        // One request in the way the row names. The checks inside leave only this function, so the
        // waits that follow are what stops the test when the connection fails.
        const auto request = [&] {
            if (how == QLatin1String("activity")) {
                Systray::instance()->createFileActivityDialog(path);
            } else if (how == QLatin1String("share")) {
                Systray::instance()->createShareDialog(path);
            } else {
                // Set again at each call, as each of the two requests must be refused.
                if (how == QLatin1String("droplink"))
                    _server.injectFault("POST", QStringLiteral("/shares"), 500);
                // The second request goes over the connection that the first one opened.
                if (shell.state() != QLocalSocket::ConnectedState) {
                    shell.connectToServer(SocketApi::serverName());
                    QVERIFY(shell.waitForConnected(5000));
                }
                const QByteArray verb = how == QLatin1String("socket") ? "SHARE:" : "COPY_SECUREFILEDROP_LINK:";
                // A command is one line: the verb with a colon, the local path and a newline.
                // Without the newline the line would be incomplete.
                shell.write(verb + path.toUtf8() + '\n');
                shell.flush();
            }
        };
        request();
        QVERIFY(Test::waitUntil([&] { return !windows().isEmpty(); }));
        // Stored so that item() searches this window and cleanup() deletes it.
        _window = windows().first();
        QQuickItem *details = item(QStringLiteral("fileDetailsPage"));
        QVERIFY(Test::waitUntil([&] { return details->property("currentPage").toInt() == page; }));

        // A second request raises that window rather than opening another.
        if (how == QLatin1String("droplink"))
            QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares"), "POST").size() == 1; }));
        request();
        if (how == QLatin1String("droplink"))
            QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares"), "POST").size() == 2; }));
        // Gives a second window, if there were one, the time to appear before the comparison.
        QTest::qWait(100);
        QCOMPARE(windows(), QList<QQuickWindow *> { _window });
        QCOMPARE(details->property("currentPage").toInt(), page);
        _window->close();
    }

    // Takes the user whose name is markup through the search and into the list of shares. Each
    // label must show the name as text, and at the end the request log proves that the image
    // inside it was never asked for.
    void markupStaysText()
    {
        QVERIFY(open(QStringLiteral("a.txt")));
        QVERIFY(showSharing());
        QQuickItem *field = item(QStringLiteral("shareeSearchField"));
        field->forceActiveFocus();
        field->setProperty("text", QStringLiteral("markup"));
        QQuickItem *name = nullptr;
        QVERIFY(Test::waitUntil([&] { return (name = item(QStringLiteral("shareeName"))) && name->isVisible(); }));
        QCOMPARE(name->property("text").toString(), markupName());
        QCOMPARE(name->property("textFormat").toInt(), int(Qt::PlainText));
        // Shares with the only match by keyboard, so that the same name also comes back from the
        // server as the name of a share.
        QTest::keyClick(_window, Qt::Key_Down);
        QTest::keyClick(_window, Qt::Key_Return);
        QVERIFY(Test::waitUntil([&] { return shareNames().contains(markupName()); }));
        for (QQuickItem *label : visibleItems(QStringLiteral("shareDisplayName")))
            QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(item(QStringLiteral("fileNameLabel"))->property("textFormat").toInt(), int(Qt::PlainText));
        // An image would be loaded in the background, so the log is read only after a short wait.
        QTest::qWait(100);
        QVERIFY(requestsTo(QStringLiteral("probe.png")).isEmpty());
    }
};

// The views need a full application object and the private environment that the tests' helpers
// use, so the main function comes from the shared macro.
TLN_TEST_WIDGETS_MAIN(TestFileDetailsView)
#include "tst_filedetailsview.moc"
