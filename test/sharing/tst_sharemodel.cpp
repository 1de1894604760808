// The share model and its share manager over real sockets against the test server, for items of
// a sync folder that ran once.

#include "testenvironment.h"
#include "sharingtestsupport.h"

#include "filedetails/sortedsharemodel.h"
#include "folderusersmetadataupdate.h"
#include "ocssharejob.h"
#include "socketapi/getorcreatepubliclinkshare.h"
#include "socketapi/socketapi.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QMessageBox>
#include <QJsonDocument>
#include <QLoggingCategory>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Ann = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");

/// A metadata update that answers as the test says, recording what it was asked.
class FakeMetadataUpdate : public FolderUsersMetadataUpdate
{
public:
    // Static because the model creates the updates through the factory and the test has no handle
    // on the instances. The values outlive a slot, so a slot clears the list before it counts.
    static inline QList<Request> requests;
    // Read when the queued answer runs, not when start() is called. The value 200 means success
    // and goes with an empty message; others carry an error text.
    static inline int answer = 200;
    using FolderUsersMetadataUpdate::FolderUsersMetadataUpdate;
    void start(bool) override
    {
        // The answer is queued, so finished() arrives after start() has returned, as it would from
        // the network. With this object as context the call is dropped if the update is destroyed
        // first.
        requests.append(request());
        QMetaObject::invokeMethod(this, [this] { Q_EMIT finished(answer, answer == 200 ? QString() : QStringLiteral("no certificate")); }, Qt::QueuedConnection);
    }
};
} // namespace

// The slots share one server, one account and one synced folder, and run in the order written. A
// share left on an item would show up as an extra row for a later slot, so slots that make shares
// through a model delete them before they end.
class TestShareModel : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // A raw pointer, like _folder; the slots use both but delete neither. The folder is unloaded
    // through _folderMan in cleanupTestCase().
    AccountState *_state = nullptr;
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_folder = nullptr;
    QString _root;

    QString local(const QString &relative) const { return _root + QLatin1Char('/') + relative; }

    /// A model of the item, once its first share list and its PROPFIND are in.
    std::unique_ptr<ShareModel> modelFor(const QString &relative)
    {
        auto model = std::make_unique<ShareModel>();
        // The tester follows the model's signals and fails the test on an inconsistent row change.
        // As a child of the model it goes away with it.
        new QAbstractItemModelTester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest, model.get());
        model->setAccountState(_state);
        model->setLocalPath(local(relative));
        Test::waitUntil([&model] { return model->hasInitialShareFetchCompleted() && !model->fetchOngoing(); });
        return model;
    }

    /// The requests to the sharing API: a folder sync the share changes asked for may talk to the
    /// server at any moment, and says nothing about what the model sent.
    QList<TestServer::LoggedRequest> sharingRequests() const
    {
        // Copies the log first, then filters, so the server's own log stays complete for slots
        // that read it directly.
        QList<TestServer::LoggedRequest> requests = _server.requestLog();
        requests.removeIf([](const TestServer::LoggedRequest &r) { return !r.path.contains(QLatin1String("/apps/files_sharing/")); });
        return requests;
    }

    /// The body of the last request that made a share.
    QByteArray lastCreationBody() const
    {
        // Searches from the newest request backwards. An empty result means that no POST to the
        // sharing API is in the log, which slots use to show that nothing was created; they clear
        // the log first to make that meaningful.
        const auto requests = sharingRequests();
        for (auto it = requests.crbegin(); it != requests.crend(); ++it) {
            if (it->method == "POST")
                return it->body;
        }
        return {};
    }

    // Server and account get the same capabilities, so the rules that the model applies and those
    // that the server enforces agree without a new fetch. A key passed in replaces the old value
    // as a whole, while other keys of files_sharing stay: a new "public" object drops the rules
    // the previous one held.
    void setCapabilities(const QJsonObject &sharing)
    {
        QJsonObject caps = _server.capabilities();
        QJsonObject files = caps.value(QLatin1String("files_sharing")).toObject();
        for (auto it = sharing.begin(); it != sharing.end(); ++it)
            files.insert(it.key(), it.value());
        caps.insert(QStringLiteral("files_sharing"), files);
        _server.setCapabilities(caps);
        _state->account()->setCapabilities(caps.toVariantMap());
    }

    // Includes "enabled", because setCapabilities() replaces the entire "public" object and
    // sharing by link would otherwise lose that setting.
    static QJsonObject publicRule(const char *key, const QJsonObject &rule)
    {
        return { { QStringLiteral("public"), QJsonObject { { QStringLiteral("enabled"), true }, { QLatin1String(key), rule } } } };
    }

    // Looks at the server's store, not at the model. An empty object means that the share does not
    // exist there, which is how slots check a deletion.
    QJsonObject record(const QString &id) const
    {
        for (const QJsonObject &r : _server.shareRecords()) {
            if (r.value(QLatin1String("id")).toString() == id)
                return r;
        }
        return {};
    }

    // Reads the journal anew at each call, so a change made by the sharing code is seen.
    QByteArray journalEtag(const QString &path) const
    {
        SyncJournalFileRecord rec;
        _folder->journalDb()->getFileRecord(path, &rec);
        return rec._etag;
    }

    // Loads the record before writing it back, so that its other fields keep their values.
    void setJournalEtag(const QString &path, const QByteArray &etag)
    {
        SyncJournalFileRecord rec;
        _folder->journalDb()->getFileRecord(path, &rec);
        rec._etag = etag;
        _folder->journalDb()->setFileRecord(rec);
    }

private Q_SLOTS:
    // The order matters: users, shares and files have to exist on the server before the sync runs,
    // and the journal records changed further down exist only after it has.
    void initTestCase()
    {
        // Comes before the first ConfigFile, so that the settings go to a temporary directory and
        // not to the user's own.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        QVERIFY(_server.start().isValid());
        _server.addUser(Ann, Password, QStringLiteral("Ann A."));
        _server.addUser(QStringLiteral("bob"), Password, QStringLiteral("Bob B."));
        _server.addUser(QStringLiteral("carol"), Password, QStringLiteral("Carol C."));
        // Has the same display name as bob on purpose; recipientsOfOneNameShowTheirIds() needs the
        // clash.
        _server.addUser(QStringLiteral("bob2"), Password, QStringLiteral("Bob B."));
        QString error;
        // Two shares by bob are seeded: a folder that ann sees as FromBob, and b.txt in it for
        // carol. The second is the one that ann's model must not list.
        QVERIFY2(_server.seedSharing(QJsonDocument::fromJson(
            "{\"groups\": [{\"id\": \"staff\", \"displayName\": \"Staff\", \"members\": [\"ann\", \"bob\"]}],"
            " \"teams\": [{\"id\": \"t1\", \"displayName\": \"Team one\"}], \"rooms\": [{\"id\": \"r1\", \"displayName\": \"Room one\"}],"
            " \"incomingShares\": ["
            "  {\"owner\": \"bob\", \"path\": \"/Shared\", \"recipient\": \"ann\", \"target\": \"/FromBob\", \"permissions\": 31},"
            "  {\"owner\": \"bob\", \"path\": \"/Shared/b.txt\", \"recipient\": \"carol\", \"target\": \"/b.txt\", \"isFolder\": false}]}").object(), &error),
            qPrintable(error));
        // Parents are named before their children, as "Docs" before "Docs/Folder". FromBob gets
        // files in ann's tree as well, so that the sync brings them down.
        for (const char *dir : { "Docs", "Docs/Folder", "FromBob", "Secret", "Enc" })
            _server.mkdir(Ann, QString::fromLatin1(dir));
        for (const char *file : { "Docs/a.txt", "Docs/b.txt", "FromBob/b.txt", "Secret/s.txt" })
            _server.putFile(Ann, QString::fromLatin1(file), "x");

        _state = Test::addConnectedAccount(_server.baseUrl(), QStringLiteral("0"), Ann, Password);
        QVERIFY(_state->isConnected());
        _folderMan = std::make_unique<FolderMan>();
        // The canonical path resolves symbolic links in the temporary directory, so that paths
        // built from it match those the folder works with.
        _root = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("sync"))).canonicalFilePath();
        _folder = _folderMan->addFolder(_state, Test::definition(QStringLiteral("ann"), _root));
        QVERIFY(_folder);
        // Made before startSync(), since a signal emitted before the spy exists would be lost and
        // the wait would run out.
        QSignalSpy finished(_folder, &Folder::syncFinished);
        _folder->startSync();
        QVERIFY(finished.wait(60000));
        QVERIFY(QFileInfo::exists(local(QStringLiteral("Docs/a.txt"))));

        // "Secret" is an encrypted top-level folder of the new kind, "Enc/inner" would not be.
        SyncJournalFileRecord secret;
        QVERIFY(_folder->journalDb()->getFileRecord(QStringLiteral("Secret"), &secret) && secret.isValid());
        // The status is written straight into the journal, so the sharing code sees an encrypted
        // folder without any encryption having taken place.
        secret._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        QVERIFY(_folder->journalDb()->setFileRecord(secret));
        SyncJournalFileRecord enc;
        QVERIFY(_folder->journalDb()->getFileRecord(QStringLiteral("Enc"), &enc) && enc.isValid());
        // "Enc" gets the older status and a mangled name. encryptedFolders() expects the model to
        // refuse sharing for it, in contrast to "Secret".
        enc._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
        enc._e2eMangledName = "mangled";
        QVERIFY(_folder->journalDb()->setFileRecord(enc));

        // From here on metadata updates are answered by the fake and do not reach the server. The
        // parent is passed on, so the fake has the same owner as a real update would.
        FolderUsersMetadataUpdate::setFactory([](const FolderUsersMetadataUpdate::Request &request, QObject *parent) {
            return new FakeMetadataUpdate(request, parent);
        });
        Test::startCapturingMessages();
    }

    // The factory is static and would outlive this object, so it is taken out. The folders are
    // unloaded while their manager still exists.
    void cleanupTestCase()
    {
        FolderUsersMetadataUpdate::setFactory({});
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
    }

    // Puts back what slots change: faults, the "public" and "sharebymail" rules and the random
    // source. The request log is not cleared here; slots that count requests clear it themselves,
    // after their model has loaded.
    void init()
    {
        _server.clearFaults();
        setCapabilities({ { QStringLiteral("public"), QJsonObject { { QStringLiteral("enabled"), true } } },
            { QStringLiteral("sharebymail"), QJsonObject {} } });
        ShareModel::setRandomSource({});
    }

    // A path without an account state must not start anything: the model stays empty and asks the
    // server nothing about the item.
    void emptyWithoutInputs()
    {
        _server.clearRequestLog();
        ShareModel model;
        QAbstractItemModelTester tester(&model);
        model.setLocalPath(local(QStringLiteral("Docs/a.txt")));
        QCOMPARE(model.rowCount(), 0);
        // Lets queued calls run once, so a request that was merely postponed would show in the
        // log.
        QTest::qWait(0);
        // Nothing about the item; the folder's own polling and syncing of the server is not the model's.
        QVERIFY(sharingRequests().isEmpty());
        for (const auto &request : _server.requestLog())
            QVERIFY2(!request.path.endsWith(QLatin1String("Docs/a.txt")), qPrintable(request.path));
    }

    void linkFromThePlaceholderAndBack()
    {
        setCapabilities(publicRule("password", { { QStringLiteral("askForOptionalPassword"), true } }));
        auto model = modelFor(QStringLiteral("Docs/a.txt"));
        // The internal link has its own row and does not come with the share list, so it is waited
        // for separately.
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeInternalLink) >= 0; }));
        // The rows come in the order the replies do; the sorted model gives the order shown.
        SortedShareModel sorted;
        QAbstractItemModelTester sortedTester(&sorted);
        sorted.setSourceModel(model.get());
        // An item without a link shows a placeholder first, then the internal link. The order is
        // checked on the sorted model because the source model's order depends on the replies.
        QCOMPARE(Test::typesOf(sorted), (QList<int> { Share::TypePlaceholderLink, Share::TypeInternalLink }));
        QCOMPARE(model->rowCount(), 2);
        QVERIFY(model->canShare());

        model->createNewLinkShare();
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) >= 0; }));
        // The real link takes the place of the placeholder; having both would offer the same
        // action twice.
        QCOMPARE(Test::rowOfType(*model, Share::TypePlaceholderLink), -1);
        QCOMPARE(Test::typesOf(sorted), (QList<int> { Share::TypeLink, Share::TypeInternalLink }));
        const auto link = Test::shareAt(*model, Test::rowOfType(*model, Share::TypeLink)).objectCast<LinkShare>();
        QVERIFY(link);
        QVERIFY(link->isPasswordSet()); // the server asked for an optional password: one was generated
        // For a link the server keeps its password in share_with: a string when one is set, null
        // when not, as the check after switching it off shows.
        QVERIFY(record(link->getId()).value(QLatin1String("share_with")).isString());
        // The item is Docs/a.txt, but it is the parent folder whose etag is replaced. With an etag
        // that cannot match the server's, the next sync reads that folder again and picks up the
        // changed share state.
        QCOMPARE(journalEtag(QStringLiteral("Docs")), QByteArray("_invalid_"));
        QVERIFY(_folder->scheduleThisFolderSoon()); // already asked for

        // Looks the row up at each use, because rows can move when shares come and go and a stored
        // index would then point elsewhere.
        const auto row = [&] { return model->index(Test::rowOfType(*model, Share::TypeLink), 0); };
        // The share is handed back as the variant that the role gave out, the way QML does it. The
        // same variant serves for all changes below, up to the deletion.
        const QVariant share = row().data(ShareModel::ShareRole);
        QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);

        model->setLinkShareLabelFromQml(share, QStringLiteral("For the team"));
        QVERIFY(Test::waitUntil([&] { return row().data(ShareModel::LinkShareLabelRole).toString() == QLatin1String("For the team"); }));
        QCOMPARE(row().data(Qt::DisplayRole).toString(), QStringLiteral("Share link (For the team)"));
        model->setShareNoteFromQml(share, QStringLiteral("Read me"));
        QVERIFY(Test::waitUntil([&] { return row().data(ShareModel::NoteRole).toString() == QLatin1String("Read me"); }));
        QVERIFY(row().data(ShareModel::NoteEnabledRole).toBool());
        // No date is given, so switching the expiry on picks one: tomorrow, stored by the server
        // with midnight as the time.
        model->toggleShareExpirationDateFromQml(share, true);
        QVERIFY(Test::waitUntil([&] { return row().data(ShareModel::ExpireDateEnabledRole).toBool(); }));
        QCOMPARE(record(link->getId()).value(QLatin1String("expiration")).toString(),
            QDate::currentDate().addDays(1).toString(QStringLiteral("yyyy-MM-dd 00:00:00")));
        model->toggleHideDownloadFromQml(share, true);
        QVERIFY(Test::waitUntil([&] { return row().data(ShareModel::HideDownloadEnabledRole).toBool(); }));
        // Once the new value is visible the progress flag has to be down too, or the view would
        // keep its control blocked.
        QVERIFY(!row().data(ShareModel::IsHideDownloadEnabledChangeInProgress).toBool());
        QCOMPARE(record(link->getId()).value(QLatin1String("hide_download")).toInt(), 1);

        model->toggleSharePasswordProtectFromQml(share, false);
        QVERIFY(Test::waitUntil([&] { return !row().data(ShareModel::PasswordProtectEnabledRole).toBool(); }));
        QVERIFY(record(link->getId()).value(QLatin1String("share_with")).isNull());
        // Switching protection on again needs a new password, since the earlier one was removed
        // from the server; the model generates it without asking.
        model->toggleSharePasswordProtectFromQml(share, true);
        QVERIFY(Test::waitUntil([&] { return row().data(ShareModel::PasswordProtectEnabledRole).toBool(); }));
        // The generated password is readable through the role, as the user has to pass it on. Its
        // length is checked as a minimum of 24, and the server confirms that it is the one really
        // in force.
        const QString shown = row().data(ShareModel::PasswordRole).toString();
        QVERIFY(shown.size() >= 24);
        QVERIFY(_server.checkSharePassword(link->getId(), shown));

        // The creation left "_invalid_" in the journal, so without this reset the check after the
        // deletion could pass on the old value.
        setJournalEtag(QStringLiteral("Docs"), "seen");
        model->deleteShareFromQml(share);
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) < 0; }));
        // With the last link gone the placeholder returns, so that a new link can be made.
        QVERIFY(Test::rowOfType(*model, Share::TypePlaceholderLink) >= 0);
        QVERIFY(record(link->getId()).isEmpty());
        QCOMPARE(Test::typesOf(sorted), (QList<int> { Share::TypePlaceholderLink, Share::TypeInternalLink }));
        QCOMPARE(journalEtag(QStringLiteral("Docs")), QByteArray("_invalid_"));
        QVERIFY(_folder->scheduleThisFolderSoon());
    }

    // Under an enforced password a link is not made silently: the model asks, and the call with a
    // password then creates it.
    void enforcedPasswordAsksTheUser()
    {
        setCapabilities(publicRule("password", { { QStringLiteral("enforced"), true } }));
        auto model = modelFor(QStringLiteral("Docs/b.txt"));
        QSignalSpy asked(model.get(), &ShareModel::requestPasswordForLinkShare);
        model->createNewLinkShare();
        // The signal arrives through the event loop after the call has returned, so it has to be
        // waited for. The mail case further down asks at once.
        QVERIFY(asked.wait());
        QCOMPARE(Test::rowOfType(*model, Share::TypeLink), -1);

        model->createNewLinkShareWithPassword(QStringLiteral("Long enough 123"));
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) >= 0; }));
        const QString id = Test::shareAt(*model, Test::rowOfType(*model, Share::TypeLink))->getId();
        QVERIFY(_server.checkSharePassword(id, QStringLiteral("Long enough 123")));
        QVERIFY(model->index(Test::rowOfType(*model, Share::TypeLink), 0).data(ShareModel::PasswordEnforcedRole).toBool());
        // Later slots also work on Docs/b.txt and compare its rows, so the link must be gone
        // before this slot ends.
        Test::shareAt(*model, Test::rowOfType(*model, Share::TypeLink))->deleteShare();
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) < 0; }));
    }

    // The same number serves as the type of the sharee, as the type of the row and as share_type
    // on the server. The test relies on the three agreeing.
    void everyRecipient_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("shareWith");
        QTest::newRow("user") << int(Sharee::User) << "bob";
        QTest::newRow("group") << int(Sharee::Group) << "staff";
        QTest::newRow("email") << int(Sharee::Email) << "x@example.org";
        QTest::newRow("federated") << int(Sharee::Federated) << "x@other.example";
        QTest::newRow("team") << int(Sharee::Circle) << "t1";
        QTest::newRow("room") << int(Sharee::Room) << "r1";
    }

    void everyRecipient()
    {
        QFETCH(int, type);
        QFETCH(QString, shareWith);
        auto model = modelFor(QStringLiteral("Docs/Folder"));
        // Cleared after the model has loaded, so that the requests counted below stem from the
        // creation alone.
        _server.clearRequestLog();
        const auto sharee = ShareePtr::create(shareWith, shareWith, Sharee::Type(type));
        model->createNewUserGroupShare(sharee);
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, type) >= 0; }));
        const SharePtr share = Test::shareAt(*model, Test::rowOfType(*model, type));
        QCOMPARE(share->getShareWith()->shareWith(), shareWith);
        QCOMPARE(record(share->getId()).value(QLatin1String("share_type")).toInt(), type);
        // One request makes the share, and it leaves the permissions to the server's default.
        const auto log = _server.requestLog();
        // Counts all POST requests in the log, whatever their path, so a second attempt or a
        // follow-up through another endpoint would be noticed too.
        const auto posts = std::count_if(log.cbegin(), log.cend(), [](const TestServer::LoggedRequest &r) { return r.method == "POST"; });
        QCOMPARE(posts, 1);
        for (const auto &r : log)
            QVERIFY(!(r.method == "POST" && r.body.contains("permissions")) && !r.query.contains("shared_with_me"));
        QVERIFY(model->sharees().size() >= 1);
        // The rows of the table use the same folder, so each has to leave it without its share.
        share->deleteShare();
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, type) < 0; }));
    }

    // Two recipients with the same display name are told apart by their ids, and the id disappears
    // again when the clash does.
    void recipientsOfOneNameShowTheirIds()
    {
        auto model = modelFor(QStringLiteral("Docs/Folder"));
        // Both requests are sent without waiting in between, so the order of the replies is open;
        // hence the count below and the sorting of the names.
        for (const char *user : { "bob", "bob2" })
            model->createNewUserGroupShare(ShareePtr::create(QString::fromLatin1(user), QStringLiteral("Bob B."), Sharee::User));
        QVERIFY(Test::waitUntil([&] { return Test::typesOf(*model).count(int(Share::TypeUser)) == 2; }));
        QStringList shown;
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, 0).data(ShareModel::ShareTypeRole).toInt() == Share::TypeUser)
                shown.append(model->index(row, 0).data().toString());
        }
        shown.sort();
        QCOMPARE(shown, (QStringList { QStringLiteral("Bob B. (bob)"), QStringLiteral("Bob B. (bob2)") }));

        // Has to be in place before the deletion, because the change it looks for comes along with
        // the removed row.
        QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
        const int first = Test::rowOfType(*model, Share::TypeUser);
        const SharePtr removed = Test::shareAt(*model, first);
        removed->deleteShare();
        QVERIFY(Test::waitUntil([&] { return Test::typesOf(*model).count(int(Share::TypeUser)) == 1; }));
        const int left = Test::rowOfType(*model, Share::TypeUser);
        QCOMPARE(model->index(left, 0).data().toString(), QStringLiteral("Bob B."));
        // The remaining share was not changed itself, but its text goes from, say, "Bob B. (bob2)"
        // to "Bob B.". Without a dataChanged for its row that contains the display role, a view
        // would keep the old text. Argument 0 is the first index and argument 2 the list of roles.
        QVERIFY(std::any_of(changed.cbegin(), changed.cend(), [&](const QList<QVariant> &args) {
            return args.at(0).toModelIndex().row() == left && args.at(2).value<QList<int>>().contains(Qt::DisplayRole);
        }));
        Test::shareAt(*model, left)->deleteShare();
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeUser) < 0; }));
    }

    // A virtual file has a suffix on disk that the server does not know, so the model must strip
    // it before it asks for shares.
    void placeholderIsSharedUnderItsRealName()
    {
        // This second folder is bound to the remote "/Docs", which also tests that the remote path
        // is put in front: "a.txt" plus suffix becomes "/Docs/a.txt".
        FolderDefinition definition = Test::definition(QStringLiteral("virtual"),
            QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("virtual"))).canonicalFilePath(), QStringLiteral("/Docs"));
        definition.virtualFilesMode = Vfs::WithSuffix;
        Folder *folder = _folderMan->addFolder(_state, definition);
        QVERIFY(folder);
        const QString suffix = folder->vfs().fileSuffix();
        // With an empty suffix the rest would pass without showing anything.
        QVERIFY(!suffix.isEmpty());
        SyncJournalFileRecord record;
        // The record is written to the journal by hand; the slot does not wait for a sync to
        // create the placeholder.
        record._path = QString(QStringLiteral("a.txt") + suffix).toUtf8();
        record._type = LowSyncEnums::ItemTypeVirtualFile;
        record._fileId = "77";
        record._etag = "e";
        QVERIFY(folder->journalDb()->setFileRecord(record));

        _server.clearRequestLog();
        ShareModel model;
        model.setAccountState(_state);
        model.setLocalPath(folder->cleanPath() + QStringLiteral("/a.txt") + suffix);
        QVERIFY(Test::waitUntil([&] { return model.hasInitialShareFetchCompleted(); }));
        QCOMPARE(model.sharePath(), QStringLiteral("/Docs/a.txt"));
        const auto log = _server.requestLog();
        // The parameter must end right after "a.txt", by "&" or by the end of the query. Searching
        // for the path alone would also accept a name that still has the suffix.
        QVERIFY(std::any_of(log.cbegin(), log.cend(), [](const TestServer::LoggedRequest &r) {
            return r.query.contains("path=%2FDocs%2Fa.txt&") || r.query.endsWith("path=%2FDocs%2Fa.txt");
        }));
        _folderMan->removeFolder(folder);
    }

    // Only the mail rule is enforced here, so the question has to depend on the type of the
    // recipient.
    void enforcedMailPasswordAsksFirst()
    {
        setCapabilities({ { QStringLiteral("sharebymail"), QJsonObject { { QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } } } } } });
        auto model = modelFor(QStringLiteral("Docs/Folder"));
        _server.clearRequestLog();
        QSignalSpy asked(model.get(), &ShareModel::requestPasswordForEmailSharee);
        model->createNewUserGroupShare(ShareePtr::create(QStringLiteral("m@example.org"), QStringLiteral("M"), Sharee::Email));
        // Checked directly after the call: the model knows the rule from the capabilities and asks
        // without a round trip to the server.
        QCOMPARE(asked.count(), 1);
        // Gives a request sent by mistake the time to reach the log before the check for none.
        QTest::qWait(50);
        QVERIFY(sharingRequests().isEmpty());
    }

    // Runs one share with carol through accepted and refused changes. The rule throughout is that
    // a refusal leaves the server's record as it was and the row showing the old values.
    void permissionModesAndARefusal()
    {
        auto model = modelFor(QStringLiteral("Docs/Folder"));
        model->createNewUserGroupShare(ShareePtr::create(QStringLiteral("carol"), QStringLiteral("Carol"), Sharee::User));
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeUser) >= 0; }));
        const auto row = [&] { return model->index(Test::rowOfType(*model, Share::TypeUser), 0); };
        const QVariant share = row().data(ShareModel::ShareRole);
        const QString id = row().data(ShareModel::ShareIdRole).toString();
        QCOMPARE(row().data(ShareModel::CurrentPermissionModeRole).value<ShareModel::SharePermissionsMode>(),
            ShareModel::SharePermissionsMode::ModeUploadAndEditing);

        // A new share starts in the editing mode, so view only comes first to make both passes
        // real changes. View only is stored as 1 and editing as 15, and ending on 15 gives the
        // refusal below its starting value.
        for (const auto &[mode, sent] : { std::pair { ShareModel::SharePermissionsMode::ModeViewOnly, 1 },
                 std::pair { ShareModel::SharePermissionsMode::ModeUploadAndEditing, 15 } }) {
            model->changePermissionModeFromQml(share, mode);
            // The flag is up as soon as the call returns, before the server has answered; it falls
            // with the reply, and only then is the record compared.
            QVERIFY(row().data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
            QVERIFY(Test::waitUntil([&] { return !row().data(ShareModel::IsSharePermissionsChangeInProgress).toBool(); }));
            QCOMPARE(record(id).value(QLatin1String("permissions")).toInt(), sent);
            QCOMPARE(row().data(ShareModel::CurrentPermissionModeRole).value<ShareModel::SharePermissionsMode>(), mode);
        }

        // Injected again for each change that is to be refused, as one injection serves one
        // request here.
        _server.injectFault("PUT", QStringLiteral("/shares/"), 500);
        QSignalSpy errors(model.get(), &ShareModel::serverError);
        model->toggleShareAllowEditingFromQml(share, false);
        QVERIFY(errors.wait());
        // The progress flag has to fall after an error as well, otherwise the row would stay
        // blocked. The permissions are still 15, so editing reads as allowed.
        QVERIFY(!row().data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
        QCOMPARE(record(id).value(QLatin1String("permissions")).toInt(), 15);
        QVERIFY(row().data(ShareModel::EditingAllowedRole).toBool());

        // A refused note of a share with a person is reported, and the view reads the old note again.
        _server.injectFault("PUT", QStringLiteral("/shares/"), 500);
        QSignalSpy rows(model.get(), &QAbstractItemModel::dataChanged);
        model->setShareNoteFromQml(share, QStringLiteral("lost"));
        QVERIFY(errors.wait());
        QCOMPARE(errors.last().at(1).toString(), QStringLiteral("The note could not be saved."));
        // The model's value has not changed, but the text field shows what the user typed.
        // Announcing the note role makes the view read the old text again.
        QVERIFY(std::any_of(rows.cbegin(), rows.cend(), [](const QList<QVariant> &args) {
            return args.at(2).value<QList<int>>().contains(ShareModel::NoteRole);
        }));
        QVERIFY(row().data(ShareModel::NoteRole).toString().isEmpty());

        // Three days are the enforced maximum for shares with people, set after the share was
        // made; the role picks the rule up from the changed capabilities.
        setCapabilities(publicRule("expire_date_internal", { { QStringLiteral("enforced"), true }, { QStringLiteral("days"), 3 } }));
        QVERIFY(row().data(ShareModel::ExpireDateEnforcedRole).toBool());
        // Nine days ahead lies well past the three allowed. The next check confirms it against the
        // limit that the model itself gives out.
        const qint64 tooLate = QDateTime(QDate::currentDate().addDays(9), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
        QVERIFY(tooLate > row().data(ShareModel::EnforcedMaximumExpireDateRole).toLongLong());
        model->setShareExpireDateFromQml(share, tooLate);
        QVERIFY(errors.wait());
        // Neither the row nor the record takes the date: it is refused, not shortened to the
        // limit.
        QVERIFY(!row().data(ShareModel::ExpireDateEnabledRole).toBool());
        QVERIFY(record(id).value(QLatin1String("expiration")).isNull());

        model->deleteShareFromQml(share);
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeUser) < 0; }));
    }

    // A status of 0 goes with the cut connection, where no answer is injected. The proxy pages
    // matter because OcsJob reports a 200 that is not JSON as finished, so the sharing code has to
    // recognise the missing share data itself.
    void failuresLeaveRowsAndStore_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("cut");
        const QByteArray ocs403 = "{\"ocs\":{\"meta\":{\"statuscode\":403,\"message\":\"No\"},\"data\":[]}}";
        QTest::newRow("creation 404") << QByteArray("POST") << 404 << QByteArray() << false;
        QTest::newRow("creation 500") << QByteArray("POST") << 500 << QByteArray() << false;
        QTest::newRow("creation proxy page") << QByteArray("POST") << 200 << QByteArray("<html>sign in</html>") << false;
        QTest::newRow("creation cut") << QByteArray("POST") << 0 << QByteArray() << true;
        QTest::newRow("listing 403") << QByteArray("GET") << 403 << ocs403 << false;
        QTest::newRow("listing 500") << QByteArray("GET") << 500 << QByteArray() << false;
        QTest::newRow("listing proxy page") << QByteArray("GET") << 200 << QByteArray("<html>sign in</html>") << false;
    }

    void failuresLeaveRowsAndStore()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, cut);
        const auto storeBefore = _server.shareRecords().size();
        // The "$" limits the fault to the collection, where shares are listed and created.
        // Requests for a single share, with an id after the slash, go through.
        const QString pattern = QStringLiteral("/files_sharing/api/v1/shares$");
        if (method == "GET") {
            _server.injectFault(method, pattern, status, body, 2);
            // Built by hand, since modelFor() waits for a completed first listing and that is what
            // fails here. The spy is attached before the path is set, so the error cannot come
            // unseen.
            ShareModel model;
            QSignalSpy errors(&model, &ShareModel::serverError);
            model.setAccountState(_state);
            model.setLocalPath(local(QStringLiteral("Docs/b.txt")));
            QVERIFY(errors.wait());
            QVERIFY(Test::waitUntil([&] { return !model.fetchOngoing(); }));
            // A placeholder would state that the item has no link yet, which is not known after a
            // failed listing.
            QCOMPARE(Test::rowOfType(model, Share::TypePlaceholderLink), -1);
        } else {
            // The model loads before the fault is set; the fault names POST, so a listing would
            // not be touched by it either.
            auto model = modelFor(QStringLiteral("Docs/b.txt"));
            const QList<int> rows = Test::typesOf(*model);
            // The count of -1 keeps the cut in force for further attempts, so a repeated request
            // cannot succeed behind the test's back.
            if (cut)
                _server.cutConnectionAfter(method, pattern, 10, -1);
            else
                _server.injectFault(method, pattern, status, body);
            QSignalSpy errors(model.get(), &ShareModel::serverError);
            model->createNewLinkShare();
            QVERIFY(errors.wait());
            QCOMPARE(Test::typesOf(*model), rows);
        }
        // A count and not zero, because the seeded shares and any left by other slots are in the
        // store as well.
        QCOMPARE(_server.shareRecords().size(), storeBefore);
    }

    void sharesOfAnItemAnotherUserOwnsAreNotListed()
    {
        auto model = modelFor(QStringLiteral("FromBob/b.txt"));
        // The owner is shown by display name, "Bob B.", not by the id "bob".
        QVERIFY(model->displayShareOwner());
        QCOMPARE(model->shareOwnerDisplayName(), QStringLiteral("Bob B."));
        QCOMPARE(Test::rowOfType(*model, Share::TypeUser), -1); // bob's share with carol
        // A link the user makes shows as it is made ...
        model->createNewLinkShare();
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) >= 0; }));
        const SharePtr link = Test::shareAt(*model, Test::rowOfType(*model, Share::TypeLink));
        QVERIFY(!record(link->getId()).isEmpty());

        // ... but the listing leaves out every share of an item that bob owns, the user's too.
        auto again = modelFor(QStringLiteral("FromBob/b.txt"));
        QVERIFY(again->hasInitialShareFetchCompleted());
        QCOMPARE(Test::rowOfType(*again, Share::TypeLink), -1);
        QCOMPARE(Test::rowOfType(*again, Share::TypeUser), -1);
        // Deleted through the first model, which still holds the row; the second one has never
        // listed the share.
        model->deleteShare(link);
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) < 0; }));
        QVERIFY(record(link->getId()).isEmpty());
    }

    // "Enc" refuses sharing altogether, while "Secret" allows it with its recipients kept in the
    // folder's metadata. The second part builds up two users and two links and removes them again.
    void encryptedFolders()
    {
        auto sub = modelFor(QStringLiteral("Enc"));
        QVERIFY(sub->isShareDisabledEncryptedFolder());
        _server.clearRequestLog();
        sub->createNewLinkShare();
        // There is no signal to wait for when nothing happens, so a short wait gives a wrongly
        // sent request time to appear.
        QTest::qWait(50);
        QVERIFY(lastCreationBody().isEmpty()); // no link inside an encrypted folder

        auto model = modelFor(QStringLiteral("Secret"));
        QVERIFY(!model->isShareDisabledEncryptedFolder());
        // The encrypted folder offers a file drop in place of the ordinary link, and has no
        // internal link.
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeSecureFileDropPlaceholderLink) >= 0; }));
        QCOMPARE(Test::rowOfType(*model, Share::TypeInternalLink), -1);

        FakeMetadataUpdate::requests.clear();
        FakeMetadataUpdate::answer = 200;
        model->createNewUserGroupShare(ShareePtr::create(QStringLiteral("bob"), QStringLiteral("Bob"), Sharee::User));
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeUser) >= 0; }));
        // One update for one recipient, naming the user to add and this folder's journal.
        QCOMPARE(FakeMetadataUpdate::requests.size(), 1);
        QCOMPARE(FakeMetadataUpdate::requests.first().operation, FolderUsersMetadataUpdate::Add);
        QCOMPARE(FakeMetadataUpdate::requests.first().folderUserId, QStringLiteral("bob"));
        QCOMPARE(FakeMetadataUpdate::requests.first().journal, _folder->journalDb());

        // When the metadata cannot be updated the share must not appear: carol would have a share
        // of a folder whose metadata does not name her. The count stays at 1.
        FakeMetadataUpdate::answer = -1;
        QSignalSpy errors(model.get(), &ShareModel::serverError);
        model->createNewUserGroupShare(ShareePtr::create(QStringLiteral("carol"), QStringLiteral("Carol"), Sharee::User));
        QVERIFY(errors.wait());
        QCOMPARE(Test::typesOf(*model).count(int(Share::TypeUser)), 1); // bob only
        FakeMetadataUpdate::answer = 200;

        // A share with a password goes to the server directly, not through the metadata.
        FakeMetadataUpdate::requests.clear();
        model->createNewUserGroupShareWithPassword(
            ShareePtr::create(QStringLiteral("carol"), QStringLiteral("Carol"), Sharee::User), QStringLiteral("Long enough 123"));
        QVERIFY(Test::waitUntil([&] { return Test::typesOf(*model).count(int(Share::TypeUser)) == 2; }));
        QVERIFY(FakeMetadataUpdate::requests.isEmpty());

        // A new link is a drop; a retry with a password asks for a plain link.
        _server.clearRequestLog();
        // Sent with permissions=4, and the drop placeholder gives way to the new row.
        model->createNewLinkShare();
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) >= 0; }));
        QVERIFY(lastCreationBody().contains("permissions=4"));
        QCOMPARE(Test::rowOfType(*model, Share::TypeSecureFileDropPlaceholderLink), -1);
        const auto linkRow = model->index(Test::rowOfType(*model, Share::TypeLink), 0);
        QCOMPARE(linkRow.data(Qt::DisplayRole).toString(), QStringLiteral("Secure file drop link"));
        _server.clearRequestLog();
        // The first link stays, so two are waited for. The log was cleared before, so that the
        // body read next belongs to this request.
        model->createNewLinkShareWithPassword(QStringLiteral("Long enough 123"));
        QVERIFY(Test::waitUntil([&] { return Test::typesOf(*model).count(int(Share::TypeLink)) == 2; }));
        const QByteArray retry = lastCreationBody();
        // The check for an empty body comes first, since an empty one would pass the second check
        // without any request having been sent.
        QVERIFY(!retry.isEmpty() && !retry.contains("permissions=4"));
        for (int row = 0; row < model->rowCount(); ++row) {
            const SharePtr share = Test::shareAt(*model, row);
            // The two links are told apart by their password: the drop was made without one, and
            // it has to keep its name next to the plain link.
            if (share->getShareType() == Share::TypeLink && !share->isPasswordSet())
                QCOMPARE(model->index(row, 0).data(Qt::DisplayRole).toString(), QStringLiteral("Secure file drop link"));
        }

        // Removing a recipient goes through the metadata first.
        FakeMetadataUpdate::requests.clear();
        // One recipient at a time: the row is looked up again in each round because the rows move
        // after a removal. Waiting for a lower count keeps the loop from deleting the same share
        // twice.
        while (Test::rowOfType(*model, Share::TypeUser) >= 0) {
            const int users = int(Test::typesOf(*model).count(int(Share::TypeUser)));
            model->deleteShare(Test::shareAt(*model, Test::rowOfType(*model, Share::TypeUser)));
            QVERIFY(Test::waitUntil([&] { return Test::typesOf(*model).count(int(Share::TypeUser)) < users; }));
        }
        // Two removals for bob and carol, although carol was added without an update.
        QCOMPARE(FakeMetadataUpdate::requests.size(), 2);
        QCOMPARE(FakeMetadataUpdate::requests.first().operation, FolderUsersMetadataUpdate::Remove);
        while (Test::rowOfType(*model, Share::TypeLink) >= 0) {
            const int links = int(Test::typesOf(*model).count(int(Share::TypeLink)));
            model->deleteShare(Test::shareAt(*model, Test::rowOfType(*model, Share::TypeLink)));
            QVERIFY(Test::waitUntil([&] { return Test::typesOf(*model).count(int(Share::TypeLink)) < links; }));
        }
    }

    // Without random numbers no password may be made up. A new link is then created without one,
    // as the password was optional, while switching protection on for an existing link fails with
    // an error.
    void failingRandomSourceSendsNoPassword()
    {
        setCapabilities(publicRule("password", { { QStringLiteral("askForOptionalPassword"), true } }));
        ShareModel::setRandomSource([](unsigned char *, int) { return false; });
        auto model = modelFor(QStringLiteral("Docs/b.txt"));
        _server.clearRequestLog();
        model->createNewLinkShare();
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) >= 0; }));
        const QByteArray created = lastCreationBody();
        // An empty body would also lack "password", so it is ruled out first.
        QVERIFY(!created.isEmpty() && !created.contains("password"));
        const auto link = Test::shareAt(*model, Test::rowOfType(*model, Share::TypeLink));
        QVERIFY(!link->isPasswordSet());

        QSignalSpy passwordErrors(model.get(), &ShareModel::passwordSetError);
        _server.clearRequestLog();
        model->toggleSharePasswordProtect(link, true);
        // Reported before the call returns, because the password is generated locally. The wait
        // and the empty log then show that nothing was sent.
        QCOMPARE(passwordErrors.count(), 1);
        QCOMPARE(passwordErrors.first().at(2).toString(), QStringLiteral("Could not generate a password."));
        QTest::qWait(50);
        QVERIFY(sharingRequests().isEmpty());
        // An empty function ends the override. init() does the same, for the case that a check
        // above ends the slot early.
        ShareModel::setRandomSource({});
        link->deleteShare();
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) < 0; }));
    }

    // The command takes the link it made before instead of making another at each call. The share
    // is left on Docs/Folder; the slots below work on Docs/b.txt.
    void dropLinkCommandReusesItsShare()
    {
        SocketApi api;
        // Emptied first, so that any text found later must come from the command.
        QGuiApplication::clipboard()->clear();
        const auto copied = [] { return QGuiApplication::clipboard()->text(); };
        api.command_COPY_SECUREFILEDROP_LINK(local(QStringLiteral("Docs/Folder")));
        QVERIFY(Test::waitUntil([&] { return !copied().isEmpty(); }));
        const QString link = copied();
        const auto madeByTheCommand = [this] {
            const auto records = _server.shareRecords();
            return std::count_if(records.cbegin(), records.cend(), [](const QJsonObject &r) {
                // Name and permissions together mark a share of this command; a link made in
                // another way would fail one of the two.
                return r.value(QLatin1String("name")).toString() == GetOrCreatePublicLinkShare::shareName()
                    && r.value(QLatin1String("permissions")).toInt() == SharePermissionCreate;
            });
        };
        QCOMPARE(madeByTheCommand(), 1);
        QVERIFY(link.startsWith(_server.baseUrl().toString() + QStringLiteral("/index.php/s/")));

        QGuiApplication::clipboard()->clear();
        api.command_COPY_SECUREFILEDROP_LINK(local(QStringLiteral("Docs/Folder")));
        QVERIFY(Test::waitUntil([&] { return !copied().isEmpty(); }));
        // The same address and still one share: the second call found the first one's share in the
        // listing.
        QCOMPARE(copied(), link);
        QCOMPARE(madeByTheCommand(), 1);
    }

    // The last column says whether an error box is expected. A demanded password gets none, since
    // the sharing dialog that opens is where the user can supply it; the other failures are
    // explained in a box.
    void dropLinkCommandCopiesNothingOnFailure_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("box");
        const QByteArray ocs403 = "{\"ocs\":{\"meta\":{\"statuscode\":403,\"message\":\"Password needed\"},\"data\":[]}}";
        QTest::newRow("password demanded") << QByteArray("POST") << 403 << ocs403 << false;
        QTest::newRow("listing 404") << QByteArray("GET") << 404 << QByteArray() << true;
        QTest::newRow("listing 500") << QByteArray("GET") << 500 << QByteArray() << true;
        QTest::newRow("listing proxy page") << QByteArray("GET") << 200 << QByteArray("<html>sign in</html>") << true;
        QTest::newRow("creation proxy page") << QByteArray("POST") << 200 << QByteArray("<html>sign in</html>") << true;
        QTest::newRow("listing cut") << QByteArray("GET") << 0 << QByteArray() << true;
    }

    void dropLinkCommandCopiesNothingOnFailure()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, box);
        const QString pattern = QStringLiteral("/files_sharing/api/v1/shares$");
        if (status == 0)
            _server.cutConnectionAfter(method, pattern, 10, -1);
        else
            _server.injectFault(method, pattern, status, body);
        const auto storeBefore = _server.shareRecords().size();
        SocketApi api;
        // A known text, so that both a copied link and a cleared clipboard would be noticed.
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        QSignalSpy dialog(&api, &SocketApi::shareCommandReceived);
        api.command_COPY_SECUREFILEDROP_LINK(local(QStringLiteral("Docs/b.txt")));
        // On each failure the command falls back to the sharing dialog for the same local path.
        QVERIFY(dialog.wait());
        QCOMPARE(dialog.first().first().toString(), local(QStringLiteral("Docs/b.txt")));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
        QCOMPARE(_server.shareRecords().size(), storeBefore);
        int boxes = 0;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            // Visible boxes are counted, since a closed one may still exist for a while. Closing
            // it here keeps it out of the count of the next row.
            if (widget->objectName() == QLatin1String("sharingErrorBox") && widget->isVisible()) {
                ++boxes;
                widget->close();
            }
        }
        QCOMPARE(boxes, box ? 1 : 0);
    }

    // Turns logging up, takes a link through a creation and a failing change, and searches all
    // captured text for the passwords and the link's token.
    void logsHoldNeitherPasswordNorToken()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("corvath.*.debug=true\nsync.httplogger.info=true"));
        // Rules from the environment take precedence over those set in code. With debug switched
        // off there the search would find nothing for the wrong reason.
        QVERIFY2(QLoggingCategory("corvath.gui.sharing").isDebugEnabled(), "QT_LOGGING_RULES must not switch debug off here");
        // Drops what earlier slots logged, so the search covers this link alone.
        Test::capturedMessages().clear();
        auto model = modelFor(QStringLiteral("Docs/b.txt"));
        model->createNewLinkShareWithPassword(QStringLiteral("Very secret 991"));
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) >= 0; }));
        const auto link = Test::shareAt(*model, Test::rowOfType(*model, Share::TypeLink)).objectCast<LinkShare>();
        // A failing change logs its parameters too.
        _server.injectFault("PUT", QStringLiteral("/shares/"), 500);
        QSignalSpy errors(model.get(), &ShareModel::passwordSetError);
        model->setSharePassword(link, QStringLiteral("Other secret 992"));
        QVERIFY(errors.wait());
        // Set back before the checks, as a failing one leaves the slot at once and the verbose
        // rules would stay on.
        QLoggingCategory::setFilterRules(QString());
        const QString all = Test::capturedMessages().join(QLatin1Char('\n'));
        // Shows that messages were captured at all; the negative checks below would also pass on
        // an empty text.
        QVERIFY(all.contains(QLatin1String("sharing")));
        QVERIFY(!all.contains(QLatin1String("Very secret 991")));
        // Request parameters are encoded with %20 for a space, so a logged request body would hold
        // the password in this form and escape the plain search.
        QVERIFY(!all.contains(QLatin1String("Very%20secret")));
        QVERIFY(!all.contains(QLatin1String("Other secret 992")));
        QVERIFY(!all.contains(QLatin1String("Other%20secret")));
        // The token is enough to build the address of the link, so it is treated like a password.
        QVERIFY(!all.contains(link->getToken()));
        link->deleteShare();
        QVERIFY(Test::waitUntil([&] { return Test::rowOfType(*model, Share::TypeLink) < 0; }));
    }
};

TLN_TEST_WIDGETS_MAIN(TestShareModel)
#include "tst_sharemodel.moc"
