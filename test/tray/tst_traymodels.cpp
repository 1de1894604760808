// The tray's other models against the test server: search, the status page, the sync summary, the
// call checker, the account list with its apps, the tray icon with its menu, and the QML module.

#include "traytestsupport.h"

#include "../common/messageboxanswer.h"
#include "activitylistmodel.h"
#include "callstatechecker.h"
#include "imageprovider.h"
#include "logger.h"
#include "pelliongui.h"
#include "progressdispatcher.h"
#include "syncstatussummary.h"
#include "trayimageprovider.h"
#include "theme.h"
#include "unifiedsearchresultslistmodel.h"
#include "userappsmodel.h"
#include "userstatusselectormodel.h"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Ann = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");

QJsonObject entry(const QString &title, const QString &resourceUrl = {})
{
    return QJsonObject { { QStringLiteral("title"), title }, { QStringLiteral("subline"), QStringLiteral("sub") },
        { QStringLiteral("resourceUrl"), resourceUrl }, { QStringLiteral("icon"), QStringLiteral("icon-folder") } };
}

/// A connector that only reports the errors a test gives it.
class ErrorConnector : public UserStatusConnector
{
public:
    void fetchUserStatus() override { }
    void fetchPredefinedStatuses() override { }
    void setUserStatus(const UserStatus &) override { }
    void clearMessage() override { }
    UserStatus userStatus() const override { return {}; }
    void fail(Error e) { Q_EMIT error(e); }
};
} // namespace

class TestTrayModels : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountState *_state = nullptr;
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_folder = nullptr;
    QString _local;

    User *user() const { return UserModel::instance()->findUserForAccount(_state); }

    Folder *addFolder(AccountState *state, const QString &alias)
    {
        const QString local = QFileInfo(Test::TestEnvironment::makeTempDir(alias)).canonicalFilePath();
        return _folderMan->addFolder(state, Test::definition(alias, local, QStringLiteral("/") + alias));
    }

    /// Ann, bo and cy each with an account again, whichever went before.
    void addThreeAccounts()
    {
        for (const QString &name : { Ann, QStringLiteral("bo"), QStringLiteral("cy") }) {
            bool known = false;
            for (const AccountStatePtr &state : AccountManager::instance()->accounts())
                known = known || state->account()->davUser() == name;
            if (!known)
                Test::addConnectedAccount(_base, name, name, Password, false);
        }
    }

    /// Ann's account with her folder "Docs", whichever tests went before: some remove accounts
    /// or folders, and every test must also pass alone.
    void ensureAnnIsConnected()
    {
        bool known = false;
        for (const AccountStatePtr &state : AccountManager::instance()->accounts())
            known = known || state.data() == _state;
        if (!known) {
            _state = Test::addConnectedAccount(_base, QStringLiteral("0"), Ann, Password);
            _folder = nullptr;
        }
        bool folderKnown = false;
        for (Folder *folder : _folderMan->map())
            folderKnown = folderKnown || folder == _folder;
        if (!folderKnown) {
            _local = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("docs"))).canonicalFilePath();
            QDir().mkpath(_local + QStringLiteral("/Sub"));
            Test::writeFile(_local + QStringLiteral("/Sub/a.txt"), "a");
            _folder = _folderMan->addFolder(_state, Test::definition(QStringLiteral("Docs"), _local, QStringLiteral("/Docs")));
        }
    }

private Q_SLOTS:
    void init()
    {
        // The first test looks at the program before any account exists.
        if (QLatin1String(QTest::currentTestFunction()) != QLatin1String("withoutAccountsTheIconAsksToSignIn"))
            ensureAnnIsConnected();
    }

    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        for (const QString &name : { Ann, QStringLiteral("bo"), QStringLiteral("cy") })
            _server.addUser(name, Password);
        _server.mergeCapabilities(TestServer::trayCapabilities());
        _server.mkdir(Ann, QStringLiteral("Docs"));
        _folderMan = std::make_unique<FolderMan>();
        Logger::instance();
        Test::startCapturingMessages();
    }

    void cleanupTestCase()
    {
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
    }

    // ---- the tray icon without any account ---------------------------------------------------

    void withoutAccountsTheIconAsksToSignIn()
    {
        PellionGui gui;
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(Systray::instance()->toolTip(), QStringLiteral("Please sign in"));
        Test::capturedMessages().clear();
        gui.slotTrayClicked(QSystemTrayIcon::Trigger);
        QCOMPARE(Test::countMessages(QStringLiteral("No configured folders yet, starting setup wizard")), 1);
        QCOMPARE(Test::countMessages(QStringLiteral("Running the account wizard")), 1);
        gui.slotTrayClicked(QSystemTrayIcon::DoubleClick);
        QCOMPARE(Test::countMessages(QStringLiteral("Running the account wizard")), 1);
        QCOMPARE(Systray::instance()->menu()->actions().first()->text(), QStringLiteral("Add account"));
    }

    void connectTheAccount()
    {
        QVERIFY(_state->isConnected());
        QVERIFY(user());
        QVERIFY(_folder);
        QVERIFY(QFile::exists(_local + QStringLiteral("/Sub/a.txt")));
    }

    // ---- avatars ----------------------------------------------------------------------------

    void avatarImages_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QRgb>("centre"); // 0: a null image
        QTest::newRow("another user's server avatar")
            << QStringLiteral("user-id=bo/local-account:%1") << TestServer::avatarRgb(QStringLiteral("bo"));
        QTest::newRow("unknown account") << QStringLiteral("user-id=bo/local-account:nobody") << QRgb(0);
        QTest::newRow("own account") << QStringLiteral("0") << qRgb(255, 0, 0);
        QTest::newRow("the id is read as a number") << QStringLiteral("00") << qRgb(255, 0, 0);
        QTest::newRow("no number reads as 0") << QStringLiteral("abc") << qRgb(255, 0, 0);
        QTest::newRow("no account of that id") << QStringLiteral("7") << QRgb(0);
    }

    void avatarImages()
    {
        QFETCH(QString, id);
        QFETCH(QRgb, centre);
        QImage red(64, 64, QImage::Format_ARGB32);
        red.fill(Qt::red);
        _state->account()->setAvatar(red);
        ImageProvider provider;
        std::unique_ptr<QQuickImageResponse> response(
            provider.requestImageResponse(id.arg(_state->account()->displayName()), QSize(64, 64)));
        QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
        QVERIFY(finished.wait());
        const QImage image = static_cast<ImageResponse *>(response.get())->image();
        if (centre == 0) {
            QVERIFY(image.isNull());
        } else {
            QVERIFY(!image.isNull());
            QCOMPARE(image.pixel(image.width() / 2, image.height() / 2) & 0xffffff, centre & 0xffffff);
        }
    }

    // ---- unified search ----------------------------------------------------------------------

    void searchAsksEachProviderOnceTypingStops()
    {
        _server.setSearchProviders(
            QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("mail") },
                             { QStringLiteral("name"), QStringLiteral("Mail") }, { QStringLiteral("order"), 2 } },
                QJsonObject { { QStringLiteral("id"), QStringLiteral("files") },
                    { QStringLiteral("name"), QStringLiteral("Files") }, { QStringLiteral("order"), 1 } },
                QJsonObject { { QStringLiteral("id"), QStringLiteral("talk-message-current") },
                    { QStringLiteral("name"), QStringLiteral("Chat") } },
                QJsonObject { { QStringLiteral("id"), QStringLiteral("nameless") } } });
        QJsonArray files;
        for (int i = 0; i < 7; ++i)
            files.append(entry(QStringLiteral("report %1").arg(i), QStringLiteral("/index.php/f/%1").arg(i)));
        _server.setSearchEntries(QStringLiteral("files"), files, 5);
        _server.setSearchEntries(QStringLiteral("mail"), { entry(QStringLiteral("report mail")) }, 5);
        _server.clearRequestLog();

        UnifiedSearchResultsListModel *model = user()->getUnifiedSearchResultsListModel();
        model->setSearchTerm(QStringLiteral("repo"));
        model->setSearchTerm(QStringLiteral("report"));
        QVERIFY(model->waitingForSearchTermEditEnd());
        // The pause after typing ends here at once instead of after 800 ms.
        QVERIFY(QMetaObject::invokeMethod(model, "slotSearchTermEditingFinished"));
        QVERIFY(model->isSearchInProgress()); // also while the providers are asked for
        QTRY_VERIFY(!model->isSearchInProgress());
        QCOMPARE(Test::requestsTo(_server, QStringLiteral("/search/providers"), "GET").size(), 3);
        QCOMPARE(Test::requestsTo(_server, QStringLiteral("/search/providers/files/search")).size(), 1);
        QCOMPARE(Test::requestsTo(_server, QStringLiteral("/search/providers/mail/search")).size(), 1);
        QCOMPARE(Test::requestsTo(_server, QStringLiteral("talk-message-current")).size(), 0);
        QVERIFY(Test::requestsTo(_server, QStringLiteral("/search/providers/files/search"))
                    .first()
                    .query.contains("term=report"));

        const auto column = [model](int role) {
            QStringList values;
            for (int i = 0; i < model->rowCount(); ++i)
                values.append(model->index(i).data(role).toString());
            return values;
        };
        QCOMPARE(column(UnifiedSearchResultsListModel::ProviderIdRole),
            (QStringList { "files", "files", "files", "files", "files", "files", "mail" }));
        QCOMPARE(column(UnifiedSearchResultsListModel::TypeAsStringRole).at(5), QStringLiteral("FetchMoreTrigger"));
        QCOMPARE(model->index(0).data(UnifiedSearchResultsListModel::ResourceUrlRole).toUrl().toString(),
            _base.toString() + QStringLiteral("/index.php/f/0"));

        model->fetchMoreTriggerClicked(QStringLiteral("files"));
        QTRY_COMPARE(model->currentFetchMoreInProgressProviderId(), QString());
        QCOMPARE(column(UnifiedSearchResultsListModel::TitleRole).mid(0, 7),
            (QStringList { "report 0", "report 1", "report 2", "report 3", "report 4", "report 5", "report 6" }));
        QVERIFY(!column(UnifiedSearchResultsListModel::TypeAsStringRole).contains(QStringLiteral("FetchMoreTrigger")));

        // Errors are collected.
        _server.injectFault("GET", QStringLiteral("/search/providers/(files|mail)/search"), 500, {}, 2);
        model->setSearchTerm(QStringLiteral("again"));
        QVERIFY(QMetaObject::invokeMethod(model, "slotSearchTermEditingFinished"));
        QTRY_VERIFY(!model->isSearchInProgress());
        QCOMPARE(model->errorString().count(QStringLiteral("Search has failed for 'again'.")), 2);
        QCOMPARE(model->rowCount(), 0);
    }

    void fileResultsOpenOnlySyncedFolders_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("local");
        QTest::newRow("synced folder") << "dir=/Docs/Sub&scrollto=a.txt" << true;
        QTest::newRow("climbing") << "dir=/Docs/../Docs/Sub&scrollto=a.txt" << false;
        QTest::newRow("names a file") << "dir=/Docs/Sub/a.txt&scrollto=b" << false;
        QTest::newRow("not synced") << "dir=/Other&scrollto=a.txt" << false;
    }

    void fileResultsOpenOnlySyncedFolders()
    {
        QFETCH(QString, query);
        QFETCH(bool, local);
        Test::UrlCatcher catcher;
        const QUrl url(_base.toString() + QStringLiteral("/index.php/apps/files/?") + query);
        user()->getUnifiedSearchResultsListModel()->resultClicked(QStringLiteral("files"), url);
        QCOMPARE(catcher.urls.size(), 1);
        QCOMPARE(catcher.urls.first(), local ? QUrl::fromLocalFile(_local + QStringLiteral("/Sub")) : url);
    }

    void folderOpenActionOpensTheFolderThroughTheUrlHandler()
    {
        PellionGui gui;
        Test::UrlCatcher catcher;
        gui.slotFolderOpenAction(QStringLiteral("no such folder"));
        QVERIFY(catcher.urls.isEmpty());
        gui.slotFolderOpenAction(_folder->alias());
        QCOMPARE(catcher.urls, QList<QUrl> { QUrl::fromLocalFile(_folder->path()) });
    }

    // ---- server images ----------------------------------------------------------------------

    void serverImagesFallBackOnlyOnEmptyAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("shown");
        QTest::newRow("an empty list tries the fallback") << QByteArray("[]") << true;
        QTest::newRow("an undecodable body ends without image") << QByteArray("not an image") << false;
    }

    void serverImagesFallBackOnlyOnEmptyAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, shown);
        QVERIFY(_server.putFile(Ann, QStringLiteral("icon.bin"), body));
        const QString url = _base.toString() + QStringLiteral("/remote.php/dav/files/ann/icon.bin");
        TrayImageProvider provider;
        std::unique_ptr<QQuickImageResponse> response(
            provider.requestImageResponse(url + QStringLiteral(";:/client/theme/change.svg"), QSize(32, 32)));
        QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
        QVERIFY(finished.wait());
        QCOMPARE(!static_cast<AsyncImageResponse *>(response.get())->image().isNull(), shown);
    }

    // ---- user status ------------------------------------------------------------------------

    void onlineStateSendsTheWholeEditedStatus()
    {
        UserStatusSelectorModel model;
        model.setUserIndex(UserModel::instance()->findUserIdForAccount(_state));
        QTRY_VERIFY(!model.predefinedStatuses().isEmpty());
        QSignalSpy finished(&model, &UserStatusSelectorModel::finished);

        // The state already shown sends nothing.
        _server.clearRequestLog();
        model.setOnlineStatus(model.onlineStatus());
        QCOMPARE(Test::requestsTo(_server, QStringLiteral("/user_status/"), "PUT").size(), 0);

        model.setUserStatusEmoji(QStringLiteral("🍕"));
        model.setClearAt(UserStatusSelectorModel::ClearStageType::HalfHour);
        model.setUserStatusMessage(QStringLiteral("Lunch"));
        const auto other = model.onlineStatus() == UserStatus::OnlineStatus::Away ? UserStatus::OnlineStatus::DoNotDisturb
                                                                                  : UserStatus::OnlineStatus::Away;
        model.setOnlineStatus(other);
        // The state and the message are stored by a request each, and each answer is confirmed.
        QTRY_COMPARE(finished.size(), 2);
        const QJsonObject stored = _server.userStatus(Ann);
        QCOMPARE(stored[QStringLiteral("status")].toString(),
            other == UserStatus::OnlineStatus::Away ? QStringLiteral("away") : QStringLiteral("dnd"));
        QCOMPARE(stored[QStringLiteral("message")].toString(), QStringLiteral("Lunch"));
        QCOMPARE(stored[QStringLiteral("icon")].toString(), QStringLiteral("🍕"));
        QVERIFY(stored[QStringLiteral("clearAt")].toInteger() > QDateTime::currentSecsSinceEpoch());
    }

    void typingAfterAPredefinedStatusKeepsItsId()
    {
        UserStatusSelectorModel model;
        UserStatus predefined(QStringLiteral("meeting"), QStringLiteral("In a meeting"), QStringLiteral("📅"),
            UserStatus::OnlineStatus::Online, true, {});
        model.setPredefinedStatus(predefined);
        QVERIFY(model.editedStatus().messagePredefined());
        model.setUserStatusMessage(QStringLiteral("In a long meeting"));
        QVERIFY(!model.editedStatus().messagePredefined());
        QCOMPARE(model.editedStatus().id(), QStringLiteral("meeting"));
        model.setUserStatusEmoji(QStringLiteral("🍕"));
        QVERIFY(!model.editedStatus().messagePredefined());
        QCOMPARE(model.editedStatus().id(), QStringLiteral("meeting"));
    }

    void statusErrorTexts_data()
    {
        QTest::addColumn<UserStatusConnector::Error>("error");
        QTest::addColumn<QString>("text");
        using E = UserStatusConnector::Error;
        QTest::newRow("fetch") << E::CouldNotFetchUserStatus
                               << "Could not fetch status. Make sure you are connected to the server.";
        QTest::newRow("predefined")
            << E::CouldNotFetchPredefinedUserStatuses
            << "Could not fetch predefined statuses. Make sure you are connected to the server.";
        QTest::newRow("unsupported") << E::UserStatusNotSupported
                                     << "Status feature is not supported. You will not be able to set your status.";
        QTest::newRow("emojis") << E::EmojisNotSupported
                                << "Emojis are not supported. Some status functionality may not work.";
        QTest::newRow("set") << E::CouldNotSetUserStatus
                             << "Could not set status. Make sure you are connected to the server.";
        QTest::newRow("clear") << E::CouldNotClearMessage
                               << "Could not clear status message. Make sure you are connected to the server.";
    }

    void statusErrorTexts()
    {
        QFETCH(UserStatusConnector::Error, error);
        QFETCH(QString, text);
        auto connector = std::make_shared<ErrorConnector>();
        UserStatusSelectorModel model(connector, std::make_unique<DateTimeProvider>());
        connector->fail(error);
        QCOMPARE(model.errorMessage(), text);
    }

    void clearAtTexts_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("under a minute") << qint64(59) << "Less than a minute";
        QTest::newRow("90 s") << qint64(90) << "2 minutes";
        QTest::newRow("3601 s") << qint64(3601) << "2 hours";
        QTest::newRow("a day") << qint64(86400) << "1 day";
        QTest::newRow("far") << qint64(5000000000LL) << "57871 days";
    }

    void clearAtTexts()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(UserStatusSelectorModel::timeDifferenceToString(seconds), text);
    }

    // ---- sync summary -----------------------------------------------------------------------

    void summaryTexts()
    {
        SyncStatusSummary summary;
        summary.load();
        FolderTestAccess::setResult(*_folder, SyncResult::Error);
        Q_EMIT _folderMan->folderSyncStateChange(_folder);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Some files couldn't be synced!"));
        QCOMPARE(summary.syncStatusDetailString(), QStringLiteral("See below for errors"));
        FolderTestAccess::setResult(*_folder, SyncResult::Success, 1);
        Q_EMIT _folderMan->folderSyncStateChange(_folder);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Some files could not be synced!"));
        FolderTestAccess::setResult(*_folder, SyncResult::SyncRunning);
        Q_EMIT _folderMan->folderSyncStateChange(_folder);
        QVERIFY(summary.syncing());

        ProgressInfo progress;
        for (int i = 0; i < 10; ++i) {
            SyncFileItem item;
            item._file = QStringLiteral("f%1").arg(i);
            item._instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
            item._type = LowSyncEnums::ItemTypeFile;
            progress.adjustTotalsForFile(item);
            if (i < 3)
                progress.setProgressComplete(item);
        }
        Q_EMIT _folder->progressInfo(progress);
        QCOMPARE(qRound(summary.syncProgress() * 100), 30);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Syncing file 3 of 10"));

        FolderTestAccess::setResult(*_folder, SyncResult::Success);
        Q_EMIT _folderMan->folderSyncStateChange(_folder);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QVERIFY(!summary.syncing());
    }

    // A file of an encrypted folder that did not reach its place (its server copy does not
    // decrypt and was skipped after that error, another device held the folder's lock) is no
    // "All synced!", and such files do not hold back the folder's next runs either. A plain file
    // skipped after an error stays the warning it was.
    void summaryShowsEncryptedFilesThatDidNotSync_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QString>("text");
        QTest::newRow("unreadable server copy, skipped after its error")
            << int(SyncFileItem::BlacklistedError) << true << "Some files couldn't be synced!";
        QTest::newRow("upload refused: another device holds the lock")
            << int(SyncFileItem::NormalError) << true << "Some files couldn't be synced!";
        QTest::newRow("plain file skipped after its error")
            << int(SyncFileItem::BlacklistedError) << false << "All synced!";
    }

    void summaryShowsEncryptedFilesThatDidNotSync()
    {
        QFETCH(int, status);
        QFETCH(bool, encrypted);
        QFETCH(QString, text);
        SyncStatusSummary summary;
        summary.load();
        auto item = SyncFileItemPtr::create();
        item->_file = QStringLiteral("Vault/report.txt");
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
        item->_direction = SyncFileItem::Down;
        item->_status = SyncFileItem::Status(status);
        item->_errorString = QStringLiteral("The downloaded file could not be decrypted");
        item->_isInsideEncryptedFolder = encrypted;
        if (encrypted)
            item->_e2eEncryptionStatus = SyncFileItem::ItemEncryptionStatus::EncryptedMigratedV2_0;
        FolderTestAccess::finishRun(*_folder, { item });
        QCOMPARE(summary.syncStatusString(), text);
        if (encrypted)
            QVERIFY2(_folder->syncResult().errorStrings().join(QString()).contains(QLatin1String("Vault/report.txt")),
                qPrintable(_folder->syncResult().errorStrings().join(QLatin1Char('|'))));
        QCOMPARE(_folder->consecutiveFailingSyncs(), 0);
        FolderTestAccess::setResult(*_folder, SyncResult::Success);
        FolderTestAccess::clearErrors(*_folder);
        Q_EMIT _folderMan->folderSyncStateChange(_folder);
    }

    // What the folder learns after its run was shown must reach the line too: a pause, and a
    // conflict that the activity list found.
    void summaryFollowsPauseAndLaterConflicts()
    {
        SyncStatusSummary summary;
        summary.load();
        FolderTestAccess::setResult(*_folder, SyncResult::Success);
        Q_EMIT _folderMan->folderSyncStateChange(_folder);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));

        Q_EMIT ProgressDispatcher::instance()->folderConflicts(_folder->alias(), { QStringLiteral("a (conflicted copy).txt") });
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Some files could not be synced!"));

        FolderTestAccess::setResult(*_folder, SyncResult::Success);
        Q_EMIT _folderMan->folderSyncStateChange(_folder);
        _folder->setSyncPaused(true);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Sync paused"));
        _folder->setSyncPaused(false);
        FolderTestAccess::setResult(*_folder, SyncResult::Success);
        Q_EMIT _folderMan->folderSyncStateChange(_folder);
    }

    // ---- call checks ------------------------------------------------------------------------

    void callCheckerUsesTheServersApiAndStopsOnJoin_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("api");
        QTest::addColumn<QString>("idKey");
        QTest::newRow("21") << "21.0.5"
                            << "/api/v1/call/"
                            << "userId";
        QTest::newRow("22") << "22.0.0"
                            << "/api/v4/call/"
                            << "actorId";
    }

    void callCheckerUsesTheServersApiAndStopsOnJoin()
    {
        QFETCH(QString, version);
        QFETCH(QString, api);
        QFETCH(QString, idKey);
        const QString before = _state->account()->serverVersion();
        _state->account()->setServerVersion(version);
        _server.setCallParticipants(QStringLiteral("room1"), { QJsonObject { { idKey, QStringLiteral("bo") } } });
        _server.clearRequestLog();
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        checker.setAccountState(_state);
        checker.setToken(QStringLiteral("room1"));
        QVERIFY(checker.checking());
        QVERIFY(QMetaObject::invokeMethod(&checker, "slotStatusCheckTimerElapsed"));
        QTRY_COMPARE(Test::requestsTo(_server, api + QStringLiteral("room1")).size(), 1);
        QTest::qWait(50);
        QCOMPARE(stop.size(), 0);

        _server.setCallParticipants(QStringLiteral("room1"),
            { QJsonObject { { idKey, QStringLiteral("bo") } }, QJsonObject { { idKey, Ann } } });
        QTRY_VERIFY(QMetaObject::invokeMethod(&checker, "slotStatusCheckTimerElapsed") && stop.size() == 1);
        QVERIFY(!checker.checking());
        _state->account()->setServerVersion(before);
    }

    // ---- accounts and apps ------------------------------------------------------------------

    void appsLeaveOutTheFeaturedChatApp()
    {
        _server.setNavigationApps(QJsonArray {
            QJsonObject { { QStringLiteral("id"), QStringLiteral("files") },
                { QStringLiteral("name"), QStringLiteral("Files") }, { QStringLiteral("href"), _base.toString() } },
            QJsonObject { { QStringLiteral("id"), QStringLiteral("murmel") },
                { QStringLiteral("name"), QStringLiteral("Chat") }, { QStringLiteral("href"), _base.toString() } } });
        QSignalSpy apps(_state, &AccountState::hasFetchedNavigationApps);
        _state->fetchNavigationApps();
        QVERIFY(apps.wait());
        UserModel::instance()->setCurrentUserId(UserModel::instance()->findUserIdForAccount(_state));
        UserAppsModel::instance()->rebuildAppList();
        QCOMPARE(UserAppsModel::instance()->rowCount(), 1);
        QCOMPARE(UserAppsModel::instance()->index(0).data(UserAppsModel::NameRole).toString(), QStringLiteral("Files"));
        QVERIFY(user()->isFeaturedAppEnabled());
        QCOMPARE(user()->featuredAppIcon(), QStringLiteral("image://svgimage-custom-color/talk-app.svg"));
    }

    void removingAccountsChoosesTheCurrentOne_data()
    {
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("currentBefore"); // the old row of the user that is current afterwards
        QTest::newRow("before the current one") << 0 << 0 << 1;
        QTest::newRow("the current one") << 1 << 1 << 2;
        QTest::newRow("after the current one") << 2 << 1 << 1;
    }

    void removingAccountsChoosesTheCurrentOne()
    {
        QFETCH(int, removed);
        QFETCH(int, current);
        QFETCH(int, currentBefore);
        // Three users, the one in the middle current.
        addThreeAccounts();
        auto &users = *UserModel::instance();
        QTRY_COMPARE(users.rowCount(), 3);
        QStringList names;
        for (int i = 0; i < 3; ++i)
            names.append(users.index(i).data(UserModel::NameRole).toString());
        users.setCurrentUserId(1);
        Test::answerBox(QStringLiteral("confirmAccountRemovalBox"), QStringLiteral("Remove connection"));
        users.removeAccount(removed);
        QCOMPARE(users.rowCount(), 2);
        QCOMPARE(users.currentUserId(), current);
        QCOMPARE(users.currentUser()->name(), names.at(currentBefore));
        QVERIFY(users.currentUser()->isCurrentUser());
        int flagged = 0;
        for (int i = 0; i < users.rowCount(); ++i)
            flagged += users.index(i).data(UserModel::IsCurrentUserRole).toBool();
        QCOMPARE(flagged, 1);
    }

    void accountDeletedElsewhereLeavesTheList()
    {
        auto &users = *UserModel::instance();
        const int before = users.rowCount();
        const AccountStatePtr last = AccountManager::instance()->accounts().last();
        AccountManager::instance()->deleteAccount(last.data());
        QCOMPARE(users.rowCount(), before - 1);
        QCOMPARE(users.findUserIdForAccount(last.data()), -1);
    }

    // ---- the tray icon and its menu ---------------------------------------------------------

    void menuOffersPauseAndResumeForAll()
    {
        AccountState *state = AccountManager::instance()->accounts().first().data();
        Folder *a = addFolder(state, QStringLiteral("A"));
        Folder *b = addFolder(state, QStringLiteral("B"));
        addFolder(state, QStringLiteral("C"));
        b->setSyncPaused(true);
        QMenu *menu = Systray::instance()->menu();
        Q_EMIT menu->aboutToShow();
        QStringList visible;
        for (QAction *action : menu->actions()) {
            if (action->isVisible())
                visible.append(action->text());
        }
        QVERIFY(visible.contains(QStringLiteral("Pause sync for all")));
        QVERIFY(visible.contains(QStringLiteral("Resume sync for all")));

        // Pausing all leaves a folder of an account the manager does not know alone.
        AccountPtr strangerAccount
            = Test::makeWebFlowAccount(_base, QStringLiteral("x"), QStringLiteral("cy"), Password);
        AccountStatePtr stranger(new AccountState(strangerAccount));
        Folder *foreign = addFolder(stranger.data(), QStringLiteral("Foreign"));
        QVERIFY(foreign);
        Systray::instance()->setSyncIsPaused(true);
        QVERIFY(a->syncPaused());
        QVERIFY(!foreign->syncPaused());
        _folderMan->removeFolder(foreign);
        Systray::instance()->setSyncIsPaused(false);
    }

    void toolTipFollowsAccountsAndFolders()
    {
        PellionGui gui;
        addThreeAccounts();
        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 3);
        for (const AccountStatePtr &state : accounts)
            state->setState(AccountState::Connected);
        accounts.first()->setState(AccountState::Disconnected);
        accounts.last()->setState(AccountState::Disconnected);
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(Systray::instance()->toolTip(),
            QStringLiteral("Disconnected from %1, %2")
                .arg(accounts.first()->account()->displayName(), accounts.last()->account()->displayName()));
        for (const AccountStatePtr &state : accounts)
            state->setState(AccountState::Connected);
        for (Folder *folder : _folderMan->map())
            folder->setSyncPaused(true);
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(Systray::instance()->toolTip(), QStringLiteral("Account synchronization is disabled"));

        // A finished run recomputes the icon a little later, not at once.
        accounts.first()->setState(AccountState::Disconnected);
        ProgressInfo done;
        done.setStatus(ProgressInfo::Done);
        Q_EMIT ProgressDispatcher::instance()->progressInfo(QStringLiteral("A"), done);
        QCOMPARE(Systray::instance()->toolTip(), QStringLiteral("Account synchronization is disabled"));
        QTRY_COMPARE(Systray::instance()->toolTip(),
            QStringLiteral("Disconnected from %1").arg(accounts.first()->account()->displayName()));
        accounts.first()->setState(AccountState::Connected);

        // One folder with problems shows as synced unless conflicts are left.
        _folderMan->unloadAndDeleteAllFolders();
        Folder *only = addFolder(accounts.first().data(), QStringLiteral("Only"));
        const auto iconIs = [](SyncResult::Status status) {
            return Systray::instance()->icon().cacheKey() == Theme::instance()->syncStateIcon(status, true).cacheKey();
        };
        FolderTestAccess::setResult(*only, SyncResult::Problem);
        gui.slotComputeOverallSyncStatus();
        QVERIFY(iconIs(SyncResult::Success));
        FolderTestAccess::setResult(*only, SyncResult::Problem, 1);
        gui.slotComputeOverallSyncStatus();
        QVERIFY(iconIs(SyncResult::Problem));
    }

    // ---- the QML module ---------------------------------------------------------------------

    void qmlCreatesEveryTypeAndReadsEverySingleton()
    {
        PellionGui::registerQmlTypes();
        QQmlEngine engine;
        QSignalSpy warnings(&engine, &QQmlEngine::warnings);
        QQmlComponent component(&engine);
        component.setData(QByteArray("import QtQml\nimport ") + PellionGui::QmlModuleUri
                + " 1.0\n"
                  "QtObject {\n"
                  "  property QtObject summary: SyncStatusSummary {}\n"
                  "  property QtObject status: UserStatusSelectorModel {}\n"
                  "  property QtObject activities: ActivityListModel {}\n"
                  "  property QtObject sorted: SortedActivityListModel {}\n"
                  "  property QtObject call: CallStateChecker {}\n"
                  "  property int users: UserModel.numUsers()\n"
                  "  property int apps: UserAppsModel.rowCount()\n"
                  "  property string theme: Theme.appNameGUI\n"
                  "  property string tray: Systray.windowTitle\n"
                  "  property int away: UserStatus.Away\n"
                  "  property int more: Activity.DummyMoreActivitiesAvailableType\n"
                  "}\n",
            QUrl(QStringLiteral("qrc:/test.qml")));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        QCOMPARE(object->property("away").toInt(), int(UserStatus::OnlineStatus::Away));
        QCOMPARE(object->property("more").toInt(), int(Activity::DummyMoreActivitiesAvailableType));
        QVERIFY(!object->property("tray").toString().isEmpty());
        QCOMPARE(warnings.size(), 0);
    }
};

TLN_TEST_WIDGETS_MAIN(TestTrayModels)
#include "tst_traymodels.moc"
