#pragma once

#include <QObject>
#include <QString>

namespace TLN {

class Folder;
class SyncResult;

/// Opens the file behind a suffix placeholder, as a file association asks for it: has the folder
/// bring the content down through its next run, then opens the real file with the desktop's
/// default application. A failure is logged and shown to the user. Lives until the file is
/// opened or the attempt failed, and with the folder at most.
class VirtualFileOpener : public QObject
{
    Q_OBJECT
public:
    /// `placeholderPath` is the absolute path of the placeholder file inside `folder`.
    static void open(Folder *folder, const QString &placeholderPath);

private:
    VirtualFileOpener(Folder *folder, const QString &placeholderPath);

    void start();
    void slotSyncFinished(const TLN::SyncResult &result);
    void openRealFile();
    void fail(const QString &reason);

    Folder *_folder;
    QString _placeholderPath;
    QString _realPath;
    QString _relativePath;
    int _runsSeen = 0;
};

} // namespace TLN
