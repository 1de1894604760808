#pragma once

#include "abstractnetworkjob.h"
#include "result.h"

#include <QHash>
#include <QJsonDocument>
#include <QMap>
#include <QUrlQuery>
#include <QVariantMap>

#include <functional>

namespace TLN {

/// A failed HTTP exchange: the status (0 when there was none) and a text.
struct HttpError
{
    int code = 0;
    QString message;
};

template<typename T> using HttpResult = Result<T, HttpError>;

/// Size and file id of one listed path.
struct ExtraFolderInfo
{
    QByteArray fileId;
    qint64 size = -1;
};

/// Upper bounds of what a listing reply may hold. A server is trusted with file contents, not
/// with the client's memory: a reply beyond them is refused with a clear error.
namespace ListingLimits {
/// The text of one property (an ETag, a permission string, a checksum list).
constexpr qsizetype MaxPropertySize = 64 * 1024;
/// The raw bytes of one token of the reply (a text run, a tag, a comment): above the largest
/// property even when every character of it is written as a character reference.
constexpr qint64 MaxTokenBytes = 1024 * 1024;
/// The whole body of a listing: a base plus an allowance per entry, never above the cap.
constexpr qint64 BaseBodySize = 16LL * 1024 * 1024;
constexpr qint64 BodySizePerEntry = 16 * 1024;
constexpr qint64 MaxBodySize = 1024LL * 1024 * 1024;
/// The body size a listing of `entries` responses may reach.
TLN_SYNC_EXPORT qint64 maxBodySize(qint64 entries);
/// The length of the name and bracket that end a response's end tag ("response>").
constexpr qsizetype ResponseEndTagLength = 9;
/// How many responses close in `data` from `from` on (a cheap count on the raw bytes, taken while
/// the reply arrives, before the parser runs).
TLN_SYNC_EXPORT qint64 countClosedResponses(const QByteArray &data, qsizetype from);
/// The entries one listing may hold: far above any real folder, low enough that a listing of
/// them all stays within a few hundred MB.
constexpr qint64 MaxEntries = 200 * 1000;
/// How deep elements of a listing may nest: a real one nests six deep, a property's value a few
/// more.
constexpr int MaxNestingDepth = 64;
} // namespace ListingLimits

/// Upper bounds of a JSON answer (OCS), besides its size in bytes (SmallReplyLimit): a parsed
/// document costs a few hundred bytes per member, many times its text.
namespace JsonLimits {
/// The members of objects and elements of arrays one answer may hold: far above any real one.
constexpr qint64 MaxMembers = 250 * 1000;
/// Whether `json` holds more than MaxMembers members and elements: a count of the separators
/// outside strings, taken on the text before it is parsed.
TLN_SYNC_EXPORT bool exceedsMembers(QByteArrayView json);
} // namespace JsonLimits

/// Gathers the body of a listing as it arrives, whatever its encoding and whether or not it
/// names its length, and stops it at its bounds: ListingLimits::maxBodySize() of the entries
/// closed so far, and ListingLimits::MaxEntries.
class TLN_SYNC_EXPORT ListingBodyCollector
{
public:
    /// Adds the next piece of the body; false once the body is beyond a bound (error() says
    /// which). The body is dropped then.
    bool append(QByteArrayView piece);
    [[nodiscard]] qint64 size() const { return _body.size(); }
    [[nodiscard]] qint64 closedResponses() const { return _closedResponses; }
    /// Whether the body went beyond a bound and was dropped.
    [[nodiscard]] bool refused() const { return _refused != Refusal::None; }
    /// Why the body of the listing of `folder` was refused, for the user; empty while it is
    /// within its bounds.
    [[nodiscard]] QString error(const QString &folder) const;
    /// The body so far; the collector starts over empty.
    QByteArray take();
    void reserve(qint64 bytes);

private:
    QByteArray _body;
    qint64 _closedResponses = 0;
    qsizetype _countedFrom = 0; ///< where in `_body` the count of closed responses goes on
    enum class Refusal { None, TooManyEntries, TooLarge };
    Refusal _refused = Refusal::None;
    qint64 _bound = 0;
};

/// Takes one response of a listing: its decoded path without a trailing "/", and the properties
/// (local names) that its 200 propstat holds.
using LsColEntryHandler = std::function<void(const QString &path, const QMap<QString, QString> &properties)>;

/// Reads a WebDAV multistatus listing in a single pass, on any thread: `onEntry` takes every
/// response as it closes, `folders` (may be null) the paths of collections, `folderInfo` (may be
/// null) sizes and file ids. Every href must lie at or below `expectedPath` (whole path
/// segments). False for a reply that is no usable listing; entries handed on before the fault
/// was found are then to be dropped.
/// `errorText` (may be null) takes a text for the user when the listing is refused.
TLN_SYNC_EXPORT bool readLsColListing(QIODevice *xml, const QString &expectedPath,
    const LsColEntryHandler &onEntry, QStringList *folders, QHash<QString, ExtraFolderInfo> *folderInfo,
    QString *errorText = nullptr);
TLN_SYNC_EXPORT bool readLsColListing(const QByteArray &xml, const QString &expectedPath,
    const LsColEntryHandler &onEntry, QStringList *folders, QHash<QString, ExtraFolderInfo> *folderInfo,
    QString *errorText = nullptr);

/// Reads one WebDAV multistatus listing in a single pass and reports every response as it closes.
class TLN_SYNC_EXPORT LsColXMLParser : public QObject
{
    Q_OBJECT
public:
    LsColXMLParser();

    /// Every href must lie at or below `expectedPath` (whole path segments); one that does not
    /// stops the parse with an error.
    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *folderInfo, const QString &expectedPath);
    /// The same, reading the listing from `xml` as the parse goes on.
    bool parse(QIODevice *xml, QHash<QString, ExtraFolderInfo> *folderInfo, const QString &expectedPath);
    /// Why the last parse refused the listing, for the user; empty after a success.
    [[nodiscard]] QString errorText() const { return _errorText; }

Q_SIGNALS:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private:
    QString _errorText;
};

/// Lists one remote folder with PROPFIND depth 1.
class TLN_SYNC_EXPORT LsColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit LsColJob(AccountPtr account, const QString &path);
    explicit LsColJob(AccountPtr account, const QUrl &url);

    void start() override;
    QHash<QString, ExtraFolderInfo> _folderInfoByPath;

    /// Bare names are "DAV:" properties; others are "<namespace URI>:<name>".
    void setProperties(QList<QByteArray> properties);
    QList<QByteArray> properties() const;

    /// Takes the body of a listing reply (status 207, XML) and the path its hrefs must lie at or
    /// below.
    using ListingBodyHandler = std::function<void(const QByteArray &body, const QString &expectedPath)>;
    /// With a handler the job does not parse the listing: the handler gets the body instead, and
    /// neither finishedWithoutError nor the listing signals are emitted for it. A caller that
    /// parses large listings off the main thread uses this.
    void setListingBodyHandler(ListingBodyHandler handler);

    /// Why the listing was refused although the server answered it (too large, an entry outside
    /// the folder, a property beyond its bound), for the user; empty otherwise.
    [[nodiscard]] QString listingError() const { return _listingError; }

Q_SIGNALS:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

protected:
    void newReplyHook(QNetworkReply *reply) override;

private Q_SLOTS:
    bool finished() override;

private:
    /// Moves what has arrived of a listing's body into `_body`, so that the reply's own buffers
    /// and a copy of the whole body are never held at once.
    void takeListingBody();

    QList<QByteArray> _properties;
    QUrl _url; // used instead of path() if the url is specified
    /// The folder listed, as the user knows it.
    QString listedFolder() const;
    /// Stops a reply that grew beyond what a listing may hold.
    void refuseOversizedBody();

    ListingBodyHandler _bodyHandler;
    ListingBodyCollector _body;
    QString _listingError;
};

/// Reads chosen properties of one resource (PROPFIND depth 0).
class TLN_SYNC_EXPORT PropfindJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit PropfindJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;
    void setProperties(QList<QByteArray> properties);
    QList<QByteArray> properties() const;

Q_SIGNALS:
    void result(const QVariantMap &values);
    void finishedWithError(QNetworkReply *reply = nullptr);

private Q_SLOTS:
    bool finished() override;

private:
    QList<QByteArray> _properties;
};

/// Sets properties of one resource.
class TLN_SYNC_EXPORT ProppatchJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit ProppatchJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;
    /// Keys as for PropfindJob; values are text, escaped for XML when the body is built.
    void setProperties(QMap<QByteArray, QByteArray> properties);
    QMap<QByteArray, QByteArray> properties() const;

Q_SIGNALS:
    void success();
    void finishedWithError();

private Q_SLOTS:
    bool finished() override;

private:
    QMap<QByteArray, QByteArray> _properties;
};

/// Creates a collection.
class TLN_SYNC_EXPORT MkColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit MkColJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    explicit MkColJob(AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &extraHeaders,
        QObject *parent = nullptr);
    explicit MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders,
        QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private Q_SLOTS:
    bool finished() override;

private:
    QUrl _url; // used instead of path() if the url is specified
    QMap<QByteArray, QByteArray> _extraHeaders;
};

/// Reads the ETag of one resource.
class TLN_SYNC_EXPORT RequestEtagJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit RequestEtagJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

    /// Whether the answer named the resource's type; valid once finished.
    bool hasResourceType() const { return _hasResourceType; }
    /// Whether the resource is a folder; meaningful only if hasResourceType().
    bool isCollection() const { return _isCollection; }

Q_SIGNALS:
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void finishedWithResult(const TLN::HttpResult<QByteArray> &etag);

private Q_SLOTS:
    bool finished() override;

private:
    bool _hasResourceType = false;
    bool _isCollection = false;
};

/// Asks with HEAD whether a path below the server URL exists.
class TLN_SYNC_EXPORT EntityExistsJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit EntityExistsJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    void exists(QNetworkReply *);

private Q_SLOTS:
    bool finished() override;
};

/// Sends a caller-given verb on one path and hands back the reply.
class TLN_SYNC_EXPORT SimpleFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SimpleFileJob(AccountPtr account, const QString &filePath, QObject *parent = nullptr);

    QNetworkReply *startRequest(
        const QByteArray &verb, QNetworkRequest req = QNetworkRequest(), QIODevice *requestBody = nullptr);
    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

Q_SIGNALS:
    void finishedSignal(QNetworkReply *reply);

protected Q_SLOTS:
    bool finished() override;

private:
    QByteArray _verb;
};

/// A DELETE below the WebDAV root marked as an OCS call; reports the HTTP status.
class TLN_SYNC_EXPORT DeleteApiJob : public SimpleFileJob
{
    Q_OBJECT
public:
    explicit DeleteApiJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    void result(int httpCode);

protected Q_SLOTS:
    bool finished() override;
};

/// Sends any verb to any URL and hands back the reply.
class TLN_SYNC_EXPORT SimpleNetworkJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SimpleNetworkJob(AccountPtr account, QObject *parent = nullptr);

    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

Q_SIGNALS:
    void finishedSignal(QNetworkReply *reply);

private Q_SLOTS:
    bool finished() override;
};

/// A request to the server's OCS API below the server URL.
class TLN_SYNC_EXPORT SimpleApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum class Verb { Get, Post, Put, Delete };

    explicit SimpleApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setBody(const QByteArray &body);
    void setVerb(Verb value);
    /// Replaces the query items of the request.
    void addQueryParams(const QUrlQuery &params);
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void resultReceived(int statusCode);

protected:
    bool finished() override;
    QByteArray verbToString() const;
    QByteArray &body() { return _body; }
    QUrlQuery &additionalParams() { return _additionalParams; }
    QNetworkRequest &request() { return _request; }

private:
    QByteArray _body;
    QUrlQuery _additionalParams;
    QNetworkRequest _request;
    Verb _verb = Verb::Get;
};

/// An OCS request that asks for JSON and reads the envelope's status code.
class TLN_SYNC_EXPORT JsonApiJob : public SimpleApiJob
{
    Q_OBJECT
public:
    explicit JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    using SimpleApiJob::setBody;
    void setBody(const QJsonDocument &body);

public Q_SLOTS:
    void start() override;

public:
    /// Why the answer was refused although it arrived (more members than JsonLimits allows),
    /// else the network error.
    QString errorString() const override;
    /// Whether the answer was refused for holding more than JsonLimits::MaxMembers.
    [[nodiscard]] bool tooManyMembers() const { return _tooManyMembers; }

Q_SIGNALS:
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

protected:
    bool finished() override;

private:
    bool _tooManyMembers = false;
};

/// Finds the private link of a file, falling back to the older link of its numeric file id.
/// `targetFun` is called at most once, and only while `target` exists.
TLN_SYNC_EXPORT void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, const std::function<void(const QString &url)> &targetFun);

} // namespace TLN
