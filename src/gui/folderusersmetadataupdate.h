#pragma once

#include "accountfwd.h"
#include "sharee.h"
#include "updatee2eefolderusersmetadatajob.h"

#include <QObject>
#include <QSslCertificate>

#include <functional>

namespace TLN {

class SyncJournalDb;

/// Adds a recipient to, or removes one from, the users of an end-to-end encrypted folder's
/// metadata before the sharing code creates or deletes their share.
///
/// This is the sharing code's seam to the encrypted-folder metadata: by default an update runs the
/// encryption code's users job; setFactory() replaces it (tests use that). An update that fails
/// reports so, and no share of an encrypted folder is made without its metadata.
class FolderUsersMetadataUpdate : public QObject
{
    Q_OBJECT
public:
    enum Operation { Add = 0, Remove = 1 };

    /// What the caller hands through the update untouched.
    using UserData = UpdateE2eeFolderUsersMetadataJob::UserData;

    struct Request
    {
        AccountPtr account;
        SyncJournalDb *journal = nullptr;
        QString syncFolderRemotePath;
        Operation operation = Add;
        QString path; ///< full remote path of the item
        QString folderUserId;
        QSslCertificate certificate; ///< null with Add: the update fetches the recipient's own
    };

    using Factory = std::function<FolderUsersMetadataUpdate *(const Request &request, QObject *parent)>;

    static FolderUsersMetadataUpdate *create(const Request &request, QObject *parent);
    /// Replaces how updates are made; an empty factory restores the default.
    static void setFactory(Factory factory);

    explicit FolderUsersMetadataUpdate(const Request &request, QObject *parent = nullptr);

    /// Starts the update; it reports once through finished(). keepLock false unlocks the folder
    /// at the end.
    virtual void start(bool keepLock);

    void setUserData(const UserData &userData) { _userData = userData; }
    [[nodiscard]] UserData userData() const { return _userData; }
    /// The item's path without a leading "/".
    [[nodiscard]] QString path() const;
    [[nodiscard]] const Request &request() const { return _request; }

Q_SIGNALS:
    /// 200 with an empty message on success.
    void finished(int statusCode, const QString &message);

private:
    Request _request;
    UserData _userData;
};

} // namespace TLN
