// The file details window as a person uses it: offscreen, against the test server, its controls
// found by object name, any QML warning a failure.
#include "testenvironment.h"
#include "sharingtestsupport.h"
#include "pelliongui.h"
#include "systray.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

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

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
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
        const QSize s = requested.isValid() && !requested.isEmpty() ? requested : QSize(16, 16);
        if (size)
            *size = s;
        QImage image(s, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        return image;
    }
};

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
    AccountState *_state = nullptr;
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_folder = nullptr;
    QString _root;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    QQuickWindow *_window = nullptr;

    /// A display name that would load an image from the server if it were rendered as markup.
    QString markupName() const
    {
        return QStringLiteral("<b>Ann</b><img src=\"%1probe.png\">").arg(_server.baseUrl().toString());
    }

    QString pathOf(const QString &name) const { return _root + QLatin1Char('/') + name; }

    void addRecord(const QString &name, const QByteArray &fileId)
    {
        SyncJournalFileRecord record;
        record._path = name.toUtf8();
        record._type = LowSyncEnums::ItemTypeFile;
        record._fileId = fileId;
        record._etag = "e";
        record._remotePerm = RemotePermissions::fromDbValue("RGDNVW");
        QVERIFY(_folder->journalDb()->setFileRecord(record));
    }

    /// The window for the item, shown.
    QQuickWindow *open(const QString &name)
    {
        const int before = _engine->rootObjects().size();
        _engine->setInitialProperties({ { QStringLiteral("accountState"), QVariant::fromValue(_state) },
            { QStringLiteral("localPath"), pathOf(name) } });
        _engine->load(QUrl(QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml")));
        if (_engine->rootObjects().size() == before)
            return nullptr;
        _window = qobject_cast<QQuickWindow *>(_engine->rootObjects().last());
        if (_window) {
            _window->show();
            if (!QTest::qWaitForWindowExposed(_window))
                return nullptr;
        }
        return _window;
    }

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

    QList<QQuickItem *> visibleItems(const QString &name) const
    {
        QList<QQuickItem *> found;
        for (QQuickItem *candidate : itemsBelow(_window->contentItem())) {
            if (candidate->objectName() == name && candidate->isVisible())
                found.append(candidate);
        }
        return found;
    }

    void click(QQuickItem *target)
    {
        QVERIFY(target);
        QVERIFY(target->isVisible());
        QVERIFY(target->isEnabled());
        QMetaObject::invokeMethod(target, "clicked");
    }

    QQuickItem *shareView() const { return item(QStringLiteral("shareView")); }

    QStringList shareNames() const
    {
        QStringList names;
        for (QQuickItem *label : visibleItems(QStringLiteral("shareDisplayName")))
            names.append(label->property("text").toString());
        return names;
    }

    bool showSharing()
    {
        Q_EMIT Systray::instance()->showFileDetailsPage(pathOf(QStringLiteral("a.txt")), Systray::FileDetailsPage::Sharing);
        QQuickItem *page = item(QStringLiteral("fileDetailsPage"));
        return page && page->property("currentPage").toInt() == 1 && Test::waitUntil([this] {
            QQuickItem *view = shareView();
            return view && !view->property("loading").toBool();
        });
    }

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
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        QVERIFY(_server.start().isValid());
        _server.addUser(Ann, Password, QStringLiteral("Ann A."));
        _server.addUser(QStringLiteral("anna"), Password, QStringLiteral("Anna B."));
        _server.addUser(QStringLiteral("markup"), Password, markupName());
        QString error;
        QVERIFY2(_server.seedSharing(QJsonDocument::fromJson(
            "{\"tags\": [{\"user\": \"ann\", \"path\": \"/five.txt\", \"tags\": [\"a\", \"b\", \"<b>c</b>\"],"
            "            \"systemTags\": [{\"name\": \"d\"}, {\"name\": \"e\"}]}]}")
                                         .object(), &error), qPrintable(error));
        _server.putFile(Ann, QStringLiteral("a.txt"), "a");
        _server.putFile(Ann, QStringLiteral("five.txt"), "5");
        _state = Test::addConnectedAccount(_server.baseUrl(), QStringLiteral("0"), Ann, Password);
        QVERIFY(_state->isConnected());
        _folderMan = std::make_unique<FolderMan>();
        _root = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("sync"))).canonicalFilePath();
        _folder = _folderMan->addFolder(_state, Test::definition(Ann, _root));
        QVERIFY(_folder);
        QVERIFY(Test::writeFile(pathOf(QStringLiteral("a.txt")), "a"));
        QVERIFY(Test::writeFile(pathOf(QStringLiteral("five.txt")), "5"));
        addRecord(QStringLiteral("a.txt"), "10");
        addRecord(QStringLiteral("five.txt"), "11");
        PellionGui::registerQmlTypes();
        // One engine, as in the program: the tray's singletons belong to one engine only.
        _engine = std::make_unique<QQmlApplicationEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/qml/theme"));
        _engine->addImageProvider(QStringLiteral("svgimage-custom-color"), new BlankImageProvider);
        _engine->addImageProvider(QStringLiteral("tray-image-provider"), new BlankImageProvider);
    }

    void init()
    {
        // Any warning of the QML engine about the views; the account's own background reports are not theirs.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^(qrc:|file:|<Unknown File>|QML|.*\\.qml)")));
        _server.clearFaults();
        _server.clearRequestLog();
    }

    void cleanup()
    {
        delete _window;
        _window = nullptr;
    }

    void cleanupTestCase()
    {
        _engine.reset();
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
    }

    void everyIconExists()
    {
        // The share model's own icons, and those the views name.
        QSet<QString> names { QStringLiteral("user.svg"), QStringLiteral("group.svg"), QStringLiteral("public.svg"),
            QStringLiteral("email.svg"), QStringLiteral("chat-room.svg"), QStringLiteral("external.svg") };
        const QRegularExpression asked(QStringLiteral("image://svgimage-custom-color/([A-Za-z-]+\\.svg)"));
        const QDir views(QStringLiteral(":/qml/src/gui/filedetails"));
        const QStringList files = views.entryList({ QStringLiteral("*.qml") });
        QVERIFY(files.contains(QStringLiteral("ShareView.qml")));
        for (const QString &file : files) {
            QFile qml(views.filePath(file));
            QVERIFY(qml.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(qml.readAll());
            for (auto it = asked.globalMatch(text); it.hasNext();)
                names.insert(it.next().captured(1));
        }
        QVERIFY(names.contains(QStringLiteral("confirm.svg")));
        for (const QString &name : std::as_const(names))
            QVERIFY2(QFile::exists(QStringLiteral(":/client/theme/") + name), qPrintable(name));
    }

    void titleAndHeader_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("tags");
        QTest::newRow("no lock, no tags") << QStringLiteral("a.txt") << 2 << QStringList();
        // The tag is user text: its markup is shown, not rendered.
        QTest::newRow("five tags") << QStringLiteral("five.txt") << 3
                                   << QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("<b>c</b>"), QStringLiteral("+2") };
    }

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
            shown.clear();
            for (QQuickItem *tag : visibleItems(QStringLiteral("fileTag")))
                shown.append(tag->property("text").toString());
            if (QQuickItem *overflow = item(QStringLiteral("overflowTag")); overflow && overflow->isVisible())
                shown.append(overflow->property("text").toString());
            return shown == tags;
        }));
        if (!tags.isEmpty()) {
            QCOMPARE(item(QStringLiteral("overflowTag"))->property("toolTipText").toString(), QStringLiteral("d, e"));
            QCOMPARE(item(QStringLiteral("fileTag"))->property("textFormat").toInt(), int(Qt::PlainText));
        }
    }

    void sizeFollowsTheFile_data()
    {
        QTest::addColumn<bool>("byRename");
        QTest::newRow("written in place") << false;
        QTest::newRow("replaced by a rename") << true;
    }

    void sizeFollowsTheFile()
    {
        QFETCH(bool, byRename);
        const QString path = pathOf(QStringLiteral("a.txt"));
        QVERIFY(Test::writeFile(path, "a"));
        QVERIFY(open(QStringLiteral("a.txt")));
        QQuickItem *label = item(QStringLiteral("fileSizeAgeLabel"));
        const QString before = label->property("text").toString();
        QVERIFY(before.startsWith(QLatin1String("1 ")));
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
            QVERIFY(Test::waitUntil([&] { return label->property("text").toString().startsWith(QString::number(content.size()) + QLatin1Char(' ')); }));
        }
        QVERIFY(Test::writeFile(path, "a"));
    }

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
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // The placeholder offers creation, nothing to copy.
        QQuickItem *create = item(QStringLiteral("createLinkButton"));
        QVERIFY(create && create->isVisible());
        click(create);
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares"), "POST").size() == 1; }));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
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
        click(item(QStringLiteral("copyLinkButton"), linkRow));
        QCOMPARE(QGuiApplication::clipboard()->text(), url);

        // Its details page: the label goes out on Enter, the unshare button deletes it.
        click(item(QStringLiteral("shareMenuButton"), linkRow));
        QQuickItem *details = nullptr;
        QVERIFY(Test::waitUntil([&] { return (details = item(QStringLiteral("shareDetailsPage"))) != nullptr; }));
        QQuickItem *label = item(QStringLiteral("linkLabelField"), details);
        label->setProperty("text", QStringLiteral("<i>team</i>"));
        QMetaObject::invokeMethod(label, "accepted");
        QVERIFY(!label->isEnabled());
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares/"), "PUT").size() == 1 && label->isEnabled(); }));
        QVERIFY(_server.requestLog().last().body.contains("label"));
        QVERIFY(Test::waitUntil([&] { return shareNames().contains(QStringLiteral("Share link (<i>team</i>)")); }));

        QQuickItem *hide = item(QStringLiteral("hideDownloadCheckBox"), details);
        click(hide);
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares/"), "PUT").size() == 2; }));

        click(item(QStringLiteral("unshareButton"), details));
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares/"), "DELETE").size() == 1; }));
        QVERIFY(Test::waitUntil([&] { return item(QStringLiteral("createLinkButton")) && item(QStringLiteral("createLinkButton"))->isVisible(); }));
    }

    void twoServerErrorsShowBoth()
    {
        QVERIFY(open(QStringLiteral("a.txt")));
        QVERIFY(showSharing());
        QObject *model = shareView()->property("model").value<QObject *>();
        QVERIFY(model);
        QMetaObject::invokeMethod(model, "serverError", Q_ARG(int, 400), Q_ARG(QString, QStringLiteral("<b>first</b>")));
        QMetaObject::invokeMethod(model, "serverError", Q_ARG(int, 500), Q_ARG(QString, QStringLiteral("second")));
        QQuickItem *box = item(QStringLiteral("shareErrorBox"));
        QVERIFY(box->isVisible());
        QQuickItem *text = item(QStringLiteral("shareErrorText"));
        QCOMPARE(text->property("text").toString(), QStringLiteral("<b>first</b>\n\nsecond"));
        QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
        click(item(QStringLiteral("shareErrorClose")));
        QVERIFY(!box->isVisible());
    }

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
        QCOMPARE(requestsTo(QStringLiteral("/sharees")).size(), 1);
        QTest::keyClick(_window, Qt::Key_Down);
        QTest::keyClick(_window, Qt::Key_Return);
        QVERIFY(Test::waitUntil([&] { return requestsTo(QStringLiteral("/shares"), "POST").size() == 1; }));
        QVERIFY(requestsTo(QStringLiteral("/shares"), "POST").first().body.contains("shareWith=anna"));
        QVERIFY(Test::waitUntil([&] { return shareNames().contains(QStringLiteral("Anna B.")); }));
        QCOMPARE(field->property("text").toString(), QString());
    }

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
        QTest::keyClick(_window, Qt::Key_Down);
        QTest::keyClick(_window, Qt::Key_Return);
        QVERIFY(Test::waitUntil([&] { return shareNames().contains(markupName()); }));
        for (QQuickItem *label : visibleItems(QStringLiteral("shareDisplayName")))
            QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(item(QStringLiteral("fileNameLabel"))->property("textFormat").toInt(), int(Qt::PlainText));
        QTest::qWait(100);
        QVERIFY(requestsTo(QStringLiteral("probe.png")).isEmpty());
    }
};

TLN_TEST_WIDGETS_MAIN(TestFileDetailsView)
#include "tst_filedetailsview.moc"
