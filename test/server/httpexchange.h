#pragma once

#include "blob.h"
#include "servermodel.h"
#include "servertypes.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QUrl>

namespace TLN::TestServer {

/// One decoded request, handed to the handlers once its body is complete.
struct Request
{
    QByteArray method;
    QByteArray rawPath;
    QString path; ///< percent-decoded
    QByteArray query;
    HeaderList headers;
    BodySink *body = nullptr;
    QString user; ///< the authenticated user; empty before authentication
    QString password; ///< the password that authenticated the user
    QUrl baseUrl; ///< scheme and authority of this server

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
    bool hasHeader(QByteArrayView name) const;
    QString queryItem(const QString &name) const;
    /// The whole body; bodies spooled to a file are read back.
    QByteArray bodyBytes() const;
    /// The body as a JSON object, or its form fields when it is not JSON.
    QJsonObject bodyFields() const;
};

/// An answer: a small body, or a range of a blob.
struct Reply
{
    int status = 200;
    HeaderList headers;
    QByteArray body;
    BlobPtr blob;
    qint64 offset = 0;
    qint64 length = -1;
    bool chunked = false; ///< the blob goes without a Content-Length, in chunks

    void setHeader(const QByteArray &name, const QByteArray &value);
    static Reply error(const DavError &error);
    static Reply error(int status, const QByteArray &exception, const QString &message);
    static Reply xml(int status, const QByteArray &body);
    static Reply json(int status, const QJsonObject &object);
};

/// What tests configure about the server as a whole.
struct ServerSettings
{
    mutable QMutex mutex;
    QJsonObject capabilities;
    QString version = QStringLiteral("30.0.2");
    bool maintenance = false;
    bool asyncUploads = false;
    int pollsBeforeFinished = 0;
    QByteArray virusSignature;
    bool ignoreRanges = false;
    /// Listings name no permissions and upload answers carry no "PL-Perm".
    bool omitPermissions = false;
    /// PUTs store what they carry under the name they name, the first chunking protocol's
    /// chunks too, and answer without the server's own headers.
    bool plainUploads = false;
    /// With plainUploads: PUT answers carry no ETag either.
    bool noEtagOnPut = false;
    struct Job
    {
        QString user;
        int pollsLeft = 0;
        QJsonObject result;
    };
    QHash<QString, Job> jobs;
    QHash<QString, QJsonObject> userStatus;
    /// Users who have not accepted the terms of service yet.
    QSet<QString> termsUnsigned;
    /// The navigation apps, as the OCS reply lists them.
    QJsonArray navigationApps;
    /// Edit-locally tokens not used yet: token -> (user, path with a leading "/").
    QHash<QString, QPair<QString, QString>> editLocallyTokens;
    /// The editors of the web interface by id: objects with "id", "name", "mimetypes" and
    /// "optionalMimetypes", as ".../files/api/v1/directEditing" lists them.
    QJsonObject directEditors;
    /// The link that opening a file for direct editing answers instead of the server's own.
    QString directEditingLink;
};

QJsonObject defaultCapabilities();
/// Percent-encodes a path, keeping "/".
QByteArray encodePath(const QString &path);
QByteArray httpDate(qint64 secsSinceEpoch);

} // namespace TLN::TestServer
