/*
 * Asks the folder to download one placeholder's content, then checks the disk after each finished
 * sync run until the real file has replaced the placeholder. Each attempt is an object of its own
 * that ends in openRealFile() or fail(), and both lead to deleteLater(). In between, the folder's
 * syncFinished signal is what drives it.
 */
#include "virtualfileopener.h"

#include "folder.h"
#include "platform/desktopsession.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "syncresult.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>

namespace TLN {

Q_LOGGING_CATEGORY(lcVirtualFileOpener, "corvath.gui.virtualfileopener", QtInfoMsg)

namespace {

const QString placeholderSuffix = QStringLiteral(".tolvane");

// A run that was going when the file was asked for does not bring it; the one after it does.
// More runs without the file mean it is not coming.
constexpr int maxRunsToWait = 3;

} // namespace

void VirtualFileOpener::open(Folder *folder, const QString &placeholderPath)
{
    // The folder becomes the parent, so an attempt still waiting is deleted along with it.
    auto *opener = new VirtualFileOpener(folder, placeholderPath);
    opener->start();
}

VirtualFileOpener::VirtualFileOpener(Folder *folder, const QString &placeholderPath)
    : QObject(folder)
    , _folder(folder)
    , _placeholderPath(QDir::cleanPath(placeholderPath))
{
    // Cuts off eight characters without looking at them, so the path must end in the suffix:
    // "/home/a/Sync/doc.txt.tolvane" becomes "/home/a/Sync/doc.txt".
    _realPath = _placeholderPath.chopped(placeholderSuffix.size());
    // The extra 1 skips the slash after the folder path: with "/home/a/Sync" (12 characters),
    // mid(13) gives "doc.txt.tolvane". The suffix stays, because the journal is asked under this
    // name.
    _relativePath = _placeholderPath.mid(folder->cleanPath().size() + 1);
}

void VirtualFileOpener::start()
{
    if (!QFileInfo::exists(_placeholderPath)) {
        // Made available meanwhile (a second click, or a pin): the file is there already.
        if (QFileInfo(_realPath).isFile()) {
            openRealFile();
            return;
        }
        fail(tr("The file does not exist."));
        return;
    }
    if (!_folder->implicitlyHydrateFile(_relativePath)) {
        fail(tr("It is not a virtual file of the sync folder %1.").arg(QDir::toNativeSeparators(_folder->cleanPath())));
        return;
    }
    // Reached only after the folder has accepted the request, so failed starts never listen for
    // runs.
    connect(_folder, &Folder::syncFinished, this, &VirtualFileOpener::slotSyncFinished);
}

void VirtualFileOpener::slotSyncFinished(const SyncResult &result)
{
    ++_runsSeen;
    // Both tests are needed: a real file beside a remaining placeholder does not count as a
    // completed download.
    if (QFileInfo(_realPath).isFile() && !QFileInfo::exists(_placeholderPath)) {
        openRealFile();
        return;
    }
    SyncJournalFileRecord record;
    // The journal must still mark the placeholder for download; if the mark is gone, a further run
    // would not bring the file.
    const bool stillAsked = QFileInfo::exists(_placeholderPath) && _folder->journalDb()->getFileRecord(_relativePath, &record)
        && record.isValid() && record._type == LowSyncEnums::ItemTypeVirtualFileDownload;
    // With a limit of 3, the first and second runs may leave the attempt waiting, while the third
    // without the file fails. A run that ended in an error fails at once.
    if (stillAsked && _runsSeen < maxRunsToWait && result.status() != SyncResult::Error
        && result.status() != SyncResult::SetupError)
        return;
    const QString error = result.errorString();
    fail(error.isEmpty() ? tr("The download did not complete.") : error);
}

void VirtualFileOpener::openRealFile()
{
    qCInfo(lcVirtualFileOpener) << "Opening the downloaded file" << _realPath;
    // fail() schedules the deletion itself, so only the successful branch does it here.
    if (!Platform::openWithDefaultApplication(_realPath))
        fail(tr("No application could be started for it."));
    else
        deleteLater();
}

void VirtualFileOpener::fail(const QString &reason)
{
    // Deletion waits for the event loop; without this, a run finishing before then could report a
    // second time.
    disconnect(_folder, nullptr, this, nullptr);
    // The two-argument arg() fills both places in one pass, so a "%2" within the path is left
    // alone.
    const QString text = tr("Could not open %1: %2").arg(QDir::toNativeSeparators(_realPath), reason);
    qCWarning(lcVirtualFileOpener) << text;
    // Has no parent, so that it outlives the opener deleted below; it frees itself on closing.
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Could not open file"), text, QMessageBox::Ok);
    box->setObjectName(QStringLiteral("openVirtualFileError"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    deleteLater();
}

} // namespace TLN
