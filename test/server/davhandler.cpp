/*
 * Answers the WebDAV requests of the test server, from ordinary file access to chunked and bulk
 * uploads and the polling of upload jobs. handle() picks the area by path prefix, refuses a tree
 * that belongs to another account and passes a cleaned relative path to files() or uploads(),
 * while bulk() and jobStatus() settle the account themselves. The handlers turn headers and bodies
 * into calls on the model, which holds the data, and turn its results or errors into replies.
 * Uploads through put() and assemble() end in uploadFinished(), which may leave a job in the
 * shared settings for jobStatus() to report. Those settings are read and changed under their
 * mutex, which is mostly held just long enough to copy a value.
 */
#include "davhandler.h"

#include "davxmlwriter.h"
#include "sharehandler.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <zlib.h>

#include <functional>

Q_LOGGING_CATEGORY(lcDav, "corvath.testserver.dav", QtInfoMsg)

namespace TLN::TestServer {

namespace {
const QString DavNs = QStringLiteral("DAV:");
const QString PlNs = QStringLiteral("http://pellion.org/ns");
const QString CvNs = QStringLiteral("http://corvath.org/ns");
const QString SabreNs = QStringLiteral("http://sabredav.org/ns");
const QString OcsNs = QStringLiteral("http://open-collaboration-services.org/ns");

// The files and uploads prefixes end in a slash because the user name follows directly. The legacy
// prefix has no slash and no user: there the account is the one that sent the request.
const QString FilesPrefix = QStringLiteral("/remote.php/dav/files/");
const QString LegacyPrefix = QStringLiteral("/remote.php/webdav");
const QString UploadsPrefix = QStringLiteral("/remote.php/dav/uploads/");
const QString JobsPrefix = QStringLiteral("/remote.php/dav/job-status/");
const QString BulkPath = QStringLiteral("/remote.php/dav/bulk");

// ETags are held bare in FileInfo and WriteResult, so the quotes that HTTP wants are added here,
// on the way out.
QByteArray quoted(const QByteArray &etag)
{
    return '"' + etag + '"';
}

struct PropName
{
    QString ns;
    QString name;
};

// What a PROPFIND asks for. The defaults stand for a request without a body, which means all
// properties; propfind() then fills props with its own fixed list.
struct PropfindBody
{
    bool allProp = true;
    QList<PropName> props;
};

// Reads the body as a stream and collects the direct children of the prop element. A blank body is
// valid and leaves the defaults in place. On false, error holds the text for the client, and out
// may be partly filled and should not be used.
bool parsePropfind(const QByteArray &body, PropfindBody *out, QString *error)
{
    if (body.trimmed().isEmpty())
        return true;
    QXmlStreamReader reader(body);
    bool inProp = false;
    int propDepth = 0;
    bool sawRoot = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            // The first element decides whether this is a propfind at all. It is checked once and
            // then skipped, so the branches below see its descendants only.
            if (!sawRoot) {
                sawRoot = true;
                if (reader.namespaceUri() != DavNs || reader.name() != QLatin1String("propfind")) {
                    *error = QStringLiteral("The request body must be a DAV: propfind element");
                    return false;
                }
                continue;
            }
            // propDepth counts the elements open below prop, and only those at depth 1 are
            // property names. For a prop that holds getetag and x, with y inside x, the list
            // becomes getetag and x, because y is reached at depth 2.
            if (inProp) {
                if (++propDepth == 1)
                    out->props.append({ reader.namespaceUri().toString(), reader.name().toString() });
                continue;
            }
            if (reader.namespaceUri() == DavNs && reader.name() == QLatin1String("prop")) {
                inProp = true;
                out->allProp = false;
            } else if (reader.namespaceUri() == DavNs && reader.name() == QLatin1String("propname")) {
                out->allProp = false;
            }
        } else if (reader.isEndElement() && inProp) {
            // At depth 0 the closing element is prop itself; at any other depth it closes a
            // property or something nested in one.
            if (propDepth == 0)
                inProp = false;
            else
                --propDepth;
        }
    }
    // atEnd() also becomes true when the reader meets an error, so leaving the loop does not yet
    // mean that the document was complete.
    if (reader.hasError()) {
        *error = QStringLiteral("The request body is not valid XML: %1").arg(reader.errorString());
        return false;
    }
    return true;
}

/// Tokens and ETags of an "If" header: "<href> (<opaquelocktoken:T>) ([etag])".
void parseIfHeader(const QByteArray &value, QStringList *tokens, std::optional<QByteArray> *etag)
{
    // Both expressions are static so that they are built once, not on each request. The token
    // pattern captures what follows "opaquelocktoken:", without the scheme and the angle brackets.
    static const QRegularExpression token(QStringLiteral("<opaquelocktoken:([^>]+)>"));
    // The capture keeps the quotes if the client sent them, so (["abc"]) yields "abc" with its
    // quotes, the same form an If-Match header has.
    static const QRegularExpression tag(QStringLiteral("\\[\\s*(\"?[^\\]\"]*\"?)\\s*\\]"));
    const QString text = QString::fromUtf8(value);
    for (auto it = token.globalMatch(text); it.hasNext();)
        tokens->append(it.next().captured(1));
    // All lock tokens are collected, but just the first bracketed ETag is used. Without one, etag
    // stays as the caller passed it.
    const auto m = tag.match(text);
    if (m.hasMatch())
        *etag = m.captured(1).toUtf8();
}

// Reads a time in seconds and drops the fraction, so "1700000000.75" gives 1700000000. Empty,
// unparsable, negative or too large values give no time instead of an error, and the upload then
// goes on as if the client had sent none.
std::optional<qint64> parseMtime(const QByteArray &value)
{
    if (value.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double seconds = value.trimmed().toDouble(&ok);
    // The upper bound is tested before the cast because converting a double that does not fit into
    // qint64 is undefined.
    if (!ok || seconds < 0 || seconds > 1e12)
        return std::nullopt;
    return qint64(seconds);
}

// Hashes the content in blocks and returns lower-case hex. The type is matched without regard to
// case. An empty result stands for an unknown type as well as for a failed read, so the caller
// cannot tell these apart.
std::optional<QByteArray> computeChecksum(const QByteArray &type, const BlobPtr &blob)
{
    const QByteArray upper = type.toUpper();
    // Stays empty for ADLER32, which QCryptographicHash does not offer. The code below takes the
    // empty value as the sign to use zlib instead.
    std::optional<QCryptographicHash::Algorithm> algorithm;
    if (upper == "SHA1")
        algorithm = QCryptographicHash::Sha1;
    else if (upper == "MD5")
        algorithm = QCryptographicHash::Md5;
    else if (upper == "SHA256")
        algorithm = QCryptographicHash::Sha256;
    else if (upper == "SHA3-256")
        algorithm = QCryptographicHash::Sha3_256;
    else if (upper != "ADLER32")
        return std::nullopt;
    // The hash object needs some algorithm even when Adler-32 is wanted. MD5 just fills that
    // place, and in that case the object is never fed.
    QCryptographicHash hash(algorithm.value_or(QCryptographicHash::Md5));
    // Called with a null buffer, adler32() returns its start value 1. An empty blob therefore
    // gives "00000001".
    uLong adler = adler32(0L, Z_NULL, 0);
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    for (qint64 offset = 0; offset < blob->size();) {
        const qint64 n = blob->read(offset, buffer.data(), buffer.size());
        // Without this exit a read that delivers nothing would leave offset where it is and the
        // loop would not end.
        if (n <= 0)
            return std::nullopt;
        if (algorithm)
            hash.addData(QByteArrayView(buffer.constData(), n));
        else
            adler = adler32(adler, reinterpret_cast<const Bytef *>(buffer.constData()), uInt(n));
        offset += n;
    }
    // number() drops leading zeros, so the value is padded to the eight digits of a 32-bit sum:
    // 0x1a2b3c becomes "001a2b3c".
    if (!algorithm)
        return QByteArray::number(quint64(adler), 16).rightJustified(8, '0');
    return hash.result().toHex();
}

/// Opens a document (a multistatus unless named otherwise) with the namespaces every answer uses.
void startDavDocument(QXmlStreamWriter &w, const QString &root = QStringLiteral("multistatus"))
{
    w.writeStartDocument();
    // Namespaces written before the first element are declared on that element. The prefixes are
    // thus declared once on the root and not again on each property.
    w.writeNamespace(DavNs, QStringLiteral("d"));
    w.writeNamespace(SabreNs, QStringLiteral("s"));
    w.writeNamespace(PlNs, QStringLiteral("pl"));
    w.writeNamespace(CvNs, QStringLiteral("cv"));
    w.writeNamespace(OcsNs, QStringLiteral("oc"));
    w.writeStartElement(DavNs, root);
}

/// Closes the document that startDavDocument opened and answers it.
Reply finishMultistatus(QXmlStreamWriter &w, const QByteArray &out)
{
    // Ends the one element that startDavDocument() left open, so the caller must have closed
    // everything it opened itself. out has to be the array that w writes to.
    w.writeEndElement();
    w.writeEndDocument();
    return Reply::xml(207, out);
}

// Wraps the elements written by writeProps in a propstat with their common status. The callback
// must close every element it opens, or the status would end up inside the prop element.
void writePropstat(QXmlStreamWriter &w, const QString &status, const std::function<void()> &writeProps)
{
    w.writeStartElement(DavNs, QStringLiteral("propstat"));
    w.writeStartElement(DavNs, QStringLiteral("prop"));
    writeProps();
    w.writeEndElement();
    w.writeTextElement(DavNs, QStringLiteral("status"), status);
    w.writeEndElement();
}

void setResultHeaders(Reply &reply, const WriteResult &result)
{
    reply.setHeader("ETag", quoted(result.etag));
    reply.setHeader("PL-ETag", quoted(result.etag));
    reply.setHeader("PL-FileID", result.ocId.toUtf8());
}

} // namespace

// The place a request addresses, filled by handle() before any handler sees it. By then the user
// equals the requester and the path has passed splitPath().
struct DavHandler::Target
{
    QString prefix; ///< the decoded path up to the account's root, without trailing "/"
    QString user;
    QString path; ///< relative to the account's root (files) or the user's upload area
};

DavHandler::DavHandler(ServerModel &model, ServerSettings &settings)
    : _model(model)
    , _settings(settings)
{ }

// Returns no value for a path outside WebDAV, so that the caller can tell "not mine" from a WebDAV
// path that failed, which gets an error reply.
std::optional<Reply> DavHandler::handle(const Request &request)
{
    const QString &path = request.path;
    // Bulk and job paths are handled before a target is built because they do not fit its form of
    // user and relative path. bulk() writes to the requester's account, and jobStatus() compares
    // the user itself.
    if (path == BulkPath)
        return request.method == "POST"
            ? bulk(request)
            : Reply::error(davError(405, "MethodNotAllowed", QStringLiteral("Bulk upload takes POST only")));
    if (path.startsWith(JobsPrefix))
        return jobStatus(request);

    Target target;
    QString rest;
    bool isUploads = false;
    // The prefix without its final slash is accepted too. mid() then starts past the end and gives
    // an empty string, so the request ends in the "No user given" answer below.
    if (path.startsWith(FilesPrefix) || path == FilesPrefix.chopped(1)) {
        rest = path.mid(FilesPrefix.size());
    } else if (path.startsWith(UploadsPrefix) || path == UploadsPrefix.chopped(1)) {
        rest = path.mid(UploadsPrefix.size());
        isUploads = true;
    } else if (path == LegacyPrefix || path.startsWith(LegacyPrefix + QLatin1Char('/'))) {
        target.prefix = LegacyPrefix;
        target.user = request.user;
        target.path = path.mid(LegacyPrefix.size());
    } else if (path.startsWith(QLatin1String("/remote.php/"))) {
        // This general test has to come after the specific prefixes, since they all start with
        // "/remote.php/" as well.
        return Reply::error(davError(404, "NotFound", QStringLiteral("Unknown WebDAV path")));
    } else {
        return std::nullopt;
    }
    // An empty prefix shows that the user is still to be cut from the path; the legacy branch has
    // set it already. For "/remote.php/dav/files/ann/docs/a.txt", rest is "ann/docs/a.txt", which
    // gives user "ann", path "docs/a.txt" and prefix "/remote.php/dav/files/ann".
    if (target.prefix.isEmpty()) {
        const int slash = rest.indexOf(QLatin1Char('/'));
        target.user = slash < 0 ? rest : rest.left(slash);
        target.path = slash < 0 ? QString() : rest.mid(slash + 1);
        target.prefix = (isUploads ? UploadsPrefix : FilesPrefix) + target.user;
    }
    if (target.user.isEmpty())
        return Reply::error(davError(404, "NotFound", QStringLiteral("No user given")));
    // An account reaches only its own tree, whatever the path names.
    if (target.user != request.user)
        return Reply::error(
            davError(403, "Forbidden", QStringLiteral("Access to another user's files is not allowed")));
    QStringList segments;
    if (!ServerModel::splitPath(target.path, &segments))
        return Reply::error(
            davError(400, "BadRequest", QStringLiteral("The path must not contain \".\" or \"..\" segments")));
    // The path is joined again from the checked segments, so the handlers and the model see one
    // form of it and not the client's spelling.
    target.path = segments.join(QLatin1Char('/'));
    return isUploads ? uploads(request, target) : files(request, target);
}

// Dispatches a request on the account's files by method. Short methods are answered in place, the
// longer ones in functions of their own.
Reply DavHandler::files(const Request &request, const Target &target)
{
    const QByteArray &m = request.method;
    // guard() may refuse before anything is read or changed. A MOVE is checked here for its source
    // and in moveOrCopy() for its destination; a COPY leaves its source as it is and is checked
    // for the destination only.
    if (m == "PUT" || m == "MKCOL" || m == "DELETE" || m == "MOVE") {
        if (DavError e = guard(request, target.user, target.path))
            return Reply::error(e);
    }
    if (m == "PROPFIND")
        return propfind(request, target);
    if (m == "GET" || m == "HEAD")
        return get(request, target);
    if (m == "PUT")
        return put(request, target);
    if (m == "MKCOL") {
        if (request.body && request.body->size() > 0)
            return Reply::error(davError(
                415, "UnsupportedMediaType", QStringLiteral("The request body for the MKCOL request must be empty")));
        if (DavError e = checkUploadedName(target.path))
            return Reply::error(e);
        WriteOptions options = writeOptions(request);
        const WriteResult result = _model.mkdir(target.user, target.path, options);
        if (result.error)
            return Reply::error(result.error);
        Reply reply;
        reply.status = 201;
        reply.setHeader("PL-FileId", result.ocId.toUtf8());
        reply.setHeader("ETag", quoted(result.etag));
        return reply;
    }
    if (m == "DELETE") {
        WriteOptions options = writeOptions(request);
        options.skipTrash = request.header("X-CV-Skip-Trashbin").trimmed().toLower() == "true";
        // The folder ids are collected before the removal, because afterwards the path can no
        // longer be listed.
        QList<qint64> folders;
        for (const FileInfo &info : _model.list(target.user, target.path, -1)) {
            if (info.isDirectory)
                folders << info.fileId;
        }
        const WriteResult result = _model.remove(target.user, target.path, options);
        if (result.error)
            return Reply::error(result.error);
        // The callback is optional and runs only after a successful removal, and only if at least
        // one folder went away. Removing a single file does not trigger it.
        if (_foldersRemoved && !folders.isEmpty())
            _foldersRemoved(target.user, folders);
        Reply reply;
        reply.status = 204;
        return reply;
    }
    if (m == "MOVE" || m == "COPY")
        return moveOrCopy(request, target);
    if (m == "PROPPATCH")
        return proppatch(request, target);
    if (m == "LOCK" || m == "UNLOCK")
        return lock(request, target);
    if (m == "PATCH")
        return patch(request, target);
    if (m == "OPTIONS") {
        Reply reply;
        reply.setHeader("DAV", "1, 3, extended-mkcol");
        reply.setHeader(
            "Allow", "OPTIONS, GET, HEAD, DELETE, PROPFIND, PUT, PROPPATCH, COPY, MOVE, MKCOL, LOCK, UNLOCK, PATCH");
        return reply;
    }
    return Reply::error(
        davError(501, "NotImplemented", QStringLiteral("Method %1 is not supported").arg(QString::fromLatin1(m))));
}

// Gathers the preconditions and metadata that the write methods share. bulk() does not use it,
// since there these values come from the headers of each part.
WriteOptions DavHandler::writeOptions(const Request &request) const
{
    WriteOptions options;
    options.requester = request.user;
    // Tests for presence and not for content, so an If-Match header that is sent empty still
    // counts as a precondition.
    if (request.hasHeader("If-Match"))
        options.ifMatch = request.header("If-Match");
    // Just the form "*" is supported, meaning that nothing may exist at the path yet. A list of
    // ETags in this header has no effect.
    options.ifNoneMatchAny = request.header("If-None-Match").trimmed() == "*";
    std::optional<QByteArray> ifEtag;
    parseIfHeader(request.header("If"), &options.lockTokens, &ifEtag);
    // An ETag from the If header serves as a fallback; an explicit If-Match header wins when both
    // are sent.
    if (ifEtag && !options.ifMatch)
        options.ifMatch = ifEtag;
    options.mtime = parseMtime(request.header("X-PL-Mtime"));
    options.checksum = request.header("PL-Checksum").trimmed();
    return options;
}

// Checks the last segment only: for "docs/a.txt" the model judges "a.txt". An empty path names the
// account's root, which no upload, move or copy may replace.
DavError DavHandler::checkUploadedName(const QString &path) const
{
    const QString name = path.section(QLatin1Char('/'), -1);
    if (name.isEmpty())
        return davError(403, "Forbidden", QStringLiteral("The root folder cannot be replaced"));
    return _model.checkName(name);
}

// Looks for the configured signature in the content. An empty signature switches the check off,
// and a missing blob passes.
DavError DavHandler::checkVirus(const BlobPtr &blob) const
{
    // The signature is copied and the mutex released before the scan, since reading a large file
    // must not block other users of the settings.
    QMutexLocker locker(&_settings.mutex);
    const QByteArray signature = _settings.virusSignature;
    locker.unlock();
    if (signature.isEmpty() || !blob)
        return {};
    // Scan in windows that overlap by the signature's length, so large files never sit in memory.
    const qint64 window = 1024 * 1024;
    // The extra bytes catch a signature that crosses a window's border. With 4 signature bytes the
    // first read covers offsets 0 to 1048579 and the next starts at 1048576, so a match that
    // begins at 1048575 lies wholly in the first read.
    QByteArray buffer(window + signature.size(), Qt::Uninitialized);
    bool found = false;
    for (qint64 offset = 0; offset < blob->size() && !found; offset += window) {
        const qint64 n = blob->read(offset, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        found = QByteArrayView(buffer.constData(), n).contains(signature);
    }
    if (!found)
        return {};
    return davError(415, "UnsupportedMediaType",
        QStringLiteral("Virus Eicar-Test-Signature is detected in the file. Upload cannot be completed."));
}

// Lists the target and, unless the depth is 0, its children. Each entry becomes one response with
// up to two propstat groups: the properties it has and those it lacks.
Reply DavHandler::propfind(const Request &request, const Target &target)
{
    PropfindBody body;
    QString parseError;
    if (!parsePropfind(request.bodyBytes(), &body, &parseError))
        return Reply::error(davError(400, "BadRequest", parseError));
    const QByteArray depthHeader = request.header("Depth").trimmed().toLower();
    // An infinite depth (also the default) is answered like depth 1: one request must not walk a
    // whole account.
    int depth = 1;
    if (depthHeader == "0")
        depth = 0;
    else if (!depthHeader.isEmpty() && depthHeader != "1" && depthHeader != "infinity")
        return Reply::error(davError(400, "BadRequest", QStringLiteral("The Depth header must be 0, 1 or infinity")));
    const QList<FileInfo> entries = _model.list(target.user, target.path, depth);
    // An existing target is part of its own listing, so even an empty folder gives one entry. An
    // empty list therefore means that the path does not exist.
    if (entries.isEmpty())
        return Reply::error(
            davError(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(target.path)));
    // The set for a request that names no properties. Quota, lock, share and tag properties are
    // left out and have to be asked for by name.
    if (body.allProp) {
        body.props = {
            { DavNs, QStringLiteral("resourcetype") },
            { DavNs, QStringLiteral("getlastmodified") },
            { DavNs, QStringLiteral("getcontentlength") },
            { DavNs, QStringLiteral("getetag") },
            { DavNs, QStringLiteral("getcontenttype") },
            { PlNs, QStringLiteral("id") },
            { PlNs, QStringLiteral("fileid") },
            { PlNs, QStringLiteral("permissions") },
            { PlNs, QStringLiteral("size") },
        };
    }
    // Quota and settings are read once per request, so that all entries of a listing are answered
    // from the same values and the mutex is not held while the XML is built.
    const auto [quotaUsed, quotaTotal] = _model.quota(target.user);
    const QString rootPath = target.path;
    QMutexLocker settingsLocker(&_settings.mutex);
    const bool omitPermissions = _settings.omitPermissions;
    settingsLocker.unlock();
    // Looked up when the first entry needs it and then reused, because every entry in the listing
    // has the same owner.
    std::optional<QString> ownerDisplayName;

    QByteArray out;
    // A rough guess of 1 KiB per entry plus 1 KiB for the frame. It only saves reallocations; a
    // longer answer still grows the array.
    out.reserve(qsizetype(entries.size()) * 1024 + 1024);
    DavXmlWriter w(&out);
    w.startDocument(DavNs, QStringLiteral("multistatus"));
    // The properties of one entry go to two lists, the found ones and the missing ones; the
    // buffers live across entries so that a big listing allocates them once.
    QByteArray foundBytes;
    QByteArray missingBytes;
    for (const FileInfo &info : entries) {
        // Folder links end in a slash. For the account's root info.path is empty, so the link
        // already ends in one and the test prevents a second.
        QString href = target.prefix + QLatin1Char('/') + info.path;
        if (info.isDirectory && !href.endsWith(QLatin1Char('/')))
            href += QLatin1Char('/');
        // resize(0) keeps the allocated memory, whereas clear() would release it and make each
        // entry allocate again.
        foundBytes.resize(0);
        missingBytes.resize(0);
        DavXmlWriter found(&foundBytes);
        DavXmlWriter missing(&missingBytes);
        // Writes the property to `found` when the entry has it; false when it is absent (404).
        const auto write = [&](const PropName &p) -> bool {
            // Returns true so that a branch can write its value and report success in one
            // statement.
            const auto text = [&](QStringView t) {
                found.writeTextElement(p.ns, p.name, t);
                return true;
            };
            // A branch that does not apply falls out of this chain instead of returning false. The
            // property is then still looked up among the dead properties before it counts as
            // missing.
            if (p.ns == DavNs) {
                if (p.name == QLatin1String("resourcetype")) {
                    found.startElement(p.ns, p.name);
                    if (info.isDirectory)
                        found.writeEmptyElement(DavNs, QStringLiteral("collection"));
                    found.endElement();
                    return true;
                }
                if (p.name == QLatin1String("getlastmodified"))
                    return text(QString::fromLatin1(httpDate(info.mtime)));
                if (p.name == QLatin1String("getcontentlength") && !info.isDirectory)
                    return text(QString::number(info.size));
                if (p.name == QLatin1String("getetag"))
                    return text(QString::fromLatin1(quoted(info.etag)));
                if (p.name == QLatin1String("getcontenttype") && !info.isDirectory)
                    return text(u"application/octet-stream");
                if (p.name == QLatin1String("quota-used-bytes") && info.isDirectory)
                    return text(QString::number(info.size));
                // A negative total is passed on unchanged, as there is no limit to subtract from.
                // Otherwise the rest never drops below zero: a total of 100 with 130 used gives 0,
                // not -30.
                if (p.name == QLatin1String("quota-available-bytes") && info.isDirectory)
                    return text(
                        QString::number(quotaTotal >= 0 ? qMax<qint64>(0, quotaTotal - quotaUsed) : quotaTotal));
                if (p.name == QLatin1String("displayname"))
                    return text(info.path.section(QLatin1Char('/'), -1));
            } else if (p.ns == PlNs) {
                if (p.name == QLatin1String("id"))
                    return text(info.ocId);
                if (p.name == QLatin1String("fileid"))
                    return text(QString::number(info.fileId));
                if (p.name == QLatin1String("permissions") && !omitPermissions)
                    return text(info.permissions);
                if (p.name == QLatin1String("size"))
                    return text(QString::number(info.size));
                if (p.name == QLatin1String("checksums") && !info.isDirectory && !info.checksums.isEmpty())
                    return text(QString::fromUtf8(info.checksums));
                // Only the entry the request addressed has this property, with an empty value. Its
                // children report it as missing.
                if (p.name == QLatin1String("data-fingerprint") && info.path == rootPath)
                    return text(QString());
                if (p.name == QLatin1String("share-types")) {
                    // The model can mark an entry as shared without the share handler listing type
                    // 0 for it, so the type is added if absent: a shared entry with {3} is
                    // answered as 0 and 3, while {0, 3} stays as it is.
                    QList<int> types = _shares ? _shares->shareTypes(target.user, info.path) : QList<int>();
                    if (info.shared && !types.contains(0))
                        types.prepend(0);
                    found.startElement(p.ns, p.name);
                    for (const int type : std::as_const(types))
                        found.writeTextElement(PlNs, QStringLiteral("share-type"), QString::number(type));
                    found.endElement();
                    return true;
                }
                if (p.name == QLatin1String("owner-id"))
                    return text(target.user);
                if (p.name == QLatin1String("owner-display-name")) {
                    if (!ownerDisplayName)
                        ownerDisplayName = _model.displayName(target.user);
                    return text(*ownerDisplayName);
                }
                if (p.name == QLatin1String("privatelink"))
                    return text(
                        QString(request.baseUrl.toString() + QStringLiteral("/f/") + QString::number(info.fileId)));
            } else if (p.ns == OcsNs) {
                // Without a share handler, or when it has no value for this path, the property
                // falls through and ends up in the 404 group.
                if (p.name == QLatin1String("share-permissions") && _shares) {
                    if (const auto permissions = _shares->sharePermissions(target.user, info.path))
                        return text(QString::number(*permissions));
                }
            } else if (p.ns == CvNs) {
                // An entry without tags still has this property, as an empty element. It is
                // missing only when there is no share handler.
                if (p.name == QLatin1String("tags") && _shares) {
                    found.startElement(p.ns, p.name);
                    for (const QString &tag : _shares->tags(target.user, info.path))
                        found.writeTextElement(CvNs, QStringLiteral("tag"), tag);
                    found.endElement();
                    return true;
                }
                if (p.name == QLatin1String("system-tags") && _shares) {
                    found.startElement(p.ns, p.name);
                    for (const QJsonObject &tag : _shares->systemTags(target.user, info.path)) {
                        found.startElement(CvNs, QStringLiteral("system-tag"));
                        // Attributes must be written before any text of the element. Each JSON
                        // field except "name" becomes an attribute, and the name becomes the text,
                        // so {"id": 5, "name": "red"} gives an element with id 5 and the content
                        // "red".
                        for (auto it = tag.begin(); it != tag.end(); ++it) {
                            if (it.key() != QLatin1String("name"))
                                found.writeAttribute(CvNs, it.key(), it.value().toVariant().toString());
                        }
                        found.writeCharacters(tag.value(QLatin1String("name")).toString());
                        found.endElement();
                    }
                    found.endElement();
                    return true;
                }
                if (p.name == QLatin1String("is-encrypted"))
                    return text(info.encrypted ? u"1" : u"0");
                if (p.name == QLatin1String("is-mount-root"))
                    return text(info.mountRoot ? u"true" : u"false");
                const LockInfo &l = info.lock;
                if (p.name == QLatin1String("lock"))
                    return text(l.locked ? u"1" : u"0");
                // The lock state is answered for every entry, but the details exist only while the
                // lock is held. For an unlocked entry they are reported as missing.
                if (l.locked) {
                    if (p.name == QLatin1String("lock-owner"))
                        return text(l.owner);
                    if (p.name == QLatin1String("lock-owner-displayname"))
                        return text(l.ownerDisplayName);
                    if (p.name == QLatin1String("lock-owner-type"))
                        return text(QString::number(l.ownerType));
                    if (p.name == QLatin1String("lock-owner-editor"))
                        return text(l.editor);
                    if (p.name == QLatin1String("lock-time"))
                        return text(QString::number(l.time));
                    if (p.name == QLatin1String("lock-timeout"))
                        return text(QString::number(l.timeout));
                    if (p.name == QLatin1String("lock-token"))
                        return text(l.token);
                }
            }
            // The key "{namespace}name" is the form in which proppatch() stores a property. Live
            // properties have returned above, so a stored one of the same name cannot hide them.
            if (!info.deadProperties.isEmpty()) {
                const auto dead = info.deadProperties.constFind(QLatin1Char('{') + p.ns + QLatin1Char('}') + p.name);
                if (dead != info.deadProperties.cend())
                    return text(*dead);
            }
            return false;
        };
        for (const PropName &p : std::as_const(body.props)) {
            if (!write(p))
                missing.writeEmptyElement(p.ns, p.name);
        }
        found.endDocument();
        missing.endDocument();

        w.startElement(DavNs, QStringLiteral("response"));
        w.writeTextElement(DavNs, QStringLiteral("href"), QString::fromLatin1(encodePath(href)));
        const auto propstat = [&](const QByteArray &props, QStringView status) {
            w.startElement(DavNs, QStringLiteral("propstat"));
            w.startElement(DavNs, QStringLiteral("prop"));
            // The fragment is finished XML. Writing it as text would escape its tags.
            w.writeRaw(props);
            w.endElement();
            w.writeTextElement(DavNs, QStringLiteral("status"), status);
            w.endElement();
        };
        // A group is written only if it has content, so a client that asks just for properties the
        // entry has gets no 404 group.
        if (!foundBytes.isEmpty())
            propstat(foundBytes, u"HTTP/1.1 200 OK");
        if (!missingBytes.isEmpty())
            propstat(missingBytes, u"HTTP/1.1 404 Not Found");
        w.endElement();
    }
    w.endDocument();
    return Reply::xml(207, out);
}

// Serves GET and HEAD from the same code. The reply refers to the blob with an offset and a length
// instead of copying the content into memory.
Reply DavHandler::get(const Request &request, const Target &target)
{
    // One look at the model: the head and the body of the answer are of the same version.
    BlobPtr blob;
    const std::optional<FileInfo> info = _model.fileWithContent(target.user, target.path, &blob);
    if (!info)
        return Reply::error(
            davError(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(target.path)));
    if (info->isDirectory && request.method == "HEAD") {
        // A HEAD of a folder only tells that it exists, as the account set-up asks.
        Reply reply;
        reply.setHeader("ETag", quoted(info->etag));
        return reply;
    }
    if (info->isDirectory)
        return Reply::error(davError(501, "NotImplemented", QStringLiteral("GET is not implemented on collections")));
    if (!blob)
        return Reply::error(
            davError(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(target.path)));
    Reply reply;
    reply.blob = blob;
    reply.length = blob->size();
    reply.setHeader("Content-Type", "application/octet-stream");
    reply.setHeader("ETag", quoted(info->etag));
    reply.setHeader("PL-ETag", quoted(info->etag));
    reply.setHeader("PL-FileID", info->ocId.toUtf8());
    reply.setHeader("Last-Modified", httpDate(info->mtime));
    reply.setHeader("Accept-Ranges", "bytes");
    if (!info->checksums.isEmpty())
        reply.setHeader("PL-Checksum", info->checksums);
    const QMap<QString, QString> &dead = info->deadProperties;
    // put() stores the base information of a conflict upload under keys such as
    // "header:PL-Conflict". Cutting the 7 characters of "header:" gives back the header name, and
    // properties set by PROPPATCH start with a brace and are skipped.
    for (auto it = dead.begin(); it != dead.end(); ++it)
        if (it.key().startsWith(QLatin1String("header:")))
            reply.setHeader(it.key().mid(7).toLatin1(), it.value().toUtf8());

    QMutexLocker settingsLocker(&_settings.mutex);
    // When ranges are to be ignored, an empty value stands in for the header. It does not match
    // the pattern below, so the whole file goes out with the normal status.
    const QByteArray range = _settings.ignoreRanges ? QByteArray() : request.header("Range").trimmed();
    settingsLocker.unlock();
    // Accepts one range with an explicit start. Other forms, such as "bytes=-500" or several
    // ranges, do not match and are answered with the whole file.
    static const QRegularExpression rangeSpec(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const auto m = rangeSpec.match(QString::fromLatin1(range));
    if (m.hasMatch()) {
        const qint64 size = blob->size();
        const qint64 first = m.captured(1).toLongLong();
        // The end is inclusive and is cut to the last byte. For a file of 100 bytes, "bytes=90-"
        // and "bytes=90-200" both end at 99 and send 99 - 90 + 1 = 10 bytes.
        qint64 last = m.captured(2).isEmpty() ? size - 1 : qMin(m.captured(2).toLongLong(), size - 1);
        // An empty file has no valid start, so even "bytes=0-" gives 416 there. The Content-Range
        // of that answer names the size alone, so the client can correct its request.
        if (first >= size || last < first) {
            Reply bad = Reply::error(davError(416, "RequestedRangeNotSatisfiable",
                QStringLiteral("The start offset (%1) exceeded the size of the entity (%2)").arg(first).arg(size)));
            bad.setHeader("Content-Range", "bytes */" + QByteArray::number(size));
            return bad;
        }
        reply.status = 206;
        reply.offset = first;
        reply.length = last - first + 1;
        reply.setHeader("Content-Range",
            "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + QByteArray::number(size));
    }
    return reply;
}

// Builds the answer to an upload that the model has already stored. Depending on the settings this
// is a plain WebDAV answer, one with the extra headers, or a 202 that points to a job.
Reply DavHandler::uploadFinished(const Request &request, const WriteResult &result, bool mtimeGiven)
{
    Reply reply;
    reply.status = result.created ? 201 : 204;
    // Held until the return, because the function reads several settings and may add a job to the
    // map that jobStatus() searches under the same mutex.
    QMutexLocker locker(&_settings.mutex);
    // Plain mode leaves out the extension headers and returns before the asynchronous branch, so
    // asyncUploads has no effect in it.
    if (_settings.plainUploads) {
        if (!_settings.noEtagOnPut)
            reply.setHeader("ETag", quoted(result.etag));
        return reply;
    }
    setResultHeaders(reply, result);
    if (!_settings.omitPermissions)
        reply.setHeader("PL-Perm", result.permissions.toUtf8());
    if (mtimeGiven)
        reply.setHeader("X-PL-MTime", "accepted");
    if (!_settings.asyncUploads)
        return reply;
    // The file is complete at this point and only the answer is delayed. The reply built above is
    // dropped, and its id and ETag go into the job's result, which the client gets after pollsLeft
    // polls.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ServerSettings::Job job;
    job.user = request.user;
    job.pollsLeft = _settings.pollsBeforeFinished;
    job.result = QJsonObject {
        { QStringLiteral("status"), QStringLiteral("finished") },
        { QStringLiteral("errorCode"), 0 },
        { QStringLiteral("errorMessage"), QString() },
        { QStringLiteral("fileId"), result.ocId },
        { QStringLiteral("ETag"), QString::fromLatin1(result.etag) },
    };
    _settings.jobs.insert(id, job);
    Reply accepted;
    accepted.status = 202;
    accepted.setHeader("PL-JobStatus-Location", (JobsPrefix + request.user + QLatin1Char('/') + id).toUtf8());
    return accepted;
}

// Stores an upload sent in one request, or one numbered chunk of the legacy scheme. Name and
// content are checked before the model is touched.
Reply DavHandler::put(const Request &request, const Target &target)
{
    if (!request.body)
        return Reply::error(davError(400, "BadRequest", QStringLiteral("Missing request body")));
    if (DavError e = checkUploadedName(target.path))
        return Reply::error(e);
    // Noted before take() hands the content over, so the comparison with the declared length does
    // not depend on what the body reports afterwards.
    const qint64 received = request.body->size();
    BlobPtr blob = request.body->take();
    if (!blob)
        return Reply::error(davError(507, "InsufficientStorage", request.body->errorString()));
    if (DavError e = checkVirus(blob))
        return Reply::error(e);
    WriteOptions options = writeOptions(request);
    const bool mtimeGiven = options.mtime.has_value();

    QMutexLocker settingsLocker(&_settings.mutex);
    const bool plain = _settings.plainUploads;
    settingsLocker.unlock();
    // Splits a legacy chunk name into file, transfer id, chunk count and index:
    // "docs/a.bin-chunking-4711-3-0" is chunk 0 of 3 for "docs/a.bin" in transfer 4711. Without
    // the PL-Chunked header such a name is an ordinary file name.
    static const QRegularExpression chunkName(QStringLiteral("^(.+)-chunking-(\\d+)-(\\d+)-(\\d+)$"));
    const auto chunk = chunkName.match(target.path);
    if (!plain && chunk.hasMatch() && request.header("PL-Chunked").trimmed() == "1") {
        bool totalOk = false, indexOk = false;
        const int total = chunk.captured(3).toInt(&totalOk);
        const int index = chunk.captured(4).toInt(&indexOk);
        // The pattern guarantees digits, so the conversion fails only for numbers that do not fit
        // an int.
        if (!totalOk || !indexOk)
            return Reply::error(davError(400, "BadRequest", QStringLiteral("Invalid chunk name")));
        const QString file = chunk.captured(1);
        // Refuse early what the final write would refuse, so no chunks pile up for nothing.
        if (DavError e = checkUploadedName(file))
            return Reply::error(e);
        QList<BlobPtr> complete;
        if (DavError e = _model.addLegacyChunk(target.user, file, chunk.captured(2), total, index, blob, &complete))
            return Reply::error(e);
        // The list stays empty while chunks are outstanding, and the chunk is just acknowledged.
        // The request that completes the set goes on to store the file.
        if (complete.isEmpty()) {
            Reply reply;
            reply.status = 201;
            return reply;
        }
        QString error;
        const BlobPtr assembled = concatenateBlobs(complete, _model.spoolDir(), &error);
        if (!assembled)
            return Reply::error(davError(507, "InsufficientStorage", error));
        // Each chunk was scanned on arrival, but a signature split between two chunks shows up
        // only in the joined content.
        if (DavError e = checkVirus(assembled))
            return Reply::error(e);
        // The preconditions, time and checksum come from the request that delivered the last
        // outstanding chunk, as earlier chunk requests leave their options unused.
        const WriteResult result = _model.putFile(target.user, file, assembled, options);
        if (result.error)
            return Reply::error(result.error);
        return uploadFinished(request, result, mtimeGiven);
    }

    // The length check belongs to the extended protocol, so plain mode skips it, as does a request
    // without the header.
    const QByteArray declared = plain ? QByteArray() : request.header("PL-Total-Length");
    if (!declared.isEmpty() && declared.trimmed().toLongLong() != received)
        return Reply::error(davError(400, "BadRequest",
            QStringLiteral("Expected filesize of %1 bytes but read (from Corvath client) and wrote (to Corvath "
                           "storage) %2 bytes. Could either be a network problem on the sending side or a problem "
                           "writing to the storage on the server side.")
                .arg(QString::fromLatin1(declared.trimmed()))
                .arg(received)));
    const WriteResult result = _model.putFile(target.user, target.path, blob, options);
    if (result.error)
        return Reply::error(result.error);
    // A conflict upload keeps its base information for later downloads; any other upload drops it.
    const bool conflict = request.header("PL-Conflict").trimmed() == "1";
    // The "header:" keys are those that get() turns back into response headers. The null string
    // clears a value, so an ordinary upload over a conflict file removes all of them, and a
    // conflict upload clears those it did not send.
    for (const char *name : { "PL-Conflict", "PL-ConflictInitialBasePath", "PL-ConflictBaseFileId",
             "PL-ConflictBaseEtag", "PL-ConflictBaseMtime" }) {
        _model.setDeadProperty(target.user, target.path, QStringLiteral("header:") + QLatin1String(name),
            conflict && request.hasHeader(name) ? QString::fromUtf8(request.header(name)) : QString());
    }
    return uploadFinished(request, result, mtimeGiven);
}

// Turns the Destination header into a path relative to the requester's root. When no value is
// returned, error has been set. The path may be empty for the root itself, which callers refuse
// through checkUploadedName().
std::optional<QString> DavHandler::destinationPath(const Request &request, DavError *error) const
{
    const QByteArray value = request.header("Destination").trimmed();
    if (value.isEmpty()) {
        *error = davError(400, "BadRequest", QStringLiteral("The Destination header was not supplied"));
        return std::nullopt;
    }
    const QUrl url = QUrl::fromEncoded(value, QUrl::StrictMode);
    if (!url.isValid()) {
        *error = davError(400, "BadRequest", QStringLiteral("The Destination header is not a valid URL"));
        return std::nullopt;
    }
    if (!url.host().isEmpty() && (url.host() != request.baseUrl.host() || url.port(80) != request.baseUrl.port(80))) {
        *error = davError(502, "BadGateway", QStringLiteral("The destination is on another server"));
        return std::nullopt;
    }
    // Decoding comes before the split, so that an encoded "%2E%2E" is seen as a ".." segment and
    // refused.
    const QString path = url.path(QUrl::FullyDecoded);
    QString rest;
    // The slash after the user name matters: without it, user "ann" would also match the tree of
    // "anna". The legacy form names no user and means the requester's own files.
    if (path.startsWith(FilesPrefix + request.user + QLatin1Char('/')))
        rest = path.mid(FilesPrefix.size() + request.user.size() + 1);
    else if (path.startsWith(LegacyPrefix + QLatin1Char('/')))
        rest = path.mid(LegacyPrefix.size() + 1);
    else {
        *error = davError(403, "Forbidden", QStringLiteral("The destination is outside the user's files"));
        return std::nullopt;
    }
    QStringList segments;
    if (!ServerModel::splitPath(rest, &segments)) {
        *error
            = davError(400, "BadRequest", QStringLiteral("The destination must not contain \".\" or \"..\" segments"));
        return std::nullopt;
    }
    return segments.join(QLatin1Char('/'));
}

// Serves MOVE and COPY, which differ only in the model call. The destination passes the name check
// and guard() before the model is asked to change anything.
Reply DavHandler::moveOrCopy(const Request &request, const Target &target)
{
    DavError error;
    const std::optional<QString> destination = destinationPath(request, &error);
    if (!destination)
        return Reply::error(error);
    if (DavError e = checkUploadedName(*destination))
        return Reply::error(e);
    if (DavError e = guard(request, target.user, *destination))
        return Reply::error(e);
    WriteOptions options = writeOptions(request);
    // Overwriting is the default, as WebDAV defines it, and only "F" turns it off.
    options.overwrite = request.header("Overwrite").trimmed().toUpper() != "F";
    const WriteResult result = request.method == "MOVE" ? _model.move(target.user, target.path, *destination, options)
                                                        : _model.copy(target.user, target.path, *destination, options);
    if (result.error)
        return Reply::error(result.error);
    Reply reply;
    // 201 tells that the destination is new, 204 that something there was replaced.
    reply.status = result.created ? 201 : 204;
    setResultHeaders(reply, result);
    return reply;
}

// Sets or removes properties as they are read from the body and then lists them all in one 200
// group.
Reply DavHandler::proppatch(const Request &request, const Target &target)
{
    if (!_model.info(target.user, target.path))
        return Reply::error(
            davError(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(target.path)));
    QXmlStreamReader reader(request.bodyBytes());
    QList<PropName> changed;
    bool remove = false;
    // Works as a flag: 0 while the reader is between the properties of a prop element, -1 outside
    // of one.
    int depthInProp = -1;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            if (depthInProp >= 0) {
                const PropName p { reader.namespaceUri().toString(), reader.name().toString() };
                // Reads up to the end tag of the property, so the loop does not see nested
                // elements or that end tag. Child markup is flattened to its text: a property
                // holding "a" and an element with "c" is stored as "ac".
                const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
                const QString key = QLatin1Char('{') + p.ns + QLatin1Char('}') + p.name;
                // The modification time belongs to the file itself and goes to the model's own
                // field. Everything else is kept under the "{namespace}name" key that propfind()
                // looks up.
                if (p.ns == DavNs && p.name == QLatin1String("lastmodified"))
                    _model.setMtime(target.user, target.path, text.toLongLong());
                else
                    _model.setDeadProperty(target.user, target.path, key, remove ? QString() : text);
                changed.append(p);
            } else if (reader.namespaceUri() == DavNs && reader.name() == QLatin1String("set")) {
                remove = false;
            } else if (reader.namespaceUri() == DavNs && reader.name() == QLatin1String("remove")) {
                // Applies to each following prop until the next set element, as a body may mix
                // both kinds.
                remove = true;
            } else if (reader.namespaceUri() == DavNs && reader.name() == QLatin1String("prop")) {
                depthInProp = 0;
            }
        } else if (reader.isEndElement() && reader.namespaceUri() == DavNs && reader.name() == QLatin1String("prop")) {
            depthInProp = -1;
        }
    }
    if (reader.hasError())
        return Reply::error(davError(
            400, "BadRequest", QStringLiteral("The request body is not valid XML: %1").arg(reader.errorString())));
    QByteArray out;
    QXmlStreamWriter w(&out);
    startDavDocument(w);
    w.writeStartElement(DavNs, QStringLiteral("response"));
    w.writeTextElement(
        DavNs, QStringLiteral("href"), QString::fromLatin1(encodePath(target.prefix + QLatin1Char('/') + target.path)));
    writePropstat(w, QStringLiteral("HTTP/1.1 200 OK"), [&] {
        for (const PropName &p : std::as_const(changed))
            w.writeEmptyElement(p.ns, p.name);
    });
    w.writeEndElement();
    return finishMultistatus(w, out);
}

// Handles LOCK and UNLOCK. Both answer with the lock state the model reports, also when the
// request failed because of a lock or an unmet precondition.
Reply DavHandler::lock(const Request &request, const Target &target)
{
    FileInfo current;
    DavError error;
    bool created = false;
    if (request.method == "LOCK") {
        bool ok = true;
        const QByteArray typeHeader = request.header("X-User-Lock-Type").trimmed();
        // A missing header means a user lock. The range test relies on UserLock being the lowest
        // and TokenLock the highest type.
        const int type = typeHeader.isEmpty() ? LockInfo::UserLock : typeHeader.toInt(&ok);
        if (!ok || type < LockInfo::UserLock || type > LockInfo::TokenLock)
            return Reply::error(davError(400, "BadRequest", QStringLiteral("Unknown lock type")));
        std::optional<QByteArray> ifMatch;
        if (request.hasHeader("If-Match"))
            ifMatch = request.header("If-Match");
        // An If-Match header implies that the client knows an existing file, so nothing is created
        // in that case and the model decides about the request.
        if (!ifMatch && !_model.info(target.user, target.path)) {
            // A lock on an unmapped URL makes an empty resource there, locked (201).
            const WriteResult made
                = _model.putFile(target.user, target.path, Blob::fromData({}), writeOptions(request));
            // A 404 from the model means here that the folder above is missing, which WebDAV
            // reports as a conflict for a method that creates something.
            if (made.error)
                return Reply::error(made.error.status == 404
                        ? davError(409, "Conflict", QStringLiteral("The parent folder does not exist"))
                        : made.error);
            created = true;
        }
        error = _model.lock(target.user, target.path, type, ifMatch, &current);
    } else {
        error = _model.unlock(target.user, target.path, &current);
    }
    // 423 and 412 are not final here: the client also needs to learn who holds the lock, so the
    // body below is sent with the error's status.
    if (error && error.status != 423 && error.status != 412)
        return Reply::error(error);
    // An entry without path and id was not filled by the model, so there is no lock state to show
    // and the plain error is sent.
    if (error && current.path.isEmpty() && current.fileId == 0)
        return Reply::error(error);
    QByteArray out;
    QXmlStreamWriter w(&out);
    // The root is a prop element and the status varies, so the document is closed below and not by
    // finishMultistatus(), which answers 207.
    startDavDocument(w, QStringLiteral("prop"));
    const LockInfo &l = current.lock;
    w.writeTextElement(CvNs, QStringLiteral("lock"), l.locked ? QStringLiteral("1") : QStringLiteral("0"));
    if (l.locked) {
        w.writeTextElement(CvNs, QStringLiteral("lock-owner-type"), QString::number(l.ownerType));
        w.writeTextElement(CvNs, QStringLiteral("lock-owner"), l.owner);
        w.writeTextElement(CvNs, QStringLiteral("lock-owner-displayname"), l.ownerDisplayName);
        w.writeTextElement(CvNs, QStringLiteral("lock-owner-editor"), l.editor);
        w.writeTextElement(CvNs, QStringLiteral("lock-time"), QString::number(l.time));
        w.writeTextElement(CvNs, QStringLiteral("lock-timeout"), QString::number(l.timeout));
        w.writeTextElement(CvNs, QStringLiteral("lock-token"), l.token);
        // The same lock as a WebDAV client without the extension reads it.
        w.writeStartElement(DavNs, QStringLiteral("lockdiscovery"));
        w.writeStartElement(DavNs, QStringLiteral("activelock"));
        w.writeStartElement(DavNs, QStringLiteral("locktype"));
        w.writeEmptyElement(DavNs, QStringLiteral("write"));
        w.writeEndElement();
        w.writeStartElement(DavNs, QStringLiteral("lockscope"));
        w.writeEmptyElement(DavNs, QStringLiteral("exclusive"));
        w.writeEndElement();
        w.writeTextElement(
            DavNs, QStringLiteral("depth"), current.isDirectory ? QStringLiteral("infinity") : QStringLiteral("0"));
        // A timeout of 1800 is written as "Second-1800"; zero or less stands for a lock that does
        // not expire.
        w.writeTextElement(DavNs, QStringLiteral("timeout"),
            l.timeout > 0 ? QStringLiteral("Second-%1").arg(l.timeout) : QStringLiteral("Infinite"));
        w.writeStartElement(DavNs, QStringLiteral("locktoken"));
        w.writeTextElement(DavNs, QStringLiteral("href"), QStringLiteral("opaquelocktoken:") + l.token);
        w.writeEndElement();
        w.writeEndElement();
        w.writeEndElement();
    }
    w.writeTextElement(DavNs, QStringLiteral("getetag"), QString::fromLatin1(quoted(current.etag)));
    w.writeEndElement();
    w.writeEndDocument();
    Reply reply = Reply::xml(error ? error.status : (created ? 201 : 200), out);
    // The header tells the client the token of the lock it just got, so it is left out for an
    // UNLOCK and for a refused LOCK.
    if (!error && request.method == "LOCK" && l.locked)
        reply.setHeader("Lock-Token", "<opaquelocktoken:" + l.token.toUtf8() + '>');
    return reply;
}

// Recalculates a checksum from the stored content, saves it with the file and returns it. The
// header names the hash type, and a PATCH without it is refused.
Reply DavHandler::patch(const Request &request, const Target &target)
{
    const QByteArray type = request.header("X-Recalculate-Hash").trimmed();
    if (type.isEmpty())
        return Reply::error(
            davError(400, "BadRequest", QStringLiteral("Only checksum recalculation is supported by PATCH")));
    const BlobPtr blob = _model.content(target.user, target.path);
    if (!blob)
        return Reply::error(
            davError(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(target.path)));
    const std::optional<QByteArray> sum = computeChecksum(type, blob);
    if (!sum)
        return Reply::error(
            davError(400, "BadRequest", QStringLiteral("Unsupported hash type %1").arg(QString::fromLatin1(type))));
    // Type and sum are joined as in "ADLER32:001a2b3c". The same text is stored and returned, and
    // later downloads send it as their PL-Checksum.
    const QByteArray header = type.toUpper() + ':' + *sum;
    _model.setChecksums(target.user, target.path, header);
    Reply reply;
    reply.setHeader("PL-Checksum", header);
    return reply;
}

// Handles the upload area, where a client creates a folder, puts chunks into it and then moves the
// virtual ".file" to the final place, which joins them.
Reply DavHandler::uploads(const Request &request, const Target &target)
{
    const QByteArray &m = request.method;
    // The first segment is the upload and the rest the chunk: "up1/00001" gives "up1" and "00001",
    // while "up1" alone leaves the chunk empty. A slash in the rest means a deeper level, which is
    // refused.
    const QString id = target.path.section(QLatin1Char('/'), 0, 0);
    const QString chunk = target.path.section(QLatin1Char('/'), 1);
    if (chunk.contains(QLatin1Char('/')))
        return Reply::error(davError(400, "BadRequest", QStringLiteral("Upload folders hold no subfolders")));
    if (m == "PROPFIND")
        return propfindUploads(request, target);
    if (id.isEmpty())
        return Reply::error(davError(405, "MethodNotAllowed", QStringLiteral("Not allowed on the upload area itself")));
    if (m == "MKCOL" && chunk.isEmpty()) {
        const qint64 total = request.header("PL-Total-Length").trimmed().toLongLong();
        const auto [used, quota] = _model.quota(target.user);
        // Refuses an upload that cannot fit before any chunk is sent; a negative quota means no
        // limit. A missing length counts as 0 and passes unless the account is already over its
        // quota: with 100 allowed and 120 used, 0 > -20 holds and gives 507.
        if (quota >= 0 && total > quota - used)
            return Reply::error(davError(507, "InsufficientStorage",
                QStringLiteral("Insufficient space for an upload of %1 bytes, %2 available")
                    .arg(total)
                    .arg(qMax<qint64>(0, quota - used))));
        if (DavError e = _model.createUpload(target.user, id))
            return Reply::error(e);
        Reply reply;
        reply.status = 201;
        return reply;
    }
    if (m == "PUT" && !chunk.isEmpty()) {
        if (!request.body)
            return Reply::error(davError(400, "BadRequest", QStringLiteral("Missing request body")));
        const BlobPtr blob = request.body->take();
        if (!blob)
            return Reply::error(davError(507, "InsufficientStorage", request.body->errorString()));
        // Chunks are stored without a virus check, because assemble() scans the joined file, where
        // a signature split between chunks can be found too.
        if (DavError e = _model.putChunk(target.user, id, chunk, blob))
            return Reply::error(e);
        Reply reply;
        reply.status = 201;
        return reply;
    }
    if (m == "DELETE") {
        // The chunk is empty when the URL names the upload folder itself.
        if (DavError e = _model.removeUpload(target.user, id, chunk))
            return Reply::error(e);
        Reply reply;
        reply.status = 204;
        return reply;
    }
    if (m == "MOVE" && chunk == QLatin1String(".file"))
        return assemble(request, target);
    return Reply::error(
        davError(405, "MethodNotAllowed", QStringLiteral("Method %1 is not allowed here").arg(QString::fromLatin1(m))));
}

// Joins the chunks of an upload and stores the result at the destination. All checks on the
// destination come before the chunks are claimed, so a refused request leaves the upload
// untouched.
Reply DavHandler::assemble(const Request &request, const Target &target)
{
    const QString id = target.path.section(QLatin1Char('/'), 0, 0);
    DavError error;
    const std::optional<QString> destination = destinationPath(request, &error);
    if (!destination)
        return Reply::error(error);
    if (DavError e = checkUploadedName(*destination))
        return Reply::error(e);
    if (DavError e = guard(request, target.user, *destination))
        return Reply::error(e);
    QList<BlobPtr> chunks;
    if (DavError e = _model.takeUploadChunks(target.user, id, &chunks))
        return Reply::error(e);
    // Made before the join so that it ends the claim only after a failed join put the chunks back.
    bool stored = false;
    const auto endAssembly = qScopeGuard([&] { _model.endUploadAssembly(target.user, id, stored); });
    // Declared after the scope guard and therefore destroyed before it. On a failure the chunks
    // are back in place by the time endUploadAssembly() runs, and the client can try again.
    ChunkJoin join(chunks, _model.spoolDir());
    const BlobPtr assembled = join.result();
    if (!assembled)
        return Reply::error(davError(507, "InsufficientStorage", join.errorString()));
    const QByteArray declared = request.header("PL-Total-Length").trimmed();
    if (!declared.isEmpty() && declared.toLongLong() != assembled->size())
        return Reply::error(davError(400, "BadRequest",
            QStringLiteral("Chunks on server do not sum up to %1 but to %2 bytes")
                .arg(QString::fromLatin1(declared))
                .arg(assembled->size())));
    if (DavError e = checkVirus(assembled))
        return Reply::error(e);
    WriteOptions options = writeOptions(request);
    // The assembled file takes the destination's place like a MOVE would: "Overwrite: F" keeps a
    // file that is there already, whoever made it.
    if (request.header("Overwrite").trimmed().toUpper() == "F")
        options.ifNoneMatchAny = true;
    const WriteResult result = _model.putFile(target.user, *destination, assembled, options);
    if (result.error)
        return Reply::error(result.error);
    // Tells the join not to put the chunks back when it is destroyed. This may happen only after
    // putFile() succeeded, or a failed upload would lose them.
    join.keep();
    stored = true;
    return uploadFinished(request, result, options.mtime.has_value());
}

// Lists the upload area, one upload or one chunk, depending on how much the path names. The body
// of the request is not read, and each entry gets the same few properties.
Reply DavHandler::propfindUploads(const Request &request, const Target &target)
{
    const QString id = target.path.section(QLatin1Char('/'), 0, 0);
    const QString chunk = target.path.section(QLatin1Char('/'), 1);
    // Any depth but 0, including none, lists one level of children.
    const bool depth0 = request.header("Depth").trimmed() == "0";
    struct Entry
    {
        QString href;
        bool dir;
        qint64 size;
    };
    QList<Entry> entries;
    if (id.isEmpty()) {
        entries.append({ target.prefix + QLatin1Char('/'), true, 0 });
        if (!depth0)
            for (const QString &upload : _model.uploads(target.user))
                entries.append({ target.prefix + QLatin1Char('/') + upload + QLatin1Char('/'), true, 0 });
    } else {
        if (!_model.uploadExists(target.user, id))
            return Reply::error(davError(404, "NotFound", QStringLiteral("Upload folder %1 does not exist").arg(id)));
        const auto chunks = _model.uploadChunks(target.user, id);
        if (chunk.isEmpty()) {
            entries.append({ target.prefix + QLatin1Char('/') + id + QLatin1Char('/'), true, 0 });
            if (!depth0)
                for (const auto &c : chunks)
                    entries.append(
                        { target.prefix + QLatin1Char('/') + id + QLatin1Char('/') + c.first, false, c.second });
        } else {
            // A path that names a chunk gives exactly this entry, whatever the depth. The pairs
            // hold the chunk's name and size.
            auto it = std::find_if(chunks.begin(), chunks.end(), [&](const auto &c) { return c.first == chunk; });
            if (it == chunks.end())
                return Reply::error(davError(404, "NotFound", QStringLiteral("Chunk %1 does not exist").arg(chunk)));
            entries.append({ target.prefix + QLatin1Char('/') + id + QLatin1Char('/') + chunk, false, it->second });
        }
    }
    QByteArray out;
    QXmlStreamWriter w(&out);
    startDavDocument(w);
    for (const Entry &e : std::as_const(entries)) {
        w.writeStartElement(DavNs, QStringLiteral("response"));
        w.writeTextElement(DavNs, QStringLiteral("href"), QString::fromLatin1(encodePath(e.href)));
        writePropstat(w, QStringLiteral("HTTP/1.1 200 OK"), [&] {
            w.writeStartElement(DavNs, QStringLiteral("resourcetype"));
            if (e.dir)
                w.writeEmptyElement(DavNs, QStringLiteral("collection"));
            w.writeEndElement();
            if (!e.dir)
                w.writeTextElement(DavNs, QStringLiteral("getcontentlength"), QString::number(e.size));
            // The listing holds no ETags for uploads, so one is derived from the link: the first
            // 13 of the 32 hex digits of its MD5. It stays the same for a path, whatever the chunk
            // contains.
            w.writeTextElement(DavNs, QStringLiteral("getetag"),
                QStringLiteral("\"%1\"").arg(QString::fromLatin1(
                    QCryptographicHash::hash(e.href.toUtf8(), QCryptographicHash::Md5).toHex().left(13))));
        });
        w.writeEndElement();
    }
    return finishMultistatus(w, out);
}

// Stores many small files from one multipart body. Broken framing fails the whole request, while a
// problem with a single file is noted in the JSON answer for that file and the loop goes on with
// the next part.
Reply DavHandler::bulk(const Request &request)
{
    const QByteArray contentType = request.header("Content-Type");
    // Takes the boundary with or without quotes and stops at a quote or semicolon, so further
    // parameters after it do not become part of it.
    static const QRegularExpression boundaryExp(QStringLiteral("boundary=\"?([^\";]+)\"?"));
    const auto bm = boundaryExp.match(QString::fromLatin1(contentType));
    if (!contentType.trimmed().toLower().startsWith("multipart/related") || !bm.hasMatch())
        return Reply::error(
            davError(400, "BadRequest", QStringLiteral("Bulk upload needs a multipart/related body with a boundary")));
    const QByteArray delimiter = "--" + bm.captured(1).toLatin1();
    const QByteArray body = request.bodyBytes();
    QJsonObject answers;
    // Searching for the first delimiter skips any text in front of it.
    qsizetype pos = body.indexOf(delimiter);
    if (pos < 0)
        return Reply::error(davError(400, "BadRequest", QStringLiteral("The multipart body holds no part")));
    while (true) {
        // pos now points just behind a delimiter. Two dashes there mark the end of the body, a
        // line break the start of another part, and anything else is an error.
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break;
        if (body.mid(pos, 2) != "\r\n")
            return Reply::error(davError(400, "BadRequest", QStringLiteral("Malformed multipart delimiter")));
        pos += 2;
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
        if (headerEnd < 0)
            return Reply::error(davError(400, "BadRequest", QStringLiteral("A part's headers do not end")));
        HeaderList partHeaders;
        // The lines end in CRLF; splitting at the line feed leaves the carriage return, which
        // trimmed() removes.
        for (const QByteArray &line : body.mid(pos, headerEnd - pos).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.isEmpty())
                continue;
            // The first colon separates name and value, so the value may contain further colons. A
            // line without one, or with nothing before it, is refused.
            const qsizetype colon = trimmed.indexOf(':');
            if (colon <= 0)
                return Reply::error(davError(400, "BadRequest", QStringLiteral("Malformed part header")));
            partHeaders.append({ trimmed.left(colon).trimmed(), trimmed.mid(colon + 1).trimmed() });
        }
        // Skips the four bytes of the blank line that ends the headers.
        const qsizetype dataStart = headerEnd + 4;
        qsizetype dataEnd;
        // A stated length is taken as it is, so the data may even contain the delimiter. Without
        // one, the data ends before the line break that precedes the next delimiter.
        const QByteArray lengthHeader = headerValue(partHeaders, "Content-Length");
        if (!lengthHeader.isEmpty()) {
            bool ok = false;
            const qint64 length = lengthHeader.toLongLong(&ok);
            if (!ok || length < 0 || dataStart + length > body.size())
                return Reply::error(
                    davError(400, "BadRequest", QStringLiteral("A part's Content-Length exceeds the body")));
            dataEnd = dataStart + length;
        } else {
            dataEnd = body.indexOf(QByteArray("\r\n" + delimiter), dataStart);
            if (dataEnd < 0)
                return Reply::error(davError(400, "BadRequest", QStringLiteral("A part does not end")));
        }
        const QByteArray data = body.mid(dataStart, dataEnd - dataStart);
        // The search starts behind the data, so delimiter text inside a part of known length is
        // not taken for the end of that part.
        pos = body.indexOf(delimiter, dataEnd);
        if (pos < 0)
            return Reply::error(davError(400, "BadRequest", QStringLiteral("The multipart body does not end")));

        // The path as the client wrote it is also the key of its entry in the answer, so the
        // client can match the two. If a path occurs twice, the later entry replaces the earlier
        // one.
        const QString filePath = QString::fromUtf8(headerValue(partHeaders, "X-File-Path"));
        QJsonObject answer;
        const auto fail = [&](const QString &message) {
            answer.insert(QStringLiteral("error"), true);
            answer.insert(QStringLiteral("message"), message);
        };
        QStringList segments;
        // The sum may carry a type in front. "md5:abc" is compared from behind the colon; without
        // a colon indexOf() gives -1, so the comparison starts at 0 and uses the whole text.
        const QByteArray md5 = headerValue(partHeaders, "X-File-MD5").toLower();
        if (filePath.isEmpty() || !ServerModel::splitPath(filePath, &segments) || segments.isEmpty()) {
            fail(QStringLiteral("Invalid X-File-Path"));
        } else if (DavError e = checkUploadedName(segments.join(QLatin1Char('/')))) {
            fail(e.message);
        } else if (!md5.isEmpty()
            && md5.mid(md5.indexOf(':') + 1) != QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()) {
            fail(QStringLiteral("The computed md5 hash is incorrect."));
        } else {
            const BlobPtr blob = Blob::fromData(data);
            if (DavError e = checkVirus(blob)) {
                fail(e.message);
            } else {
                // The options come from the part's own headers, as each file has its own
                // preconditions and time. An empty If-Match counts as absent here, unlike in
                // writeOptions().
                WriteOptions options;
                options.requester = request.user;
                if (!headerValue(partHeaders, "If-Match").isEmpty())
                    options.ifMatch = headerValue(partHeaders, "If-Match");
                options.ifNoneMatchAny = headerValue(partHeaders, "If-None-Match").trimmed() == "*";
                options.mtime = parseMtime(headerValue(partHeaders, "X-File-Mtime"));
                options.checksum = headerValue(partHeaders, "PL-Checksum");
                // The bulk path names no account, so the files go to the requester's.
                const WriteResult result = _model.putFile(request.user, segments.join(QLatin1Char('/')), blob, options);
                if (result.error) {
                    fail(result.error.message);
                } else {
                    answer.insert(QStringLiteral("error"), false);
                    answer.insert(QStringLiteral("message"), QString());
                    answer.insert(QStringLiteral("etag"), QString::fromLatin1(quoted(result.etag)));
                    answer.insert(QStringLiteral("fileid"), result.ocId);
                    QMutexLocker settingsLocker(&_settings.mutex);
                    if (!_settings.omitPermissions)
                        answer.insert(QStringLiteral("permissions"), result.permissions);
                    settingsLocker.unlock();
                    if (options.mtime)
                        answer.insert(QStringLiteral("X-PL-MTime"), QStringLiteral("accepted"));
                }
            }
        }
        answers.insert(filePath, answer);
    }
    // The status is 200 even if single files were refused; clients have to look at the error field
    // of each entry.
    return Reply::json(200, answers);
}

// Reports on a job that uploadFinished() created. The path continues with the user and the job id,
// as in "ann/" followed by the id.
Reply DavHandler::jobStatus(const Request &request)
{
    const QString rest = request.path.mid(JobsPrefix.size());
    const QString user = rest.section(QLatin1Char('/'), 0, 0);
    const QString id = rest.section(QLatin1Char('/'), 1);
    if (user != request.user)
        return Reply::error(davError(403, "Forbidden", QStringLiteral("Access to another user's job is not allowed")));
    // Kept until the return because the iterator points into the shared map and the poll counter
    // is changed through it.
    QMutexLocker locker(&_settings.mutex);
    auto it = _settings.jobs.find(id);
    // A job of another account gets the same answer as an unknown id, so the reply does not reveal
    // that it exists.
    if (it == _settings.jobs.end() || it->user != user)
        return Reply::error(davError(404, "NotFound", QStringLiteral("No such job")));
    // Counts the polls down to imitate a server that is still working. With pollsLeft at 2, the
    // first two polls get "started" and the third gets the result. The job stays in the map, so
    // later polls get the result again.
    if (it->pollsLeft > 0) {
        --it->pollsLeft;
        return Reply::json(200, QJsonObject { { QStringLiteral("status"), QStringLiteral("started") } });
    }
    return Reply::json(200, it->result);
}

} // namespace TLN::TestServer
