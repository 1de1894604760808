/*
 * Answers the end-to-end encryption requests: certificates and private keys of users, the server's
 * signing key, and the encrypted flag, lock and metadata document of each folder. handle() picks
 * the method by path; the flag lives in the model, everything else in members guarded by _mutex.
 * Changes to stored keys and folders are written to the state file as a whole, if open() has set
 * one. A lock remembers the document, signature and counter it started from, so that an abort or a
 * time-out can bring them back. The private helpers for saving, expiring, releasing and signing
 * run with the mutex already held by their caller. The accessors at the end read and change the
 * same state without a request.
 */
#include "e2eehandler.h"

#include "ocshandler.h"
#include "opensslptr.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

Q_LOGGING_CATEGORY(lcE2ee, "corvath.testserver.e2ee", QtInfoMsg)

namespace TLN::TestServer {

namespace {
// Replies carry keys, documents and tokens as text; the state file uses Base64 instead, which also
// preserves bytes that are not valid UTF-8.
QJsonValue bytes(const QByteArray &value)
{
    return QString::fromUtf8(value);
}

Reply ok(const Request &request, const QJsonValue &data)
{
    return OcsHandler::envelope(request, 200, 200, QStringLiteral("OK"), data);
}

Reply fail(const Request &request, int status, const QString &message)
{
    return OcsHandler::envelope(request, status, status, message, QJsonArray {});
}

// The header wins over the query item. Only locking again accepts both places; the other
// operations read one of them.
QByteArray tokenOf(const Request &request)
{
    const QByteArray header = request.header("e2e-token");
    return header.isEmpty() ? request.queryItem(QStringLiteral("e2e-token")).toUtf8() : header;
}

QByteArray headerToken(const Request &request)
{
    return request.header("e2e-token");
}

/// Where the API version puts the token of a metadata upload: the query before v2, the header after.
QByteArray uploadToken(const Request &request)
{
    static const QRegularExpression v1(QStringLiteral("/api/v1/"));
    return v1.match(request.path).hasMatch() ? request.queryItem(QStringLiteral("e2e-token")).toUtf8()
                                             : request.header("e2e-token");
}

// stateFromJson refuses a file with any other number, and a missing number reads as 0. A change of
// the stored layout that old code would misread needs a new value here.
const int StateFormat = 1;

QString toBase64(const QByteArray &value)
{
    return QString::fromLatin1(value.toBase64());
}

// A missing or non-string value has an empty string form and so reads as an empty array.
QByteArray fromBase64(const QJsonValue &value)
{
    return QByteArray::fromBase64(value.toString().toLatin1());
}

QJsonObject keysToJson(const QHash<QString, QByteArray> &keys)
{
    QJsonObject json;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        json.insert(it.key(), toBase64(it.value()));
    return json;
}

QHash<QString, QByteArray> keysFromJson(const QJsonObject &json)
{
    QHash<QString, QByteArray> keys;
    for (auto it = json.constBegin(); it != json.constEnd(); ++it)
        keys.insert(it.key(), fromBase64(it.value()));
    return keys;
}

// Null stands for "no document", which differs from a stored document that is empty.
// optionalFromJson relies on the same distinction.
QJsonValue optionalToJson(const std::optional<QByteArray> &value)
{
    return value ? QJsonValue(toBase64(*value)) : QJsonValue(QJsonValue::Null);
}

std::optional<QByteArray> optionalFromJson(const QJsonValue &value)
{
    return value.isString() ? std::optional<QByteArray>(fromBase64(value)) : std::nullopt;
}

// Joins the entries in the order the name holds them, for example "C=DE,CN=user1". An entry that
// cannot be converted to UTF-8 keeps its name with an empty value.
QString subjectLine(X509_NAME *name)
{
    QStringList parts;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        // Starts as null so that OPENSSL_free does nothing when the conversion fails.
        unsigned char *text = nullptr;
        const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(entry));
        parts << QStringLiteral("%1=%2").arg(QString::fromLatin1(OBJ_nid2sn(nid)),
            length < 0 ? QString() : QString::fromUtf8(reinterpret_cast<const char *>(text), length));
        OPENSSL_free(text);
    }
    return parts.join(QLatin1Char(','));
}
} // namespace

E2eeHandler::E2eeHandler(ServerModel &model)
    : _model(model)
{ }

E2eeHandler::~E2eeHandler() = default;

// Loads the state from the file, or keeps what is in memory when the file does not exist yet, and
// makes the file the target of later saves.
bool E2eeHandler::open(const QString &path, QString *error)
{
    QMutexLocker locker(&_mutex);
    // With no target set, save() does nothing. A file that cannot be read or parsed is therefore
    // not overwritten by later changes.
    _stateFile.clear();
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        if (!document.isObject()) {
            *error = QStringLiteral("%1 is not a JSON object: %2").arg(path, parseError.errorString());
            return false;
        }
        if (!stateFromJson(document.object(), error)) {
            *error = QStringLiteral("%1: %2").arg(path, *error);
            return false;
        }
    }
    // Set only after a successful load. The save that follows creates the file for a new path.
    _stateFile = path;
    save();
    return true;
}

// For example, after a change to 60 seconds a lock taken 61 seconds ago is rolled back in this
// call, while one taken 30 seconds ago stays.
void E2eeHandler::setLockTimeout(qint64 seconds)
{
    QMutexLocker locker(&_mutex);
    _lockTimeoutMs = seconds * 1000;
    // Locks older than the new time-out expire at once.
    for (auto it = _folders.begin(); it != _folders.end(); ++it)
        expireLock(it.key(), *it);
}

qint64 E2eeHandler::lockTimeout() const
{
    QMutexLocker locker(&_mutex);
    return _lockTimeoutMs / 1000;
}

// The counters and times are stored as decimal strings, because a JSON number read as a double is
// exact only up to 2^53 and a 64-bit counter can be larger. Tokens and the values of the lock's
// start are stored too, so a lock outlives a restart and can still be rolled back.
QJsonObject E2eeHandler::stateToJson() const
{
    QJsonObject folders;
    for (auto it = _folders.cbegin(); it != _folders.cend(); ++it) {
        const Folder &f = it.value();
        folders.insert(QString::number(it.key()),
            QJsonObject { { QStringLiteral("owner"), f.owner }, { QStringLiteral("metadata"), optionalToJson(f.metadata) },
                { QStringLiteral("signature"), toBase64(f.signature) }, { QStringLiteral("token"), toBase64(f.token) },
                { QStringLiteral("counter"), QString::number(f.counter) },
                { QStringLiteral("metadataAtLock"), optionalToJson(f.metadataAtLock) },
                { QStringLiteral("signatureAtLock"), toBase64(f.signatureAtLock) },
                { QStringLiteral("counterAtLock"), QString::number(f.counterAtLock) },
                { QStringLiteral("storedUnderLock"), f.storedUnderLock },
                { QStringLiteral("lockedAtMs"), QString::number(f.lockedAtMs) } });
    }
    return QJsonObject { { QStringLiteral("format"), StateFormat },
        { QStringLiteral("certificates"), keysToJson(_certificates) },
        { QStringLiteral("privateKeys"), keysToJson(_privateKeys) },
        { QStringLiteral("serverKey"), toBase64(_serverKeyPem) },
        { QStringLiteral("serverPublicKey"), toBase64(_serverPublicKeyPem) },
        { QStringLiteral("folders"), folders } };
}

bool E2eeHandler::stateFromJson(const QJsonObject &state, QString *error)
{
    if (state.value(QStringLiteral("format")).toInt() != StateFormat) {
        *error = QStringLiteral("unknown format %1").arg(state.value(QStringLiteral("format")).toInt());
        return false;
    }
    // Folders are collected in a local table first. The members are assigned after the last check
    // that can fail, so a refused file leaves the current state unchanged.
    QHash<qint64, Folder> folders;
    const QJsonObject storedFolders = state.value(QStringLiteral("folders")).toObject();
    for (auto it = storedFolders.constBegin(); it != storedFolders.constEnd(); ++it) {
        bool okId = false;
        const qint64 id = it.key().toLongLong(&okId);
        const QJsonObject json = it.value().toObject();
        if (!okId) {
            *error = QStringLiteral("folder id %1 is not a number").arg(it.key());
            return false;
        }
        // A missing field gives an empty value, 0 or false, without an error.
        Folder f;
        f.owner = json.value(QStringLiteral("owner")).toString();
        f.metadata = optionalFromJson(json.value(QStringLiteral("metadata")));
        f.signature = fromBase64(json.value(QStringLiteral("signature")));
        f.token = fromBase64(json.value(QStringLiteral("token")));
        f.counter = json.value(QStringLiteral("counter")).toString().toULongLong();
        f.metadataAtLock = optionalFromJson(json.value(QStringLiteral("metadataAtLock")));
        f.signatureAtLock = fromBase64(json.value(QStringLiteral("signatureAtLock")));
        f.counterAtLock = json.value(QStringLiteral("counterAtLock")).toString().toULongLong();
        f.storedUnderLock = json.value(QStringLiteral("storedUnderLock")).toBool();
        f.lockedAtMs = json.value(QStringLiteral("lockedAtMs")).toString().toLongLong();
        folders.insert(id, f);
    }
    _certificates = keysFromJson(state.value(QStringLiteral("certificates")).toObject());
    _privateKeys = keysFromJson(state.value(QStringLiteral("privateKeys")).toObject());
    _serverKeyPem = fromBase64(state.value(QStringLiteral("serverKey")));
    _serverPublicKeyPem = fromBase64(state.value(QStringLiteral("serverPublicKey")));
    _folders = folders;
    return true;
}

// Writes the whole state again on each call. A failure is only logged: the state in memory stays
// as it is and the request goes on.
void E2eeHandler::save() const
{
    if (_stateFile.isEmpty())
        return;
    // Private keys (wrapped) and lock tokens: for the owner's eyes only.
    QSaveFile file(_stateFile);
    // QSaveFile writes a temporary file and renames it in commit(), so a failed write keeps the
    // previous state file. Without the fallback it does not write over that file in place when the
    // temporary one cannot be created.
    file.setDirectWriteFallback(false);
    // The order matters: the permissions are narrowed before the first byte is written, so the
    // contents are not readable by others even for a moment.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(QJsonDocument(stateToJson()).toJson(QJsonDocument::Compact)) < 0 || !file.commit())
        qCWarning(lcE2ee) << "Could not write" << _stateFile << file.errorString();
}

// A folder without a token is unlocked and cannot expire. With a time-out of 60000 ms, a lock
// taken at 1000000 counts as expired from 1060000 on.
bool E2eeHandler::lockExpired(const Folder &folder) const
{
    return !folder.token.isEmpty() && QDateTime::currentMSecsSinceEpoch() - folder.lockedAtMs >= _lockTimeoutMs;
}

// No timer runs here: a lock expires when a lock or metadata request, or a new time-out, reaches
// its folder. The const methods merely treat an expired lock as absent and leave the roll-back to
// the next such call.
void E2eeHandler::expireLock(qint64 fileId, Folder &folder)
{
    if (!lockExpired(folder))
        return;
    qCInfo(lcE2ee) << "the lock of folder" << fileId << "expired; rolling back what it stored";
    releaseLock(folder, true);
    save();
}

// Example: the counter is 5 and a lock raises it to 6. A release after a stored document keeps 6,
// a release without one returns to 5, and an abort returns to 5 together with the old document and
// signature. Callers save afterwards.
void E2eeHandler::releaseLock(Folder &folder, bool abort)
{
    if (abort) {
        folder.metadata = folder.metadataAtLock;
        folder.signature = folder.signatureAtLock;
    }
    // The counter belongs to the stored document: a lock that stored nothing leaves it.
    if (abort || !folder.storedUnderLock)
        folder.counter = folder.counterAtLock;
    // An empty token is what marks a folder as unlocked everywhere in this class.
    folder.token.clear();
    folder.lockedAtMs = 0;
}

// Returns nullopt for a path outside this API. A path inside it always gets a reply, 404 if its
// remainder is unknown.
std::optional<Reply> E2eeHandler::handle(const Request &incoming)
{
    static const QRegularExpression base(
        QStringLiteral("^/ocs/v[12]\\.php/apps/end_to_end_encryption/api/v[12]/(.*)$"));
    const auto m = base.match(incoming.path);
    if (!m.hasMatch())
        return std::nullopt;
    const QString rest = m.captured(1);
    const QJsonObject form = incoming.bodyFields();
    // A POST without a body of its own carries its query items as the form (as HTTP clients
    // send it); the reply format then comes from there, as on a real server.
    Request request = incoming;
    if (request.queryItem(QStringLiteral("format")).isEmpty() && form.contains(QStringLiteral("format")))
        request.query += (request.query.isEmpty() ? "" : "&") + QByteArray("format=")
            + form.value(QStringLiteral("format")).toString().toUtf8();
    if (rest == QLatin1String("public-key"))
        return publicKey(request, form);
    if (rest == QLatin1String("private-key"))
        return privateKey(request, form);
    if (rest == QLatin1String("server-key") && request.method == "GET")
        return serverKey(request);
    // The numeric file id, or the "id" form that follows it with the instance id, as the server
    // takes the number in front.
    static const QRegularExpression withId(QStringLiteral("^(encrypted|lock|meta-data)/(\\d+)(tlnsrv0)?$"));
    // Both "lock/42" and "lock/42tlnsrv0" give the id 42, while "lock/42x" does not match and is
    // answered with 404.
    const auto idMatch = withId.match(rest);
    if (!idMatch.hasMatch())
        return fail(request, 404, QStringLiteral("Unknown end-to-end encryption request"));
    const qint64 fileId = idMatch.captured(2).toLongLong();
    const QString kind = idMatch.captured(1);
    if (kind == QLatin1String("encrypted"))
        return encryptedFlag(request, fileId);
    if (kind == QLatin1String("lock"))
        return lock(request, fileId);
    // The expression admits three kinds, so what is left here is "meta-data".
    return metadataRequest(request, fileId, form);
}

// GET reads certificates, POST has a signing request signed, PUT stores a certificate the client
// brings, and DELETE removes the user's own. Changes apply to the requesting user only.
Reply E2eeHandler::publicKey(const Request &request, const QJsonObject &form)
{
    QMutexLocker locker(&_mutex);
    if (request.method == "GET") {
        QJsonObject keys;
        const QString users = request.queryItem(QStringLiteral("users"));
        // Without a list the user asks for their own certificate, and its absence is an error.
        if (users.isEmpty()) {
            if (!_certificates.contains(request.user))
                return fail(request, 404, QStringLiteral("Could not find the public key"));
            keys.insert(request.user, bytes(_certificates.value(request.user)));
        } else {
            const QJsonDocument list = QJsonDocument::fromJson(users.toUtf8());
            if (!list.isArray())
                return fail(request, 400, QStringLiteral("The users parameter must be a JSON array"));
            // Users without a certificate are left out of the answer instead of failing it. A list
            // of two users where one has a certificate returns one entry.
            for (const QJsonValue &user : list.array())
                if (_certificates.contains(user.toString()))
                    keys.insert(user.toString(), bytes(_certificates.value(user.toString())));
        }
        return ok(request, QJsonObject { { QStringLiteral("public-keys"), keys } });
    }
    if (request.method == "POST") {
        // Checked before signing, so a repeated POST neither replaces the certificate nor makes a
        // new one.
        if (_certificates.contains(request.user))
            return fail(request, 409, QStringLiteral("Public key already exists"));
        QString error;
        const QByteArray certificate
            = signCsr(form.value(QStringLiteral("csr")).toString().toUtf8(), request.user, &error);
        if (certificate.isEmpty())
            return fail(request, 400, error);
        _certificates.insert(request.user, certificate);
        save();
        return ok(request, QJsonObject { { QStringLiteral("public-key"), bytes(certificate) } });
    }
    // The certificate is stored as sent. Replacing is off, so PUT also answers 409 while one
    // exists; the user has to delete it first.
    if (request.method == "PUT")
        return storeKey(request, &_certificates, form.value(QStringLiteral("publicKey")).toString().toUtf8(), false,
            QStringLiteral("public-key"));
    if (request.method == "DELETE")
        return removeKey(request, &_certificates, QStringLiteral("public key"));
    return fail(request, 405, QStringLiteral("Method not allowed"));
}

Reply E2eeHandler::privateKey(const Request &request, const QJsonObject &form)
{
    QMutexLocker locker(&_mutex);
    if (request.method == "GET") {
        if (!_privateKeys.contains(request.user))
            return fail(request, 404, QStringLiteral("Could not find the private key"));
        return ok(request, QJsonObject { { QStringLiteral("private-key"), bytes(_privateKeys.value(request.user)) } });
    }
    // POST and PUT differ in one point: POST refuses to overwrite an existing key, while PUT
    // replaces it or creates the first one.
    if (request.method == "POST" || request.method == "PUT")
        return storeKey(request, &_privateKeys, form.value(QStringLiteral("privateKey")).toString().toUtf8(),
            request.method == "PUT", QStringLiteral("private-key"));
    if (request.method == "DELETE")
        return removeKey(request, &_privateKeys, QStringLiteral("private key"));
    return fail(request, 405, QStringLiteral("Method not allowed"));
}

// Stores a value for the requesting user in either key table. The field name serves both as the
// key in the reply and as the wording of the errors. The caller holds the mutex.
Reply E2eeHandler::storeKey(const Request &request, QHash<QString, QByteArray> *store, const QByteArray &key,
    bool replace, const QString &field)
{
    if (key.isEmpty())
        return fail(request, 400, QStringLiteral("No %1 given").arg(field));
    if (!replace && store->contains(request.user))
        return fail(request, 409, QStringLiteral("The %1 already exists").arg(field));
    store->insert(request.user, key);
    save();
    return ok(request, QJsonObject { { field, bytes(key) } });
}

Reply E2eeHandler::removeKey(const Request &request, QHash<QString, QByteArray> *store, const QString &what)
{
    // Nothing removed means there was no entry, so the state file is not rewritten.
    if (!store->remove(request.user))
        return fail(request, 404, QStringLiteral("Could not find the %1").arg(what));
    save();
    return ok(request, QJsonArray {});
}

// The first call creates the key pair, so even this GET can change and save the state.
Reply E2eeHandler::serverKey(const Request &request)
{
    QMutexLocker locker(&_mutex);
    if (!ensureServerKey())
        return fail(request, 500, QStringLiteral("The server has no signing key"));
    return ok(request, QJsonObject { { QStringLiteral("public-key"), bytes(_serverPublicKeyPem) } });
}

// Looks the id up for the requesting user and fills the info. Callers must test the returned error
// before they use the info, because it is empty after a 404. It asks the model, so callers run it
// before they take the mutex.
DavError E2eeHandler::folderOf(const Request &request, qint64 fileId, std::optional<FileInfo> *info) const
{
    *info = _model.infoById(request.user, fileId);
    if (!*info)
        return davError(404, "NotFound", QStringLiteral("No folder with file id %1").arg(fileId));
    if (!(*info)->isDirectory)
        return davError(400, "BadRequest", QStringLiteral("File id %1 is not a folder").arg(fileId));
    return {};
}

QByteArray E2eeHandler::signature(qint64 fileId) const
{
    QMutexLocker locker(&_mutex);
    // value() returns a default folder for an unknown id without adding an entry, unlike the
    // subscript used by requests.
    return _folders.value(fileId).signature;
}

// Changes a folder directly, with no lock or token asked for. A null document resets the whole
// entry, while an empty but non-null one is stored. Storing leaves a running lock and its
// remembered values alone, so an abort of that lock still returns to the document from its start.
void E2eeHandler::setMetadata(
    const QString &user, qint64 fileId, const QByteArray &document, const QByteArray &signature)
{
    QMutexLocker locker(&_mutex);
    Folder &folder = _folders[fileId];
    if (document.isNull()) {
        folder = Folder {}; // a server that lost the folder's state: document, counter and lock
        folder.owner = user;
    } else {
        folder.owner = user;
        folder.metadata = document;
        folder.signature = signature;
    }
    save();
}

void E2eeHandler::forgetFolders(const QList<qint64> &fileIds)
{
    QMutexLocker locker(&_mutex);
    bool changed = false;
    // The removal stands before the "||" so that it runs for every id; the other way round, the
    // first success would skip the rest.
    for (const qint64 fileId : fileIds)
        changed = _folders.remove(fileId) > 0 || changed;
    if (changed)
        save();
}

QList<qint64> E2eeHandler::lockedFolders() const
{
    QMutexLocker locker(&_mutex);
    QList<qint64> result;
    for (auto it = _folders.cbegin(); it != _folders.cend(); ++it) {
        // An expired lock is left out but not rolled back here, as the method is const.
        if (!it->token.isEmpty() && !lockExpired(*it))
            result << it.key();
    }
    return result;
}

// Allows a change when no folder above the path is encrypted, or when the request carries the
// valid token of one that is. An empty error means allowed.
DavError E2eeHandler::checkChangeToken(const Request &request, const QString &user, const QString &path) const
{
    // The model first, then this handler's lock: the order every request takes.
    QList<qint64> encryptedAncestors;
    QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The last segment is dropped before each lookup, so just the folders above are examined:
    // "a/b/c.txt" looks at "a/b" and then "a". A path of one segment has nothing above it and
    // passes.
    while (segments.size() > 1) {
        segments.removeLast();
        const auto info = _model.info(user, segments.join(QLatin1Char('/')));
        if (info && info->isDirectory && info->encrypted)
            encryptedAncestors << info->fileId;
    }
    if (encryptedAncestors.isEmpty())
        return {};
    const QByteArray token = request.header("e2e-token").trimmed();
    QMutexLocker locker(&_mutex);
    for (const qint64 id : std::as_const(encryptedAncestors)) {
        const auto it = _folders.constFind(id);
        // One matching lock is enough, so the lock of a top folder covers everything below it. The
        // test for an empty token is needed because unlocked folders hold an empty token, which a
        // request without the header would otherwise equal.
        if (!token.isEmpty() && it != _folders.cend() && it->token == token && !lockExpired(*it))
            return {};
    }
    return davError(403, "Forbidden", QStringLiteral("An encrypted folder changes only under its lock"));
}

// PUT sets the flag and DELETE clears it. The flag is kept by the model, so neither the mutex nor
// the folder table is involved.
Reply E2eeHandler::encryptedFlag(const Request &request, qint64 fileId)
{
    std::optional<FileInfo> info;
    if (DavError e = folderOf(request, fileId, &info))
        return fail(request, e.status, e.message);
    if (request.method != "PUT" && request.method != "DELETE")
        return fail(request, 405, QStringLiteral("Method not allowed"));
    const bool set = request.method == "PUT";
    // mid(1) drops the first entry of the listing, so a folder with a single entry in it counts as
    // empty.
    const bool empty = _model.list(request.user, info->path, 1).mid(1).isEmpty();
    // A folder that is already encrypted passes even with contents, so repeating the PUT succeeds.
    if (set && !empty && !info->encrypted)
        return fail(request, 403, QStringLiteral("Only empty folders can be encrypted"));
    // Contents whose names and bytes only the metadata explains must not turn into plain files.
    if (!set && !empty && info->encrypted)
        return fail(request, 403, QStringLiteral("Only empty folders can be decrypted"));
    _model.setFlags(request.user, info->path, std::nullopt, set, std::nullopt);
    return ok(request, QJsonArray {});
}

// POST takes or renews the lock of a folder, and DELETE releases it. The reply to a POST carries
// the token that later changes have to present.
Reply E2eeHandler::lock(const Request &request, qint64 fileId)
{
    std::optional<FileInfo> info;
    if (DavError e = folderOf(request, fileId, &info))
        return fail(request, e.status, e.message);
    QMutexLocker locker(&_mutex);
    // Adds an entry on first use. The reference stays valid because nothing else is inserted while
    // the mutex is held.
    Folder &folder = _folders[fileId];
    folder.owner = request.user;
    // Has to come before the token checks: a lock past its time-out would otherwise still block
    // others, and its unreleased document would become the starting point of the next lock.
    expireLock(fileId, folder);
    if (request.method == "POST") {
        // Reached with a lock that is still running; only its own token may go on, as a renewal.
        if (!folder.token.isEmpty() && folder.token != tokenOf(request))
            return fail(request, 423, QStringLiteral("File already locked"));
        const QByteArray counterHeader = request.header("X-CV-E2EE-COUNTER").trimmed();
        // The old counter is remembered before the header can raise it, since releaseLock needs
        // the value from before the lock. A renewal skips this and keeps the first value.
        if (folder.token.isEmpty()) {
            folder.counterAtLock = folder.counter;
            folder.storedUnderLock = false;
        }
        if (!counterHeader.isEmpty()) {
            bool okCounter = false;
            // With a stored counter of 5, "6" is accepted, while "5" and "abc" are refused. A
            // renewal is compared with the counter the lock already raised, so sending 6 again is
            // refused. Without the header the counter stays.
            const quint64 counter = counterHeader.toULongLong(&okCounter);
            // A counter that does not grow would let an old metadata version come back.
            if (!okCounter || counter <= folder.counter)
                return fail(request, 403, QStringLiteral("The counter must be greater than %1").arg(folder.counter));
            folder.counter = counter;
        }
        // A new lock gets a random token and remembers the document and signature. Doing this on a
        // renewal would move the roll-back point to what the lock itself has stored.
        if (folder.token.isEmpty()) {
            folder.token = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
            folder.metadataAtLock = folder.metadata;
            folder.signatureAtLock = folder.signature;
        }
        // Locking again with the token renews the lock.
        folder.lockedAtMs = QDateTime::currentMSecsSinceEpoch();
        save();
        return ok(request, QJsonObject { { QStringLiteral("e2e-token"), bytes(folder.token) } });
    }
    if (request.method == "DELETE") {
        // This also answers the holder of a lock that expired at the start of this call.
        if (folder.token.isEmpty())
            return fail(request, 404, QStringLiteral("The folder is not locked"));
        // Releasing takes the token from the header only, unlike locking again.
        if (headerToken(request) != folder.token)
            return fail(request, 403, QStringLiteral("Wrong lock token"));
        // Only the exact value "true" rolls back; any other value, or none, keeps what was stored.
        releaseLock(folder, request.queryItem(QStringLiteral("abort")) == QLatin1String("true"));
        save();
        return ok(request, QJsonArray {});
    }
    return fail(request, 405, QStringLiteral("Method not allowed"));
}

// Reads, creates, replaces or deletes the metadata document of a folder. The model is asked for
// the folder and those above it first, then the mutex is taken for the locks and documents.
Reply E2eeHandler::metadataRequest(const Request &request, qint64 fileId, const QJsonObject &form)
{
    std::optional<FileInfo> info;
    if (DavError e = folderOf(request, fileId, &info))
        return fail(request, e.status, e.message);
    // The lock of an encrypted folder above also covers the documents of the folders below it:
    // the users job stores them all under the top-level lock.
    QList<qint64> lockingFolders { fileId };
    QStringList segments = info->path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // For "a/b/c" with "a" encrypted and "b" not, the list holds the ids of "a/b/c" and "a". The
    // folder itself is in the list whether or not it is encrypted.
    while (segments.size() > 1) {
        segments.removeLast();
        const auto ancestor = _model.info(request.user, segments.join(QLatin1Char('/')));
        if (ancestor && ancestor->encrypted)
            lockingFolders << ancestor->fileId;
    }
    QMutexLocker locker(&_mutex);
    // The token check further down compares tokens without looking at their age, so expired locks
    // have to be cleared here first. find() avoids adding entries for folders that never had a
    // state.
    for (const qint64 id : std::as_const(lockingFolders)) {
        const auto it = _folders.find(id);
        if (it != _folders.end())
            expireLock(id, *it);
    }
    Folder &folder = _folders[fileId];
    folder.owner = request.user;
    if (request.method == "GET") {
        // What is stored under a lock counts only once the lock is released: others read the
        // document of the lock's start, which a roll-back or an expiry brings back.
        const bool underOthersLock = !folder.token.isEmpty() && headerToken(request) != folder.token;
        const std::optional<QByteArray> &document = underOthersLock ? folder.metadataAtLock : folder.metadata;
        const QByteArray &signature = underOthersLock ? folder.signatureAtLock : folder.signature;
        // A document first stored under a running lock is not there yet for others: they get 404
        // until the lock is released.
        if (!document)
            return fail(request, 404, QStringLiteral("Metadata does not exist"));
        Reply reply = ok(request, QJsonObject { { QStringLiteral("meta-data"), bytes(*document) } });
        if (!signature.isEmpty())
            reply.setHeader("X-CV-E2EE-SIGNATURE", signature);
        return reply;
    }
    // Every change needs the folder's lock, its token where the API version puts it.
    const QByteArray token = request.method == "DELETE" ? headerToken(request) : uploadToken(request);
    // Any of the collected locks will do. An empty token is refused up front because it would
    // equal the token of an unlocked folder.
    const bool tokenHolds = !token.isEmpty() && std::any_of(lockingFolders.cbegin(), lockingFolders.cend(), [&](qint64 id) {
        const auto it = _folders.constFind(id);
        return it != _folders.cend() && it->token == token;
    });
    // This comes before the method check, so an unsupported method without a valid token gets 403
    // and not 405.
    if (!tokenHolds)
        return fail(request, 403, QStringLiteral("The folder is not locked with this token"));
    if (request.method == "DELETE") {
        if (!folder.metadata)
            return fail(request, 404, QStringLiteral("Metadata does not exist"));
        // The copy from the lock's start is not touched, so aborting this folder's lock brings the
        // document back.
        folder.metadata.reset();
        folder.signature.clear();
        save();
        return ok(request, QJsonArray {});
    }
    if (request.method != "POST" && request.method != "PUT")
        return fail(request, 405, QStringLiteral("Method not allowed"));
    // POST creates and PUT replaces. Both look at the current document, including one stored under
    // this lock, so a second POST under the same lock is refused.
    if (request.method == "POST" && folder.metadata)
        return fail(request, 409, QStringLiteral("Metadata already exists"));
    if (request.method == "PUT" && !folder.metadata)
        return fail(request, 404, QStringLiteral("Metadata does not exist"));
    const QByteArray document = form.value(QStringLiteral("metaData")).toString().toUtf8();
    if (document.isEmpty())
        return fail(request, 400, QStringLiteral("No metadata given"));
    folder.metadata = document;
    // Without the header the signature becomes empty, so the signature of the previous document
    // does not stay with the new one.
    folder.signature = request.header("X-CV-E2EE-SIGNATURE");
    // Tells releaseLock that the raised counter now belongs to a stored document and is to be
    // kept.
    folder.storedUnderLock = true;
    save();
    return ok(request, QJsonObject { { QStringLiteral("meta-data"), bytes(document) } });
}

// Creates the RSA key pair on first use and keeps it for later calls; returns false if that fails.
bool E2eeHandler::ensureServerKey()
{
    if (!_serverKeyPem.isEmpty())
        return true;
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
    OpenSslPtr<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
    OpenSslPtr<BIO, BIO_free_all> publicBio(BIO_new(BIO_s_mem()));
    if (!key || !keyBio || !publicBio
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
        qCWarning(lcE2ee) << "Could not make the server's signing key";
        return false;
    }
    // Both halves are assigned only after both were written successfully, so the members do not
    // hold half a pair.
    _serverKeyPem = bioBytes(keyBio.get());
    _serverPublicKeyPem = bioBytes(publicBio.get());
    save();
    return true;
}

// Turns a PEM signing request into a certificate signed with the server's key. Returns an empty
// array and sets the error when the request is invalid, names another user or cannot be signed.
// Storing the result is left to the caller.
QByteArray E2eeHandler::signCsr(const QByteArray &csrPem, const QString &user, QString *error)
{
    if (!ensureServerKey()) {
        *error = QStringLiteral("The server has no signing key");
        return {};
    }
    OpenSslPtr<BIO, BIO_free_all> csrBio(BIO_new_mem_buf(csrPem.constData(), int(csrPem.size())));
    OpenSslPtr<X509_REQ, X509_REQ_free> csr(PEM_read_bio_X509_REQ(csrBio.get(), nullptr, nullptr, nullptr));
    // The key belongs to the request object, which must therefore live until the key is set in the
    // certificate below.
    EVP_PKEY *csrKey = csr ? X509_REQ_get0_pubkey(csr.get()) : nullptr;
    // The request is signed with its own key, so this check shows that the sender holds the
    // matching private key.
    if (!csr || !csrKey || X509_REQ_verify(csr.get(), csrKey) != 1) {
        *error = QStringLiteral("The certificate signing request is not valid");
        return {};
    }
    // The certificate vouches for the user who asks for it, and for nobody else.
    X509_NAME *subject = X509_REQ_get_subject_name(csr.get());
    // Recorded before the name check, so a request refused for its name can still be examined
    // through the accessors. One that fails the signature check leaves the previous values.
    _lastCsrSubject = subjectLine(subject);
    _lastCsrVersion = X509_REQ_get_version(csr.get());
    // Starting at -1 searches from the beginning, so the first common name counts. A negative
    // result means there is none.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    unsigned char *commonName = nullptr;
    const int length = index < 0
        ? -1
        : ASN1_STRING_to_UTF8(&commonName, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    const QString cn = length < 0 ? QString() : QString::fromUtf8(reinterpret_cast<const char *>(commonName), length);
    OPENSSL_free(commonName);
    // The comparison is exact, including upper and lower case. A missing name gives an empty
    // string and does not match a named user.
    if (cn != user) {
        *error = QStringLiteral("Common name (CN) does not match the current user");
        return {};
    }
    OpenSslPtr<BIO, BIO_free_all> keyBio(BIO_new_mem_buf(_serverKeyPem.constData(), int(_serverKeyPem.size())));
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> serverKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    OpenSslPtr<X509, X509_free> certificate(X509_new());
    OpenSslPtr<X509_NAME, X509_NAME_free> issuer(X509_NAME_new());
    if (!serverKey || !certificate || !issuer) {
        *error = QStringLiteral("Could not sign the request");
        return {};
    }
    X509_NAME_add_entry_by_txt(
        issuer.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Corvath test server"), -1, -1, 0);
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(certificate.get(), 2);
    // The upper bound is excluded, so the serial number lies between 1 and 0x7ffffffe, which fits
    // a 32-bit long.
    ASN1_INTEGER_set(
        X509_get_serialNumber(certificate.get()), long(QRandomGenerator::global()->bounded(1, 0x7fffffff)));
    // Valid from one hour ago, so a client whose clock runs up to an hour behind accepts it at
    // once, and until 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 86400);
    // The certificate keeps its own copies of both names; the request and the issuer are still
    // freed by their own pointers.
    X509_set_subject_name(certificate.get(), subject);
    X509_set_issuer_name(certificate.get(), issuer.get());
    X509_set_pubkey(certificate.get(), csrKey);
    OpenSslPtr<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
    // Signing comes last because the signature covers the fields set above; a change after it
    // would make the certificate invalid.
    if (X509_sign(certificate.get(), serverKey.get(), EVP_sha256()) <= 0 || !out
        || PEM_write_bio_X509(out.get(), certificate.get()) != 1) {
        *error = QStringLiteral("Could not sign the request");
        return {};
    }
    return bioBytes(out.get());
}

// The owner is the user whose lock or metadata request, or setMetadata call, last reached the
// folder; for another user the result is nullopt. The document may be one stored under a lock that
// is still running.
std::optional<QByteArray> E2eeHandler::metadata(const QString &user, qint64 fileId) const
{
    QMutexLocker locker(&_mutex);
    const auto it = _folders.constFind(fileId);
    if (it == _folders.constEnd() || it->owner != user)
        return std::nullopt;
    return it->metadata;
}

QByteArray E2eeHandler::certificate(const QString &user) const
{
    QMutexLocker locker(&_mutex);
    return _certificates.value(user);
}

// Empty for an unknown folder, an unlocked one or one whose lock has timed out.
QByteArray E2eeHandler::lockToken(qint64 fileId) const
{
    QMutexLocker locker(&_mutex);
    const Folder folder = _folders.value(fileId);
    return lockExpired(folder) ? QByteArray() : folder.token;
}

QByteArray E2eeHandler::privateKey(const QString &user) const
{
    QMutexLocker locker(&_mutex);
    return _privateKeys.value(user);
}

// An empty value removes the entry. Both tables change under one hold of the mutex and one save,
// so no request sees the new certificate with the old key.
void E2eeHandler::setKeys(const QString &user, const QByteArray &certificatePem, const QByteArray &wrappedKey)
{
    QMutexLocker locker(&_mutex);
    if (certificatePem.isEmpty())
        _certificates.remove(user);
    else
        _certificates.insert(user, certificatePem);
    if (wrappedKey.isEmpty())
        _privateKeys.remove(user);
    else
        _privateKeys.insert(user, wrappedKey);
    save();
}

// Unlike POST on the public key, this replaces an existing certificate. On a refusal the result is
// empty, the reason is dropped and the stored certificate stays.
QByteArray E2eeHandler::signAndStore(const QString &user, const QByteArray &csrPem)
{
    QMutexLocker locker(&_mutex);
    QString error;
    const QByteArray certificate = signCsr(csrPem, user, &error);
    if (!certificate.isEmpty()) {
        _certificates.insert(user, certificate);
        save();
    }
    return certificate;
}

// Clearing the members makes ensureServerKey create and save a new pair. Certificates issued
// before stay stored, but their signatures no longer match the server's public key. If creation
// fails, the next use tries again.
void E2eeHandler::replaceSigningKey()
{
    QMutexLocker locker(&_mutex);
    _serverKeyPem.clear();
    _serverPublicKeyPem.clear();
    ensureServerKey();
}

// Has the form subjectLine gives it, and is empty until a signing request has passed its signature
// check.
QString E2eeHandler::lastSigningRequestSubject() const
{
    QMutexLocker locker(&_mutex);
    return _lastCsrSubject;
}

// This is the raw value from the request, where 0 means version 1.
long E2eeHandler::lastSigningRequestVersion() const
{
    QMutexLocker locker(&_mutex);
    return _lastCsrVersion;
}

} // namespace TLN::TestServer
