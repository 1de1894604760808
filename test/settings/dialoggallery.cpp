// tolvane-dialog-gallery: the folder dialogs of the account page in the situations that open
// them (a real conflict, a real case clash, a remote tree to choose from), against an
// in-process test server; writes a PNG of each, for scripts/screenshots.sh.
// Usage: tolvane-dialog-gallery <output folder>

#include "../foldermanager/foldertestsupport.h"

#include "accountsettings.h"
#include "caseclashfilenamedialog.h"
#include "filesystem.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "folderwizard.h"
#include "invalidfilenamedialog.h"
#include "pelliongui.h"
#include "selectivesyncdialog.h"
#include "syncjournaldb.h"
#include "tray/activity.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileIconProvider>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickImageProvider>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

namespace TLN {
/// The page's menus, built as a right click builds them.
class AccountSettingsTestAccess
{
public:
    // The caller has to delete the menu, and accountPage() allows for a null result from either
    // function.
    static QMenu *folderMenu(AccountSettings &page, const QModelIndex &index) { return page.buildFolderMenu(index); }
    static QMenu *subfolderMenu(AccountSettings &page, const QModelIndex &index)
    {
        return page.buildSubfolderMenu(index);
    }
};
} // namespace TLN

using namespace TLN;

namespace {
const QString Alice = QStringLiteral("alice");

/// The platform's file icons, as the tray's provider gives them.
class FileIconProvider : public QQuickImageProvider
{
public:
    FileIconProvider()
        : QQuickImageProvider(QQuickImageProvider::Image)
    { }
    QImage requestImage(const QString &id, QSize *size, const QSize &requested) override
    {
        // A missing or empty request falls back to 48 by 48 pixels.
        const QSize wanted = requested.isValid() && !requested.isEmpty() ? requested : QSize(48, 48);
        if (size)
            *size = wanted;
        QImage image(wanted, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, and the icon may come out smaller than the wanted
        // size.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        // The id is a file path behind a ten-character prefix: ":/fileicon/tmp/a.txt" becomes
        // "/tmp/a.txt".
        const QIcon icon = QFileIconProvider().icon(QFileInfo(id.mid(int(qstrlen(":/fileicon")))));
        painter.drawPixmap(0, 0, icon.pixmap(wanted));
        return image;
    }
};

// The output folder, set once by main() before any picture is taken.
QString out;

// Runs the event loop until the condition holds, for at most 10 seconds. Apart from runSync(), the
// callers ignore the result and go on with whatever is there.
bool waitFor(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, 10000);
}

// Pauses so that pending layout and painting can finish, then saves the whole window the widget
// belongs to, not the widget alone.
void shot(QWidget *widget, const QString &name)
{
    QTest::qWait(400);
    const QString path = out + QLatin1Char('/') + name + QStringLiteral(".png");
    widget->window()->grab().save(path);
    qInfo().noquote() << path;
}

// True means that a run came to its end within the time limits, not that it succeeded.
bool runSync(Folder *folder)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!waitFor([folder] { return !folder->isBusy(); }))
            return false;
        // Made anew on every attempt and before startSync(), so that they hold the signals of this
        // attempt only.
        QSignalSpy started(folder, &Folder::syncStarted);
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        // No start signal right after the call means the folder did not take the request, so it is
        // asked again after 20 ms, up to 100 times.
        if (started.isEmpty()) {
            QTest::qWait(20);
            continue;
        }
        return finished.wait(30000);
    }
    return false;
}

void writeLocal(const QString &path, const QByteArray &content, qint64 mtime)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    // The time is set after closing, since a late flush of the content would replace it with the
    // current time.
    file.close();
    FileSystem::setModTime(path, mtime);
}

// Searches the direct children only, by the text of column 0. A null parent gives null, so callers
// can pass the top item of a tree that is still empty.
QTreeWidgetItem *childNamed(QTreeWidgetItem *parent, const QString &name)
{
    for (int i = 0; parent && i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    }
    return nullptr;
}

void folderWizardPages(const AccountPtr &account)
{
    auto *wizard = new FolderWizard(account);
    // The wizard deletes itself once closed, so its pointer must not be used after the close() at
    // the end.
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    wizard->resize(640, 520);
    wizard->show();
    const QString local = Test::TestEnvironment::makeTempDir(QStringLiteral("wizard")) + QStringLiteral("/Music");
    wizard->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"))->setText(QDir::toNativeSeparators(local));
    wizard->next();
    QTreeWidget *tree = wizard->findChild<FolderWizardRemotePath *>()->tree();
    // The tree fills from the server's answer. main() made four folders at the top level, so three
    // or more children mean that the listing has arrived.
    waitFor([tree] { return tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() >= 3; });
    if (QTreeWidgetItem *music = childNamed(tree->topLevelItem(0), QStringLiteral("Music")))
        tree->setCurrentItem(music);
    shot(wizard, QStringLiteral("folder-wizard-remote"));
    // "Create Remote Folder" below the selected folder: its question with its label.
    if (auto *remotePage = wizard->findChild<FolderWizardRemotePath *>()) {
        // Called by name through the meta-object: renaming the slot still compiles, but this
        // picture would then be missing.
        QMetaObject::invokeMethod(remotePage, "slotAddRemoteFolder");
        if (auto *ask = wizard->findChild<QInputDialog *>(QStringLiteral("createRemoteFolderDialog"))) {
            // The slot has to return with its question still open, or this code would not be
            // reached.
            waitFor([ask] { return ask->isVisible(); });
            QTest::qWait(400);
            ask->grab().save(out + QStringLiteral("/create-remote-folder.png"));
            qInfo().noquote() << out + QStringLiteral("/create-remote-folder.png");
            // Rejected, so that no folder is created and the wizard goes on with "Music" selected.
            ask->reject();
        }
    }
    wizard->next();
    // Without virtual files the tree decides what comes down.
    if (auto *virtualFiles = wizard->findChild<QCheckBox *>(QStringLiteral("virtualFilesBox")))
        virtualFiles->setChecked(false);
    auto *folderTree = wizard->findChild<QTreeWidget *>(QStringLiteral("folderTree"));
    waitFor([folderTree] { return folderTree && folderTree->topLevelItem(0); });
    // Leaves out one of the two subfolders of "Music", so that the picture has an unticked entry.
    if (QTreeWidgetItem *live = childNamed(folderTree->topLevelItem(0), QStringLiteral("Live recordings")))
        live->setCheckState(0, Qt::Unchecked);
    shot(wizard, QStringLiteral("folder-wizard-selective-sync"));
    wizard->close();
}

void chooseWhatToSync(const AccountPtr &account)
{
    // The path ends with a slash, the form the selective sync lists use for folders.
    auto *dialog = new SelectiveSyncDialog(account, QString(), { QStringLiteral("Photos/") });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(560, 460);
    dialog->show();
    auto *tree = dialog->findChild<QTreeWidget *>(QStringLiteral("folderTree"));
    waitFor([tree] { return tree->topLevelItem(0) != nullptr; });
    if (QTreeWidgetItem *music = childNamed(tree->topLevelItem(0), QStringLiteral("Music"))) {
        // Subfolders are listed only after their parent is expanded, hence the wait that follows.
        music->setExpanded(true);
        waitFor([music] { return music->childCount() > 0; });
    }
    shot(dialog, QStringLiteral("choose-what-to-sync"));
    dialog->close();
}

// Needs the second sync in main(), which meets "budget.xlsx" on the server beside "Budget.xlsx"
// and leaves a clash copy in the local folder.
void caseClash(AccountState *state, Folder *folder)
{
    // Stays empty when no clash copy is found; with several, the last one listed is used.
    QString copy;
    for (const QString &name : QDir(folder->path()).entryList(QDir::Files)) {
        if (Utility::isCaseClashConflictFile(name))
            copy = folder->path() + name;
    }
    // The copy holds the server's other spelling, the one the clash kept out.
    auto *dialog = new CaseClashFilenameDialog(state->account(), folder, folder->path() + QStringLiteral("budget.xlsx"), copy);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("filenameLineEdit"));
    // The name field is disabled at first, so the text goes in once the dialog has enabled it.
    waitFor([edit] { return edit->isEnabled(); });
    edit->setText(QStringLiteral("Budget (team).xlsx"));
    shot(dialog, QStringLiteral("case-clash-dialog"));
    dialog->close();
}

void invalidName(AccountState *state, Folder *folder)
{
    // Linux allows a colon in a file name, Windows does not. main() runs no sync after this, so
    // the file stays local.
    writeLocal(folder->path() + QStringLiteral("Notes: March.txt"), "notes", QDateTime::currentSecsSinceEpoch() - 60);
    auto *dialog = new InvalidFilenameDialog(state->account(), folder, folder->path() + QStringLiteral("Notes: March.txt"), 1, 1);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->findChild<QLineEdit *>(QStringLiteral("filenameLineEdit"))->setText(QStringLiteral("Notes: March"));
    shot(dialog, QStringLiteral("invalid-name-dialog"));
    dialog->close();
}

// Shows the two files main() changed on both sides. A failed load or a root object that is no
// window ends the function without a picture, and the gallery goes on.
void resolveConflicts(Folder *folder)
{
    ActivityList conflicts;
    for (const QString &name : QDir(folder->path()).entryList(QDir::Files, QDir::Name)) {
        // Case clash copies are left out here, as caseClash() shows them in a dialog of their own.
        if (!Utility::isConflictFile(name) || Utility::isCaseClashConflictFile(name))
            continue;
        Activity activity;
        activity._type = Activity::SyncFileItemType;
        // Numbered from 1 in name order, because the list is sorted: the copy of "minutes.odt"
        // gets 1, that of "report.txt" 2.
        activity._id = conflicts.size() + 1;
        activity._folder = folder->alias();
        activity._file = name;
        conflicts.append(activity);
    }
    // The QML types have to be registered before the engine loads a file that uses them.
    PellionGui::registerQmlTypes();
    // Static, so that the window the engine owns does not vanish when this function returns.
    static QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qml/theme"));
    // The engine takes ownership of the provider, which QML reaches through the name given here.
    engine.addImageProvider(QStringLiteral("tray-image-provider"), new FileIconProvider);
    // Initial properties count only for objects created later, so they are set before load().
    engine.setInitialProperties({ { QStringLiteral("allConflicts"), QVariant::fromValue(conflicts) } });
    engine.load(QUrl(QStringLiteral("qrc:/qml/src/gui/ResolveConflictsDialog.qml")));
    if (engine.rootObjects().isEmpty())
        return;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
    if (!window)
        return;
    window->resize(640, 420);
    auto *model = window->findChild<QAbstractItemModel *>(QStringLiteral("syncConflictsModel"));
    if (model) {
        // Row 0 gets one of the two flags and row 1 both, which shows different choices side by
        // side. The plain role numbers have to match the model's.
        model->setData(model->index(0, 0), true, Qt::UserRole + 6);
        model->setData(model->index(1, 0), true, Qt::UserRole + 5);
        model->setData(model->index(1, 0), true, Qt::UserRole + 6);
    }
    QTest::qWaitForWindowExposed(window);
    QTest::qWait(500);
    // A Qt Quick window is no QWidget, so shot() cannot take it.
    window->grabWindow().save(out + QStringLiteral("/resolve-conflicts.png"));
    qInfo().noquote() << out + QStringLiteral("/resolve-conflicts.png");
    window->close();
}

void accountPage(AccountState *state, Folder *folder)
{
    auto *page = new AccountSettings(state);
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->resize(760, 560);
    page->show();
    auto *view = page->findChild<FolderStatusView *>();
    const QModelIndex row = page->model()->index(0);
    view->setExpanded(row, true);
    // The subfolder rows come from the server after the row is expanded; the lookup of "Photos"
    // below needs them in the model.
    waitFor([&] { return page->model()->rowCount(row) >= 3; });
    const QModelIndex photos = page->model()->indexOfPath(folder, QStringLiteral("Photos"));
    page->model()->setData(photos, Qt::Unchecked, Qt::CheckStateRole);
    shot(page, QStringLiteral("account-page-unticked"));

    // Both menus are built before the first one opens, so the state of the page is the same for
    // both.
    for (const auto &[name, menu] : { std::pair { "folder-menu", AccountSettingsTestAccess::folderMenu(*page, row) },
             std::pair { "subfolder-menu", AccountSettingsTestAccess::subfolderMenu(*page, photos) } }) {
        if (!menu)
            continue;
        // popup() returns at once, where exec() would block until the menu closed and leave
        // nothing to grab.
        menu->popup(page->mapToGlobal(QPoint(300, 120)));
        QTest::qWait(400);
        menu->grab().save(out + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png"));
        qInfo().noquote() << out + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png");
        menu->close();
        delete menu;
    }
    // The mnemonic dialog as the set-up shows it (words made up for the picture).
    QTimer::singleShot(600, page, [] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            // The dialog is known only by its object name, and the cast below relies on that name
            // belonging to a QDialog.
            if (widget->objectName() == QLatin1String("Dialog") && widget->isVisible()) {
                widget->grab().save(out + QStringLiteral("/mnemonic-dialog.png"));
                qInfo().noquote() << out + QStringLiteral("/mnemonic-dialog.png");
                static_cast<QDialog *>(widget)->accept();
            }
        }
    });
    // The timer is set beforehand because this call is expected to hold until the dialog closes;
    // the timer fires inside the dialog's event loop, takes the picture and accepts it.
    page->displayMnemonic(QStringLiteral("harbour velvet orbit candle meadow ribbon tunnel falcon walnut copper lantern "
                                         "quartz"));
    page->close();
}

} // namespace

// Returns 2 without an output folder and 1 when the server, the folder or the first sync fails.
// Pictures that could not be taken do not change the result of 0.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    out = app.arguments().value(1);
    if (out.isEmpty())
        return 2;
    // Points the configuration at a temporary folder before accounts and folders are made, so the
    // user's own settings stay out of it.
    ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
    TestServer::CorvathTestServer server;
    if (!server.start().isValid())
        return 1;
    server.addUser(Alice, QStringLiteral("secret"), QStringLiteral("Alice Archer"));
    // Parents come before their children, so that each folder is made inside one that exists.
    for (const char *dir : { "Documents", "Music", "Music/Live recordings", "Music/Podcasts", "Photos", "Photos/2026",
             "Projects" })
        server.mkdir(Alice, QString::fromLatin1(dir));
    server.putFile(Alice, QStringLiteral("Photos/2026/beach.jpg"), QByteArray(2400000, 'p'));
    server.putFile(Alice, QStringLiteral("Music/Live recordings/set.flac"), QByteArray(5200000, 'm'));
    server.putFile(Alice, QStringLiteral("Documents/letter.odt"), QByteArray(18000, 'd'));
    // Two hours ago, which leaves room for later edits that still lie in the past.
    const qint64 past = QDateTime::currentSecsSinceEpoch() - 7200;
    for (const char *name : { "report.txt", "minutes.odt", "Budget.xlsx" })
        server.putFile(Alice, QString::fromLatin1(name), "first version", past);
    AccountState *state = Test::addConnectedAccount(server.baseUrl(), QStringLiteral("0"), Alice, QStringLiteral("secret"));
    FolderMan folderMan;
    // Keeps the folder manager from starting runs by itself; runSync() starts the folder directly.
    folderMan.setSyncEnabled(false);
    const QString root = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("sync"))).canonicalFilePath();
    Folder *folder = folderMan.addFolder(state, Test::definition(QStringLiteral("Alice"), root));
    // The first sync gives both sides the same starting version. Without it the edits below would
    // not count as changes to a known file.
    if (!folder || !runSync(folder))
        return 1;
    // Two files changed on both sides, and a name the server has in another spelling.
    for (const char *name : { "report.txt", "minutes.odt" }) {
        // The local edit is dated 110 minutes ago and the server's 100 minutes ago, both later
        // than the common version from two hours ago.
        writeLocal(folder->path() + QString::fromLatin1(name), "edited on the train, a little longer", past + 600);
        server.putFile(Alice, QString::fromLatin1(name), "edited in the office", past + 1200);
    }
    server.putFile(Alice, QStringLiteral("budget.xlsx"), "the other spelling");
    // This run meets the conflicts and the clash on purpose, so its result is not checked. It
    // leaves the copies that caseClash() and resolveConflicts() look for.
    runSync(folder);

    folderWizardPages(state->account());
    chooseWhatToSync(state->account());
    caseClash(state, folder);
    invalidName(state, folder);
    resolveConflicts(folder);
    accountPage(state, folder);
    return 0;
}
