// The tray window as a person uses it: loaded in the tray's engine offscreen, its items found by
// object name and driven, against the test server.

#include "ocsuserstatusconnector.h"
#include "traytestsupport.h"

#include "activitylistmodel.h"
#include "configfile.h"
#include "messageboxanswer.h"
#include "pelliongui.h"
#include "unifiedsearchresultslistmodel.h"
#include "userappsmodel.h"
#include "userstatusselectormodel.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QRegularExpression>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QWheelEvent>

#include <cmath>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
// The login name also serves as the key for this user's notifications, status and group folders on
// the test server, and it is the last part of the WebDAV path that syncNowForcesASync waits for. A
// change here has to be carried into that path.
const QString Ann = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
} // namespace

// The tests share one window, one server and one signed-in account, set up in initTestCase. Qt
// Test runs the slots in the order of their declaration, so what a test leaves behind is what the
// next one meets: most therefore close their pop-ups, empty the activity list or reset the
// server's answers at their end. Since a test can also be run by itself, the ensure helpers make
// what is lacking instead of relying on an earlier test.
class TestTrayWindow : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Address the test server returned from start(). Links given to the program and the addresses
    // expected back are built from it, because it is not known before the server runs.
    QUrl _base;
    // Ann's account, set once in initTestCase and not deleted here. Code that needs a shared
    // pointer to it has to look it up in AccountManager, as the call window test does.
    AccountState *_state = nullptr;
    // The user object that belongs to _state. The activity model, the search model and the fetches
    // of notifications and group folders are reached through it.
    User *_user = nullptr;
    // Made before the first account is added and taken down by hand in cleanupTestCase, after its
    // folders were unloaded.
    std::unique_ptr<FolderMan> _folderMan;
    // Null until ensureFolder has run, which uses it as the mark that the folder exists. The tests
    // read its path, alias, pause state and busy state.
    Folder *_folder = nullptr;
    // Kept apart from the client's list of accounts: removing the connection in
    // removeAccountAsksFirst takes bob from the program but not from the server, so a later
    // ensureBob must connect again without adding the user twice.
    bool _bobOnServer = false;
    // Directory of the folder, empty until ensureFolder has run. It carries no trailing slash, so
    // names are joined to it with one, whereas names are appended directly to _folder->path().
    QString _local;

    // Asked anew from Systray on each use. There is a window to work with once initTestCase has
    // called create().
    static QQuickWindow *window() { return Systray::instance()->window(); }

    /// Items below `from` in the visual tree, pop-ups included: views' delegates and pop-up
    /// contents are no QObject children of what shows them.
    static QList<QQuickItem *> itemsBelow(QQuickItem *from)
    {
        // Depth first, each parent before its children. Hidden items are included and `from`
        // itself is not; callers filter for visibility where it matters.
        QList<QQuickItem *> found;
        for (QQuickItem *child : from->childItems()) {
            found.append(child);
            found.append(itemsBelow(child));
        }
        return found;
    }

    // Returns the first visible match in tree order, or null. Tests use both answers: null means
    // that the part is hidden or does not exist. An item counts as hidden when a parent of it is
    // hidden, but one scrolled out of view or covered by another still counts as visible.
    static QQuickItem *item(const QString &name)
    {
        for (QQuickItem *candidate : itemsBelow(window()->contentItem())) {
            if (candidate->objectName() == name && candidate->isVisible())
                return candidate;
        }
        return nullptr;
    }

    // The same search limited to one subtree, needed where a name repeats, as the buttons and
    // labels of list rows do. `root` itself is not tested and must not be null, since its children
    // are read at once.
    static QQuickItem *within(QQuickItem *root, const QString &name)
    {
        for (QQuickItem *candidate : itemsBelow(root)) {
            if (candidate->objectName() == name && candidate->isVisible())
                return candidate;
        }
        return nullptr;
    }

    /// The activity row whose subject reads `subject`.
    static QQuickItem *rowWithSubject(const QString &subject)
    {
        // While results or the hint replace the activities the list may not be found; the empty
        // list below then makes the answer null instead of reading through a null pointer, so the
        // function can be polled.
        QQuickItem *list = item(QStringLiteral("activityList"));
        for (QQuickItem *candidate : list ? itemsBelow(list) : QList<QQuickItem *>()) {
            if (!candidate->objectName().startsWith(QLatin1String("activityItem_")))
                continue;
            // The text sits in a label inside the row, but the row is returned, so that callers
            // can go on to look for its buttons and its message with within().
            QQuickItem *label = within(candidate, QStringLiteral("activitySubject"));
            if (label && label->property("text").toString() == subject)
                return candidate;
        }
        return nullptr;
    }

    // Visible matches in tree order, which need not be the order on screen: a caller that wants
    // the first one by position has to compare coordinates. Rows a view keeps for reuse can be
    // among them.
    static QList<QQuickItem *> itemsNamed(const QString &name)
    {
        QList<QQuickItem *> found;
        for (QQuickItem *candidate : itemsBelow(window()->contentItem())) {
            if (candidate->objectName() == name && candidate->isVisible())
                found.append(candidate);
        }
        return found;
    }

    /// A pop-up (menu, drawer) by name: it hangs below the item that declares it.
    static QObject *popup(const QString &name)
    {
        // A pop-up is a plain QObject and not an item, so itemsBelow cannot return it. The
        // window's own object tree is tried first, then that of each item. Nothing is said about
        // whether the pop-up is open: callers read its "opened" or "visible" property.
        if (QObject *found = window()->findChild<QObject *>(name))
            return found;
        for (QQuickItem *candidate : itemsBelow(window()->contentItem())) {
            if (QObject *found = candidate->findChild<QObject *>(name))
                return found;
        }
        return nullptr;
    }

    // For targets in the tray window. Dialogs are windows of their own and need clickIn with that
    // window, because the position is relative to it. A null target is reported by the first check
    // there.
    static void click(QQuickItem *target) { clickIn(window(), target); }

    // The list of Ann's user, whichever account is the current one in the window.
    ActivityListModel *model() const { return _user->activityModel(); }

    // Finds a dialog by name while it is shown. The result is null when it is hidden or gone, and
    // also when the window of that name is no Quick window, as the cast then fails.
    static QQuickWindow *topLevel(const QString &name)
    {
        for (QWindow *candidate : QGuiApplication::topLevelWindows()) {
            if (candidate->objectName() == name && candidate->isVisible())
                return qobject_cast<QQuickWindow *>(candidate);
        }
        return nullptr;
    }

    // Does for a dialog what item() does for the tray window. The window must not be null, so
    // tests wait for topLevel() to find it first.
    static QQuickItem *inWindow(QQuickWindow *in, const QString &name)
    {
        for (QQuickItem *candidate : itemsBelow(in->contentItem())) {
            if (candidate->objectName() == name && candidate->isVisible())
                return candidate;
        }
        return nullptr;
    }

    /// A click as a person makes it: the pointer comes to the item first, once its layout and
    /// any opening transition have settled (items still moving would miss the press).
    static void clickIn(QQuickWindow *in, QQuickItem *target)
    {
        QVERIFY(target);
        // A list may make its rows anew while they settle: a row gone meanwhile is a failure of
        // the test, not a crash.
        const QPointer<QQuickItem> guarded(target);
        // Starts at the origin, so the first look normally differs from it and at least two looks
        // are needed before the place counts as settled.
        QPointF centre;
        // Settled means that two looks in a row gave the same centre and that no layout work is
        // pending in the window. With centres of (40, 100), (40, 92) and (40, 92) the third look
        // ends the wait.
        QVERIFY(QTest::qWaitFor([&] {
            // Ends the wait at once for an item that is gone; the check after the wait turns this
            // into a failure with its own message.
            if (!guarded)
                return true;
            const QPointF now = guarded->mapToScene(QPointF(guarded->width() / 2, guarded->height() / 2));
            const bool settled = now == centre && !QQuickTest::qIsPolishScheduled(in);
            centre = now;
            return settled;
        }));
        QVERIFY2(guarded, "the item went while its place settled");
        // Without the move first, hover handling would not have seen the pointer before the press.
        // Scene coordinates are those of the window, so the centre can be used as it is.
        QTest::mouseMove(in, centre.toPoint());
        QTest::mouseClick(in, Qt::LeftButton, {}, centre.toPoint());
    }

    /// The same for the item of that name, looked up again until it stays put: rows of a list
    /// that are made anew meanwhile are clicked where the latest one is.
    static void clickNamed(const QString &name)
    {
        // A guarded pointer, so that a row deleted between two looks compares as null and a new
        // row can't be taken for it.
        QPointer<QQuickItem> target;
        QPointF centre;
        QVERIFY(QTest::qWaitFor([&] {
            QQuickItem *now = item(name);
            // An item that is not there yet keeps the wait going, unlike in clickIn, where the
            // target was found beforehand.
            if (!now)
                return false;
            const QPointF at = now->mapToScene(QPointF(now->width() / 2, now->height() / 2));
            // Beyond a steady place this asks for the same item twice in a row: a row made anew at
            // the very same spot starts the count again.
            const bool settled = now == target && at == centre && !QQuickTest::qIsPolishScheduled(window());
            target = now;
            centre = at;
            return settled;
        }));
        QTest::mouseMove(window(), centre.toPoint());
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre.toPoint());
    }

    // The keys go to the window, which hands them to the item with the active focus, so the field
    // must have it first. Text has to stay within Latin-1, as toLatin1() turns any other character
    // into 0.
    static void typeText(const QString &text)
    {
        for (const QChar c : text)
            QTest::keyClick(window(), c.toLatin1());
    }

    /// Types into the search field.
    void search(const QString &term)
    {
        // The field must be empty beforehand: the keys add to what it holds, and the comparison at
        // the end expects the term alone. The wait for the focus keeps the first keys from going
        // elsewhere.
        QQuickItem *field = item(QStringLiteral("unifiedSearchInputField"));
        click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        typeText(term);
        QCOMPARE(field->property("text").toString(), term);
    }

    // One entry as the server's search answers it. The address is given as a path, for example
    // "/index.php/f/0", and the program is expected to open it below the server's address.
    static QJsonObject searchEntry(const QString &title, const QString &resourceUrl)
    {
        return QJsonObject { { QStringLiteral("title"), title }, { QStringLiteral("subline"), QStringLiteral("sub") },
            { QStringLiteral("resourceUrl"), resourceUrl }, { QStringLiteral("icon"), QStringLiteral("icon-folder") } };
    }

    // A notification put straight into the model without a fetch. Its one action makes it a row of
    // the list. The time lies `id` seconds back, so the rows made in a loop differ: 100 is 100
    // seconds old and 139 is 139 seconds old.
    Activity interactiveNotification(qint64 id) const
    {
        Activity activity;
        activity._type = Activity::NotificationType;
        activity._id = id;
        activity._objectType = QStringLiteral("remote");
        activity._subject = QStringLiteral("Question %1").arg(id);
        activity._dateTime = QDateTime::currentDateTimeUtc().addSecs(-id);
        activity._accountName = _state->account()->displayName();
        ActivityLink link;
        link.label = QStringLiteral("Accept");
        link.verb = "POST";
        link.link = QStringLiteral("http://127.0.0.1:1/test/actions/accept");
        activity._links.append(link);
        return activity;
    }

    /// Opens the account menu and the actions menu of the account row `id`.
    QObject *openAccountActions(int id)
    {
        // Expects the account menu to be closed. The answer is null when a menu does not open in
        // time or the row's button is not found, so callers check it before reading the menu's
        // content.
        click(item(QStringLiteral("currentAccountButton")));
        QObject *menu = popup(QStringLiteral("accountMenu"));
        // The opened flag alone is not enough, as the next line looks inside the row: the wait
        // goes on until the row can be found too.
        if (!QTest::qWaitFor([&] { return menu->property("opened").toBool() && item(QStringLiteral("accountRow_%1").arg(id)); }))
            return nullptr;
        QQuickItem *more = within(item(QStringLiteral("accountRow_%1").arg(id)), QStringLiteral("accountRowMoreButton"));
        click(more);
        // Searched below this row's own button, not with popup(): the name is the same for each
        // account, and a search of the whole window could return the menu of another row.
        QObject *actions = more ? more->findChild<QObject *>(QStringLiteral("accountActionsMenu")) : nullptr;
        if (!actions || !QTest::qWaitFor([&] { return actions->property("opened").toBool(); }))
            return nullptr;
        return actions;
    }

    /// The folder "Docs" of Ann's account, added by the test of the folders button or here: the
    /// tests of file rows need one, and every test must also pass alone.
    void ensureFolder()
    {
        // Repeated calls keep the first folder, so tests may call this freely and share the
        // directory and its files.
        if (_folder)
            return;
        // The canonical path replaces a symbolic link on the way to the temporary directory by its
        // real target, so that later comparisons of paths work with one spelling.
        _local = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("docs"))).canonicalFilePath();
        _folder = _folderMan->addFolder(_state, Test::definition(QStringLiteral("Docs"), _local));
    }

    /// A second account, bob's, whichever tests went before.
    AccountState *ensureBob()
    {
        // Looked up by the user name and not by position. An account left by an earlier test is
        // returned as it is, in whatever state that test put it.
        for (const AccountStatePtr &state : AccountManager::instance()->accounts()) {
            if (state->account()->davUser() == QLatin1String("bob"))
                return state.data();
        }
        // The user is added on the server once, even when the connection was removed and is set up
        // a second time.
        if (!_bobOnServer) {
            _server.addUser(QStringLiteral("bob"), Password, QStringLiteral("Bob B."));
            _bobOnServer = true;
        }
        // The tests that use this account find it as row 1 of the account menu, with Ann as row 0.
        return Test::addConnectedAccount(_base, QStringLiteral("1"), QStringLiteral("bob"), Password);
    }

    /// Two notifications with an action each, 7 with markup in its texts and 8 plain, shown in
    /// the list once a fetch has brought them.
    QString showTwoNotifications()
    {
        // The image address points at the test server: if the subject were rendered as rich text,
        // loading the image would leave a request to /track in the log, which
        // markupFromTheServerIsShownAsText looks for.
        const QString subject = QStringLiteral("<b>x</b><img src=\"%1/track\">").arg(_base.toString());
        // With an action the notification is a row of the list, not only a balloon.
        const QJsonArray actions { QJsonObject { { QStringLiteral("label"), QStringLiteral("Accept") },
            { QStringLiteral("link"), QString(_base.toString() + QStringLiteral("/test/actions/accept")) },
            { QStringLiteral("type"), QStringLiteral("POST") }, { QStringLiteral("primary"), true } } };
        // Notification 8 keeps the default texts of serverNotification; the subject
        // actionAndDismissReachTheServer looks for is "Notification 8".
        _server.setNotifications(Ann,
            { Test::serverNotification(7, QStringLiteral("remote"),
                { { QStringLiteral("subject"), subject }, { QStringLiteral("message"), QStringLiteral("<i>m</i>") },
                    { QStringLiteral("actions"), actions } }),
                Test::serverNotification(8, QStringLiteral("remote"), { { QStringLiteral("actions"), actions } }) });
        // A fetch still running refuses another: ask until one more request went out.
        const auto before = Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").size();
        // Counts requests and not answers: with 3 fetches in the log before, the wait ends when
        // the fourth is there. The short wait inside runs the event loop, without which no request
        // would go out.
        QTest::qWaitFor([&] {
            _user->slotRefreshNotifications();
            QTest::qWait(10);
            return Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").size() > before;
        }, 5000);
        // The outcome is not checked here, so callers check for the rows themselves before they
        // use them.
        QTest::qWaitFor([&] { return rowWithSubject(subject) != nullptr; }, 10000);
        return subject;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The style has to be chosen before any QML that uses Qt Quick Controls is loaded; later
        // calls have no effect on it.
        QQuickStyle::setStyle(QStringLiteral("Universal"));
        // Sizes follow the font: with 12 pixels they grow by 12 %.
        QFont font = QGuiApplication::font();
        // The size normalWindowIsSquareAndFollowsTheFont counts on for its factor of 1.12. It is
        // set before the window is created.
        font.setPixelSize(12);
        QGuiApplication::setFont(font);
        // Comes before the folder manager and the account, so that settings are read from and
        // written to a temporary directory and not the configuration of the person who runs the
        // tests.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        // The user and the capabilities have to be on the server before the account connects
        // below, as connecting signs in as this user.
        _server.addUser(Ann, Password, QStringLiteral("Ann A."));
        _server.mergeCapabilities(TestServer::trayCapabilities());
        _folderMan = std::make_unique<FolderMan>();
        _state = Test::addConnectedAccount(_base, QStringLiteral("0"), Ann, Password);
        QVERIFY(_state->isConnected());
        // UserModel makes the user for an account; the check stops the run here, since nearly all
        // tests would otherwise read through a null pointer.
        _user = UserModel::instance()->findUserForAccount(_state);
        QVERIFY(_user);

        // Turns a warning that mentions QML, such as a failed binding, into a failure. It is set
        // here as well as in init() because initTestCase runs before the first init() and already
        // loads the window.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*qml.*"), QRegularExpression::CaseInsensitiveOption));
        // Types have to be registered before the engine loads QML that imports them, and the
        // engine has to be handed over before create() builds the window with it.
        PellionGui::registerQmlTypes();
        Systray::instance()->setTrayEngine(new QQmlApplicationEngine(this));
        Systray::instance()->create();
        QVERIFY(Systray::instance()->hasWindow());
        // Connected before the window is shown, so that the first change is counted. One signal
        // after two calls of showWindow() is what the comparison below expects.
        QSignalSpy opened(Systray::instance(), &Systray::isOpenChanged);
        Systray::instance()->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        // A second request while it is open changes nothing.
        Systray::instance()->showWindow();
        QCOMPARE(opened.size(), 1);
    }

    void init()
    {
        // Qt Test drops the patterns at the end of each test function, so they have to be set
        // again for the next one.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*qml.*"), QRegularExpression::CaseInsensitiveOption));
    }

    void windowShowsItsParts_data()
    {
        QTest::addColumn<QString>("name");
        // One data row per part, so that a missing one is reported under its own name and the
        // others are still tested.
        for (const char *name : { "currentAccountButton", "trayWindowAppsButton", "unifiedSearchInputField",
                 "syncStatus", "activityList" })
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void windowShowsItsParts()
    {
        QFETCH(QString, name);
        QQuickItem *found = item(name);
        QVERIFY2(found, qPrintable(name));
        // An item can be visible and still have been laid out with no size, which a person would
        // not see.
        QVERIFY(found->width() > 0 && found->height() > 0);
    }

    void normalWindowIsSquareAndFollowsTheFont()
    {
        QVERIFY(Systray::instance()->useNormalWindow()); // no notification area offscreen
        // 510 * 1.12 is 571.2, and the conversion to int cuts this to 571.
        QCOMPARE(window()->height(), int(510 * 1.12));
        QCOMPARE(window()->width(), window()->height());
        QVERIFY(window()->flags().testFlag(Qt::Window));
        QVERIFY(!window()->flags().testFlag(Qt::FramelessWindowHint));
    }

    void headerNamesTheAccount()
    {
        // "Ann A." is the display name the server holds, not the login name "ann". The comparison
        // is repeated because the name may reach the header after the window is shown.
        QTRY_COMPARE(item(QStringLiteral("currentAccountName"))->property("text").toString(), QStringLiteral("Ann A."));
    }

    void markupFromTheServerIsShownAsText()
    {
        const QString subject = showTwoNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(rowWithSubject(subject), 10000);
        // The tags have to be part of the text: "<i>m</i>" and not an italic "m".
        QCOMPARE(within(rowWithSubject(subject), QStringLiteral("activityMessage"))->property("text").toString(),
            QStringLiteral("<i>m</i>"));
        // Goes through hidden labels too, as itemsBelow does not filter. The class is compared by
        // name, which also covers types derived from Text, so a label added to the rows later is
        // held to the same rule.
        for (QQuickItem *label : itemsBelow(item(QStringLiteral("activityList")))) {
            if (label->inherits("QQuickText"))
                QVERIFY2(label->property("textFormat").toInt() == int(Qt::PlainText), qPrintable(label->property("text").toString()));
        }
        // Gives the event loop time to send a request for the image. Checked at once, the log
        // could be empty just because nothing had been sent yet.
        QTest::qWait(50);
        QVERIFY(Test::requestsTo(_server, QStringLiteral("/track")).isEmpty());
        QVERIFY(!item(QStringLiteral("noActivitiesLabel")));
    }

    void actionAndDismissReachTheServer()
    {
        const QString second = QStringLiteral("Notification 8");
        // After the test before this one the rows are still in the list; run alone, they have to
        // be fetched first.
        if (!rowWithSubject(second))
            showTwoNotifications();
        QTRY_VERIFY(rowWithSubject(second));
        QQuickItem *accept = within(rowWithSubject(second), QStringLiteral("activityActionButton_0"));
        QVERIFY(accept);
        QCOMPARE(accept->property("text").toString(), QStringLiteral("Accept"));
        // The button is found inside the row of notification 8, since both rows have one of that
        // name.
        click(accept);
        QTRY_COMPARE_WITH_TIMEOUT(Test::requestsTo(_server, QStringLiteral("/test/actions/accept"), "POST").size(), 1, 10000);
        // Once row 8 has gone, notification 7 is the row left, and thus the first. The steps below
        // rely on this when they take activityItem_0 and expect a DELETE for 7.
        QTRY_VERIFY(!rowWithSubject(second));

        QQuickItem *row = item(QStringLiteral("activityItem_0"));
        QVERIFY(row);
        click(within(row, QStringLiteral("dismissActivityButton")));
        QTRY_VERIFY_WITH_TIMEOUT(
            !Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications/7"), "DELETE").isEmpty(), 10000);
        // With both rows gone the list is empty, and the label takes their place.
        QTRY_VERIFY(item(QStringLiteral("noActivitiesLabel")));
        QCOMPARE(item(QStringLiteral("noActivitiesLabel"))->property("text").toString(), QStringLiteral("No activities yet"));
    }

    void accountMenuListsTheAccount()
    {
        click(item(QStringLiteral("currentAccountButton")));
        QObject *menu = popup(QStringLiteral("accountMenu"));
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
        QTRY_VERIFY(item(QStringLiteral("accountRow_0")));
        // One account: the header needs no server line.
        QVERIFY(!item(QStringLiteral("currentAccountServer")));
        QVERIFY(item(QStringLiteral("settingsMenuItem")));
        // The pop-up is known as a plain QObject here, so its QML method is called by name. Left
        // open, the menu would stand in the way of the next test's clicks.
        QMetaObject::invokeMethod(menu, "close");
        QTRY_VERIFY(!menu->property("visible").toBool());
    }

    void statusPageSetsTheChosenEmoji()
    {
        // A function of the window's QML. Its parameter has no declared type there, so the
        // argument has to be passed as a QVariant. 0 is the position of Ann's user, as in the
        // calls of userStatusConnector(0).
        QMetaObject::invokeMethod(window(), "openUserStatusDrawer", Q_ARG(QVariant, 0));
        QObject *drawer = popup(QStringLiteral("userStatusDrawer"));
        QTRY_VERIFY(drawer->property("opened").toBool());
        QQuickItem *selector = item(QStringLiteral("userStatusSelector"));
        QVERIFY(selector);
        // The page's own model, read to see that the emoji was taken before anything is sent to
        // the server.
        QObject *statusModel = selector->property("model").value<QObject *>();
        QVERIFY(statusModel);

        click(item(QStringLiteral("emojiButton")));
        QObject *emojiPopup = popup(QStringLiteral("emojiPopup"));
        QTRY_VERIFY(emojiPopup->property("opened").toBool());
        QTRY_VERIFY(item(QStringLiteral("emojiCategory_people")));
        click(item(QStringLiteral("emojiCategory_people")));
        QTRY_VERIFY(item(QStringLiteral("emojiCell")));
        // The order of the cells in the tree is not that on screen, so the topmost and then
        // leftmost one is picked. Of cells at (40, 0), (0, 40) and (0, 0) the last wins, by its
        // smaller x within the top row.
        QQuickItem *first = nullptr;
        for (QQuickItem *cell : itemsNamed(QStringLiteral("emojiCell"))) {
            if (!first || cell->y() < first->y() || (cell->y() == first->y() && cell->x() < first->x()))
                first = cell;
        }
        click(first);
        // The first emoji expected in this category. It lies beyond 16 bits and takes two QChars,
        // so it is built from UTF-8.
        const QString grinning = QString::fromUtf8("\U0001F600");
        QTRY_COMPARE(statusModel->property("userStatusEmoji").toString(), grinning);
        QTRY_VERIFY(!emojiPopup->property("visible").toBool());
        QCOMPARE(item(QStringLiteral("emojiButton"))->property("text").toString(), grinning);

        // The typed message is taken when the field loses the focus to Apply.
        QQuickItem *field = item(QStringLiteral("userStatusMessageField"));
        click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        typeText(QStringLiteral("Out for lunch"));
        click(item(QStringLiteral("applyStatusButton")));
        // The server's copy is the proof that Apply sent the choice. The page closes after that,
        // which the last line waits for.
        QTRY_VERIFY_WITH_TIMEOUT(_server.userStatus(Ann).value(QStringLiteral("icon")).toString() == grinning, 10000);
        QCOMPARE(_server.userStatus(Ann).value(QStringLiteral("message")).toString(), QStringLiteral("Out for lunch"));
        QTRY_VERIFY_WITH_TIMEOUT(!drawer->property("visible").toBool(), 10000);
    }

    void onlineStatusClickIsStoredAndClosesThePage()
    {
        // The shared pointer is held for the whole test, so the object the spy listens to can't go
        // away when the page closes.
        const std::shared_ptr<UserStatusConnector> connector = UserModel::instance()->userStatusConnector(0);
        QSignalSpy stored(connector.get(), &UserStatusConnector::userStatusSet);
        QMetaObject::invokeMethod(window(), "openUserStatusDrawer", Q_ARG(QVariant, 0));
        QObject *drawer = popup(QStringLiteral("userStatusDrawer"));
        QTRY_VERIFY(drawer->property("opened").toBool());
        click(item(QStringLiteral("awayStatusButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!drawer->property("visible").toBool(), 10000);
        // The state and the message are stored by a request each: both answers are in before
        // another page opens.
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 2, 10000);
        // With both answers in, the server must hold the state that was clicked. Leaving earlier
        // would let a late answer reach the page the next test opens.
        QCOMPARE(_server.userStatus(Ann).value(QStringLiteral("status")).toString(), QStringLiteral("away"));
    }

    void offlineChecksInvisibleAndCancelCloses()
    {
        const std::shared_ptr<UserStatusConnector> connector = UserModel::instance()->userStatusConnector(0);
        QSignalSpy stored(connector.get(), &UserStatusConnector::userStatusSet);
        // Set through the connector and not by a click, so that the page opens on a state which
        // already exists. The cast is needed because the call is made on the concrete class.
        std::static_pointer_cast<OcsUserStatusConnector>(connector)->setOnlineStatus(UserStatus::OnlineStatus::Offline);
        // The page is opened after the state was stored, as it would otherwise show the earlier
        // one.
        QVERIFY(stored.wait());
        QMetaObject::invokeMethod(window(), "openUserStatusDrawer", Q_ARG(QVariant, 0));
        QObject *drawer = popup(QStringLiteral("userStatusDrawer"));
        QTRY_VERIFY(drawer->property("opened").toBool());
        // Offline has no button of its own on the page: it is shown as the invisible one being
        // checked, and the online one must not be.
        QTRY_VERIFY(item(QStringLiteral("invisibleStatusButton"))->property("checked").toBool());
        QVERIFY(!item(QStringLiteral("onlineStatusButton"))->property("checked").toBool());
        // The setup above sent a request itself. With the log emptied, any PUT found at the end
        // would have come from Cancel.
        _server.clearRequestLog();
        click(item(QStringLiteral("cancelStatusButton")));
        QTRY_VERIFY(!drawer->property("visible").toBool());
        QCOMPARE(Test::requestsTo(_server, QStringLiteral("/user_status/"), "PUT").size(), 0);
    }

    void callWindowClosesWhenItsCallEnds_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("browsed");
        // A row without a link stands for a call without an answer button. "ending" picks what
        // ends the call, and "browsed" tells whether an address must have been opened by then.
        QTest::newRow("joined elsewhere") << "joined" << "" << false;
        QTest::newRow("declined") << "decline" << "" << false;
        QTest::newRow("a minute without answer") << "timeout" << "" << false;
        QTest::newRow("answered in the browser") << "answer" << "/call/tok" << true;
        // The button is there and closes the window, yet the address must not be opened.
        QTest::newRow("a file link is refused") << "answer" << "file:///etc/passwd" << false;
    }

    void callWindowClosesWhenItsCallEnds()
    {
        QFETCH(QString, ending);
        QFETCH(QString, link);
        QFETCH(bool, browsed);
        // Kept across the data rows, which gives the five of them the ids 900 to 904 and the
        // tokens tok900 to tok904. Participants set for one call thus can't end the call of a
        // later row.
        static qint64 nextId = 900;
        const qint64 id = nextId++;
        const QString token = QStringLiteral("tok%1").arg(id);
        Activity call;
        call._type = Activity::NotificationType;
        call._id = id;
        call._objectType = QStringLiteral("call");
        call._subject = QStringLiteral("<b>Bob</b> wants to talk");
        call._talkNotificationData.conversationToken = token;
        // A path is put below the server's address, so "/call/tok" becomes a web address there.
        // Anything else, such as the file link, is taken as it stands.
        const QUrl target = link.startsWith(QLatin1Char('/')) ? QUrl(_base.toString() + link) : QUrl(link);
        if (!link.isEmpty()) {
            ActivityLink answer;
            answer.label = QStringLiteral("Answer call");
            answer.verb = "WEB";
            answer.link = target.toString();
            call._links.append(answer);
        }
        ActivityLink other;
        other.label = QStringLiteral("Not a button");
        other.verb = "POST";
        other.link = _base.toString() + QStringLiteral("/test/actions/other");
        // Added for each row after the answer link, if there is one. It is never to become a
        // button, which the check of the button names below makes sure of.
        call._links.append(other);
        // createCallDialog takes the shared pointer while the class keeps a plain one, so the
        // matching entry is looked up.
        AccountStatePtr state;
        for (const AccountStatePtr &candidate : AccountManager::instance()->accounts()) {
            if (candidate.data() == _state)
                state = candidate;
        }
        QVERIFY(state);
        Systray::instance()->createCallDialog(call, state);
        Systray::instance()->createCallDialog(call, state); // one window per call
        QTRY_VERIFY(topLevel(QStringLiteral("callNotificationDialog")));
        // A guarded pointer, because the end of the test waits for the window to be deleted and
        // not just hidden.
        QPointer<QQuickWindow> dialog = topLevel(QStringLiteral("callNotificationDialog"));
        // topLevel() returns the first match and would not notice a second window, so the visible
        // ones are counted.
        int windows = 0;
        for (QWindow *candidate : QGuiApplication::topLevelWindows())
            windows += candidate->objectName() == QLatin1String("callNotificationDialog") && candidate->isVisible();
        QCOMPARE(windows, 1);
        QCOMPARE(inWindow(dialog, QStringLiteral("callSubject"))->property("text").toString(), call._subject);
        QCOMPARE(inWindow(dialog, QStringLiteral("callSubject"))->property("textFormat").toInt(), int(Qt::PlainText));
        QVERIFY(inWindow(dialog, QStringLiteral("callDeclineButton")));
        // Only links to the browser become buttons.
        QCOMPARE(bool(inWindow(dialog, QStringLiteral("callAnswerButton_0"))), !link.isEmpty());
        // With an answer link button 0 is the link to the browser, and button 1 would be the POST
        // link. Without one, the POST link would have been button 0. In both cases that button
        // must be missing.
        QVERIFY(!inWindow(dialog, QStringLiteral("callAnswerButton_%1").arg(link.isEmpty() ? 0 : 1)));
        // The checker belongs to the window but has no object name, so it is found by its class.
        // Its slots are called further down to end the call without waiting for its timers.
        QObject *checker = nullptr;
        for (QObject *candidate : dialog->findChildren<QObject *>()) {
            if (candidate->inherits("TLN::CallStateChecker"))
                checker = candidate;
        }
        QVERIFY(checker && checker->inherits("TLN::CallStateChecker"));
        QCOMPARE(checker->property("token").toString(), token);
        QVERIFY(checker->property("checking").toBool());
        // It rings with the program's own tone where there is a sound output; without one (as in
        // CI) it stays silent and the window works all the same.
        const QString ringState = dialog->property("ringState").toString();
        // Null where there is no sound output. The pair of state and player has to agree:
        // "ringing" with a player, "silent" without one.
        QObject *ring = dialog->property("ring").value<QObject *>();
        if (ringState == QLatin1String("ringing")) {
            QVERIFY(ring);
            QCOMPARE(ring->property("source").toUrl(), QUrl(QStringLiteral("qrc:///client/theme/call-notification.wav")));
        } else {
            QVERIFY2(ringState == QLatin1String("silent") && !ring, qPrintable(ringState));
        }

        // In place before the call is ended, so that an address opened by the click is recorded.
        Test::UrlCatcher catcher;
        if (ending == QLatin1String("joined")) {
            // Ann herself is listed as a participant although she did not answer here, which means
            // that she took the call on another device. The call of the timer's slot makes the
            // checker ask the server now.
            _server.setCallParticipants(token, { QJsonObject { { QStringLiteral("actorId"), Ann }, { QStringLiteral("userId"), Ann } } });
            QVERIFY(QMetaObject::invokeMethod(checker, "slotStatusCheckTimerElapsed"));
        } else if (ending == QLatin1String("decline")) {
            clickIn(dialog, inWindow(dialog, QStringLiteral("callDeclineButton")));
        } else if (ending == QLatin1String("timeout")) {
            // Stands for the minute that passes without an answer; the slot is called directly so
            // that the test need not wait that long.
            QVERIFY(QMetaObject::invokeMethod(checker, "slotNotificationTimerElapsed"));
        } else {
            clickIn(dialog, inWindow(dialog, QStringLiteral("callAnswerButton_0")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!dialog, 10000);
        // Compared for each ending, so that declining, joining elsewhere and the time running out
        // are also shown to open nothing.
        QCOMPARE(catcher.urls, browsed ? QList<QUrl> { target } : QList<QUrl> {});
    }

    void waitingDialogsOneAtATime()
    {
        Systray *tray = Systray::instance();
        // The second request comes while the first dialog is up and must change nothing: one
        // window, still naming report.odt.
        tray->createEditFileLocallyLoadingDialog(QStringLiteral("report.odt"));
        tray->createEditFileLocallyLoadingDialog(QStringLiteral("other.odt"));
        QTRY_VERIFY(topLevel(QStringLiteral("editFileLocallyLoadingDialog")));
        QPointer<QQuickWindow> first = topLevel(QStringLiteral("editFileLocallyLoadingDialog"));
        QCOMPARE(inWindow(first, QStringLiteral("waitingFileName"))->property("text").toString(), QStringLiteral("report.odt"));
        QCOMPARE(inWindow(first, QStringLiteral("waitingText"))->property("text").toString(),
            QStringLiteral("Opening file for local editing"));
        int shown = 0;
        // Counts hidden windows as well, unlike topLevel(), since a second dialog that was made
        // but not shown would be wrong too.
        for (QWindow *candidate : QGuiApplication::topLevelWindows())
            shown += candidate->objectName() == QLatin1String("editFileLocallyLoadingDialog");
        QCOMPARE(shown, 1);
        tray->destroyEditFileLocallyLoadingDialog();
        // Waits for the deletion of the first dialog. The request after it has to get a window
        // again, which shows that the refusal lasts no longer than the dialog.
        QTRY_VERIFY(!first);
        tray->createEditFileLocallyLoadingDialog(QStringLiteral("other.odt"));
        QTRY_VERIFY(topLevel(QStringLiteral("editFileLocallyLoadingDialog")));
        tray->destroyEditFileLocallyLoadingDialog();

        tray->createEncryptionTokenDiscoveryDialog();
        QTRY_VERIFY(topLevel(QStringLiteral("encryptionTokenDiscoveryDialog")));
        QQuickWindow *discovery = topLevel(QStringLiteral("encryptionTokenDiscoveryDialog"));
        // The dialog for the token shares the layout of the waiting ones but concerns no file, so
        // the line for the name must be absent.
        QVERIFY(!inWindow(discovery, QStringLiteral("waitingFileName")));
        QCOMPARE(discovery->modality(), Qt::ApplicationModal);
        tray->destroyEncryptionTokenDiscoveryDialog();
        QTRY_VERIFY(!topLevel(QStringLiteral("encryptionTokenDiscoveryDialog")));
    }

    void chatMessagesAreAnsweredFromTheList()
    {
        // The object id joins the conversation and the message, "room1/42". The answer has to go
        // to the conversation alone, which is why the token sent is compared with "room1" below.
        _server.setNotifications(Ann,
            { Test::serverNotification(31, QStringLiteral("chat"),
                  { { QStringLiteral("subject"), QStringLiteral("Bob wrote") }, { QStringLiteral("message"), QStringLiteral("Lunch?") },
                      { QStringLiteral("object_id"), QStringLiteral("room1/42") } }) });
        const auto before = Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").size();
        // The request is repeated because a fetch that is still running refuses another; the wait
        // ends when the log holds one more than before.
        QVERIFY(QTest::qWaitFor([&] {
            _user->slotRefreshNotifications();
            QTest::qWait(10);
            return Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").size() > before;
        }, 5000));
        QTRY_VERIFY_WITH_TIMEOUT(rowWithSubject(QStringLiteral("Bob wrote")), 10000);
        QQuickItem *row = rowWithSubject(QStringLiteral("Bob wrote"));
        // The field appears when Reply is clicked and then takes the place of the button. Both
        // states are checked, before and after.
        QVERIFY(!within(row, QStringLiteral("talkReplyTextField")));
        QQuickItem *replyButton = within(row, QStringLiteral("activityActionButton_0"));
        QVERIFY(replyButton);
        QCOMPARE(replyButton->property("text").toString(), QStringLiteral("Reply"));
        click(replyButton);
        QTRY_VERIFY(within(row, QStringLiteral("talkReplyTextField")));
        QVERIFY(!within(row, QStringLiteral("activityActionButton_0")));
        QQuickItem *field = within(row, QStringLiteral("talkReplyTextField"));
        click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        typeText(QStringLiteral("On my way"));
        // Return sends the text. The field has to keep the focus until then, as the key goes to
        // the focused item.
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!_server.chatMessages().isEmpty(), 10000);
        const QJsonObject sent = _server.chatMessages().last().toObject();
        QCOMPARE(sent.value(QStringLiteral("token")).toString(), QStringLiteral("room1"));
        QCOMPARE(sent.value(QStringLiteral("message")).toString(), QStringLiteral("On my way"));
        // Looked up again each time: the row may have been made anew after the answer was sent,
        // and the pointer from before must not be used any more.
        QTRY_VERIFY_WITH_TIMEOUT(within(rowWithSubject(QStringLiteral("Bob wrote")), QStringLiteral("activityReplySent")), 10000);
        row = rowWithSubject(QStringLiteral("Bob wrote"));
        QCOMPARE(within(row, QStringLiteral("activityReplySent"))->property("text").toString(), QStringLiteral("On my way"));
        QVERIFY(!within(row, QStringLiteral("talkReplyTextField")));
        QVERIFY(!within(row, QStringLiteral("activityActionButton_0")));
        // Empties the list for the next test. The server's notifications are taken away as well,
        // as another fetch would bring the row back.
        model()->slotRemoveAccount();
        _server.setNotifications(Ann, {});
    }

    void newActivitiesButtonOnlyWhenScrolledDown()
    {
        // 40 rows, enough to make the content more than twice as high as the list, so that there
        // is room to scroll.
        for (int id = 100; id < 140; ++id)
            model()->addNotificationToActivityList(interactiveNotification(id));
        auto *list = qobject_cast<QQuickItem *>(item(QStringLiteral("activityList")));
        QTRY_VERIFY(list->property("contentHeight").toReal() > list->height() * 2);
        // At the top the user sees the new row anyway.
        model()->addNotificationToActivityList(interactiveNotification(140));
        // Looked at without waiting: the list stands at its beginning, and the button must not
        // show up there.
        QVERIFY(!item(QStringLiteral("newActivitiesButton")));

        // A wheel turn scrolls the list down by lines.
        const QPointF middle = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
        // One notch of a wheel is 120 units, so this is three notches; the minus sign turns the
        // wheel towards the user, which moves the list down. The event is sent again further below
        // for the second scroll.
        QWheelEvent wheel(middle, window()->mapToGlobal(middle), {}, QPoint(0, -120 * 3), Qt::NoButton, {},
            Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window(), &wheel);
        QTRY_VERIFY(!list->property("atYBeginning").toBool());
        // Added while the list is away from its beginning, which is the one thing that differs
        // from the row added before.
        model()->addNotificationToActivityList(interactiveNotification(141));
        QTRY_VERIFY(item(QStringLiteral("newActivitiesButton")));
        QCOMPARE(item(QStringLiteral("newActivitiesButton"))->property("text").toString(), QStringLiteral("New activities"));
        click(item(QStringLiteral("newActivitiesButton")));
        QTRY_VERIFY(!item(QStringLiteral("newActivitiesButton")));
        // The click has to do both: bring back the beginning and remove the button. The corner
        // button must be gone as well, as there is nothing left to scroll up to.
        QTRY_VERIFY(list->property("atYBeginning").toBool());
        QVERIFY(!item(QStringLiteral("scrollToTopButton")));
        // Far down, the corner button brings the top back as well.
        QCoreApplication::sendEvent(window(), &wheel);
        QTRY_VERIFY(item(QStringLiteral("scrollToTopButton")));
        click(item(QStringLiteral("scrollToTopButton")));
        QTRY_VERIFY(list->property("atYBeginning").toBool());
        model()->slotRemoveAccount();
        QTRY_VERIFY(item(QStringLiteral("noActivitiesLabel")));
    }

    void searchShowsSectionsInProviderOrderAndLoadsMore()
    {
        // Mail is listed first but has order 2, while Files has order 1. Files above Mail on
        // screen therefore shows that the order was used and not the place in the answer.
        _server.setSearchProviders(QJsonArray {
            QJsonObject { { QStringLiteral("id"), QStringLiteral("mail") }, { QStringLiteral("name"), QStringLiteral("Mail") },
                { QStringLiteral("order"), 2 } },
            QJsonObject { { QStringLiteral("id"), QStringLiteral("files") }, { QStringLiteral("name"), QStringLiteral("Files") },
                { QStringLiteral("order"), 1 } } });
        // Seven entries at five per page: the first answer brings 5 and the next one the last 2.
        QJsonArray files;
        for (int i = 0; i < 7; ++i)
            files.append(searchEntry(QStringLiteral("report %1").arg(i), QStringLiteral("/index.php/f/%1").arg(i)));
        _server.setSearchEntries(QStringLiteral("files"), files, 5);
        _server.setSearchEntries(QStringLiteral("mail"), { searchEntry(QStringLiteral("report mail"), QStringLiteral("/apps/mail/1")) }, 5);
        // The pointer is kept because item() skips hidden items and could not return the view once
        // the results have taken its place.
        QQuickItem *activities = item(QStringLiteral("activityListView"));
        QVERIFY(activities);

        search(QStringLiteral("report"));
        QVERIFY(!activities->isVisible());
        auto *searchModel = _user->getUnifiedSearchResultsListModel();
        // Called directly to start the search now, without waiting for the pause after the last
        // key.
        QVERIFY(QMetaObject::invokeMethod(searchModel, "slotSearchTermEditingFinished"));
        QVERIFY(item(QStringLiteral("unifiedSearchSkeleton")));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("searchResultSection_Mail")), 10000);
        QVERIFY(!item(QStringLiteral("unifiedSearchSkeleton")));
        QQuickItem *filesSection = item(QStringLiteral("searchResultSection_Files"));
        QVERIFY(filesSection);
        QVERIFY(filesSection->y() < item(QStringLiteral("searchResultSection_Mail"))->y());

        // Reads the titles of the rows in use. The view holds on to rows it may use again, which
        // are still in the tree and would make the counts too high.
        const auto titles = [this] {
            QStringList found;
            for (QQuickItem *row : itemsBelow(item(QStringLiteral("unifiedSearchResultsList")))) {
                if (row->objectName().startsWith(QLatin1String("searchResultItem_")) && !row->property("isPooled").toBool())
                    found.append(within(row, QStringLiteral("unifiedSearchResultItem"))->property("title").toString());
            }
            return found;
        };
        // 5 files and 1 mail. After the click on the row for more it is 7 files and 1 mail, thus
        // 8.
        QCOMPARE(titles().size(), 6);
        QQuickItem *more = item(QStringLiteral("searchResultFetchMore_files"));
        QVERIFY(more);
        click(more);
        QTRY_COMPARE_WITH_TIMEOUT(titles().size(), 8, 10000);
        // Rows the list keeps for reuse are no rows of the list.
        const QList<QQuickItem *> moreRows = itemsNamed(QStringLiteral("searchResultFetchMore_files"));
        QVERIFY(std::all_of(moreRows.cbegin(), moreRows.cend(), [](QQuickItem *row) { return row->property("isPooled").toBool(); }));

        Test::UrlCatcher catcher;
        // The entry's address was the path "/index.php/f/0"; what is opened must be the full
        // address on the account's server.
        click(item(QStringLiteral("searchResultItem_0")));
        QCOMPARE(catcher.urls, (QList<QUrl> { QUrl(_base.toString() + QStringLiteral("/index.php/f/0")) }));

        // Escape with the term removed brings the activity list back.
        QQuickItem *field = item(QStringLiteral("unifiedSearchInputField"));
        // The click on a result may have moved the focus, and the keys below have to reach the
        // field. Select all and Backspace remove the term, without which Escape would leave the
        // results up.
        field->forceActiveFocus();
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window(), Qt::Key_Backspace);
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(activities->isVisible());
        QVERIFY(!item(QStringLiteral("unifiedSearchResultsView")));
    }

    void searchFocusFromTheKeyboardShowsNoHint_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("hintShown");
        // The reason with which the focus arrives decides: a click or a change made by the program
        // leads to the hint, Tab in either direction does not.
        QTest::newRow("click") << int(Qt::MouseFocusReason) << true;
        QTest::newRow("other") << int(Qt::OtherFocusReason) << true;
        QTest::newRow("tab") << int(Qt::TabFocusReason) << false;
        QTest::newRow("backtab") << int(Qt::BacktabFocusReason) << false;
    }

    /// Passing through the field with Tab keeps the activities; entering it to search shows the hint.
    void searchFocusFromTheKeyboardShowsNoHint()
    {
        QFETCH(int, reason);
        QFETCH(bool, hintShown);
        QQuickItem *field = item(QStringLiteral("unifiedSearchInputField"));
        QVERIFY(field);
        // The hint belongs to an empty field, so a term left from another test would make the
        // comparison meaningless.
        QVERIFY(field->property("text").toString().isEmpty());
        QQuickItem *main = item(QStringLiteral("trayWindowMainItem"));
        QVERIFY(main);
        // The focus is moved away first: a field that has it already would not receive it anew,
        // and the reason given below would have no effect. This also clears the focus that a Tab
        // row leaves in the field.
        QMetaObject::invokeMethod(main, "forceActiveFocus");
        QTRY_VERIFY(!field->hasActiveFocus());
        field->forceActiveFocus(Qt::FocusReason(reason));
        QTRY_VERIFY(field->hasActiveFocus());
        // The hint and the activities take turns, so one flag decides both: with the hint shown
        // the list must be hidden, and the other way round.
        QCOMPARE(item(QStringLiteral("unifiedSearchPlaceholderView")) != nullptr, hintShown);
        QCOMPARE(item(QStringLiteral("activityListView")) == nullptr, hintShown);
        if (!hintShown)
            return;
        // A click on an empty part of the window ends the search focus.
        click(item(QStringLiteral("unifiedSearchPlaceholderView")));
        QTRY_VERIFY(!field->hasActiveFocus());
        QTRY_VERIFY(item(QStringLiteral("activityListView")));
        QVERIFY(!item(QStringLiteral("unifiedSearchPlaceholderView")));
    }

    /// The search area from the first key to "nothing found": the hint, placeholder rows while the
    /// answers are awaited, then the message with the term; the clear button and Escape go back.
    void searchAreaFollowsTheSearch()
    {
        // Both providers answer without entries, so that the search ends in "nothing found".
        _server.setSearchEntries(QStringLiteral("files"), {}, 5);
        _server.setSearchEntries(QStringLiteral("mail"), {}, 5);
        QQuickItem *field = item(QStringLiteral("unifiedSearchInputField"));
        // Gives the focus to the main item, so that the click is a real entry into the field.
        QMetaObject::invokeMethod(item(QStringLiteral("trayWindowMainItem")), "forceActiveFocus");
        QTRY_VERIFY(!field->hasActiveFocus());
        click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        QTRY_VERIFY(item(QStringLiteral("unifiedSearchPlaceholderView")));
        QVERIFY(!item(QStringLiteral("activityListView")));
        QVERIFY(!item(QStringLiteral("syncStatus")));

        typeText(QStringLiteral("zzz"));
        // Checked right after the keys, without waiting: the first key already has to replace the
        // hint by the placeholder rows, before any answer has come.
        QVERIFY(!item(QStringLiteral("unifiedSearchPlaceholderView")));
        // Placeholder rows fill the area (a part of a row counts) while typing pauses.
        QQuickItem *skeleton = item(QStringLiteral("unifiedSearchSkeleton"));
        QVERIFY(skeleton);
        QVERIFY(!item(QStringLiteral("unifiedSearchResultNothingFound")));
        // A result row is as high as the header. The division is rounded up, so an area of 400
        // pixels with rows of 64 would need ceil(6.25) = 7 placeholders.
        const qreal rowHeight = item(QStringLiteral("trayWindowHeader"))->height();
        QCOMPARE(itemsNamed(QStringLiteral("unifiedSearchResultItemSkeleton")).size(),
            int(std::ceil(skeleton->height() / rowHeight)));

        auto *searchModel = _user->getUnifiedSearchResultsListModel();
        // Ends the pause after typing by hand, so that the requests go out now.
        QVERIFY(QMetaObject::invokeMethod(searchModel, "slotSearchTermEditingFinished"));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("unifiedSearchResultNothingFound")), 10000);
        QCOMPARE(item(QStringLiteral("unifiedSearchNothingFoundTerm"))->property("text").toString(), QStringLiteral("zzz"));
        QVERIFY(!item(QStringLiteral("unifiedSearchSkeleton")));
        QVERIFY(!item(QStringLiteral("unifiedSearchResultsView")));

        // Escape ends the search focus; the term and its message stay.
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(item(QStringLiteral("unifiedSearchResultNothingFound")));
        QVERIFY(!item(QStringLiteral("activityListView")));

        // Clearing undoes the whole search: the term in the model, the text in the field, the
        // message and the button itself.
        click(item(QStringLiteral("unifiedSearchClearButton")));
        QCOMPARE(searchModel->searchTerm(), QString());
        QTRY_VERIFY(item(QStringLiteral("activityListView")));
        QCOMPARE(field->property("text").toString(), QString());
        QVERIFY(!item(QStringLiteral("unifiedSearchResultNothingFound")));
        QVERIFY(!item(QStringLiteral("unifiedSearchClearButton")));
    }

    /// An error the program reports opens a message over the window, which goes once answered.
    void reportedErrorOpensAMessage()
    {
        // The boxes are widgets and no part of the QML scene, so neither item() nor topLevel()
        // would find them. Hidden ones are left out.
        const auto shownBoxes = [] {
            QList<QMessageBox *> found;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (box && box->isVisible())
                    found.append(box);
            }
            return found;
        };
        QVERIFY(shownBoxes().isEmpty());
        // The signal is sent here in the way other parts of the program report an error, since the
        // dialog is made by whoever listens to it.
        Q_EMIT Systray::instance()->showErrorMessageDialog(QStringLiteral("The folder could not be opened."));
        QTRY_COMPARE(shownBoxes().size(), 1);
        QMessageBox *box = shownBoxes().constFirst();
        QCOMPARE(box->text(), QStringLiteral("The folder could not be opened."));
        QCOMPARE(box->windowTitle(), Systray::instance()->windowTitle());
        // Set before the box is answered, to tell a deleted box from one that is merely hidden.
        QPointer<QMessageBox> answered = box;
        box->accept();
        QTRY_VERIFY(shownBoxes().isEmpty());
        // The dialog goes with its answer: one per error, none kept.
        QTRY_VERIFY(!answered);
    }

    void appsButtonOpensItsMenuOrTheServer()
    {
        Test::UrlCatcher catcher;
        // No apps: the button goes to the server instead of an empty menu.
        UserAppsModel::instance()->rebuildAppList();
        QCOMPARE(UserAppsModel::instance()->rowCount(), 0);
        click(item(QStringLiteral("trayWindowAppsButton")));
        QCOMPARE(catcher.urls.size(), 1);
        // A slash at the end makes no difference to the page opened, so it is removed on both
        // sides before comparing.
        QCOMPARE(catcher.urls.first().adjusted(QUrl::StripTrailingSlash), _state->account()->url().adjusted(QUrl::StripTrailingSlash));
        QVERIFY(!popup(QStringLiteral("appsMenu"))->property("visible").toBool());

        const QUrl calendar(_base.toString() + QStringLiteral("/apps/calendar/"));
        _server.setNavigationApps(QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("calendar") },
            { QStringLiteral("name"), QStringLiteral("Calendar") }, { QStringLiteral("href"), calendar.toString() } } });
        // Set up before the fetch, or a quick answer could be missed by the wait.
        QSignalSpy apps(_state, &AccountState::hasFetchedNavigationApps);
        _state->fetchNavigationApps();
        QVERIFY(apps.wait());
        // Takes the apps just fetched into the model, which is what decides between the menu and
        // the server when the button is clicked.
        UserAppsModel::instance()->rebuildAppList();
        QTRY_COMPARE(UserAppsModel::instance()->rowCount(), 1);
        catcher.urls.clear();
        click(item(QStringLiteral("trayWindowAppsButton")));
        QObject *menu = popup(QStringLiteral("appsMenu"));
        QTRY_VERIFY(menu->property("opened").toBool());
        // The address from the first click was cleared above, so anything recorded now would mean
        // that the button opened the browser as well as its menu.
        QVERIFY(catcher.urls.isEmpty());
        QTRY_VERIFY(item(QStringLiteral("appsMenuItem_0")));
        QCOMPARE(item(QStringLiteral("appsMenuItem_0"))->property("text").toString(), QStringLiteral("  Calendar"));
        click(item(QStringLiteral("appsMenuItem_0")));
        QCOMPARE(catcher.urls, (QList<QUrl> { calendar }));
        QTRY_VERIFY(!menu->property("visible").toBool());
    }

    void featuredAppButtonOpensTheChat()
    {
        // Without a chat app or the assistant there is nothing to feature.
        QVERIFY(!item(QStringLiteral("featuredAppButton")));
        const QUrl chat(_base.toString() + QStringLiteral("/apps/murmel/"));
        // The app is recognised by its id, "murmel". The calendar of the test before has no such
        // button.
        _server.setNavigationApps(QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("murmel") },
            { QStringLiteral("name"), QStringLiteral("Chat") }, { QStringLiteral("href"), chat.toString() } } });
        QSignalSpy apps(_state, &AccountState::hasFetchedNavigationApps);
        _state->fetchNavigationApps();
        QVERIFY(apps.wait());
        QTRY_VERIFY(item(QStringLiteral("featuredAppButton")));
        QQuickItem *button = item(QStringLiteral("featuredAppButton"));
        // The image's address ends in the colour of the header's text, written by name() as
        // #rrggbb; black text would make it end in "/#000000".
        const QString textColor = item(QStringLiteral("trayWindowHeader"))->property("textColor").value<QColor>().name();
        // "icon.source" is a property within a group, which QObject::property() cannot read by
        // such a path, hence QQmlProperty.
        QCOMPARE(QQmlProperty::read(button, QStringLiteral("icon.source")).toUrl().toString(),
            QStringLiteral("image://svgimage-custom-color/talk-app.svg/") + textColor);

        Test::UrlCatcher catcher;
        click(button);
        QCOMPARE(catcher.urls, (QList<QUrl> { chat }));

        // Taking the app away must remove the button without a restart, and it leaves no apps for
        // the tests that follow. The same spy is used again, as wait() looks for a new signal.
        _server.setNavigationApps({});
        _state->fetchNavigationApps();
        QVERIFY(apps.wait());
        QTRY_VERIFY(!item(QStringLiteral("featuredAppButton")));
    }

    void foldersButtonOffersGroupFoldersElseTheLocalFolder()
    {
        // This needs an account without a folder, so the test has to stay ahead of those that call
        // ensureFolder.
        QVERIFY(!item(QStringLiteral("openLocalFolderButton")));
        ensureFolder();
        QVERIFY(_folder);
        QTRY_VERIFY(item(QStringLiteral("openLocalFolderButton")));

        Test::UrlCatcher catcher;
        click(item(QStringLiteral("openLocalFolderButton")));
        QCOMPARE(catcher.urls, (QList<QUrl> { QUrl::fromLocalFile(_folder->path()) }));
        // The menu may not have been made yet at this point, so no menu and a closed one are both
        // accepted.
        const QObject *noMenu = popup(QStringLiteral("foldersMenu"));
        QVERIFY(!noMenu || !noMenu->property("visible").toBool());

        _server.setGroupFolders(Ann, { QStringLiteral("Team") });
        // Connected before the fetch. The menu is tried after the signal, because the click
        // decides by the group folders known at that time.
        QSignalSpy changed(_user, &User::groupFoldersChanged);
        _user->slotFetchGroupFolders();
        QVERIFY(changed.wait());
        catcher.urls.clear();
        click(item(QStringLiteral("openLocalFolderButton")));
        QObject *menu = popup(QStringLiteral("foldersMenu"));
        QTRY_VERIFY(menu->property("opened").toBool());
        // With a group folder there is a choice to make, so the click must open the menu and not
        // the local folder.
        QVERIFY(catcher.urls.isEmpty());
        QTRY_VERIFY(item(QStringLiteral("groupFolderMenuItem")));
        QStringList names;
        for (QQuickItem *entry : itemsNamed(QStringLiteral("groupFolderMenuItem")))
            names.append(entry->property("text").toString());
        // The names are put into the failure message, to show what the menu held if "Team" is not
        // among them.
        QVERIFY2(names.contains(QStringLiteral("Team")), qPrintable(names.join(u',')));
        click(item(QStringLiteral("localFolderMenuItem")));
        QCOMPARE(catcher.urls, (QList<QUrl> { QUrl::fromLocalFile(_folder->path()) }));
        QTRY_VERIFY(!menu->property("visible").toBool());
    }

    void syncNowForcesASync_data()
    {
        QTest::addColumn<bool>("allPaused");
        QTest::newRow("running") << false;
        // With every folder paused the button still syncs the account's folder, which resumes it.
        QTest::newRow("every folder paused") << true;
    }

    void syncNowForcesASync()
    {
        QFETCH(bool, allPaused);
        ensureFolder();
        QVERIFY(_folder);
        // Let any sync the new folder started end first.
        QTRY_VERIFY_WITH_TIMEOUT(!_folder->isBusy(), 20000);
        // Starts both rows from the same state, whatever the row before left.
        _folder->setSyncPaused(false);
        // The status line follows the folder: the button is there once its last run is over.
        FolderTestAccess::setResult(*_folder, SyncResult::Success);
        // Sent by hand, since setting the result directly does not tell the status line to read it
        // again.
        Q_EMIT _folder->syncStateChange();
        if (allPaused) {
            // Pauses through the tray, like a person who pauses everything. The text is waited
            // for, so that the click happens when the window shows the pause.
            Systray::instance()->setSyncIsPaused(true);
            QVERIFY(_folder->syncPaused());
            QTRY_COMPARE(item(QStringLiteral("syncStatusText"))->property("text").toString(), QStringLiteral("Sync paused"));
        }
        QTRY_VERIFY(item(QStringLiteral("syncNowButton")));
        QCOMPARE(item(QStringLiteral("syncNowButton"))->property("text").toString(), QStringLiteral("Sync now"));
        QVERIFY(!item(QStringLiteral("resolveConflictsButton")));
        // The folder may have synced before, so a PROPFIND counts as the button's doing just when
        // the log was emptied first.
        _server.clearRequestLog();
        click(item(QStringLiteral("syncNowButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!Test::requestsTo(_server, QStringLiteral("/remote.php/dav/files/ann"), "PROPFIND").isEmpty(), 20000);
        // The click must have lifted the folder's pause for this run to take place.
        QVERIFY(!_folder->syncPaused());
        QTRY_VERIFY_WITH_TIMEOUT(!_folder->isBusy(), 20000);
        // Takes back the pause set through the tray, so that later tests do not start with it.
        if (allPaused)
            Systray::instance()->setSyncIsPaused(false);
    }

    void ownFileRowOpensExactlyThatFile()
    {
        ensureFolder();
        QVERIFY(_folder);
        // The space and the "#" are the point of the name: unescaped, "#" starts the fragment of
        // an address, and the program would open "a " instead of the file.
        const QString name = QStringLiteral("a #1.txt");
        QVERIFY(Test::writeFile(_local + QLatin1Char('/') + name, "x"));
        Activity synced;
        synced._type = Activity::SyncFileItemType;
        synced._syncFileItemStatus = SyncFileItem::Success;
        synced._fileAction = QStringLiteral("file_created");
        synced._isCurrentUserFileActivity = true;
        synced._subject = name;
        synced._message = QStringLiteral("Synced %1").arg(name);
        synced._file = name;
        // The alias ties the activity to the folder, from which the full path of the file has to
        // be found; _file holds the path within it.
        synced._folder = _folder->alias();
        synced._accountName = _state->account()->displayName();
        synced._dateTime = QDateTime::currentDateTimeUtc();
        model()->addSyncFileItemToActivityList(synced);
        QTRY_VERIFY(item(QStringLiteral("activityItem_0")));
        Test::UrlCatcher catcher;
        // Clicked by name, as the list may still be making its rows anew after the entry was
        // added.
        clickNamed(QStringLiteral("activityItem_0"));
        QCOMPARE(catcher.urls, (QList<QUrl> { QUrl::fromLocalFile(_folder->path() + name) }));
        model()->slotRemoveAccount();
    }

    /// Hovering a row names the folder it happened in, in full: the tip is as wide as its text.
    void hoveredRowNamesItsFolderInFull()
    {
        ensureFolder();
        QVERIFY(_folder);
        // A nested folder with spaces in its name, long enough to show whether the tip cuts or
        // wraps its text.
        const QString folder = QStringLiteral("Projects/Garden shed plans");
        const QString file = folder + QStringLiteral("/notes.txt");
        QVERIFY(QDir().mkpath(_local + QLatin1Char('/') + folder));
        QVERIFY(Test::writeFile(_local + QLatin1Char('/') + file, "x"));
        Activity synced;
        synced._type = Activity::SyncFileItemType;
        synced._syncFileItemStatus = SyncFileItem::Success;
        synced._fileAction = QStringLiteral("file_created");
        synced._subject = QStringLiteral("notes.txt");
        // For a synced file the row shows the message as its subject, so the row is looked up by
        // "Synced notes.txt" and not by "notes.txt".
        synced._message = QStringLiteral("Synced notes.txt");
        synced._file = file;
        synced._folder = _folder->alias();
        synced._accountName = _state->account()->displayName();
        synced._dateTime = QDateTime::currentDateTimeUtc();
        model()->addSyncFileItemToActivityList(synced);
        QTRY_VERIFY(rowWithSubject(QStringLiteral("Synced notes.txt")));
        QQuickItem *row = rowWithSubject(QStringLiteral("Synced notes.txt"));
        // A tip is a pop-up and no item, so it is searched in the row's object tree. This also
        // makes sure it is this row's tip.
        QObject *tip = row->findChild<QObject *>(QStringLiteral("activityLocationToolTip"));
        QVERIFY(tip);
        // A point just inside the upper left corner of the subject, so that the pointer is on the
        // row's text.
        const QPointF subject = within(row, QStringLiteral("activitySubject"))->mapToScene(QPointF(2, 2));
        QTest::mouseMove(window(), subject.toPoint());
        QTRY_VERIFY(tip->property("opened").toBool());
        // The file's name is left off and the folder kept with its parent: "Projects/Garden shed
        // plans/notes.txt" gives "In Projects/Garden shed plans".
        QCOMPARE(tip->property("text").toString(), QStringLiteral("In %1").arg(folder));
        auto *label = qvariant_cast<QQuickItem *>(tip->property("contentItem"));
        QVERIFY(label);
        QVERIFY2(label->property("lineCount").toInt() == 1 && !label->property("truncated").toBool(),
            qPrintable(QStringLiteral("%1 lines").arg(label->property("lineCount").toInt())));
        // The text could be on one line and still run out of its label, so the width of the label
        // is compared with what the text needs.
        QVERIFY2(label->width() >= label->property("contentWidth").toReal(),
            qPrintable(QStringLiteral("%1 < %2").arg(label->width()).arg(label->property("contentWidth").toReal())));
        // Moves the pointer off the row to close the tip, which would otherwise remain over the
        // list in the next test.
        QTest::mouseMove(window(), QPoint(1, 1));
        QTRY_VERIFY(!tip->property("visible").toBool());
        model()->slotRemoveAccount();
    }

    void fileDetailsDrawerShowsTheAskedFile()
    {
        ensureFolder();
        QVERIFY(_folder);
        // Creates both files empty, so that the details have real files to show; each is closed
        // when it goes out of scope.
        for (const char *name : { "a.txt", "b.txt" }) {
            QFile file(_local + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString first = _local + QStringLiteral("/a.txt");
        const QString second = _local + QStringLiteral("/b.txt");
        // A synced file's row offers its details; they open over the window.
        Activity synced;
        synced._type = Activity::SyncFileItemType;
        synced._syncFileItemStatus = SyncFileItem::Success;
        synced._objectType = QStringLiteral("files");
        synced._fileAction = QStringLiteral("file_created");
        synced._isCurrentUserFileActivity = true;
        synced._subject = QStringLiteral("a.txt");
        synced._message = QStringLiteral("Synced a.txt");
        synced._file = QStringLiteral("a.txt");
        synced._folder = _folder->alias();
        synced._accountName = _state->account()->displayName();
        synced._dateTime = QDateTime::currentDateTimeUtc();
        model()->addSyncFileItemToActivityList(synced);
        QTRY_VERIFY(item(QStringLiteral("fileDetailsButton")));
        QCOMPARE(itemsNamed(QStringLiteral("fileDetailsButton")).size(), 1);

        QObject *drawer = popup(QStringLiteral("fileDetailsDrawer"));
        QVERIFY(drawer);
        // The drawer's class is not known here, so the signal is connected by its text. The spy
        // counts how often the drawer opens.
        QSignalSpy opened(drawer, SIGNAL(opened()));
        click(item(QStringLiteral("fileDetailsButton")));
        QTRY_VERIFY(drawer->property("opened").toBool());
        QTRY_VERIFY(item(QStringLiteral("fileDetailsView")));
        QCOMPARE(item(QStringLiteral("fileDetailsView"))->property("localPath").toString(), first);

        // Asked again while open: the drawer stays and shows the other file.
        Systray::instance()->presentShareViewInTray(second);
        // The view has to switch to the second file without closing first: the count of one below
        // would be two if the drawer had been opened again.
        QTRY_COMPARE(item(QStringLiteral("fileDetailsView"))->property("localPath").toString(), second);
        QCOMPARE(opened.size(), 1);
        QVERIFY(drawer->property("opened").toBool());

        // A path no folder holds opens nothing.
        Systray::instance()->presentShareViewInTray(QStringLiteral("/nowhere/c.txt"));
        QCOMPARE(item(QStringLiteral("fileDetailsView"))->property("localPath").toString(), second);

        click(item(QStringLiteral("closeButton")));
        QTRY_VERIFY(!drawer->property("visible").toBool());
        // The view has to go together with the drawer, not just be covered: item() must no longer
        // find it.
        QTRY_VERIFY(!item(QStringLiteral("fileDetailsView")));
        model()->slotRemoveAccount();
    }

    void resolveConflictsAsksForTheConflictsWindow()
    {
        ensureFolder();
        QVERIFY(_folder);
        Activity conflict;
        conflict._type = Activity::SyncFileItemType;
        conflict._syncFileItemStatus = SyncFileItem::Conflict;
        conflict._subject = QStringLiteral("report (conflicted copy).txt");
        conflict._message = QStringLiteral("Conflict");
        conflict._file = QStringLiteral("report.txt");
        conflict._folder = _folder->alias();
        conflict._accountName = _state->account()->displayName();
        conflict._dateTime = QDateTime::currentDateTimeUtc();
        // Goes in through the errors of the list, since the conflicts offered in the window are
        // taken from there.
        model()->addErrorToActivityList(conflict, ActivityListModel::ErrorType::SyncError);
        // A run still going on would replace the result set on the next line when it ends.
        QTRY_VERIFY_WITH_TIMEOUT(!_folder->isBusy(), 20000);
        // The folder itself reports success, so the button for conflicts can come from the entry
        // in the list alone.
        FolderTestAccess::setResult(*_folder, SyncResult::Success);
        Q_EMIT _folder->syncStateChange();
        QTRY_VERIFY(item(QStringLiteral("resolveConflictsButton")));
        QVERIFY(!item(QStringLiteral("syncNowButton")));
        QSignalSpy asked(Systray::instance(), &Systray::resolveConflictsDialogRequested);
        click(item(QStringLiteral("resolveConflictsButton")));
        QCOMPARE(asked.size(), 1);
        // The signal's first argument carries the conflicts. They have to be handed over with it,
        // so that the window opened for them shows the right ones.
        const auto conflicts = asked.first().first().value<ActivityList>();
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(conflicts.first()._file, QStringLiteral("report.txt"));
        model()->slotRemoveAccount();
        // With the conflict gone from the list the status line must offer syncing again.
        QTRY_VERIFY(item(QStringLiteral("syncNowButton")));
    }

    void setStatusFromTheAccountMenuOpensTheStatusPage()
    {
        QObject *actions = openAccountActions(0);
        QVERIFY(actions);
        QQuickItem *setStatus = nullptr;
        // The entries are items below the menu's content, which is read from the property because
        // the menu itself is a plain QObject.
        for (QQuickItem *candidate : itemsBelow(qvariant_cast<QQuickItem *>(actions->property("contentItem")))) {
            if (candidate->objectName() == QLatin1String("setStatusMenuItem"))
                setStatus = candidate;
        }
        QVERIFY(setStatus);
        click(setStatus);
        QObject *drawer = popup(QStringLiteral("userStatusDrawer"));
        QTRY_VERIFY(drawer->property("opened").toBool());
        // Choosing the entry must close the account menu as well, or it would lie over the page.
        QTRY_VERIFY(!popup(QStringLiteral("accountMenu"))->property("visible").toBool());
        QMetaObject::invokeMethod(drawer, "close");
        QTRY_VERIFY(!drawer->property("visible").toBool());
    }

    void secondAccountShowsServersAndLogsOutAndIn()
    {
        AccountState *bob = ensureBob();
        QVERIFY(bob->isConnected());
        QTRY_COMPARE(UserModel::instance()->rowCount(), 2);
        // Makes Ann the current account, whatever adding bob did, since the header is compared
        // with her server below.
        UserModel::instance()->setCurrentUserId(0);

        QObject *actions = openAccountActions(1);
        QVERIFY(actions);
        // Two accounts: the header names the current one's server under its name.
        QTRY_VERIFY(item(QStringLiteral("currentAccountServer")));
        QCOMPARE(item(QStringLiteral("currentAccountServer"))->property("text").toString(), _user->server());
        QQuickItem *logInOut = nullptr;
        for (QQuickItem *candidate : itemsBelow(qvariant_cast<QQuickItem *>(actions->property("contentItem")))) {
            if (candidate->objectName() == QLatin1String("logInOutMenuItem"))
                logInOut = candidate;
        }
        QVERIFY(logInOut);
        // The entry's text follows the account's state. It is read before the click here and again
        // after signing out.
        QCOMPARE(logInOut->property("text").toString(), QStringLiteral("Log out"));
        click(logInOut);
        QTRY_VERIFY(!bob->isConnected());
        QTRY_VERIFY(!popup(QStringLiteral("accountMenu"))->property("visible").toBool());
        // Signing out concerns the account of that row alone; Ann's must stay connected.
        QVERIFY(_state->isConnected());

        // The rows were made again when the menu closed: the same row now offers logging in.
        actions = openAccountActions(1);
        QVERIFY(actions);
        // The pointer from the first menu must not be used any longer, so the entry is searched
        // for in the new one.
        for (QQuickItem *candidate : itemsBelow(qvariant_cast<QQuickItem *>(actions->property("contentItem")))) {
            if (candidate->objectName() == QLatin1String("logInOutMenuItem"))
                logInOut = candidate;
        }
        QCOMPARE(logInOut->property("text").toString(), QStringLiteral("Log in"));
        QMetaObject::invokeMethod(popup(QStringLiteral("accountMenu")), "close");
        QTRY_VERIFY(!popup(QStringLiteral("accountMenu"))->property("visible").toBool());
    }

    void removeAccountAsksFirst_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("accountsAfter");
        // The cancelled row comes first and leaves both accounts. The confirmed one then removes
        // bob, which leaves Ann alone for the test after it.
        QTest::newRow("cancelled") << "Cancel" << 2;
        QTest::newRow("confirmed") << "Remove connection" << 1;
    }

    void removeAccountAsksFirst()
    {
        QFETCH(QString, answer);
        QFETCH(int, accountsAfter);
        QVERIFY(ensureBob());
        QTRY_COMPARE(UserModel::instance()->rowCount(), 2);
        QObject *actions = openAccountActions(1);
        QVERIFY(actions);
        QQuickItem *remove = nullptr;
        for (QQuickItem *candidate : itemsBelow(qvariant_cast<QQuickItem *>(actions->property("contentItem")))) {
            if (candidate->objectName() == QLatin1String("removeAccountMenuItem"))
                remove = candidate;
        }
        QVERIFY(remove);
        QString question;
        // Arranged before the click, as the box waits for an answer once it is open. The text is
        // copied while the box still exists and compared after it has gone.
        Test::answerBox(QStringLiteral("confirmAccountRemovalBox"), answer,
            [&question](QMessageBox *box) { question = box->text(); });
        click(remove);
        QTRY_VERIFY(!question.isEmpty());
        // The question has to name the account by its display name, so that a person with several
        // accounts sees which one would go.
        QVERIFY2(question.contains(QStringLiteral("Bob B.")), qPrintable(question));
        // The window's list of users and the program's list of accounts are kept separately, so
        // both have to show the same number.
        QTRY_COMPARE(UserModel::instance()->rowCount(), accountsAfter);
        QCOMPARE(AccountManager::instance()->accounts().size(), accountsAfter);
        QTRY_VERIFY(!popup(QStringLiteral("accountMenu"))->property("visible").toBool());
    }

    /// The status line never says everything is synced while the account is signed out.
    void statusLineFollowsTheAccount()
    {
        // An item that is missing for a moment gives an empty text, which lets the comparison
        // below be tried again instead of reading a null pointer.
        const auto statusText = [] {
            QQuickItem *text = item(QStringLiteral("syncStatusText"));
            return text ? text->property("text").toString() : QString();
        };
        QTRY_COMPARE(statusText(), QStringLiteral("All synced!"));
        // The state is set directly, without a request to the server, so what is tested is the
        // status line's reaction to the change.
        _state->setState(AccountState::SignedOut);
        QTRY_COMPARE(statusText(), QStringLiteral("Offline"));
        // Connecting again must bring the first text back, and it leaves the account as the test
        // found it.
        _state->setState(AccountState::Connected);
        QTRY_COMPARE(statusText(), QStringLiteral("All synced!"));
    }

    void cleanupTestCase()
    {
        // Null if the setup ended before the folder manager was made, as Qt Test calls this
        // function even then.
        if (_folderMan)
            _folderMan->unloadAndDeleteAllFolders();
        // Destroyed here, after its folders, and not with the test object, so that it goes while
        // the server and the accounts are still there.
        _folderMan.reset();
    }
};

// The variant with widgets is needed for the message boxes, which are QWidgets and require a
// QApplication.
TLN_TEST_WIDGETS_MAIN(TestTrayWindow)
#include "tst_traywindow.moc"
