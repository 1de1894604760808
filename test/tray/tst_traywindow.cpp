// The tray window as a person uses it: loaded in the tray's engine offscreen, its items found by
// object name and driven, against the test server.

#include "traytestsupport.h"

#include "activitylistmodel.h"
#include "configfile.h"
#include "pelliongui.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Ann = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
} // namespace

class TestTrayWindow : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountState *_state = nullptr;
    User *_user = nullptr;
    std::unique_ptr<FolderMan> _folderMan;

    static QQuickWindow *window() { return Systray::instance()->window(); }

    /// Items below `from` in the visual tree, pop-ups included: views' delegates and pop-up
    /// contents are no QObject children of what shows them.
    static QList<QQuickItem *> itemsBelow(QQuickItem *from)
    {
        QList<QQuickItem *> found;
        for (QQuickItem *child : from->childItems()) {
            found.append(child);
            found.append(itemsBelow(child));
        }
        return found;
    }

    static QQuickItem *item(const QString &name)
    {
        for (QQuickItem *candidate : itemsBelow(window()->contentItem())) {
            if (candidate->objectName() == name && candidate->isVisible())
                return candidate;
        }
        return nullptr;
    }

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
        QQuickItem *list = item(QStringLiteral("activityList"));
        for (QQuickItem *candidate : list ? itemsBelow(list) : QList<QQuickItem *>()) {
            if (!candidate->objectName().startsWith(QLatin1String("activityItem_")))
                continue;
            QQuickItem *label = within(candidate, QStringLiteral("activitySubject"));
            if (label && label->property("text").toString() == subject)
                return candidate;
        }
        return nullptr;
    }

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
        if (QObject *found = window()->findChild<QObject *>(name))
            return found;
        for (QQuickItem *candidate : itemsBelow(window()->contentItem())) {
            if (QObject *found = candidate->findChild<QObject *>(name))
                return found;
        }
        return nullptr;
    }

    static void click(QQuickItem *target)
    {
        QVERIFY(target);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre.toPoint());
    }

    ActivityListModel *model() const { return _user->activityModel(); }

private Q_SLOTS:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Universal"));
        // Sizes follow the font: with 12 pixels they grow by 12 %.
        QFont font = QGuiApplication::font();
        font.setPixelSize(12);
        QGuiApplication::setFont(font);
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(Ann, Password, QStringLiteral("Ann A."));
        _server.mergeCapabilities(TestServer::trayCapabilities());
        _folderMan = std::make_unique<FolderMan>();
        _state = Test::addConnectedAccount(_base, QStringLiteral("0"), Ann, Password);
        QVERIFY(_state->isConnected());
        _user = UserModel::instance()->findUserForAccount(_state);
        QVERIFY(_user);

        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*qml.*"), QRegularExpression::CaseInsensitiveOption));
        PellionGui::registerQmlTypes();
        Systray::instance()->setTrayEngine(new QQmlApplicationEngine(this));
        Systray::instance()->create();
        QVERIFY(Systray::instance()->hasWindow());
        QSignalSpy opened(Systray::instance(), &Systray::isOpenChanged);
        Systray::instance()->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        // A second request while it is open changes nothing.
        Systray::instance()->showWindow();
        QCOMPARE(opened.size(), 1);
    }

    void init()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*qml.*"), QRegularExpression::CaseInsensitiveOption));
    }

    void windowShowsItsParts_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : { "currentAccountButton", "trayWindowAppsButton", "unifiedSearchInputField",
                 "syncStatus", "activityList" })
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void windowShowsItsParts()
    {
        QFETCH(QString, name);
        QQuickItem *found = item(name);
        QVERIFY2(found, qPrintable(name));
        QVERIFY(found->width() > 0 && found->height() > 0);
    }

    void normalWindowIsSquareAndFollowsTheFont()
    {
        QVERIFY(Systray::instance()->useNormalWindow()); // no notification area offscreen
        QCOMPARE(window()->height(), int(510 * 1.12));
        QCOMPARE(window()->width(), window()->height());
        QVERIFY(window()->flags().testFlag(Qt::Window));
        QVERIFY(!window()->flags().testFlag(Qt::FramelessWindowHint));
    }

    void headerNamesTheAccount()
    {
        QTRY_COMPARE(item(QStringLiteral("currentAccountName"))->property("text").toString(), QStringLiteral("Ann A."));
    }

    void markupFromTheServerIsShownAsText()
    {
        const QString subject = QStringLiteral("<b>x</b><img src=\"%1/track\">").arg(_base.toString());
        // With an action the notification is a row of the list, not only a balloon.
        const QJsonArray actions { QJsonObject { { QStringLiteral("label"), QStringLiteral("Accept") },
            { QStringLiteral("link"), QString(_base.toString() + QStringLiteral("/test/actions/accept")) },
            { QStringLiteral("type"), QStringLiteral("POST") }, { QStringLiteral("primary"), true } } };
        _server.setNotifications(Ann,
            { Test::serverNotification(7, QStringLiteral("remote"),
                { { QStringLiteral("subject"), subject }, { QStringLiteral("message"), QStringLiteral("<i>m</i>") },
                    { QStringLiteral("actions"), actions } }),
                Test::serverNotification(8, QStringLiteral("remote"), { { QStringLiteral("actions"), actions } }) });
        // A fetch still running refuses another: ask until one more request went out.
        const auto before = Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").size();
        QVERIFY(QTest::qWaitFor([&] {
            _user->slotRefreshNotifications();
            QTest::qWait(10);
            return Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").size() > before;
        }, 5000));

        QTRY_VERIFY_WITH_TIMEOUT(rowWithSubject(subject), 10000);
        QCOMPARE(within(rowWithSubject(subject), QStringLiteral("activityMessage"))->property("text").toString(),
            QStringLiteral("<i>m</i>"));
        for (QQuickItem *label : itemsBelow(item(QStringLiteral("activityList")))) {
            if (label->inherits("QQuickText"))
                QVERIFY2(label->property("textFormat").toInt() == int(Qt::PlainText), qPrintable(label->property("text").toString()));
        }
        QTest::qWait(50);
        QVERIFY(Test::requestsTo(_server, QStringLiteral("/track")).isEmpty());
        QVERIFY(!item(QStringLiteral("noActivitiesLabel")));
    }

    void actionAndDismissReachTheServer()
    {
        const QString second = QStringLiteral("Notification 8");
        QTRY_VERIFY(rowWithSubject(second));
        QQuickItem *accept = within(rowWithSubject(second), QStringLiteral("activityActionButton_0"));
        QVERIFY(accept);
        QCOMPARE(accept->property("text").toString(), QStringLiteral("Accept"));
        click(accept);
        QTRY_COMPARE_WITH_TIMEOUT(Test::requestsTo(_server, QStringLiteral("/test/actions/accept"), "POST").size(), 1, 10000);
        QTRY_VERIFY(!rowWithSubject(second));

        QQuickItem *row = item(QStringLiteral("activityItem_0"));
        QVERIFY(row);
        click(within(row, QStringLiteral("dismissActivityButton")));
        QTRY_VERIFY_WITH_TIMEOUT(
            !Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications/7"), "DELETE").isEmpty(), 10000);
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
        // One account: its row needs no server line.
        QVERIFY(!item(QStringLiteral("accountRowServer")));
        QVERIFY(item(QStringLiteral("settingsMenuItem")));
        QMetaObject::invokeMethod(menu, "close");
        QTRY_VERIFY(!menu->property("visible").toBool());
    }

    void statusPageSetsTheChosenEmoji()
    {
        QMetaObject::invokeMethod(window(), "openUserStatus", Q_ARG(QVariant, 0));
        QObject *drawer = popup(QStringLiteral("userStatusDrawer"));
        QTRY_VERIFY(drawer->property("opened").toBool());
        QQuickItem *selector = item(QStringLiteral("userStatusSelector"));
        QVERIFY(selector);
        QObject *statusModel = selector->property("model").value<QObject *>();
        QVERIFY(statusModel);

        click(item(QStringLiteral("emojiButton")));
        QObject *emojiPopup = popup(QStringLiteral("emojiPopup"));
        QTRY_VERIFY(emojiPopup->property("opened").toBool());
        QTRY_VERIFY(item(QStringLiteral("emojiCategory_people")));
        click(item(QStringLiteral("emojiCategory_people")));
        QTRY_VERIFY(item(QStringLiteral("emojiCell")));
        QQuickItem *first = nullptr;
        for (QQuickItem *cell : itemsNamed(QStringLiteral("emojiCell"))) {
            if (!first || cell->y() < first->y() || (cell->y() == first->y() && cell->x() < first->x()))
                first = cell;
        }
        click(first);
        const QString grinning = QString::fromUtf8("\U0001F600");
        QTRY_COMPARE(statusModel->property("userStatusEmoji").toString(), grinning);
        QTRY_VERIFY(!emojiPopup->property("visible").toBool());
        QCOMPARE(item(QStringLiteral("emojiButton"))->property("text").toString(), grinning);

        QQuickItem *field = item(QStringLiteral("userStatusMessageField"));
        field->setProperty("text", QStringLiteral("Out for lunch"));
        click(item(QStringLiteral("setStatusButton")));
        QTRY_VERIFY_WITH_TIMEOUT(_server.userStatus(Ann).value(QStringLiteral("icon")).toString() == grinning, 10000);
        QCOMPARE(_server.userStatus(Ann).value(QStringLiteral("message")).toString(), QStringLiteral("Out for lunch"));
        QTRY_VERIFY_WITH_TIMEOUT(!drawer->property("visible").toBool(), 10000);
    }

    void awayReachesTheServer()
    {
        QMetaObject::invokeMethod(window(), "openUserStatus", Q_ARG(QVariant, 0));
        QObject *drawer = popup(QStringLiteral("userStatusDrawer"));
        QTRY_VERIFY(drawer->property("opened").toBool());
        click(item(QStringLiteral("awayStatusButton")));
        QTRY_VERIFY_WITH_TIMEOUT(_server.userStatus(Ann).value(QStringLiteral("status")).toString() == QLatin1String("away"), 10000);
        QMetaObject::invokeMethod(drawer, "close");
    }
};

TLN_TEST_WIDGETS_MAIN(TestTrayWindow)
#include "tst_traywindow.moc"
