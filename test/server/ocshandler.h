#pragma once

#include "httpexchange.h"

#include <optional>

namespace TLN::TestServer {

/// The server's own documents: "status.php", "index.php/204", the web login page and the OCS API.
class OcsHandler
{
public:
    OcsHandler(ServerModel &model, ServerSettings &settings);

    /// Answers requests that need no login; nullopt for every other path.
    std::optional<Reply> handlePublic(const Request &request);
    /// Answers OCS requests of a logged-in user; nullopt when the path is not an OCS path.
    std::optional<Reply> handle(const Request &request);
    static bool isOcsPath(const QString &path);
    /// The 403 every WebDAV request of a user who has not accepted the terms gets; nullopt
    /// when the user may go on.
    std::optional<Reply> termsBlock(const Request &request) const;
    /// A square PNG of `size` pixels in a colour of the user's own, for the avatar endpoints.
    std::optional<Reply> avatar(const Request &request) const;
    /// "/index.php/core/preview?fileId&x&y&a=true": a PNG of the asked size for a file of the user.
    std::optional<Reply> preview(const Request &request) const;
    /// An OCS answer: JSON with "format=json" (or a JSON Accept header), else XML.
    static Reply envelope(
        const Request &request, int httpStatus, int ocsStatus, const QString &message, const QJsonValue &data);

private:
    /// The root of the web interface and its login page.
    static std::optional<Reply> webPage(const Request &request);
    Reply status() const;
    Reply capabilities(const Request &request) const;
    Reply user(const Request &request) const;
    Reply userStatus(const Request &request, const QString &path);
    Reply termsOfService(const Request &request, const QString &path);
    /// Spends an edit-locally token that matches the user and the "path" query item.
    Reply openLocalEditor(const Request &request, const QString &token);
    Reply navigationApps(const Request &request) const;
    /// A link of the web interface's editor for a file of the user; "path" and "editorId" come in
    /// the query or the form body.
    Reply openDirectEditor(const Request &request) const;

    ServerModel &_model;
    ServerSettings &_settings;
};

} // namespace TLN::TestServer
