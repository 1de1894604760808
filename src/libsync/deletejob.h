#pragma once

#include "networkjobs.h"

namespace TLN {

/// Deletes a resource, optionally past the trash bin and with an encrypted folder's lock token.
class TLN_SYNC_EXPORT DeleteJob : public SimpleFileJob
{
    Q_OBJECT
public:
    explicit DeleteJob(AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &headers,
        QObject *parent = nullptr);
    explicit DeleteJob(
        AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &headers, QObject *parent = nullptr);

    void start() override;

    QByteArray folderToken() const { return _folderToken; }
    void setE2eToken(const QByteArray &token) { _folderToken = token; }
    bool skipTrashbin() const { return _skipTrashbin; }
    void setSkipTrashbin(bool skipTrashbin) { _skipTrashbin = skipTrashbin; }

private:
    QMap<QByteArray, QByteArray> _headers;
    QUrl _url; // Only used if the constructor taking a url is taken.
    QByteArray _folderToken;
    bool _skipTrashbin = false;
};

} // namespace TLN
