// A tray user against the test server: server activities with their cap, server notifications
// with their ETags, balloons, chat replies, calls and actions, the rows of sync results and the
// group folders.

#include "ocsuserstatusconnector.h"
#include "traytestsupport.h"

#include "activitylistmodel.h"
#include "configfile.h"
#include "logger.h"
#include "progressdispatcher.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QSignalSpy>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
// The filter lambda must convert to a plain function pointer and so cannot capture anything. It
// finds the previous filter here, and null until installFilter() has returned.
QLoggingCategory::CategoryFilter previousFilter = nullptr;
const QString Ann = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
} // namespace

// One server, one account, one user and one synced folder serve the whole run. initTestCase()
// builds them in that order, and init() empties the rows, the request log, the faults and the
// captured messages before each test. Notification ids that were already shown are remembered
// beyond that, which is why several tests take care to use new ones. Most checks change the
// server's data, trigger a fetch or a signal, and then compare the model's rows with what the
// server logged.
class TestTrayUser : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Set once the server has started. Links in the test data are built on it, so that they have
    // the server's own origin.
    QUrl _base;
    // This pointer, _user and _folder are set in initTestCase() and are not deleted directly by
    // this class.
    AccountState *_state = nullptr;
    User *_user = nullptr;
    // Owns the folders, _folder among them. cleanupTestCase() unloads them before it lets this go.
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_folder = nullptr;
    // Canonical path of the synced directory, without a trailing slash: files are named by
    // appending "/name".
    QString _local;
    // Counts the rows of refusedActionsSendNothing() across its calls, to give each its own
    // notification id.
    int _refusedRows = 0;

    // Goes through _user, so it can only be called after initTestCase() has found the user.
    ActivityListModel *model() const { return _user->activityModel(); }

    // Returns the row shown for an activity, or -1 if there is none. Type and id are both
    // compared, since a server activity and a notification may carry the same number. The row is
    // valid only until the list changes.
    int rowOf(Activity::Type type, qint64 id) const
    {
        const ActivityList &rows = model()->displayedList();
        for (int i = 0; i < rows.size(); ++i) {
            if (rows.at(i)._type == type && rows.at(i)._id == id)
                return i;
        }
        return -1;
    }

    /// Asks for notifications until one more request went out: a fetch still running refuses.
    bool fetchNotifications()
    {
        // The log may already hold requests from earlier in the same test, so success is measured
        // as growth and not as a fixed number.
        const auto before
            = Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").size();
        // True means that a request reached the server's log, not that the model has handled the
        // answer. Callers therefore wait for rows or balloons with QTRY macros. After 5 seconds
        // without a new request the result is false.
        return QTest::qWaitFor(
            [&] {
                _user->slotRefreshNotifications();
                // Waiting runs the event loop, which the request needs to get out before the log
                // is counted again.
                QTest::qWait(10);
                return Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").size()
                    > before;
            },
            5000);
    }

    /// Asks for pages as a list view does while the model offers more.
    void pageLikeAView()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!model()->currentlyFetching(), 10000);
        // The limit of 20 pages keeps a model that never stops offering more from looping forever;
        // the check after the loop then fails instead.
        for (int page = 0; page < 20 && model()->canFetchMore({}); ++page) {
            model()->fetchMore({});
            QTRY_VERIFY_WITH_TIMEOUT(!model()->currentlyFetching(), 10000);
        }
        QVERIFY(!model()->canFetchMore({}));
    }

    void clearRows()
    {
        // Clearing the rows leaves the list of listed errors to their expiry: they go one by one.
        for (const Activity &error : model()->errorsList())
            model()->removeActivityFromActivityList(error);
        // Takes away the remaining rows and the activities known so far, so a later test can list
        // the same activity ids again.
        model()->slotRemoveAccount();
        // With the server's list emptied as well, the next fetch cannot bring back notifications
        // of an earlier test.
        _server.setNotifications(Ann, {});
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes before anything that reads or writes the configuration, so the run works in a
        // temporary directory and not in the user's own settings.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(Ann, Password, QStringLiteral("Ann A."));
        _server.mergeCapabilities(TestServer::trayCapabilities());
        // The href of this app is what the "more activities" row must link to.
        // activitiesStopAtOneHundredKnownOnes() compares it.
        _server.setNavigationApps(QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("activity") },
            { QStringLiteral("name"), QStringLiteral("Activity") },
            { QStringLiteral("href"), QString(_base.toString() + QStringLiteral("/apps/activity/")) } } });
        _folderMan = std::make_unique<FolderMan>();
        _state = Test::addConnectedAccount(_base, QStringLiteral("0"), Ann, Password);
        QVERIFY(_state->isConnected());
        // The spy has to exist before the fetch starts, or it could miss the signal. Without the
        // fetched apps the "more" row would lack its link.
        QSignalSpy apps(_state, &AccountState::hasFetchedNavigationApps);
        _state->fetchNavigationApps();
        QVERIFY(apps.wait());
        _user = UserModel::instance()->findUserForAccount(_state);
        QVERIFY(_user);
        // The temporary directory may lie behind a symbolic link. Resolving it here lets paths
        // built from _local be compared as strings with the paths the client reports.
        _local = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("docs"))).canonicalFilePath();
        // "Docs" is the alias that the progress signals further down must carry to reach this
        // user.
        _folder = _folderMan->addFolder(_state, Test::definition(QStringLiteral("Docs"), _local));
        QVERIFY(_folder);
        Systray::instance()->setIsOpen(true);
        // The tray's debug lines tell when a call window is asked for, whatever the rules say.
        previousFilter = QLoggingCategory::installFilter([](QLoggingCategory *category) {
            // Installing calls this for every category before the previous filter is stored.
            if (previousFilter)
                previousFilter(category);
            if (qstrcmp(category->categoryName(), "corvath.gui.systray") == 0)
                category->setEnabled(QtDebugMsg, true);
        });
        // The logger installs its own message handler: it comes first, the capture on top.
        Logger::instance();
        Test::startCapturingMessages();
    }

    void init()
    {
        // QTest calls init() before every data row too, so each row of a table starts with an
        // empty list.
        clearRows();
        _server.clearRequestLog();
        _server.clearFaults();
        // Several tests ask whether a message was logged at all, with a count above zero. A line
        // left from the test before would answer for them.
        Test::capturedMessages().clear();
    }

    void cleanupTestCase()
    {
        // The folders are unloaded while their manager still exists; only then is the manager
        // destroyed.
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
    }

    // ---- server activities ------------------------------------------------------------------

    void activitiesStopAtOneHundredKnownOnes()
    {
        QJsonArray activities;
        // With 120 activities the server has 20 more than the cap lets through, so paging must
        // stop because of the cap and not because the server runs dry.
        for (int id = 1; id <= 120; ++id)
            activities.append(Test::serverActivity(id));
        _server.setActivities(Ann, activities);
        model()->slotRefreshActivity();
        pageLikeAView();
        // The 100 activities plus the row that leads to the rest in the browser.
        QCOMPARE(model()->rowCount(), 101);
        const Activity last = model()->displayedList().last();
        QCOMPARE(last._type, Activity::DummyMoreActivitiesAvailableType);
        QCOMPARE(last._link.toString(), _base.toString() + QStringLiteral("/apps/activity/"));
        QVERIFY(!model()->canFetchMore({}));

        // The cap counts every activity known since the account came: a refresh that brings one
        // new activity lists it after the "more" row and ends with another "more" row.
        activities.append(Test::serverActivity(121));
        _server.setActivities(Ann, activities);
        model()->slotRefreshActivity();
        // The model offers no more pages here, so waiting for the single refresh is enough.
        QTRY_VERIFY_WITH_TIMEOUT(!model()->currentlyFetching(), 10000);
        QCOMPARE(model()->rowCount(), 103);
        // The old rows fill 0 to 100, with the first "more" row at 100. The new activity takes 101
        // and the second "more" row 102, which makes 103.
        QCOMPARE(rowOf(Activity::ActivityType, 121), 101);
        QCOMPARE(model()->displayedList().at(100)._type, Activity::DummyMoreActivitiesAvailableType);
        QCOMPARE(model()->displayedList().last()._type, Activity::DummyMoreActivitiesAvailableType);
        QVERIFY(!model()->canFetchMore({}));
        // The server is shared, so its activities are removed again and later refreshes bring
        // none.
        _server.setActivities(Ann, {});
    }

    void pagingMovesOnOverKnownActivities()
    {
        // A page of activities the list already holds must not be asked for again: paging goes
        // on to the older ones.
        QJsonArray activities;
        for (int id = 1; id <= 60; ++id)
            activities.append(Test::serverActivity(id));
        _server.setActivities(Ann, activities);
        model()->slotRefreshActivity();
        pageLikeAView();
        // Sixty is below the cap, so there is no "more" row to count.
        QCOMPARE(model()->rowCount(), 60);
        for (int id = 61; id <= 70; ++id)
            activities.append(Test::serverActivity(id));
        _server.setActivities(Ann, activities);
        // Only requests of the second refresh may count towards the three expected below.
        _server.clearRequestLog();
        model()->slotRefreshActivity();
        pageLikeAView();
        QCOMPARE(model()->rowCount(), 70);
        // The newest page, the older rest, and the empty page that ends paging.
        QCOMPARE(Test::requestsTo(_server, QStringLiteral("/activity/api/v2/activity"), "GET").size(), 3);
        _server.setActivities(Ann, {});
    }

    // ---- server notifications ---------------------------------------------------------------

    void notificationsEtagCycleAndBalloons()
    {
        // Each balloon is one guiLog signal. The spy lives through the whole test, so the counts
        // below add up: two single balloons first, then the summary as the third.
        QSignalSpy balloons(Logger::instance(), &Logger::guiLog);
        _server.setNotifications(Ann, { Test::serverNotification(1), Test::serverNotification(2) });
        QVERIFY(fetchNotifications());
        QTRY_COMPARE(balloons.size(), 2);
        QVERIFY(rowOf(Activity::NotificationType, 1) < 0); // no actions: a balloon only

        // Nothing new: the ETag sent back gets 304 and no balloon.
        QVERIFY(fetchNotifications());
        // last() needs a non-empty list, which fetchNotifications() has just ensured by seeing a
        // new request.
        QTRY_COMPARE(
            Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").last().status, 304);
        const auto requests = Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET");
        QVERIFY(!requests.last().header("If-None-Match").isEmpty());
        // The tag sent must be the one kept in the account state, which the 304 answer has left in
        // place.
        QCOMPARE(requests.last().header("If-None-Match"), _state->notificationsEtagResponseHeader());

        // Three new ones make one summary balloon and three rows.
        _server.setNotifications(
            Ann, { Test::serverNotification(3), Test::serverNotification(4), Test::serverNotification(5) });
        QVERIFY(fetchNotifications());
        QTRY_COMPARE(balloons.size(), 3);
        QCOMPARE(balloons.last().at(0).toString(), QStringLiteral("3 notification(s)"));
        // Unlike the first two, these notifications get rows even though they have no actions
        // either. Two are announced one by one, three are summed up.
        QCOMPARE(model()->rowCount(), 3);
    }

    void serverWithoutEtagsStillLists()
    {
        // This holds for the whole server, so the test turns ETags on again at its end.
        _server.setNotificationsEtag(false);
        QSignalSpy balloons(Logger::instance(), &Logger::guiLog);
        _server.setNotifications(Ann, { Test::serverNotification(11) });
        QVERIFY(fetchNotifications());
        QTRY_COMPARE(balloons.size(), 1);
        // The next list without ETag is read again; the shown id keeps the balloon from repeating.
        QVERIFY(fetchNotifications());
        QTRY_COMPARE(
            Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications"), "GET").last().status, 200);
        // One balloon is already there, so QTRY_COMPARE would pass at once. The wait gives a
        // wrongly repeated balloon time to show up.
        QTest::qWait(50);
        QCOMPARE(balloons.size(), 1);
        _server.setNotificationsEtag(true);
    }

    void notificationParametersReplaceTheSubjectsOwn()
    {
        // The name is the id in capitals, so a check can tell the two apart: "bob" gives "BOB".
        const auto parameter = [](const QString &id) {
            return QJsonObject { { QStringLiteral("type"), QStringLiteral("user") }, { QStringLiteral("id"), id },
                { QStringLiteral("name"), id.toUpper() } };
        };
        // The notification carries parameters twice: "file" and "actor" inside subject_rich, and
        // "user" in a field of its own.
        _server.setNotifications(Ann,
            { Test::serverNotification(31, QStringLiteral("chat"),
                { { QStringLiteral("object_id"), QStringLiteral("T/7") },
                    { QStringLiteral("subject_rich"),
                        QJsonArray { QStringLiteral("{file} from {actor}"),
                            QJsonObject { { QStringLiteral("file"), parameter(QStringLiteral("f")) },
                                { QStringLiteral("actor"), parameter(QStringLiteral("a")) } } } },
                    { QStringLiteral("subjectRichParameters"),
                        QJsonObject { { QStringLiteral("user"), parameter(QStringLiteral("bob")) } } } }) });
        QVERIFY(fetchNotifications());
        QTRY_VERIFY(rowOf(Activity::NotificationType, 31) >= 0);
        const Activity chat = model()->displayedList().at(rowOf(Activity::NotificationType, 31));
        // Only "user" may be left. A merge of both sets would also list "actor" and "file".
        QCOMPARE(chat._subjectRichParameters.keys(), QStringList { QStringLiteral("user") });
        QCOMPARE(chat._subjectRichParameters.value(QStringLiteral("user")).value<Activity::RichSubjectParameter>().name,
            QStringLiteral("BOB"));
        clearRows();
    }

    void chatReplyGoesInAFormBody()
    {
        const QJsonObject user { { QStringLiteral("user"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("user") },
                { QStringLiteral("id"), QStringLiteral("bob") },
                { QStringLiteral("name"), QStringLiteral("Bob") } } } };
        _server.setNotifications(Ann,
            { Test::serverNotification(21, QStringLiteral("chat"),
                { { QStringLiteral("object_id"), QStringLiteral("T/123") },
                    { QStringLiteral("subjectRichParameters"), user } }) });
        QVERIFY(fetchNotifications());
        QTRY_VERIFY(rowOf(Activity::NotificationType, 21) >= 0);
        const int row = rowOf(Activity::NotificationType, 21);
        const Activity chat = model()->displayedList().at(row);
        // The notification was sent without any actions, so the reply link comes from the client,
        // made for the chat type.
        QCOMPARE(chat._links.first().verb, QByteArray("REPLY"));
        // object_id is cut at the slash: "T/123" gives the conversation "T" and the message "123".
        QCOMPARE(chat._talkNotificationData.conversationToken, QStringLiteral("T"));
        QCOMPARE(chat._talkNotificationData.messageId, QStringLiteral("123"));
        QCOMPARE(chat._talkNotificationData.userAvatar, _base.toString() + QStringLiteral("/index.php/avatar/bob/128"));

        // The signal is emitted directly, in place of the tray window. The text contains + and &
        // on purpose: left unencoded in a form body, + would be read as a space and & would end
        // the field.
        Q_EMIT _user->sendReplyMessage(row, QStringLiteral("T"), QStringLiteral("1+1 & more"), QStringLiteral("123"));
        // The sent text shows up in the row only after the server has answered, hence the wait.
        QTRY_COMPARE(model()->index(row).data(ActivityListModel::TalkNotificationMessageSentRole).toString(),
            QStringLiteral("1+1 & more"));
        const auto posts = Test::requestsTo(_server, QStringLiteral("/apps/murmel/api/v1/chat/T"), "POST");
        QCOMPARE(posts.size(), 1);
        // The text belongs in the body. In the query it would be part of the request's URL.
        QVERIFY(!posts.first().query.contains("message"));
        QCOMPARE(_server.chatMessages().last()[QStringLiteral("message")].toString(), QStringLiteral("1+1 & more"));
        QCOMPARE(_server.chatMessages().last()[QStringLiteral("replyTo")].toString(), QStringLiteral("123"));

        // A failing reply marks nothing as sent and tells the user.
        QSignalSpy balloons(Logger::instance(), &Logger::guiLog);
        // The fault stays until init() clears it before the next test.
        _server.injectFault("POST", QStringLiteral("/murmel/api/v1/chat/"), 500);
        Q_EMIT _user->sendReplyMessage(row, QStringLiteral("T"), QStringLiteral("second"), QStringLiteral("123"));
        QTRY_COMPARE(balloons.size(), 1);
        QCOMPARE(balloons.first().at(0).toString(), QStringLiteral("Reply not sent"));
        // The row still shows the first reply: "second" was never accepted, so it must not replace
        // it.
        QCOMPARE(model()->index(row).data(ActivityListModel::TalkNotificationMessageSentRole).toString(),
            QStringLiteral("1+1 & more"));
    }

    void youngCallsAskForACallWindow_data()
    {
        QTest::addColumn<int>("age");
        QTest::addColumn<bool>("doNotDisturb");
        QTest::addColumn<bool>("rings");
        // The age is in seconds. The limit between a call that still rings and one that no longer
        // does lies somewhere between the 10 and 130 used here.
        QTest::newRow("young") << 10 << false << true;
        QTest::newRow("old") << 130 << false << false;
        QTest::newRow("do not disturb") << 10 << true << false;
    }

    void youngCallsAskForACallWindow()
    {
        QFETCH(int, age);
        QFETCH(bool, doNotDisturb);
        QFETCH(bool, rings);
        const auto connector = _state->account()->userStatusConnector();
        const auto wanted = doNotDisturb ? UserStatus::OnlineStatus::DoNotDisturb : UserStatus::OnlineStatus::Online;
        // The connector belongs to the shared account and keeps its status between rows. A change
        // is asked for, and waited for, only when the status differs.
        if (connector->userStatus().state() != wanted) {
            QSignalSpy set(connector.data(), &UserStatusConnector::userStatusSet);
            // This is a static cast without a check at run time: the account's connector really
            // has to be an OcsUserStatusConnector.
            qSharedPointerCast<OcsUserStatusConnector>(connector)->setOnlineStatus(wanted);
            QVERIFY(set.wait());
        }
        // Being static, the id goes on counting from row to row, so each call notification has a
        // number and a room of its own.
        static qint64 id = 30;
        ++id;
        _server.setNotifications(Ann,
            { Test::serverNotification(id, QStringLiteral("call"),
                { { QStringLiteral("object_id"), QStringLiteral("room%1").arg(id) },
                    { QStringLiteral("datetime"),
                        QDateTime::currentDateTimeUtc().addSecs(-age).toString(Qt::ISODate) } }) });
        QVERIFY(fetchNotifications());
        // This line is logged for all three rows, ringing or not. Waiting for it proves that the
        // notification was handled, without which the check for a missing call window could pass
        // too early.
        QTRY_VERIFY(Test::countMessages(QStringLiteral("Replying directly to Murmel conversation")) > 0);
        QTest::qWait(20);
        QCOMPARE(
            Test::countMessages(QStringLiteral("Starting a new call dialog for notification with id: ")) > 0, rings);
    }

    void actionAnswersRemoveTheRowActedOn_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("removed");
        QTest::newRow("100") << 100 << true;
        QTest::newRow("200") << 200 << true;
        QTest::newRow("202") << 202 << true;
        // The answer decides: 100, 200 and 202 count as done and take the row away, while 404
        // leaves it for another try.
        QTest::newRow("404") << 404 << false;
    }

    void actionAnswersRemoveTheRowActedOn()
    {
        QFETCH(int, code);
        QFETCH(bool, removed);
        const QJsonArray actions { QJsonObject { { QStringLiteral("label"), QStringLiteral("Accept") },
            { QStringLiteral("link"), QString(_base.toString() + QStringLiteral("/test/actions/accept")) },
            { QStringLiteral("type"), QStringLiteral("POST") }, { QStringLiteral("primary"), true } } };
        // Ids of their own per case: shown ids are not listed again.
        const qint64 first = 1000 + code * 2;
        const qint64 second = first + 1;
        _server.setNotifications(Ann,
            { Test::serverNotification(first, QStringLiteral("remote"), { { QStringLiteral("actions"), actions } }),
                Test::serverNotification(
                    second, QStringLiteral("remote"), { { QStringLiteral("actions"), actions } }) });
        QVERIFY(fetchNotifications());
        QTRY_COMPARE(model()->rowCount(), 2);
        _server.setActionStatus(code);
        // The late answer leaves time to remove the other row while the action is still under way.
        _server.setDelay(200);
        const int row = rowOf(Activity::NotificationType, second);
        model()->slotTriggerAction(row, 0);
        // Meanwhile the row before it goes: the stored row number is stale by the answer.
        model()->removeActivityFromActivityList(rowOf(Activity::NotificationType, first));
        // Once the first row is gone, rows behind it move up by one. The answer must find its
        // notification by id, or it would remove the wrong row or none.
        QTRY_COMPARE(Test::requestsTo(_server, QStringLiteral("/test/actions/accept"), "POST").size(), 1);
        _server.setDelay(0);
        // The reply code is logged when the answer is handled. For 404 this is the only sign that
        // it came, because the row stays.
        QTRY_VERIFY(Test::countMessages(QStringLiteral("Server Notification reply code")) > 0);
        QCOMPARE(rowOf(Activity::NotificationType, second) < 0, removed);
        _server.setActionStatus(200);
    }

    void refusedActionsSendNothing_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("verb");
        // %1 becomes the server's real port, so only the host name differs, and that alone makes
        // it another origin.
        QTest::newRow("other origin") << QStringLiteral("http://localhost:%1/test/actions/x") << QStringLiteral("POST");
        QTest::newRow("other port") << QStringLiteral("http://127.0.0.1:1/test/actions/x") << QStringLiteral("POST");
        // %2 becomes the server's own address. The origin is right here, which leaves the verb as
        // the only reason to refuse.
        QTest::newRow("patch") << QStringLiteral("%2/test/actions/x") << QStringLiteral("PATCH");
        QTest::newRow("invalid url") << QStringLiteral("http://") << QStringLiteral("POST");
        // The client uses this verb for its own rows. Coming from the server it must have no
        // effect, or a notification could change which folders are synced.
        QTest::newRow("own verb from the server")
            << QStringLiteral("%2/test/actions/x") << QStringLiteral("BLACKLIST_FOLDER");
    }

    void refusedActionsSendNothing()
    {
        QFETCH(QString, link);
        QFETCH(QString, verb);
        link = link.replace(QStringLiteral("%1"), QString::number(_base.port()))
                   .replace(QStringLiteral("%2"), _base.toString());
        const QJsonArray actions { QJsonObject { { QStringLiteral("label"), QStringLiteral("Do") },
            { QStringLiteral("link"), link }, { QStringLiteral("type"), verb } } };
        // An id of its own for each row: a notification once shown is not listed again.
        const int id = 51 + _refusedRows++;
        // object_name points to a path inside the synced folder, so the blacklist verb would have
        // something to act on if it were let through.
        _server.setNotifications(Ann,
            { Test::serverNotification(id, QStringLiteral("remote"),
                { { QStringLiteral("actions"), actions },
                    { QStringLiteral("object_name"), QString(_local + QStringLiteral("/sub")) } }) });
        QVERIFY(fetchNotifications());
        QTRY_COMPARE(model()->rowCount(), 1);
        model()->slotTriggerAction(0, 0);
        QTest::qWait(50);
        // No method is given, so a request of any kind below this path would be counted.
        QCOMPARE(Test::requestsTo(_server, QStringLiteral("/test/actions/")).size(), 0);
        QCOMPARE(model()->rowCount(), 1);
        bool ok = false;
        // The selective sync blacklist must still be empty, above all in the row with
        // BLACKLIST_FOLDER.
        QCOMPARE(_folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList());
        // Nothing waits for an answer that never comes: later fetches still run.
        QVERIFY(fetchNotifications());
    }

    void dismissSendsDelete()
    {
        // An action is needed for the notification to get a row at all: a single one without
        // actions is only a balloon.
        const QJsonArray actions { QJsonObject { { QStringLiteral("label"), QStringLiteral("Open") },
            { QStringLiteral("link"), _base.toString() }, { QStringLiteral("type"), QStringLiteral("WEB") } } };
        _server.setNotifications(Ann,
            { Test::serverNotification(61, QStringLiteral("remote"), { { QStringLiteral("actions"), actions } }) });
        QVERIFY(fetchNotifications());
        QTRY_COMPARE(model()->rowCount(), 1);
        model()->slotTriggerDismiss(0);
        // The notification's id is the last part of the path. The row number passed to the slot is
        // used only to look it up.
        QTRY_COMPARE(
            Test::requestsTo(_server, QStringLiteral("/notifications/api/v2/notifications/61"), "DELETE").size(), 1);
        QTRY_COMPARE(model()->rowCount(), 0);
        QVERIFY(_server.notifications(Ann).isEmpty());
    }

    // ---- sync rows --------------------------------------------------------------------------

    void syncRowsOfCompletedItems()
    {
        // The item below only describes an upload. The file itself has to exist too, as it would
        // after a real sync.
        QVERIFY(Test::writeFile(_local + QStringLiteral("/new.txt"), "created here"));
        auto item = SyncFileItemPtr::create();
        item->_file = QStringLiteral("new.txt");
        item->_originalFile = item->_file;
        item->_direction = SyncFileItem::Up;
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
        item->_type = LowSyncEnums::ItemTypeFile;
        item->_status = SyncFileItem::Success;
        // The signal reaches the user through the folder alias. The row is checked straight after,
        // without waiting, so the handling has to happen within the emit.
        Q_EMIT ProgressDispatcher::instance()->itemCompleted(QStringLiteral("Docs"), item, ErrorCategory::NoError);
        QCOMPARE(model()->rowCount(), 1);
        const Activity created = model()->displayedList().first();
        QCOMPARE(created._message, QStringLiteral("You created new.txt"));
        QCOMPARE(created._previews.size(), 1);
        QVERIFY(created._previews.first().source.endsWith(QLatin1String("/filetypes/text.svg")));

        // A change made on the server makes no row.
        auto down = SyncFileItemPtr::create(*item);
        down->_direction = SyncFileItem::Down;
        down->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC;
        Q_EMIT ProgressDispatcher::instance()->itemCompleted(QStringLiteral("Docs"), down, ErrorCategory::NoError);
        QCOMPARE(model()->rowCount(), 1);

        // A refused upload is an error row.
        auto refused = SyncFileItemPtr::create(*item);
        refused->_status = SyncFileItem::NormalError;
        refused->_errorString = QStringLiteral("Insufficient Storage");
        Q_EMIT ProgressDispatcher::instance()->itemCompleted(
            QStringLiteral("Docs"), refused, ErrorCategory::InsufficientRemoteStorage);
        // The refused upload is added next to the row of the successful one, although both name
        // the same file. It is also kept in the list of errors.
        QCOMPARE(model()->rowCount(), 2);
        QCOMPARE(model()->errorsList().size(), 1);
        QCOMPARE(model()->errorsList().first()._subject, QStringLiteral("Insufficient Storage"));

        // Another account's folder alias is not this user's.
        Q_EMIT ProgressDispatcher::instance()->itemCompleted(QStringLiteral("Nobody"), item, ErrorCategory::NoError);
        QCOMPARE(model()->rowCount(), 2);
    }

    void renamedRowOpensTheNewName()
    {
        // Only the new name exists on disk, as after a real rename. A row that opened before.txt
        // would lead nowhere.
        QVERIFY(Test::writeFile(_local + QStringLiteral("/after.txt"), "renamed"));
        auto item = SyncFileItemPtr::create();
        item->_file = QStringLiteral("before.txt");
        item->_originalFile = item->_file;
        item->_renameTarget = QStringLiteral("after.txt");
        item->_direction = SyncFileItem::Up;
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME;
        item->_type = LowSyncEnums::ItemTypeFile;
        item->_status = SyncFileItem::Success;
        // The slot is called directly with the folder, so no alias has to be looked up.
        _user->processCompletedSyncItem(_folder, item);
        QCOMPARE(model()->index(0).data(ActivityListModel::PathRole).toString(), _local + QStringLiteral("/after.txt"));
    }

    void folderErrorsGoOneByOne()
    {
        Q_EMIT ProgressDispatcher::instance()->syncError(
            QStringLiteral("Docs"), QStringLiteral("first"), ErrorCategory::GenericError);
        Q_EMIT ProgressDispatcher::instance()->syncError(
            QStringLiteral("Docs"), QStringLiteral("second"), ErrorCategory::GenericError);
        QCOMPARE(model()->rowCount(), 2);
        // Errors are listed in the order they came, so row 0 is "first". Removing it must leave
        // the other one, even though both belong to the same folder and category.
        model()->removeActivityFromActivityList(0);
        QCOMPARE(model()->rowCount(), 1);
        QCOMPARE(model()->displayedList().first()._subject, QStringLiteral("second"));
        // The separate list of errors has to shrink along with the rows.
        QCOMPARE(model()->errorsList().size(), 1);
    }

    void retryAllUploadsSyncsTheFolder()
    {
        // The category matters: for full remote storage the row carries the retry link as its
        // first action.
        Q_EMIT ProgressDispatcher::instance()->syncError(
            QStringLiteral("Docs"), QStringLiteral("Storage is full"), ErrorCategory::InsufficientRemoteStorage);
        QCOMPARE(model()->rowCount(), 1);
        QCOMPARE(model()->displayedList().first()._links.first().label, QStringLiteral("Retry all uploads"));
        QSignalSpy started(_folder, &Folder::syncStarted);
        model()->slotTriggerAction(0, 0);
        QVERIFY(started.wait(10000));
        // The sync is left to finish, so that it does not run on into the next tests, which use
        // the same folder and its journal.
        QTRY_VERIFY_WITH_TIMEOUT(!_folder->isBusy(), 10000);
    }

    // ---- group folders ----------------------------------------------------------------------

    void groupFoldersSortedWithTheLocalFolderFirst()
    {
        // The input is unsorted and untidy: "A//B" must become "A/B", and "//" has no name left
        // and is dropped. "Docs" is a group folder here, apart from the local folder with the same
        // alias.
        _server.setGroupFolders(Ann,
            { QStringLiteral("Projects/2024"), QStringLiteral("Docs"), QStringLiteral("A//B"), QStringLiteral("//") });
        QSignalSpy changed(_user, &User::groupFoldersChanged);
        _user->slotFetchGroupFolders();
        QVERIFY(changed.wait());
        QStringList fullPaths, names, parents;
        for (const QVariant &v : _user->groupFolders()) {
            const auto info = v.value<TrayFolderInfo>();
            fullPaths.append(info._fullPath);
            names.append(info._name);
            parents.append(info._parentPath);
        }
        QCOMPARE(fullPaths,
            (QStringList {
                _folder->path(), QStringLiteral("A/B"), QStringLiteral("Docs"), QStringLiteral("Projects/2024") }));
        // mid(1) leaves out the local folder. The name is the part after the last slash, so
        // "Projects/2024" gives "2024" with the parent "Projects", and "Docs" has an empty parent.
        QCOMPARE(names.mid(1), (QStringList { QStringLiteral("B"), QStringLiteral("Docs"), QStringLiteral("2024") }));
        QCOMPARE(parents.mid(1), (QStringList { QStringLiteral("A"), QString(), QStringLiteral("Projects") }));

        // The same list again announces nothing.
        _user->slotFetchGroupFolders();
        // An unwanted second signal needs time to arrive; the count alone would already be right
        // before the answer is in.
        QTest::qWait(100);
        QCOMPARE(changed.size(), 1);
    }

    void groupFoldersOpenLocallyOrInTheBrowser_data()
    {
        QTest::addColumn<QString>("remotePath");
        QTest::addColumn<bool>("local");
        QTest::newRow("synced folder") << "Projects" << true;
        QTest::newRow("not synced") << "Elsewhere" << false;
        QTest::newRow("a file") << "Projects/notes.txt" << false;
        // The path leads back to the same folder on disk, yet it is not opened locally: a path
        // with ".." in it goes to the browser.
        QTest::newRow("climbing") << "Projects/../Projects" << false;
    }

    void groupFoldersOpenLocallyOrInTheBrowser()
    {
        QFETCH(QString, remotePath);
        QFETCH(bool, local);
        QVERIFY(QDir().mkpath(_local + QStringLiteral("/Projects")));
        QVERIFY(Test::writeFile(_local + QStringLiteral("/Projects/notes.txt"), "x"));
        // The folder and the file are both put in the journal as synced. The row for the file
        // therefore tests the item's type and not a missing record.
        for (const auto &[path, type] : { std::pair { QByteArray("Projects"), LowSyncEnums::ItemTypeDirectory },
                 std::pair { QByteArray("Projects/notes.txt"), LowSyncEnums::ItemTypeFile } }) {
            SyncJournalFileRecord record;
            record._path = path;
            record._type = type;
            record._etag = "e";
            record._fileId = path;
            record._remotePerm = RemotePermissions::fromDbValue(" ");
            QVERIFY(_folder->journalDb()->setFileRecord(record));
        }
        // Has to exist before the call below, so that the URL ends up in its list instead of being
        // opened on the desktop.
        Test::UrlCatcher catcher;
        _user->openFolderLocallyOrInBrowser(remotePath);
        QCOMPARE(catcher.urls.size(), 1);
        if (local) {
            QCOMPARE(catcher.urls.first(), QUrl::fromLocalFile(_local + QStringLiteral("/Projects")));
        } else {
            // The browser gets the files page with the remote path in "dir", exactly as it was
            // passed in, even for the climbing path. It is compared decoded, because slashes may
            // be escaped in the query.
            QCOMPARE(catcher.urls.first().path(), QStringLiteral("/index.php/apps/files/"));
            QCOMPARE(
                QUrlQuery(catcher.urls.first()).queryItemValue(QStringLiteral("dir"), QUrl::FullyDecoded), remotePath);
        }
    }
};

TLN_TEST_WIDGETS_MAIN(TestTrayUser)
#include "tst_trayuser.moc"
