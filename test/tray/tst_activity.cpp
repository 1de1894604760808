// Activity rows: what the server's JSON becomes, links made absolute, file-type icons, the
// program's own verbs refused from servers, and the order the tray shows rows in.

#include "account.h"
#include "activity.h"
#include "activitylistmodel.h"
#include "sortedactivitylistmodel.h"
#include "testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;

namespace {
// Shared by the tests that need an account, so none of them may change it. The port 8443 and the
// path /corvath are there to show in the results: a link that starts with a slash keeps the port
// but loses /corvath, while the address of a file-type icon keeps both.
AccountPtr testAccount()
{
    // The lambda runs on the first call only, and later calls return the same account.
    static AccountPtr account = [] {
        AccountPtr a = Account::create();
        a->setUrl(QUrl(QStringLiteral("https://cloud.example.com:8443/corvath")));
        a->setDavUser(QStringLiteral("ann"));
        return a;
    }();
    return account;
}

// Text that does not parse gives an empty object and no error, so a typo in a literal shows up as
// failed comparisons further down.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// Builds a row with only the fields that the sorting and button tests read. A larger secsAgo makes
// an older row, and each verb becomes one link, in the given order, with its other link fields
// left at their defaults.
Activity row(Activity::Type type, qint64 id, int secsAgo, QList<QByteArray> verbs = {})
{
    Activity a;
    a._type = type;
    a._id = id;
    // The clock is read anew for each row, so two rows with equal secsAgo can still differ by some
    // milliseconds. Tests that depend on age therefore keep their rows many seconds apart.
    a._dateTime = QDateTime::currentDateTime().addSecs(-secsAgo);
    for (const QByteArray &verb : verbs) {
        ActivityLink link;
        link.verb = verb;
        a._links.append(link);
    }
    return a;
}
} // namespace

class TestActivity : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // An empty QString in the subject or link column means that the field must stay empty, not
    // that it goes unchecked.
    void fromServerJson_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("resolvedSubject");
        QTest::addColumn<QString>("link");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<bool>("ownFile");
        // {gone} has no entry among the parameters, so it vanishes and leaves the space before it:
        // "Bob shared a.txt " ends in a blank. The row counts as the user's own file because "ann"
        // is the account's DAV user and the object type is "files".
        QTest::newRow("rich subject, missing key empties its placeholder")
            << QByteArray("{\"activity_id\": 7, \"object_type\": \"files\", \"user\": \"ann\", \"link\": "
                          "\"/apps/files/?dir=/\", "
                          "\"subject_rich\": [\"{user} shared {file} {gone}\", {\"user\": {\"type\": \"user\", \"id\": "
                          "\"bob\", \"name\": \"Bob\"}, "
                          "\"file\": {\"type\": \"file\", \"id\": \"1\", \"name\": \"a.txt\", \"path\": \"/a.txt\"}}]}")
            << QStringLiteral("Bob shared a.txt ") << QStringLiteral("https://cloud.example.com:8443/apps/files/?dir=/")
            << qint64(7) << true;
        // The array holds a template but no parameter object, so "{x}" is not resolved and the
        // resolved subject stays empty. The user is "bob", not "ann", so the row is not an own
        // file although its type is "files".
        QTest::newRow("one element keeps the plain subject")
            << QByteArray("{\"activity_id\": 8, \"subject\": \"plain\", \"subject_rich\": [\"{x}\"], \"user\": "
                          "\"bob\", \"object_type\": \"files\"}")
            << QString() << QString() << qint64(8) << false;
        // There is no link at the top level here. The one inside the "ev" parameter is used, and
        // it keeps its foreign host.
        QTest::newRow("calendar takes its parameter's link")
            << QByteArray("{\"activity_id\": 9, \"object_type\": \"calendar\", \"subject_rich\": [\"{ev}\", "
                          "{\"ev\": {\"type\": \"calendar-event\", \"id\": \"e\", \"name\": \"Meeting\", \"link\": "
                          "\"https://other.example.org/ev\"}}]}")
            << QStringLiteral("Meeting") << QStringLiteral("https://other.example.org/ev") << qint64(9) << false;
        // 8589934593 is 2^33 + 1, so cutting it to 32 bits would leave 1. The same row checks that
        // link text which is no usable address ends as an empty link.
        QTest::newRow("64-bit id stays whole") << QByteArray("{\"activity_id\": 8589934593, \"link\": \"not a url::\"}")
                                               << QString() << QString() << qint64(8589934593LL) << false;
    }

    void fromServerJson()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, resolvedSubject);
        QFETCH(QString, link);
        QFETCH(qint64, id);
        QFETCH(bool, ownFile);
        const Activity a = Activity::fromServerJson(QJsonDocument::fromJson(input).object(), testAccount());
        QCOMPARE(a._type, Activity::ActivityType);
        QCOMPARE(a._resolvedSubject, resolvedSubject);
        QCOMPARE(a._link.toString(), link);
        QCOMPARE(a._id, id);
        QCOMPARE(a._isCurrentUserFileActivity, ownFile);
    }

    // One object covers the preview, icon and action rules together. The checks go by position, so
    // previews and links must keep the order they have in the JSON.
    void previewsAndActions()
    {
        const Activity a = Activity::fromServerJson(
            json("{\"activity_id\": 1, \"icon\": \"https://x/add-color.svg\", "
                 "\"previews\": [{\"mimeType\": \"text/plain\", \"source\": \"https://x/thumb.png\", \"fileId\": 3}, "
                 "{\"mimeType\": \"image/png\", \"source\": \"https://x/img.png\", \"isMimeTypeIcon\": false}], "
                 "\"actions\": [{\"label\": \"Mark%20read\", \"link\": \"https://cloud.example.com:8443/x\", \"type\": "
                 "\"POST\", \"primary\": true}, "
                 "{\"label\": \"Block\", \"link\": \"/x\", \"type\": \"BLACKLIST_FOLDER\"}, "
                 "{\"label\": \"Answer\", \"link\": \"\", \"type\": \"REPLY\"}]}"),
            testAccount());
        QCOMPARE(a._previews.size(), 2);
        // The first preview does not say whether it is a type icon, and a missing flag counts as
        // yes.
        QVERIFY(a._previews[0].isMimeTypeIcon);
        // For a type icon the server's own "source" (thumb.png) is dropped. The address is built
        // from the account's URL, /corvath included, and the icon path for text/plain.
        QCOMPARE(a._previews[0].source,
            QStringLiteral(
                "https://cloud.example.com:8443/corvath/index.php/apps/theming/img/core/filetypes/text.svg"));
        // With isMimeTypeIcon set to false the preview is a real picture, and its source is kept
        // as sent.
        QCOMPARE(a._previews[1].source, QStringLiteral("https://x/img.png"));
        // The "-color" ending is cut from the file name and the rest goes to the image provider
        // that tints icons: add-color.svg becomes add.svg.
        QCOMPARE(a._icon, QStringLiteral("image://svgimage-custom-color/add.svg"));
        // All three actions stay in the list, also the two whose verbs are emptied below, so the
        // positions still match the server's array.
        QCOMPARE(a._links.size(), 3);
        // Labels arrive percent-encoded and are decoded: "Mark%20read" becomes "Mark read".
        QCOMPARE(a._links[0].label, QStringLiteral("Mark read"));
        QCOMPARE(a._links[0].verb, QByteArray("POST"));
        // The program's own verbs never come from a server: they are emptied, so nothing runs them.
        QCOMPARE(a._links[1].verb, QByteArray());
        QCOMPARE(a._links[2].verb, QByteArray());
    }

    void absoluteLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected");
        QTest::newRow("path") << "/apps/files"
                              << "https://cloud.example.com:8443/apps/files";
        // A link with a host of its own keeps its scheme too: http is not turned into the
        // account's https.
        QTest::newRow("own host kept") << "http://other.example.org/x"
                                       << "http://other.example.org/x";
        // An empty link must stay empty. Resolving it like a relative address would give the
        // server's own URL, and the row would seem to have a link.
        QTest::newRow("empty") << ""
                               << "";
    }

    void absoluteLink()
    {
        QFETCH(QString, link);
        QFETCH(QString, expected);
        QCOMPARE(Activity::absoluteLink(testAccount()->url(), link).toString(), expected);
    }

    void mimeTypeIconPath_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("icon");
        QTest::newRow("text") << "text/x-csrc"
                              << "text.svg";
        QTest::newRow("image") << "image/png"
                               << "image.svg";
        QTest::newRow("spreadsheet") << "application/vnd.ms-excel"
                                     << "x-office-document.svg";
        QTest::newRow("presentation") << "application/vnd.oasis.opendocument.presentation"
                                      << "x-office-presentation.svg";
        QTest::newRow("pdf") << "application/pdf"
                             << "application-pdf.svg";
        // The MIME database does not know this name and returns an invalid type, which must still
        // give the general file icon.
        QTest::newRow("unknown") << "application/x-nothing-known"
                                 << "file.svg";
    }

    void mimeTypeIconPath()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, icon);
        // The result is a path without host or base. The caller puts the account's URL in front,
        // as the preview test above shows.
        QCOMPARE(Activity::mimeTypeIconPath(QMimeDatabase().mimeTypeForName(mimeType)),
            QStringLiteral("/index.php/apps/theming/img/core/filetypes/") + icon);
    }

    // Rows are the same when type and id match. Here the times lie 100 seconds apart and only one
    // row has a link, yet they are equal; changing the type alone makes them differ.
    void equality()
    {
        Activity a = row(Activity::ActivityType, 5, 0);
        Activity b = row(Activity::ActivityType, 5, 100, { "POST" });
        QVERIFY(a == b);
        b._type = Activity::NotificationType;
        QVERIFY(!(a == b));
    }

    // In the rows about priority the item that must come first is the older one, so sorting by
    // time alone would fail them. The action row is 1000 seconds old and still goes before one
    // that is 10 seconds old.
    void sortOrder_data()
    {
        QTest::addColumn<Activity>("first");
        QTest::addColumn<Activity>("second");
        const Activity fetching = row(Activity::DummyFetchingActivityType, -2, 0);
        // This placeholder is dated now and so is newer than the real rows. It must come last all
        // the same, which shows that its type decides before its time does.
        const Activity more = row(Activity::DummyMoreActivitiesAvailableType, -1, 0);
        const Activity newer = row(Activity::ActivityType, 1, 10);
        const Activity older = row(Activity::ActivityType, 2, 500);
        Activity security = row(Activity::ActivityType, 3, 900);
        // The file action alone lifts this row: it is a plain activity, has no links and is 900
        // seconds old.
        security._fileAction = QStringLiteral("security");
        const Activity withPost = row(Activity::NotificationType, 4, 1000, { "POST" });
        Activity failed = row(Activity::SyncFileItemType, 5, 2000);
        failed._syncFileItemStatus = SyncFileItem::NormalError;
        QTest::newRow("fetching first") << fetching << withPost;
        QTest::newRow("more last") << newer << more;
        QTest::newRow("fetching before more") << fetching << more;
        QTest::newRow("newest first") << newer << older;
        QTest::newRow("action before newer") << withPost << newer;
        QTest::newRow("security before newer") << security << newer;
        QTest::newRow("failed item before newer") << failed << newer;
    }

    void sortOrder()
    {
        QFETCH(Activity, first);
        QFETCH(Activity, second);
        QVERIFY(SortedActivityListModel::activityLessThan(first, second));
        // The swapped call must say no. If both orders answered yes, the comparison would not be a
        // valid sort order and the result of sorting with it would be undefined.
        QVERIFY(!SortedActivityListModel::activityLessThan(second, first));
        // Irreflexive, also for the placeholder rows.
        QVERIFY(!SortedActivityListModel::activityLessThan(first, first));
        QVERIFY(!SortedActivityListModel::activityLessThan(second, second));
    }

    void proxySortsRowsAsTheyArrive()
    {
        ActivityListModel model;
        SortedActivityListModel sorted;
        // The source is connected while the model is still empty, so every row below reaches the
        // proxy as an insertion into a live list.
        sorted.setSourceModel(&model);
        model.addSyncFileItemToActivityList(row(Activity::DummyMoreActivitiesAvailableType, -1, 0));
        model.addSyncFileItemToActivityList(row(Activity::ActivityType, 1, 100));
        model.addSyncFileItemToActivityList(row(Activity::ActivityType, 2, 10));
        model.addNotificationToActivityList(row(Activity::NotificationType, 3, 5000, { "WEB" }));
        QList<qint64> ids;
        for (int i = 0; i < sorted.rowCount(); ++i)
            ids.append(sorted.index(i, 0).data(ActivityListModel::ActivityRole).value<Activity>()._id);
        // Nothing here calls sort(). Row 3 leads because of its link although it is 5000 seconds
        // old, then come 2 (10 seconds) and 1 (100 seconds), and the placeholder is last although
        // it was added first.
        QCOMPARE(ids, (QList<qint64> { 3, 2, 1, -1 }));
    }

    // "buttons" lists the verbs shown as buttons, and "menu" the positions, counted from 0 in the
    // row's full link list, that the context menu offers.
    void rowData_data()
    {
        QTest::addColumn<QString>("objectType");
        QTest::addColumn<QList<QByteArray>>("verbs");
        QTest::addColumn<QList<QByteArray>>("buttons");
        QTest::addColumn<QList<int>>("menu");
        // Four buttons cover positions 0 to 3 and the menu starts at position 3, so the fourth
        // link is expected in both places.
        QTest::newRow("six links") << "files" << QList<QByteArray> { "POST", "GET", "PUT", "POST", "GET", "PUT" }
                                   << QList<QByteArray> { "POST", "GET", "PUT", "POST" } << QList<int> { 3, 4, 5 };
        QTest::newRow("delete only for remote shares") << "remote_share" << QList<QByteArray> { "DELETE", "POST" }
                                                       << QList<QByteArray> { "DELETE", "POST" } << QList<int> {};
        QTest::newRow("delete skipped elsewhere")
            << "files" << QList<QByteArray> { "DELETE", "POST" } << QList<QByteArray> { "POST" } << QList<int> {};
        // Only the WEB link is dropped for a chat; REPLY keeps its button. With two links there is
        // nothing for the menu.
        QTest::newRow("no web button in chats")
            << "chat" << QList<QByteArray> { "REPLY", "WEB" } << QList<QByteArray> { "REPLY" } << QList<int> {};
    }

    void rowData()
    {
        QFETCH(QString, objectType);
        QFETCH(QList<QByteArray>, verbs);
        QFETCH(QList<QByteArray>, buttons);
        QFETCH(QList<int>, menu);
        ActivityListModel model;
        Activity a = row(Activity::NotificationType, 11, 0, verbs);
        a._objectType = objectType;
        model.addNotificationToActivityList(a);
        const QModelIndex index = model.index(0);
        QList<QByteArray> shown;
        for (const QVariant &v : index.data(ActivityListModel::ActionsLinksForActionButtonsRole).toList()) {
            const auto link = v.value<ActivityLink>();
            shown.append(link.verb);
            // This REPLY verb was set by the program itself through row(), so it survives here,
            // unlike one that arrives in the server's JSON.
            if (link.verb == "REPLY")
                QCOMPARE(link.imageSource, QStringLiteral("image://svgimage-custom-color/reply.svg/"));
        }
        QCOMPARE(shown, buttons);
        QList<int> menuIndexes;
        for (const QVariant &v : index.data(ActivityListModel::ActionsLinksContextMenuRole).toList())
            menuIndexes.append(v.toMap().value(QStringLiteral("actionIndex")).toInt());
        QCOMPARE(menuIndexes, menu);
        // The plain list keeps every link unchanged.
        QCOMPARE(index.data(ActivityListModel::ActionsLinksRole).toList().size(), verbs.size());
        // A role without a value for this row must give an invalid variant, which is not the same
        // as false.
        QVERIFY(!index.data(ActivityListModel::ShareableRole).isValid());
        QVERIFY(!model.roleNames().contains(ActivityListModel::AccountRole));
    }

    void placeholderRowTexts()
    {
        ActivityListModel model;
        model.addSyncFileItemToActivityList(row(Activity::DummyMoreActivitiesAvailableType, -1, 0));
        model.addSyncFileItemToActivityList(row(Activity::ActivityType, 4, 120));
        // Rows keep the order in which they were added, since no proxy is involved: 0 is the
        // placeholder, grey and without a time, and 1 is the real activity.
        QCOMPARE(model.index(0).data(ActivityListModel::ActionTextColorRole).toString(), QStringLiteral("#808080"));
        QCOMPARE(model.index(0).data(ActivityListModel::PointInTimeRole).toString(), QString());
        QCOMPARE(model.index(1).data(ActivityListModel::ActionTextColorRole).toString(), QStringLiteral("#222"));
        // 120 seconds are exactly two minutes, and the moments that pass before this check do not
        // change the text.
        QCOMPARE(model.index(1).data(ActivityListModel::PointInTimeRole).toString(), QStringLiteral("2m"));
        // The list is flat: a row used as parent has no children.
        QCOMPARE(model.rowCount(model.index(0)), 0);

        // The times are read anew every minute, so that "now" does not stay "now".
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.refreshRelativeTimes();
        // One signal spans both rows and names only the time role, so a view rereads the time
        // texts and nothing else. A signal for each row, or one without roles, would fail here.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 0);
        QCOMPARE(changed.first().at(1).toModelIndex().row(), 1);
        QCOMPARE(changed.first().at(2).value<QList<int>>(), QList<int>({ ActivityListModel::PointInTimeRole }));
    }

    void replyMessageSentOutsideTheListChangesNothing()
    {
        ActivityListModel model;
        model.addNotificationToActivityList(row(Activity::NotificationType, 1, 0, { "REPLY" }));
        // The list has one row, so 5 is out of range, and the call must return without touching
        // memory outside the list.
        model.setReplyMessageSent(5, QStringLiteral("lost"));
        model.setReplyMessageSent(0, QStringLiteral("hello"));
        QCOMPARE(model.index(0).data(ActivityListModel::TalkNotificationMessageSentRole).toString(),
            QStringLiteral("hello"));
    }
};

TLN_TEST_WIDGETS_MAIN(TestActivity)
#include "tst_activity.moc"
