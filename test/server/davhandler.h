#pragma once

#include "httpexchange.h"

#include <functional>
#include <optional>

class QXmlStreamWriter;

namespace TLN::TestServer {

class ShareHandler;

/// The WebDAV side: the files of each account, the upload folders of the second chunking
/// protocol, bulk upload and the status of asynchronously finished uploads.
class DavHandler
{
public:
    DavHandler(ServerModel &model, ServerSettings &settings);
    /// The share store, whose shares, permissions and tags PROPFIND reports.
    void setShareHandler(const ShareHandler *shares) { _shares = shares; }
    /// Checks a change of the user's path (PUT, MKCOL, DELETE, MOVE, COPY, the chunked upload's
    /// final MOVE); an error refuses it. Encrypted folders change only under their lock.
    using ChangeGuard = std::function<DavError(const Request &, const QString &user, const QString &path)>;
    void setChangeGuard(ChangeGuard guard) { _changeGuard = std::move(guard); }
    /// Told the file ids of the folders a DELETE removed (the folder and every one below it).
    using FoldersRemoved = std::function<void(const QString &user, const QList<qint64> &fileIds)>;
    void setFoldersRemovedListener(FoldersRemoved listener) { _foldersRemoved = std::move(listener); }

    /// Answers a request of a logged-in user; nullopt when the path is not a WebDAV path.
    std::optional<Reply> handle(const Request &request);

private:
    struct Target;
    Reply files(const Request &request, const Target &target);
    Reply uploads(const Request &request, const Target &target);
    Reply propfind(const Request &request, const Target &target);
    Reply propfindUploads(const Request &request, const Target &target);
    Reply get(const Request &request, const Target &target);
    Reply put(const Request &request, const Target &target);
    Reply proppatch(const Request &request, const Target &target);
    Reply moveOrCopy(const Request &request, const Target &target);
    Reply lock(const Request &request, const Target &target);
    Reply patch(const Request &request, const Target &target);
    Reply assemble(const Request &request, const Target &target);
    Reply bulk(const Request &request);
    Reply jobStatus(const Request &request);

    /// Resolves a "Destination" header to a path in the user's files.
    std::optional<QString> destinationPath(const Request &request, DavError *error) const;
    WriteOptions writeOptions(const Request &request) const;
    DavError checkUploadedName(const QString &path) const;
    DavError checkVirus(const BlobPtr &blob) const;
    /// The answer of a finished upload: synchronous, or 202 with a job to poll.
    Reply uploadFinished(const Request &request, const WriteResult &result, bool mtimeGiven);

    ServerModel &_model;
    ServerSettings &_settings;
    const ShareHandler *_shares = nullptr;
    ChangeGuard _changeGuard;
    FoldersRemoved _foldersRemoved;
    DavError guard(const Request &request, const QString &user, const QString &path) const
    {
        return _changeGuard ? _changeGuard(request, user, path) : DavError {};
    }
};

} // namespace TLN::TestServer
