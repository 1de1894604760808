// tolvane-file-details-gallery: opens the file details window of a synced file against an
// in-process test server, walks through its sharing views as a person would, and writes a PNG of
// the window at each step, for scripts/screenshots.sh.
// Usage: tolvane-file-details-gallery <output folder>

#include "../foldermanager/foldertestsupport.h"
#include "filedetails/sharemodel.h"
#include "pelliongui.h"
#include "sharee.h"
#include "syncjournaldb.h"
#include "systray.h"
#include "syncjournalfilerecord.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QJsonDocument>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QTest>

using namespace TLN;

namespace {

/// The theme's icons drawn in the asked colour, and the platform's file icons: what the tray
/// window's providers give the real program.
class GalleryImageProvider : public QQuickImageProvider
{
public:
    // The Image type makes the engine ask through requestImage() rather than requestPixmap().
    GalleryImageProvider()
        : QQuickImageProvider(QQuickImageProvider::Image)
    {
    }
    QImage requestImage(const QString &id, QSize *size, const QSize &requested) override
    {
        // A view that gives no source size, or an empty one, gets 64x64, so there is always an
        // area to paint on.
        const QSize s = requested.isValid() && !requested.isEmpty() ? requested : QSize(64, 64);
        if (size)
            *size = s;
        QImage image(s, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined memory. The clear background also matters below, where the
        // alpha left by the drawing decides what is coloured.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        if (id.startsWith(QLatin1String(":/fileicon"))) {
            // The prefix ":/fileicon" is 10 characters long, so ":/fileicon/tmp/a.txt" leaves
            // "/tmp/a.txt", the absolute path whose icon is wanted.
            const QIcon icon = QFileIconProvider().icon(QFileInfo(id.mid(10)));
            painter.drawPixmap(0, 0, icon.pixmap(s));
            return image;
        }
        // Server avatars are not fetched here: a neutral person stands in for them.
        const bool remote = id.startsWith(QLatin1String("http"));
        // The id has the form name/colour: "public.svg/red" gives the file "public.svg" here and
        // the colour "red" in the next line.
        const QString name = remote ? QStringLiteral("user.svg") : id.section(QLatin1Char('/'), 0, 0);
        const QColor colour(remote ? QStringLiteral("#6b6b6b") : id.section(QLatin1Char('/'), 1));
        QSvgRenderer renderer(QStringLiteral(":/client/theme/") + name);
        renderer.render(&painter);
        // SourceIn keeps the alpha already in the image and takes the colour from the fill, so
        // only the drawn shape is tinted and the background stays clear. An id without a usable
        // colour ends up black.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour.isValid() ? colour : QColor(Qt::black));
        return image;
    }
};

// Walks the visual tree depth first, each item before its own children, and leaves out the
// starting item. It follows childItems() rather than QObject children, as items made by views and
// repeaters need not be QObject children of what they appear in.
QList<QQuickItem *> itemsBelow(QQuickItem *from)
{
    QList<QQuickItem *> found;
    for (QQuickItem *child : from->childItems()) {
        found.append(child);
        found.append(itemsBelow(child));
    }
    return found;
}

// Returns the first match in tree order. isVisible() also takes the ancestors into account, so an
// item on a hidden page is passed over, and the result is null when nothing is on show.
QQuickItem *visibleItem(QQuickWindow *window, const QString &name)
{
    for (QQuickItem *candidate : itemsBelow(window->contentItem())) {
        if (candidate->objectName() == name && candidate->isVisible())
            return candidate;
    }
    return nullptr;
}

// Keeps the event loop running while it polls, for at most ten seconds. A timeout gives false and
// does not end the run.
bool waitFor(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, 10000);
}

// Saves the window as folder/name.png and prints the path, so that a calling script can read which
// files were written.
void shot(QQuickWindow *window, const QString &folder, const QString &name)
{
    QTest::qWait(400); // animations and images settle
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    window->grabWindow().save(path);
    qInfo().noquote() << path;
}

} // namespace

// Sets up a server, an account and a folder with one file, opens the window on that file, and then
// takes one picture after another. The order matters, since each step builds on the state left by
// the one before, such as the link that the details page needs. Returns 2 without an output
// folder, 1 when the server, the window or the share view does not come up, and 0 at the end.
int main(int argc, char **argv)
{
    // Its folders, settings and sockets in a private place that goes when it ends.
    Test::TestEnvironment::setUp();
    QApplication app(argc, argv);
    // value(1) gives an empty string when the argument is missing, where at(1) would be out of
    // range.
    const QString out = app.arguments().value(1);
    if (out.isEmpty())
        return 2;
    ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));

    TestServer::CorvathTestServer server;
    if (!server.start().isValid())
        return 1;
    const QString ann = QStringLiteral("ann");
    server.addUser(ann, QStringLiteral("secret"), QStringLiteral("Ann Archer"));
    server.addUser(QStringLiteral("anna"), QStringLiteral("secret"), QStringLiteral("Anna Bell"));
    server.addUser(QStringLiteral("andrew"), QStringLiteral("secret"), QStringLiteral("Andrew Cole"));
    QJsonObject caps = server.capabilities();
    caps.insert(QStringLiteral("activity"), QJsonObject { { QStringLiteral("apiv2"), QJsonArray { QStringLiteral("filters") } } });
    server.setCapabilities(caps);
    QString error;
    // One UTC time fills both %1 places in the JSON below, so the activities are as recent as the
    // run itself.
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // The object_id 10 of the activities has to equal the file id in the journal record below,
    // since that is how the window's file and its activities are matched.
    server.seedSharing(QJsonDocument::fromJson(QString::fromLatin1(
                           "{\"groups\": [{\"id\": \"design\", \"displayName\": \"Design team\"}],"
                           " \"tags\": [{\"user\": \"ann\", \"path\": \"/report.txt\", \"tags\": [\"draft\", \"q3\", \"finance\", \"review\", \"internal\"]}],"
                           " \"activities\": [{\"user\": \"ann\", \"object_id\": 10, \"activity_id\": 1, \"subject\": \"You created report.txt\", \"datetime\": \"%1\"},"
                           "                  {\"user\": \"ann\", \"object_id\": 10, \"activity_id\": 2, \"subject\": \"You changed report.txt\", \"datetime\": \"%1\"}]}").arg(now).toUtf8())
                           .object(),
        &error);
    server.putFile(ann, QStringLiteral("report.txt"), "quarterly figures");
    AccountState *state = Test::addConnectedAccount(server.baseUrl(), QStringLiteral("0"), ann, QStringLiteral("secret"));
    FolderMan folderMan;
    // The canonical path has symbolic links resolved, so the paths built from it agree with the
    // ones the folder uses even when the temporary directory is a link.
    const QString root = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("sync"))).canonicalFilePath();
    Folder *folder = folderMan.addFolder(state, Test::definition(ann, root));
    const QString path = root + QStringLiteral("/report.txt");
    Test::writeFile(path, "quarterly figures");
    // No sync runs here. The record written by hand makes report.txt look like a file that is
    // already synced, with its path relative to the folder root.
    SyncJournalFileRecord record;
    record._path = "report.txt";
    record._type = LowSyncEnums::ItemTypeFile;
    record._fileId = "10";
    record._etag = "e";
    // The R stands for the right to share; without it the sharing page would only say that the
    // item cannot be shared.
    record._remotePerm = RemotePermissions::fromDbValue("RGDNVW");
    folder->journalDb()->setFileRecord(record);

    PellionGui::registerQmlTypes();
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qml/theme"));
    // The engine takes ownership of a provider, so each of the two names gets an instance of its
    // own.
    engine.addImageProvider(QStringLiteral("svgimage-custom-color"), new GalleryImageProvider);
    engine.addImageProvider(QStringLiteral("tray-image-provider"), new GalleryImageProvider);
    // Initial properties apply to objects created afterwards, so they must be set before load().
    engine.setInitialProperties({ { QStringLiteral("accountState"), QVariant::fromValue(state) }, { QStringLiteral("localPath"), path } });
    engine.load(QUrl(QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml")));
    // A QML file that fails to load adds no root object, and first() must not be called on an
    // empty list.
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    window->show();
    // The rows, the tags and the icons all in, and the tab bar laid out.
    waitFor([&] { return visibleItem(window, QStringLiteral("activitySubject")) != nullptr
                      && visibleItem(window, QStringLiteral("fileTag")) != nullptr; });
    QTest::qWait(600);
    shot(window, out, QStringLiteral("file-details-activity"));

    // The same signal the tray sends. The window reacts to it when the path is that of its own
    // file.
    Q_EMIT Systray::instance()->showFileDetailsPage(path, Systray::FileDetailsPage::Sharing);
    QQuickItem *view = nullptr;
    // The pointer is looked up again at each poll, because the view may appear only after the page
    // has changed.
    waitFor([&] { return (view = visibleItem(window, QStringLiteral("shareView"))) && !view->property("loading").toBool(); });
    if (!view)
        return 1;
    auto *model = view->property("model").value<ShareModel *>();
    const auto settle = [&] { return waitFor([&] { return !view->property("loading").toBool(); }); };
    // Before any link: the placeholder row that creates one, and the internal link.
    QTest::qWait(300);
    shot(window, out, QStringLiteral("file-details-sharing-placeholder"));
    // The model is called directly here, not through the view's button, so the view is told by
    // hand beforehand that a change is on its way. settle() then waits for its loading state to
    // end.
    view->setProperty("waitingForSharesToChange", true);
    model->createNewLinkShare();
    settle();
    // The new link has to be found by type, since other rows can stand in the same model.
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        if (index.data(ShareModel::ShareTypeRole).toInt() == Share::TypeLink)
            model->setLinkShareLabelFromQml(index.data(ShareModel::ShareRole), QStringLiteral("Review link"));
    }
    // The ids are those of the seeded user and group. The shares are created one at a time, each
    // settled before the next.
    for (const auto &[id, name, type] : { std::tuple { QStringLiteral("anna"), QStringLiteral("Anna Bell"), Sharee::User },
             std::tuple { QStringLiteral("design"), QStringLiteral("Design team"), Sharee::Group } }) {
        view->setProperty("waitingForSharesToChange", true);
        model->createNewUserGroupShare(ShareePtr::create(id, name, type));
        settle();
    }
    QTest::qWait(500);
    shot(window, out, QStringLiteral("file-details-sharing"));

    // A link's details page.
    for (QQuickItem *row : itemsBelow(window->contentItem())) {
        // Opens the first link only and then leaves the loop, since the list of items was taken
        // before the click and may no longer match the tree after it.
        if (row->objectName() == QLatin1String("shareDelegate") && row->property("shareType").toInt() == Share::TypeLink) {
            for (QQuickItem *button : itemsBelow(row)) {
                if (button->objectName() == QLatin1String("shareMenuButton"))
                    QMetaObject::invokeMethod(button, "clicked");
            }
            break;
        }
    }
    QQuickItem *details = nullptr;
    // The page is created by the click, so it is looked up until it exists and is visible.
    waitFor([&] { return (details = visibleItem(window, QStringLiteral("shareDetailsPage"))) != nullptr; });
    QTest::qWait(600);
    shot(window, out, QStringLiteral("share-details"));
    if (QQuickItem *close = visibleItem(window, QStringLiteral("closeShareDetailsButton")))
        QMetaObject::invokeMethod(close, "clicked");
    QTest::qWait(600);

    // The password dialog as an enforced password opens it.
    Q_EMIT model->requestPasswordForLinkShare();
    // The signal above was sent by hand, so the dialog shows without any server rule that enforces
    // a password.
    shot(window, out, QStringLiteral("password-dialog"));
    // A dialog is not part of the window's visual item tree, so it is searched for by object name
    // among the QObject children.
    if (QObject *dialog = engine.rootObjects().first()->findChild<QObject *>(QStringLiteral("passwordDialog")))
        QMetaObject::invokeMethod(dialog, "reject");
    QTest::qWait(300);

    // Recipient suggestions.
    if (QQuickItem *field = visibleItem(window, QStringLiteral("shareeSearchField"))) {
        // The field can only get active focus in an active window.
        window->requestActivate();
        field->forceActiveFocus();
        // "an" matches the seeded names Anna and Andrew, so the picture has more than one
        // suggestion.
        field->setProperty("text", QStringLiteral("an"));
        waitFor([&] {
            QQuickItem *list = visibleItem(window, QStringLiteral("shareeList"));
            return list && list->property("count").toInt() > 0;
        });
        shot(window, out, QStringLiteral("sharee-suggestions"));
        // Clears the field again so that the suggestions do not cover the next picture.
        field->setProperty("text", QString());
    }

    // Two refusals of the server.
    Q_EMIT model->serverError(403, QStringLiteral("Sharing report.txt failed: you are not allowed to share with this group"));
    // Both messages are sent without a request, and the second comes while the first still shows,
    // so the picture has them together.
    Q_EMIT model->serverError(404, QStringLiteral("Wrong path, file/folder does not exist"));
    shot(window, out, QStringLiteral("share-errors"));

    // The folders are unloaded while the account and the server still exist, before FolderMan
    // itself goes out of scope.
    folderMan.unloadAndDeleteAllFolders();
    return 0;
}
