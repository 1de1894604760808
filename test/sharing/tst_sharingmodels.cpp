// The smaller sharing pieces: the password generator, the sort order, the recipient search, the
// tags and activities of one item, and the date field, against the test server where they ask it.

#include "testenvironment.h"
#include "sharingtestsupport.h"

#include "fileactivitylistmodel.h"
#include "filedetails/datefieldbackend.h"
#include "filedetails/filedetails.h"
#include "filedetails/shareemodel.h"
#include "filedetails/sortedsharemodel.h"
#include "filetagmodel.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QJsonDocument>
#include <QLocale>
#include <QStandardItemModel>
#include <QUrlQuery>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
// Serves as login name, as owner of the shares built below and as the user the test files are
// stored for.
const QString Ann = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");

// The one name goes in twice, as the id shared with and as the display name, so a sort by either
// gives the same order in sortOrder().
ShareePtr sharee(const QString &name, Sharee::Type type = Sharee::User)
{
    return ShareePtr::create(name, name, type);
}

// Built with a null account, so such a share can be sorted and read but has no server to talk to.
// Without a sharee the last argument is a null pointer, which the sort has to bear.
SharePtr share(Share::ShareType type, const QString &id, const ShareePtr &with = {})
{
    return SharePtr::create(AccountPtr(), id, Ann, Ann, Ann, QStringLiteral("/a"), type, false, Share::Permissions(31), with);
}

// Creates a real LinkShare and hands it out as the base pointer. The label is what orders links in
// sortOrder(), and the share() helper has no argument for one.
SharePtr link(const QString &id, const QString &label)
{
    return QSharedPointer<LinkShare>::create(AccountPtr(), id, Ann, Ann, Ann, QStringLiteral("/a"), false,
        Share::Permissions(1), QString(), QStringLiteral("t"), QString(), QDate(), QUrl(), label, false);
}

// Keeps the parameters in the order they were sent and fully decodes them.
// activityOfALargeFileId() relies on that order, the search tests just look for pairs.
QList<QPair<QString, QString>> queryOf(const TestServer::LoggedRequest &request)
{
    return QUrlQuery(QString::fromLatin1(request.query)).queryItems(QUrl::FullyDecoded);
}

// Matches by substring of the path, without the query, and keeps the order of the log, so first()
// and last() mean the earliest and latest request. The counts hold for the running test because
// init() empties the log.
QList<TestServer::LoggedRequest> requestsTo(const CorvathTestServer &server, const QString &part)
{
    QList<TestServer::LoggedRequest> found;
    for (const auto &request : server.requestLog()) {
        if (request.path.contains(part))
            found.append(request);
    }
    return found;
}
} // namespace

// One server, one connected account and one sync folder serve all the tests. init() resets faults
// and the request log between them, but seeded data, stored files, journal records and created
// shares stay, so a test must not rely on finding those untouched. Some tests need no server at
// all: they feed bytes, JSON or hand-made shares straight to the code.
class TestSharingModels : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Not deleted by this class. The models under test and the folder all use this one state.
    AccountState *_state = nullptr;
    // Held by pointer so that it can be created after the account is connected and destroyed in
    // cleanupTestCase(), while the server still runs.
    std::unique_ptr<FolderMan> _folderMan;
    // Plain pointer to the folder added to _folderMan; it must not be used after cleanupTestCase()
    // has unloaded the folders. Tests reach the sync journal through it.
    Folder *_folder = nullptr;
    // Canonical path of the local sync folder, without a slash at the end, so tests add one before
    // a file name.
    QString _root;

private Q_SLOTS:
    // The order matters: the server needs its users, capabilities and files before the account
    // connects, and the folder needs a connected account.
    void initTestCase()
    {
        // Comes before the first ConfigFile is made, so that settings are read from and written to
        // a temporary directory.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        QVERIFY(_server.start().isValid());
        _server.addUser(Ann, Password, QStringLiteral("Ann A."));
        // This name begins with "ann", the caller's own. A search for "ann" therefore matches the
        // caller too, and typingSendsOneSearch() can check that the caller is left out.
        _server.addUser(QStringLiteral("anna"), Password, QStringLiteral("Anna B."));
        _server.addUser(QStringLiteral("bob"), Password, QStringLiteral("Bob"));
        // Reads the present capabilities and changes one key, so the others stay as they are. It
        // is done before the account connects, so the account meets the activity entry from the
        // start.
        QJsonObject caps = _server.capabilities();
        caps.insert(QStringLiteral("activity"), QJsonObject { { QStringLiteral("apiv2"), QJsonArray { QStringLiteral("filters") } } });
        _server.setCapabilities(caps);
        // The seed fits the expected numbers further down: five.txt has three plain tags and two
        // system tags, five in all, and "e" counts although it has no can-assign entry. "Anne Far"
        // is in the lookup list alone, so a local search doesn't find her. The object id
        // 3000000000 is above 2147483647, the largest signed 32-bit number.
        QString error;
        // The activity is recent: one older than a month would also end the list with the "more" row.
        QVERIFY2(_server.seedSharing(QJsonDocument::fromJson(QString::fromLatin1(
            "{\"groups\": [{\"id\": \"annagroup\", \"displayName\": \"Anna's group\"}],"
            " \"lookup\": [{\"id\": \"anne@far.example\", \"displayName\": \"Anne Far\"}],"
            " \"tags\": [{\"user\": \"ann\", \"path\": \"/five.txt\", \"tags\": [\"a\", \"b\", \"c\"],"
            "            \"systemTags\": [{\"name\": \"d\", \"can-assign\": \"true\"}, {\"name\": \"e\"}]},"
            "           {\"user\": \"ann\", \"path\": \"/one.txt\", \"tags\": [\"only\"]}],"
            " \"activities\": [{\"user\": \"ann\", \"object_id\": 3000000000, \"activity_id\": 1, \"subject\": \"You created big.txt\","
            "                  \"datetime\": \"%1\"}]}").arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate)).toUtf8())
                                         .object(), &error), qPrintable(error));
        _server.putFile(Ann, QStringLiteral("five.txt"), "5");
        _server.putFile(Ann, QStringLiteral("one.txt"), "1");
        _state = Test::addConnectedAccount(_server.baseUrl(), QStringLiteral("0"), Ann, Password);
        QVERIFY(_state->isConnected());
        _folderMan = std::make_unique<FolderMan>();
        // The temporary directory can lie behind a symbolic link, as on macOS. With the canonical
        // path, the paths the tests build begin the same way as the resolved folder path.
        // canonicalFilePath() gives an empty string for a missing directory, so it has to exist by
        // now.
        _root = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("sync"))).canonicalFilePath();
        _folder = _folderMan->addFolder(_state, Test::definition(QStringLiteral("ann"), _root));
        QVERIFY(_folder);
    }

    // The folders go first, while their manager still exists, then the manager itself. The server
    // is a member and outlives both.
    void cleanupTestCase()
    {
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
    }

    // Qt Test runs this before each data row as well, not just before each function. A fault that
    // was never used up or a request logged by an earlier row would otherwise spoil the counts.
    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
    }

    // ---- password generator ------------------------------------------------------------------

    void generatedPasswordsHoldTheRules()
    {
        // The passwords are random, so a single one could meet the rules by luck. Many rounds make
        // a rule that is missed now and then show up.
        for (int i = 0; i < 2000; ++i) {
            const QString password = ShareModel::generatePassword();
            // The base is 24 characters, and a digit, a capital and a small letter are each added
            // if the draw held none. A draw of nothing but punctuation gets all three, which gives
            // the upper bound of 27.
            QVERIFY2(password.size() >= 24 && password.size() <= 27, qPrintable(password));
            bool digit = false, capital = false, small = false;
            for (const QChar c : password) {
                // 33 to 126 is printable ASCII without the space, 94 characters. It also narrows
                // isDigit() below, which would accept digits of other scripts, to 0 to 9.
                QVERIFY(c.unicode() >= 33 && c.unicode() <= 126);
                digit |= c.isDigit();
                capital |= c >= QLatin1Char('A') && c <= QLatin1Char('Z');
                small |= c >= QLatin1Char('a') && c <= QLatin1Char('z');
            }
            QVERIFY2(digit && capital && small, qPrintable(password));
        }
    }

    // Each row gives the exact bytes the random source hands out and the password that must come
    // of them.
    void generatorDrawsWithoutBias_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("password");
        // 188 and above lie beyond the largest multiple of 94: they are drawn again, not folded
        // onto the first characters. The digit and then the capital go to the drawn place 0.
        const QByteArray letters(24, char(0x40)); // 64 % 94 + 33 = 'a'
        // Folded, 188 would become '!' (188 % 94 = 0) and 255 would become 'd' (67 + 33 = 100).
        // Since 256 = 2 * 94 + 68, the first 68 characters would come up more often than the rest.
        // Here 24 times 'a' lacks a digit and a capital: "0" goes in front, then "A" in front of
        // that, 26 characters in all. The last QByteArray needs its length given, as the literal
        // starts with a zero byte and would count as empty.
        QTest::newRow("high bytes are drawn again")
            << QByteArray("\xbc\xff") + letters + QByteArray("\x00\x00\x00\x00", 4)
            << QStringLiteral("A0") + QString(24, QLatin1Char('a'));
        // Ten bytes can't fill 24 places. When the source fails, the result must be an empty
        // string and not a short or partly random password.
        QTest::newRow("source runs dry") << QByteArray(10, 'a') << QString();
    }

    void generatorDrawsWithoutBias()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, password);
        int next = 0;
        // Hands out the bytes in sequence and fails as a whole if fewer are left than asked for,
        // without copying a part. The lambda holds references to the local variables, so it must
        // not stay installed after this function returns.
        ShareModel::setRandomSource([&](unsigned char *buffer, int size) {
            if (next + size > bytes.size())
                return false;
            std::memcpy(buffer, bytes.constData() + next, size_t(size));
            next += size;
            return true;
        });
        const QString generated = ShareModel::generatePassword();
        // Removed before the comparison, because a failing QCOMPARE returns at once and would
        // leave the source in place with references to dead variables.
        ShareModel::setRandomSource({});
        QCOMPARE(generated, password);
    }

    // ---- share records ----------------------------------------------------------------------

    void parseRecords_data()
    {
        // "kind" names the class expected for the record, or "skipped" if parseShares() must drop
        // it. hideDownload and linkEnd are checked for links alone, expires for links and user or
        // group shares, so in the other rows those columns are just filled in.
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("passwordSet");
        QTest::addColumn<bool>("hideDownload");
        QTest::addColumn<QString>("linkEnd");
        QTest::addColumn<QDate>("expires");

        // The id is a JSON number here and text in the rows that follow; both forms must be taken.
        // An empty password text means that none is set.
        QTest::newRow("user") << QByteArray("{\"id\":1,\"share_type\":0,\"uid_owner\":\"ann\",\"share_with\":\"bob\",\"password\":\"\"}")
                              << "30.0.0" << "usergroup" << "ann" << false << false << "" << QDate();
        // A numeric owner turns into the text "7" for a user share. The link row further down has
        // a numeric owner too and expects an empty one.
        QTest::newRow("no type is a user share") << QByteArray("{\"id\":\"2\",\"uid_owner\":7}") << "30.0.0" << "usergroup" << "7" << false << false << "" << QDate();
        QTest::newRow("team is plain") << QByteArray("{\"id\":\"3\",\"share_type\":7,\"password\":\"x\"}") << "30.0.0" << "share" << "" << true << false << "" << QDate();
        QTest::newRow("unknown type is plain") << QByteArray("{\"id\":\"4\",\"share_type\":12}") << "30.0.0" << "share" << "" << false << false << "" << QDate();
        // For a link, share_with tells whether a password is set: null means no. Without a url the
        // address is built from the token, and version 7.0.0 gets the public.php form, 8.0.0 in
        // the next row the index.php/s/ form.
        QTest::newRow("link without url, old server") << QByteArray("{\"id\":\"5\",\"share_type\":3,\"token\":\"T1\",\"share_with\":null,\"hide_download\":1}")
                                                      << "7.0.0" << "link" << "" << false << true << "public.php?service=files&t=T1" << QDate();
        // Two close cases differ from the row above: an empty share_with text, unlike null, counts
        // as a password, and hide_download has to be the number 1, as a JSON true is read as not
        // hidden.
        QTest::newRow("link without url") << QByteArray("{\"id\":\"6\",\"share_type\":3,\"token\":\"T2\",\"share_with\":\"\",\"hide_download\":true}")
                                          << "8.0.0" << "link" << "" << true << false << "index.php/s/T2" << QDate();
        // The time part must be midnight for the date to count: this record gives 1 May 2030,
        // while 10:00:00 in the next row gives no date at all.
        QTest::newRow("link owner must be text") << QByteArray("{\"id\":\"7\",\"share_type\":3,\"uid_owner\":5,\"url\":\"u\",\"expiration\":\"2030-05-01 00:00:00\"}")
                                                 << "30.0.0" << "link" << "" << false << false << "u" << QDate(2030, 5, 1);
        QTest::newRow("expiry with a time is none") << QByteArray("{\"id\":\"8\",\"share_type\":0,\"expiration\":\"2030-05-01 10:00:00\"}")
                                                    << "30.0.0" << "usergroup" << "" << false << false << "" << QDate();
        // In this and the next two rows the whole record is dropped because of its id: one holds
        // slashes, one is just two dots, one is missing.
        QTest::newRow("id with a slash is skipped") << QByteArray("{\"id\":\"1/../9\",\"share_type\":0}") << "30.0.0" << "skipped" << "" << false << false << "" << QDate();
        QTest::newRow("dot-dot id is skipped") << QByteArray("{\"id\":\"..\",\"share_type\":3}") << "30.0.0" << "skipped" << "" << false << false << "" << QDate();
        QTest::newRow("empty id is skipped") << QByteArray("{\"share_type\":0}") << "30.0.0" << "skipped" << "" << false << false << "" << QDate();
    }

    void parseRecords()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, version);
        QFETCH(QString, kind);
        QFETCH(QString, owner);
        QFETCH(bool, passwordSet);
        QFETCH(bool, hideDownload);
        QFETCH(QString, linkEnd);
        QFETCH(QDate, expires);
        // This account is never connected; parseShares() works on the document it is given. The
        // host and the subdirectory are only the base for link addresses built from a token.
        AccountPtr account = Test::makeWebFlowAccount(QUrl(QStringLiteral("https://cloud.example/sub")), QStringLiteral("9"), Ann, Password);
        // Has to be set before parsing, as the address built for a link without a url depends on
        // the version.
        account->setServerVersion(version);
        ShareManager manager(account);
        // Wraps the single record in the envelope of an OCS reply, with the record as the one
        // entry of the data array.
        const QJsonDocument reply = QJsonDocument::fromJson("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":[" + record + "]}}");
        const QList<SharePtr> shares = manager.parseShares(reply);
        // Must return here: the list is empty and first() below needs an entry.
        if (kind == QLatin1String("skipped")) {
            QVERIFY(shares.isEmpty());
            return;
        }
        QCOMPARE(shares.size(), 1);
        const SharePtr share = shares.first();
        // objectCast gives a null pointer if the share is not of that class, so the two casts
        // together tell which class the parser chose. A share that is neither counts as plain.
        const auto link = share.objectCast<LinkShare>();
        const auto userGroup = share.objectCast<UserGroupShare>();
        QCOMPARE(kind, QString(link ? "link" : userGroup ? "usergroup" : "share"));
        QCOMPARE(share->getUidOwner(), owner);
        QCOMPARE(share->isPasswordSet(), passwordSet);
        if (link) {
            QCOMPARE(link->getHideDownload(), hideDownload);
            QVERIFY2(link->getLink().toString().endsWith(linkEnd), qPrintable(link->getLink().toString()));
            QCOMPARE(link->getExpireDate(), expires);
            // path() leaves out the query, so for the token address with public.php only the part
            // before the question mark is compared.
            QCOMPARE(link->getDirectDownloadLink().path(), link->getLink().path() + QStringLiteral("/download"));
        }
        if (userGroup)
            QCOMPARE(userGroup->getExpireDate(), expires);
    }

    void sharePathsMatchByWholeSegments_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("holds");
        // The root holds any path, though it ends with the slash that separates the segments.
        QTest::newRow("root") << "/" << "/Docs/a.txt" << true;
        QTest::newRow("parent") << "/Docs" << "/Docs/a.txt" << true;
        QTest::newRow("parent with slash") << "/Docs/" << "/Docs/a.txt" << true;
        QTest::newRow("itself") << "/Docs" << "/Docs" << true;
        // "/Docs/a.txt" does start with "/Doc", but the next character is an "s" and not a slash.
        // A plain prefix test would take a share of one folder for a share of its neighbour.
        QTest::newRow("a name that starts alike") << "/Doc" << "/Docs/a.txt" << false;
        QTest::newRow("case differs") << "/docs" << "/Docs/a.txt" << false;
    }

    void sharePathsMatchByWholeSegments()
    {
        QFETCH(QString, remote);
        QFETCH(QString, path);
        QFETCH(bool, holds);
        QCOMPARE(remotePathHolds(remote, path), holds);
    }

    void shareeTexts_data()
    {
        // The enum travels as an int, which Qt Test can store without a registered type, and is
        // cast back in the test.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("format");
        QTest::newRow("user") << int(Sharee::User) << "Ann";
        QTest::newRow("group") << int(Sharee::Group) << "Ann (group)";
        QTest::newRow("email") << int(Sharee::Email) << "Ann (email)";
        QTest::newRow("federated") << int(Sharee::Federated) << "Ann (remote)";
        QTest::newRow("team") << int(Sharee::Circle) << "Ann (circle)";
        QTest::newRow("room") << int(Sharee::Room) << "Ann (conversation)";
        // This type is the row that offers the global search, not a recipient, so its text gets no
        // suffix in brackets.
        QTest::newRow("lookup row") << int(Sharee::LookupServerSearch) << "Ann";
    }

    void shareeTexts()
    {
        QFETCH(int, type);
        QFETCH(QString, format);
        // The id and the display name differ in case, so the expected "Ann" shows that format()
        // uses the display name. The last part of the icon address is the colour.
        Sharee sharee(QStringLiteral("ann"), QStringLiteral("Ann"), Sharee::Type(type), QStringLiteral("user.svg/black"));
        QCOMPARE(sharee.format(), format);
        QVERIFY(sharee.iconUrlColoured().isEmpty());
        QVERIFY(!sharee.updateIconUrl()); // automatic colouring is off
        // Switching it on fills the coloured address at once. updateIconUrl() afterwards returns
        // false, since it reports whether the address changed.
        sharee.setAutoColourIcon(true);
        QVERIFY(sharee.iconUrlColoured().startsWith(QLatin1String("image://svgimage-custom-color/user.svg/")));
        QVERIFY(!sharee.updateIconUrl()); // same scheme, same address
    }

    // ---- sort order -------------------------------------------------------------------------

    void sortOrder()
    {
        // A plain item model is enough as a source, because the sort needs nothing but the share
        // found under ShareRole.
        QStandardItemModel source;
        // The expected order has these groups: link placeholders, links, the file drop
        // placeholder, users, the group, the room, the internal link. Links go by label in
        // character code order: empty, then "B" (66), then "a" (97), where a sort that ignores
        // case would put "a" before "B". Users go by name, and the user share without a sharee
        // comes after the named ones.
        const QList<SharePtr> shares {
            share(Share::TypeInternalLink, QStringLiteral("internal")),
            share(Share::TypeGroup, QStringLiteral("g"), sharee(QStringLiteral("staff"), Sharee::Group)),
            link(QStringLiteral("l-a"), QStringLiteral("a")),
            share(Share::TypeUser, QStringLiteral("u-zed"), sharee(QStringLiteral("Zed"))),
            share(Share::TypePlaceholderLink, QStringLiteral("p1")),
            link(QStringLiteral("l-B"), QStringLiteral("B")),
            share(Share::TypeUser, QStringLiteral("u-amy"), sharee(QStringLiteral("Amy"))),
            share(Share::TypeSecureFileDropPlaceholderLink, QStringLiteral("drop")),
            share(Share::TypePlaceholderLink, QStringLiteral("p2")),
            link(QStringLiteral("l-empty"), QString()),
            share(Share::TypeRoom, QStringLiteral("room"), sharee(QStringLiteral("r"), Sharee::Room)),
            share(Share::TypeUser, QStringLiteral("u-none")),
        };
        for (const SharePtr &s : shares) {
            // appendRow() hands the item over to the source model, which deletes it.
            auto item = new QStandardItem;
            item->setData(QVariant::fromValue(s), ShareModel::ShareRole);
            source.appendRow(item);
        }
        SortedShareModel sorted;
        // Attached while the proxy is still empty, so it also watches the change of the source
        // model. It reports broken model rules as test failures.
        QAbstractItemModelTester tester(&sorted);
        sorted.setSourceModel(&source);
        QStringList order;
        for (int row = 0; row < sorted.rowCount(); ++row)
            order.append(Test::shareAt(sorted, row)->getId());
        // Two link placeholders are equal: they keep their order, neither is "less".
        QCOMPARE(order, (QStringList { QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("l-empty"), QStringLiteral("l-B"),
                            QStringLiteral("l-a"), QStringLiteral("drop"), QStringLiteral("u-amy"), QStringLiteral("u-zed"),
                            QStringLiteral("u-none"), QStringLiteral("g"), QStringLiteral("room"), QStringLiteral("internal") }));
    }

    // ---- recipient search -------------------------------------------------------------------

    void typingSendsOneSearch()
    {
        ShareeModel model;
        QAbstractItemModelTester tester(&model);
        model.setAccountState(_state);
        QSignalSpy ready(&model, &ShareeModel::shareesReady);
        // The texts are set in one go, without a return to the event loop. Six changes must end in
        // a single request, so the model has to put off the search and start again with each new
        // text. The tests that call fetch() skip that delay.
        for (const QString &text : { QStringLiteral("a"), QStringLiteral("an"), QStringLiteral("ann"), QStringLiteral("anna"), QStringLiteral("anna ") })
            model.setSearchString(text);
        model.setSearchString(QStringLiteral("ann"));
        // No single condition is enough: before the request is sent nothing is being fetched
        // either, and the rows have to be in place before they are compared.
        QVERIFY(Test::waitUntil([&] { return !requestsTo(_server, QStringLiteral("/sharees")).isEmpty() && !model.fetchOngoing() && model.rowCount() > 0; }));
        const auto requests = requestsTo(_server, QStringLiteral("/sharees"));
        QCOMPARE(requests.size(), 1);
        const auto query = queryOf(requests.first());
        QVERIFY(query.contains({ QStringLiteral("search"), QStringLiteral("ann") }));
        // An ordinary search stays on the user's own server. The lookup server is asked after
        // searchGlobally(), see globalSearch().
        QVERIFY(query.contains({ QStringLiteral("lookup"), QStringLiteral("false") }));
        QVERIFY(query.contains({ QStringLiteral("itemType"), QStringLiteral("file") }));

        // anna and her group; never the caller; the last row offers the global search.
        QStringList rows;
        for (int row = 0; row < model.rowCount(); ++row)
            rows.append(model.index(row).data().toString());
        QCOMPARE(rows, (QStringList { QStringLiteral("Anna B."), QStringLiteral("Anna's group (group)"), QStringLiteral("Search globally") }));

        // The block list works on the rows already found, without a new search: anna goes, the
        // group and the global search row stay. The helper gives her the display name "anna" and
        // the server "Anna B.", so the match can't rest on the display name.
        model.setShareeBlocklist({ QVariant::fromValue(sharee(QStringLiteral("anna"))) });
        QCOMPARE(model.rowCount(), 2);
    }

    void globalSearch()
    {
        ShareeModel model;
        QAbstractItemModelTester tester(&model);
        model.setAccountState(_state);
        model.setSearchString(QStringLiteral("anne"));
        // The later fetch() must succeed although clearFaults() isn't called in between, so this
        // fault has to be used up by the one failing request.
        _server.injectFault("GET", QStringLiteral("/sharees"), 500);
        QSignalSpy errors(&model, &ShareeModel::displayErrorMessage);
        model.searchGlobally();
        QVERIFY(errors.wait());
        // After a failed global search the next request asks the lookup server again.
        QCOMPARE(model.lookupMode(), ShareeModel::LookupMode::GlobalSearch);

        // No mode is set here. The request goes to the lookup server because the failed search
        // left the model in global mode.
        model.fetch();
        QVERIFY(Test::waitUntil([&] { return model.rowCount() > 1; }));
        const auto sent = requestsTo(_server, QStringLiteral("/sharees"));
        QVERIFY(queryOf(sent.last()).contains({ QStringLiteral("lookup"), QStringLiteral("true") }));
        QCOMPARE(model.index(0).data().toString(), QStringLiteral("Anne Far (remote)"));
        // After a global search the last row no longer offers one but stands as a heading for the
        // results.
        QCOMPARE(model.index(1).data(ShareeModel::TypeRole).toInt(), int(Sharee::LookupServerSearchResults));
        QCOMPARE(model.index(1).data().toString(), QStringLiteral("Global search results"));
        // A successful global search ends the mode, so the next text typed is searched on the own
        // server again.
        QCOMPARE(model.lookupMode(), ShareeModel::LookupMode::LocalSearch);
    }

    void placeholderFollowsTheColourScheme()
    {
        ShareeModel model;
        model.setAccountState(_state);
        model.setSearchString(QStringLiteral("bob"));
        model.fetch();
        // Two rows are Bob and the global search row, which is the one with an icon.
        QVERIFY(Test::waitUntil([&] { return model.rowCount() == 2; }));
        // Can be kept over the change of palette, since that changes data and neither adds nor
        // removes rows.
        const QModelIndex last = model.index(1);
        QVERIFY(last.data(ShareeModel::IconRole).toString().endsWith(QLatin1String("magnifying-glass.svg/black")));
        QCOMPARE(model.index(0).data(ShareeModel::IconRole).toString(), QString()); // found sharees have none

        // The palette belongs to the whole application. It is kept here and put back at the end,
        // so that later tests run with the light colours again.
        const QPalette light = QGuiApplication::palette();
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QPalette dark = light;
        dark.setColor(QPalette::Window, Qt::black);
        dark.setColor(QPalette::WindowText, Qt::white);
        QGuiApplication::setPalette(dark);
        QVERIFY(Test::waitUntil([&] { return changed.count() > 0; }));
        // A single signal for row 1 and the icon role alone: Bob's row has no icon, so views need
        // not draw it again.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 1);
        QCOMPARE(changed.first().at(2).value<QList<int>>(), QList<int> { ShareeModel::IconRole });
        QVERIFY(last.data(ShareeModel::IconRole).toString().endsWith(QLatin1String("magnifying-glass.svg/white")));
        QGuiApplication::setPalette(light);
        QVERIFY(Test::waitUntil([&] { return last.data(ShareeModel::IconRole).toString().endsWith(QLatin1String("/black")); }));
    }

    void onlyTheLatestSearchCounts()
    {
        ShareeModel model;
        model.setAccountState(_state);
        // Holds back the reply to the first search by 400 ms, so that the one for "anna" can
        // overtake it.
        TestServer::Fault slow;
        slow.method = "GET";
        slow.pathPattern = QStringLiteral("/sharees");
        slow.delayMs = 400;
        _server.injectFault(slow);
        model.setSearchString(QStringLiteral("bob"));
        model.fetch();
        model.setSearchString(QStringLiteral("anna"));
        model.fetch();
        QVERIFY(Test::waitUntil([&] { return requestsTo(_server, QStringLiteral("/sharees")).size() == 2; }));
        QVERIFY(Test::waitUntil([&] { return !model.fetchOngoing() && model.rowCount() > 0; }));
        // Longer than the 400 ms delay, so the reply for "bob" has had its time to arrive and do
        // damage before the rows are checked.
        QTest::qWait(500);
        // The loop reads a sharee from each row, the global search row included, so ShareeRole
        // must give a pointer there too.
        for (int row = 0; row < model.rowCount(); ++row)
            QVERIFY(model.index(row).data(ShareeModel::ShareeRole).value<ShareePtr>()->shareWith() != QLatin1String("bob"));
        QCOMPARE(model.searchString(), QStringLiteral("anna"));
    }

    // ---- tags -------------------------------------------------------------------------------

    void tagsWithALimit()
    {
        FileTagModel model(QStringLiteral("five.txt"), _state->account());
        QAbstractItemModelTester tester(&model);
        // Set before the reply is in. The limit cuts the rows but not totalTags(), which still
        // reaches 5: a, b and c become rows, d and e go into the overflow text.
        model.setMaxTags(3);
        QVERIFY(Test::waitUntil([&] { return model.totalTags() == 5; }));
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.index(2).data().toString(), QStringLiteral("c"));
        QCOMPARE(model.overflowTagsString(), QStringLiteral("d, e"));
        // A role the model doesn't know must give an invalid value and not the tag's name.
        QVERIFY(!model.index(0).data(Qt::UserRole).isValid());

        // Raising the limit from 3 to 10 has to show the two hidden tags by exactly one reset and
        // without asking the server, as the rows are checked straight away.
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setMaxTags(10);
        QCOMPARE(model.rowCount(), 5);
        QCOMPARE(reset.count(), 1);
        QVERIFY(model.overflowTagsString().isEmpty());
        model.setMaxTags(0); // no limit: every tag is a row, and the overflow text holds them all
        QCOMPARE(model.rowCount(), 5);
        QCOMPARE(model.overflowTagsString(), QStringLiteral("a, b, c, d, e"));
    }

    void aSlowEarlierTagReplyDoesNotWin()
    {
        // In place before the model is built, because the model asks for the tags of its first
        // path without being told to. The pattern matches five.txt alone, so the request for
        // one.txt is answered at once.
        TestServer::Fault slow;
        slow.method = "PROPFIND";
        slow.pathPattern = QStringLiteral("five\\.txt$");
        slow.delayMs = 400;
        _server.injectFault(slow);
        FileTagModel model(QStringLiteral("five.txt"), _state->account());
        model.setServerRelativePath(QStringLiteral("one.txt"));
        QVERIFY(Test::waitUntil([&] { return model.totalTags() == 1; }));
        // Waits beyond the 400 ms delay. If the model took the late reply, it would now show five
        // tags instead of one.
        QTest::qWait(600);
        QCOMPARE(model.totalTags(), 1);
        QCOMPARE(model.index(0).data().toString(), QStringLiteral("only"));
    }

    // ---- activities -------------------------------------------------------------------------

    void activityOfALargeFileId_data()
    {
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QString>("objectId");
        // The object id is the leading number of the file id, without the letters and digits after
        // it. It must not pass through a signed 32-bit integer, which can't hold 3000000000.
        QTest::newRow("above 2^31") << QByteArray("3000000000oc1x") << QStringLiteral("3000000000");
        // Without a leading number there is no object id, and then no request may be sent.
        QTest::newRow("not a number") << QByteArray("oc1x") << QString();
    }

    void activityOfALargeFileId()
    {
        QFETCH(QByteArray, fileId);
        QFETCH(QString, objectId);
        const QString name = QStringLiteral("big.txt");
        QVERIFY(Test::writeFile(_root + QLatin1Char('/') + name, "b"));
        // The model finds the file id through the journal, so the record has to be stored before
        // the path is set. Both data rows use the same path, each with its own file id.
        SyncJournalFileRecord record;
        record._path = name.toUtf8();
        record._type = LowSyncEnums::ItemTypeFile;
        record._fileId = fileId;
        record._etag = "e";
        QVERIFY(_folder->journalDb()->setFileRecord(record));

        FileActivityListModel model;
        QAbstractItemModelTester tester(&model);
        // Path and account state are both needed before a request can go out. The path alone must
        // send nothing; setting the state is what starts the fetch.
        model.setLocalPath(_root + QLatin1Char('/') + name);
        QVERIFY(requestsTo(_server, QStringLiteral("/activity/")).isEmpty()); // no account state yet
        model.setAccountState(_state);
        if (objectId.isEmpty()) {
            // A request would be sent from the event loop, so it has to run for a moment before
            // its absence means anything.
            QTest::qWait(50);
            QVERIFY(requestsTo(_server, QStringLiteral("/activity/")).isEmpty());
            return;
        }
        // While the request runs the list shows its "fetching" row, then the item's activity alone.
        QVERIFY(model.currentlyFetching());
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.index(0).data(ActivityListModel::ActionTextRole).toString(), QStringLiteral("Fetching activities …"));
        QVERIFY(Test::waitUntil([&] { return !model.currentlyFetching(); }));
        // Still one row, but another one: the activity has taken the place of the "fetching" row.
        QCOMPARE(model.rowCount(), 1);
        const auto sent = requestsTo(_server, QStringLiteral("/activity/api/v2/activity/filter"));
        QCOMPARE(sent.size(), 1);
        const auto query = queryOf(sent.first());
        // The first three parameters are compared in their order; whatever follows them is left
        // open.
        QCOMPARE(query.mid(0, 3), (QList<QPair<QString, QString>> { { QStringLiteral("sort"), QStringLiteral("asc") },
                                      { QStringLiteral("object_type"), QStringLiteral("files") },
                                      { QStringLiteral("object_id"), objectId } }));
        QCOMPARE(model.index(0).data(ActivityListModel::ActionTextRole).toString(), QStringLiteral("You created big.txt"));
        QVERIFY(!model.index(0).data(ActivityListModel::DisplayActions).toBool());
    }

    // ---- file details -------------------------------------------------------------------------

    void ageTexts_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // The age goes by the largest unit that fits, rounded down: 59 seconds stay seconds, 60
        // make a minute. A month counts as 30 days.
        QTest::newRow("59 s") << qint64(59) << "59 second(s) ago";
        QTest::newRow("60 s") << qint64(60) << "1 minute(s) ago";
        QTest::newRow("an hour") << qint64(3600) << "1 hour(s) ago";
        QTest::newRow("30 days") << qint64(30 * 86400) << "1 month(s) ago";
        // 359 / 30 is 11 with 29 days left over, so it is still 11 months. One day more makes 12
        // months of 30 days, which is where years begin.
        QTest::newRow("359 days") << qint64(359 * 86400) << "11 month(s) ago";
        QTest::newRow("360 days") << qint64(360 * 86400) << "1 year(s) ago";
        // A negative age, as from a clock that runs ahead, stays in seconds and keeps its sign.
        QTest::newRow("in the future") << qint64(-5) << "-5 second(s) ago";
    }

    void ageTexts()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(FileDetails::ageText(seconds), text);
    }

    void fileDetailsOfAnItem()
    {
        const QString path = _root + QStringLiteral("/five.txt");
        // Five bytes, which is why the size text has to start with "5".
        QVERIFY(Test::writeFile(path, "12345"));
        SyncJournalFileRecord record;
        record._path = "five.txt";
        record._type = LowSyncEnums::ItemTypeFile;
        record._fileId = "1";
        record._etag = "e";
        record._lockInfo._locked = true;
        record._lockInfo._lockOwnerDisplayName = QStringLiteral("Bob");
        // The lock starts now and lasts 90 seconds, which rounds down to 1 minute. The text stays
        // the same for about 30 seconds, so a slow run doesn't change it.
        record._lockInfo._lockTime = QDateTime::currentSecsSinceEpoch();
        record._lockInfo._lockTimeout = 90;
        QVERIFY(_folder->journalDb()->setFileRecord(record));

        FileDetails details;
        // Connected before the path is set, because the tag model is expected as soon as
        // setLocalPath() returns. Its tags arrive later and are waited for.
        QSignalSpy tagsReady(&details, &FileDetails::fileTagModelChanged);
        details.setLocalPath(path);
        QCOMPARE(details.name(), QStringLiteral("five.txt"));
        QVERIFY(details.sizeString().startsWith(QLatin1String("5")));
        QCOMPARE(details.lockExpireString(), QStringLiteral("Locked by Bob - Expires in 1 minute(s)"));
        QVERIFY(details.sharingAvailable());
        QCOMPARE(tagsReady.count(), 1);
        QVERIFY(Test::waitUntil([&] { return details.fileTagModel()->totalTags() == 5; }));

        // A folder shows the size of its own entry.
        FileDetails folderDetails;
        folderDetails.setLocalPath(QFileInfo(path).absolutePath());
        QCOMPARE(folderDetails.sizeString(),
            QLocale().formattedDataSize(QFileInfo(QFileInfo(path).absolutePath()).size(), 2, QLocale::DataSizeIecFormat));

        // A path that belongs to no sync folder is still taken and announced, but it has no
        // journal record: there is no tag model, and the lock text stays empty.
        FileDetails outside;
        QSignalSpy pathChanged(&outside, &FileDetails::localPathChanged);
        outside.setLocalPath(QDir::tempPath());
        QCOMPARE(pathChanged.count(), 1);
        QVERIFY(!outside.fileTagModel());
        QVERIFY(outside.lockExpireString().isEmpty());
    }

    // ---- dates ------------------------------------------------------------------------------

    void dateField_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDate>("date");
        // The accepted format comes from the system locale, so the rows have to be chosen at run
        // time.
        const QString locale = QLocale::system().name();
        if (locale != QLatin1String("en_US") && !locale.startsWith(QLatin1String("de")))
            QSKIP("The parsing cases run under en_US and de_DE (their own test entries)");
        if (locale.startsWith(QLatin1String("de"))) {
            // The German format wants two digits for day and month and four for the year. An
            // invalid QDate as expected value means that the text must be refused.
            QTest::newRow("full") << "01.05.2030" << QDate(2030, 5, 1);
            QTest::newRow("years take four digits") << "01.05.30" << QDate();
            QTest::newRow("single digits") << "1.5.2030" << QDate();
            QTest::newRow("month first") << "05/01/2030" << QDate();
        } else {
            QTest::newRow("full") << "5/1/2030" << QDate(2030, 5, 1);
            // The month may have a leading zero here, while the German rows insist on the exact
            // number of digits.
            QTest::newRow("leading zero month") << "05/1/2030" << QDate(2030, 5, 1);
            QTest::newRow("day first") << "01.05.2030" << QDate();
        }
        QTest::newRow("words") << "tomorrow" << QDate();
        QTest::newRow("empty") << "" << QDate();
    }

    void dateField()
    {
        QFETCH(QString, text);
        QFETCH(QDate, date);
        Quick::DateFieldBackend field;
        // A new field already holds a valid date. Each text, good or bad, must therefore give one
        // dateChanged, and validDateChanged comes once even if the field was valid before and
        // still is.
        QSignalSpy changed(&field, &Quick::DateFieldBackend::dateChanged);
        QSignalSpy valid(&field, &Quick::DateFieldBackend::validDateChanged);
        field.setDateString(text);
        QCOMPARE(field.date(), date);
        QCOMPARE(field.validDate(), date.isValid());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(valid.count(), 1);
        if (date.isValid())
            QCOMPARE(field.dateString().contains(QLatin1String("2030")), true);
    }

    void dateFieldLimits_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("valid");
        // Offsets are days from today, with limits at -5 and 5. Both limits belong to the allowed
        // range, so -5 and 5 are valid, -6 and 6 are not.
        QTest::newRow("before the minimum") << -6 << false;
        QTest::newRow("the minimum") << -5 << true;
        QTest::newRow("today") << 0 << true;
        QTest::newRow("the maximum") << 5 << true;
        QTest::newRow("after the maximum") << 6 << false;
    }

    void dateFieldLimits()
    {
        QFETCH(int, offset);
        QFETCH(bool, valid);
        Quick::DateFieldBackend field;
        // Without limits, the date a new field starts with is valid.
        QVERIFY(field.validDate());
        field.setMinimumDate(QDate::currentDate().addDays(-5));
        field.setMaximumDate(QDate::currentDate().addDays(5));
        field.setDate(QDate::currentDate().addDays(offset));
        QCOMPARE(field.validDate(), valid);
        // Taking the limits away must make the same date valid again without setting it anew, also
        // for the offsets -6 and 6.
        field.setMinimumDateMsecs(0);
        field.setMaximumDateMsecs(0);
        QVERIFY(field.validDate()); // the epoch counts as no limit
    }

    void datesTravelInUtc()
    {
        Quick::DateFieldBackend field;
        // Midnight in UTC of tomorrow's date. Read in a zone west of UTC, this instant would still
        // be today, so the minimum would come out one day early.
        const qint64 tomorrow = QDateTime(QDate::currentDate().addDays(1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        field.setMinimumDateMsecs(tomorrow);
        QCOMPARE(field.minimumDate(), QDate::currentDate().addDays(1));
        QCOMPARE(field.minimumDateMsecs(), tomorrow);
        // 23:30 in UTC is already 01:30 on 2 May in a zone two hours ahead. The field has to keep
        // 1 May.
        const qint64 lateEvening = QDateTime(QDate(2030, 5, 1), QTime(23, 30), Qt::UTC).toMSecsSinceEpoch();
        field.setDateMsecs(lateEvening);
        QCOMPARE(field.date(), QDate(2030, 5, 1));
        QSignalSpy changed(&field, &Quick::DateFieldBackend::dateChanged);
        // Writing the field's own value back must not signal a change, or two properties bound to
        // each other would keep setting one another.
        field.setDateMsecs(field.dateMsecs());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(field.date(), QDate(2030, 5, 1));

        // The share model sends the UTC day of the instant, whatever the local zone.
        ShareManager manager(_state->account());
        // A link made by the server is needed here, as the share() and link() helpers give shares
        // without an account, which could not send the new date.
        QSignalSpy created(&manager, &ShareManager::linkShareCreated);
        manager.createLinkShare(QStringLiteral("/one.txt"), QString(), QString());
        QVERIFY(created.wait());
        // The signal carries a LinkShare pointer, so the variant has to be read as exactly that
        // type; the assignment then turns it into the base pointer that setShareExpireDate()
        // takes.
        const SharePtr link = created.first().first().value<QSharedPointer<LinkShare>>();
        ShareModel model;
        // Drops the request that created the link, so that first() below is the change of the
        // date.
        _server.clearRequestLog();
        model.setShareExpireDate(link, lateEvening);
        // The date in the share is the sign that the change went through: the link was created
        // without one.
        QVERIFY(Test::waitUntil([&] { return link.objectCast<LinkShare>()->getExpireDate().isValid(); }));
        QCOMPARE(requestsTo(_server, QStringLiteral("/shares/")).first().body, QByteArray("expireDate=2030-05-01"));
        QCOMPARE(link.objectCast<LinkShare>()->getExpireDate(), QDate(2030, 5, 1));
        link->deleteShare();
    }
};

TLN_TEST_WIDGETS_MAIN(TestSharingModels)
#include "tst_sharingmodels.moc"
