#pragma once

#include "servertypes.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

namespace TLN::TestServer {

/// A Corvath server on loopback for tests, the demo and benchmarks: status, capabilities and user
/// over OCS, the files of each account over WebDAV (listings, transfers, both chunked upload
/// protocols, bulk upload, locks, asynchronous finishing), with faults on request.
///
/// It serves from its own threads, so a test drives it with a real client while its own event
/// loop runs. Every member is thread-safe.
///
/// \code
///   TLN::TestServer::CorvathTestServer server;
///   const QUrl base = server.start();               // e.g. http://127.0.0.1:40123
///   QVERIFY2(base.isValid(), qPrintable(server.errorString()));
///   server.addUser("alice", "secret");
///   server.mkdir("alice", "Documents");
///   server.putFile("alice", "Documents/a.txt", "hello", 1700000000);
///   server.injectFault("PUT", "/Documents/b\\.txt$", 507);   // the next PUT of b.txt: quota
///   ... run the client against base, user alice, password secret ...
///   QCOMPARE(server.fileContent("alice", "Documents/b.txt"), QByteArray("..."));
///   QCOMPARE(server.requestLog().last().method, QByteArray("PUT"));
/// \endcode
///
/// Paths of this API are relative to the account's root ("Documents/a.txt"; "" is the root).
///
/// What it serves (every path but the first three needs Basic authentication of the account,
/// with its password or an app password, and reaches only that account's files):
/// - "/status.php" (also "/corvath/status.php"), "/index.php/204", and the capabilities at
///   "/ocs/v1.php/cloud/capabilities" and "/ocs/v2.php/cloud/capabilities" (JSON with
///   "format=json", else XML); "/ocs/v[12].php/cloud/user", "core/apppassword", the user status,
///   direct editing and hovercard endpoints.
/// - WebDAV at davUrl(user) = base + "/remote.php/dav/files/<user>/" (and "/remote.php/webdav/"):
///   PROPFIND, GET/HEAD with Range, PUT (with the first chunking protocol's "-chunking-" names),
///   MKCOL, MOVE, COPY, DELETE, PROPPATCH, PATCH ("X-Recalculate-Hash"), LOCK/UNLOCK.
/// - Upload folders of the second chunking protocol at base + "/remote.php/dav/uploads/<user>/<id>",
///   the bulk upload at base + "/remote.php/dav/bulk", and with setAsyncUploads() the status of
///   finished uploads at the "PL-JobStatus-Location" it hands out.
/// - The end-to-end encryption API under "/ocs/v2.php/apps/end_to_end_encryption/api/v1/" (or v2):
///   "public-key" (a signing request is signed by the server's own key, "server-key", only for a
///   common name equal to the user), "private-key", "encrypted/<fileid>", "lock/<fileid>" (tokens,
///   growing counters, roll-back with "abort=true") and "meta-data/<fileid>" (changes need the lock).
///   Until a lock is released, a GET of the document without its token answers the document of
///   the lock's start. A lock expires setEncryptionLockTimeout() seconds (1800 by default) after it was taken or
///   last renewed (locking again with its token), and is then rolled back as with "abort=true".
///   The lock token is taken where the API version puts it: on storing and updating metadata the
///   query item "e2e-token" under v1 and the header from v2; on unlocking and deleting metadata
///   always the header. WebDAV changes inside an encrypted folder (PUT, MKCOL, DELETE, MOVE, COPY,
///   the chunked upload's final MOVE) need the header "e2e-token" of a lock held on that folder or
///   an encrypted ancestor (else 403); a non-empty encrypted folder keeps its flag.
/// - The terms of service ("ocs/v2.php/apps/terms_of_service/terms" and ".../sign"), the navigation
///   apps ("ocs/v2.php/core/navigation/apps", with an ETag) and square PNG avatars of any size.
/// - For https, start with a certificate and key; makeSelfSignedIdentity() (tlsidentity.h) makes them.
///   With tlsClientCaPem the handshake also requires a client certificate of that authority
///   (makeCertificateAuthority() and makeClientIdentity() make both).
///
/// Server checks apply to requests only, never to this API: permission letters (C/K to create in
/// a folder, W to replace, D to delete, N to rename, V to move), locks, quota and invalid names
/// (control characters and the capabilities' forbidden names and characters).
class CorvathTestServer
{
public:
    struct Options
    {
        QString host = QStringLiteral("127.0.0.1");
        quint16 port = 0; ///< 0 picks a free port
        /// Keeps large request bodies and contents in files of its own there instead of in memory
        /// (they go when the server does); other files in the folder are left alone.
        QString rootDir;
        /// With rootDir: the trees live there ("state.json", "state.journal" and "files/"), the
        /// end-to-end encryption state (certificates, wrapped private keys, the signing key,
        /// metadata, counters and locks) in "e2ee.json", and a server started again on the folder
        /// serves them as they were; start() fails when a kept state cannot be read. A request
        /// that changes them is answered once the change is written there, so that a server
        /// killed right after an answer still has what it answered. Without it every start
        /// begins with empty trees.
        bool keepTree = false;
        QByteArray tlsCertificatePem; ///< with the key: serve https
        QByteArray tlsKeyPem;
        /// With https: the PEM certificates of the authorities whose client certificates the
        /// server requires; a client without one fails the handshake.
        QByteArray tlsClientCaPem;
    };

    CorvathTestServer();
    ~CorvathTestServer();
    CorvathTestServer(const CorvathTestServer &) = delete;
    CorvathTestServer &operator=(const CorvathTestServer &) = delete;

    /// Starts listening; returns the base URL, or an invalid URL (see errorString()).
    QUrl start();
    QUrl start(const Options &options);
    void stop();
    bool isRunning() const;
    QString errorString() const;
    QUrl baseUrl() const;
    quint16 port() const;
    /// baseUrl() + "/remote.php/dav/files/<user>/".
    QUrl davUrl(const QString &user) const;

    // Accounts
    void addUser(const QString &user, const QString &password, const QString &displayName = {});
    /// Another password accepted for the user (an app password).
    void addAppPassword(const QString &user, const QString &password);
    /// Quota in bytes; a negative value means unlimited (the default).
    void setQuota(const QString &user, qint64 bytes);

    // The tree
    /// Creates or replaces a file (parents are created). mtime in seconds since the epoch, -1 for now.
    bool putFile(const QString &user, const QString &path, const QByteArray &content, qint64 mtime = -1);
    /// Creates a folder and its missing parents; true when it exists afterwards.
    bool mkdir(const QString &user, const QString &path);
    bool remove(const QString &user, const QString &path);
    bool move(const QString &user, const QString &from, const QString &to);
    bool exists(const QString &user, const QString &path) const;
    /// The file's content; a null array when there is no such file.
    QByteArray fileContent(const QString &user, const QString &path) const;
    std::optional<FileInfo> fileInfo(const QString &user, const QString &path) const;
    /// The direct children of a folder (recursive: everything below it), without the folder itself.
    QList<FileInfo> list(const QString &user, const QString &path = {}, bool recursive = false) const;
    /// Paths deleted into the trash bin (not those deleted with "X-CV-Skip-Trashbin").
    QStringList trash(const QString &user) const;
    /// Empties the account: its tree (the root folder stays, with a new ETag), trash and uploads.
    void clearAccount(const QString &user);
    /// Upload folders of the second chunking protocol that are still open.
    QStringList pendingUploads(const QString &user) const;

    /// Permission letters from "GWDNVCKRSMm" (plus "R"); checked for requests of the user.
    bool setPermissions(const QString &user, const QString &path, const QString &letters);
    bool setShared(const QString &user, const QString &path, bool shared);
    bool setEncrypted(const QString &user, const QString &path, bool encrypted);
    bool setMountRoot(const QString &user, const QString &path, bool mountRoot);
    bool setChecksums(const QString &user, const QString &path, const QByteArray &checksums);
    bool setMtime(const QString &user, const QString &path, qint64 mtime);
    /// Locks (or, with lock.locked false, unlocks) a file as another client would.
    bool setLock(const QString &user, const QString &path, const LockInfo &lock);

    // The server
    QJsonObject capabilities() const;
    void setCapabilities(const QJsonObject &capabilities);
    /// Merges objects key by key into the current capabilities; other values replace.
    void mergeCapabilities(const QJsonObject &capabilities);
    /// "X.Y.Z"; status.php and the capabilities report it.
    void setServerVersion(const QString &version);
    QString serverVersion() const;
    /// While unsigned, every WebDAV request of the user gets 403 with the exception
    /// "PLA\\TermsOfService\\TermsNotSignedException"; "ocs/v2.php/apps/terms_of_service/terms"
    /// reports "hasSigned", and a POST to ".../sign" signs. Users have signed by default.
    void setTermsSigned(const QString &user, bool termsSigned);
    /// The apps of "ocs/v2.php/core/navigation/apps" (objects with "id", "name", "href", "icon");
    /// the reply carries an ETag of the list and a matching "If-None-Match" gets 304.
    void setNavigationApps(const QJsonArray &apps);
    /// Every WebDAV and OCS request gets 503 while on; status.php reports it.
    void setMaintenanceMode(bool on);
    /// A single-use token of 128 letters and digits with which the web interface lets the
    /// desktop open `path` of `user`: ".../files/api/v1/openlocaleditor/<token>?path=/<path>"
    /// answers 200 once for that user and path, OCS 403 for another user or path (the token
    /// stays) and 404 for an unknown or used token.
    QString issueEditLocallyToken(const QString &user, const QString &path);
    /// An editor of the web interface for files of these MIME types: the capabilities announce
    /// "files"/"directEditing" and ".../files/api/v1/directEditing" lists the editors. A POST to
    /// ".../directEditing/open" with "path" and "editorId" (in the query or a form body) answers
    /// "data"/"url", a link below this server, for a file of the user; OCS 404 for an unknown
    /// file or editor, 400 when either is missing.
    void addDirectEditor(const QString &id, const QString &name, const QStringList &mimeTypes,
        const QStringList &optionalMimeTypes = {});
    /// The link ".../directEditing/open" answers in place of its own (empty: its own again).
    void setDirectEditingLink(const QString &url);
    /// Uploads answer 202 with "PL-JobStatus-Location"; the poll reports "started" `pollsBeforeFinished`
    /// times, then "finished".
    void setAsyncUploads(bool on, int pollsBeforeFinished = 0);
    /// Uploads containing these bytes are refused as infected (415).
    void setVirusSignature(const QByteArray &signature);
    /// Answers ranged GETs with the whole file (200), as servers without range support do.
    void setIgnoreRanges(bool ignore);
    /// Listings without the permissions property (it is reported missing) and upload answers
    /// without "PL-Perm", as a server that has no such notion sends them.
    void setOmitPermissions(bool omit);
    /// PUTs as a plain WebDAV server takes them: a chunk of the first chunking protocol is stored
    /// as a file of the chunk's name, never joined, and answers carry no headers of this server's
    /// own; with `etagOnPut` false not even an ETag.
    void setPlainUploads(bool plain, bool etagOnPut = true);
    /// Push notifications. While on, the capabilities offer "notify_push" (files, activities and
    /// notifications) with a websocket endpoint on a loopback port of its own (pushUrl()); a
    /// client logs in there with two text messages, the user and a password or app password, and
    /// is answered "authenticated" or "err: Invalid credentials". Each logged-in socket of a user
    /// gets "notify_file" whenever the user's tree changes, by a request or by this API. Works
    /// before and after start(); false (see errorString()) when the endpoint cannot listen.
    bool setPushEnabled(bool on);
    /// The websocket endpoint while push is on and the server runs, else an invalid URL.
    QUrl pushUrl() const;
    /// The user's push sockets that are logged in now.
    int pushSockets(const QString &user) const;

    /// The user's status as the user-status API last set it; empty before any change.
    QJsonObject userStatus(const QString &user) const;

    /// End-to-end encryption: the stored metadata document of a folder (nullopt when none), the
    /// user's certificate, and the token of a folder's lock (empty when unlocked).
    std::optional<QByteArray> encryptionMetadata(const QString &user, const QString &path) const;
    QByteArray encryptionCertificate(const QString &user) const;
    QByteArray encryptionLockToken(const QString &user, const QString &path) const;
    /// The signature stored with a folder's document; empty when none.
    QByteArray encryptionSignature(const QString &user, const QString &path) const;
    /// Replaces a folder's stored document and signature (a replay, a file drop of another user);
    /// a null document removes it with the folder's counter and lock (a server that lost them).
    bool setEncryptionMetadata(
        const QString &user, const QString &path, const QByteArray &document, const QByteArray &signature);
    /// The paths of the user's folders that hold an encryption lock now, sorted.
    QStringList encryptionLockedFolders(const QString &user) const;
    /// The user's stored wrapped private key; empty when none.
    QByteArray encryptionPrivateKey(const QString &user) const;
    /// Stores (or, with empty values, removes) the user's certificate and wrapped private key.
    void setEncryptionKeys(const QString &user, const QByteArray &certificatePem, const QByteArray &wrappedKey);
    /// Signs a PEM signing request as the API does (common name = user) and stores the certificate;
    /// empty when it is refused.
    QByteArray signEncryptionRequest(const QString &user, const QByteArray &csrPem);
    /// Seconds after which a lock that was not renewed or released expires (1800 by default);
    /// locks already older expire at once.
    void setEncryptionLockTimeout(qint64 seconds);
    /// Makes a new signing key: certificates signed before no longer verify with "server-key".
    void replaceEncryptionSigningKey();
    /// The subject (one line, "C=..,ST=..,CN=..") and version field of the last signing request.
    QString lastSigningRequestSubject() const;
    long lastSigningRequestVersion() const;

    /// Sharing: the shares API ("ocs/v2.php/apps/files_sharing/api/v1/shares", with "sharees"),
    /// the activity filter ("apps/activity/api/v2/activity/filter") and the share and tag
    /// properties of PROPFIND. One document seeds what a server would already hold:
    /// \code
    ///   { "groups": [{"id": "staff", "displayName": "Staff", "members": ["ann", "bob"]}],
    ///     "teams": [{"id": "t1", "displayName": "Team"}], "rooms": [{"id": "r1", "displayName": "Room"}],
    ///     "lookup": [{"id": "zed@far.example", "displayName": "Zed"}],
    ///     "incomingShares": [{"owner": "bob", "path": "/Shared", "recipient": "ann", "target": "/Shared",
    ///                         "permissions": 31}],
    ///     "tags": [{"user": "ann", "path": "/a.txt", "tags": ["a"], "systemTags": [{"name": "c", "can-assign":
    ///     "true"}]}], "activities": [{"user": "ann", "object_id": 3000000000, "activity_id": 1, "subject": "..."}],
    ///     "firstFileId": 3000000000 }
    /// \endcode
    /// Incoming shares mount nothing: the recipient's tree holds what the test puts there.
    bool seedSharing(const QJsonObject &document, QString *error = nullptr);
    /// The stored shares as their owners see them; passwords are never part of them.
    QList<QJsonObject> shareRecords() const;
    bool checkSharePassword(const QString &shareId, const QString &password) const;
    // Browser login (login flow v2): POST "/index.php/login/v2" hands out a poll token, the poll
    // endpoint and a login URL; POST "token=…" to the endpoint answers 404 until the login was
    // granted (here, or by the login page's form with the user's password), then once the server,
    // the login name and a new app password of the user.
    /// Grants the open login of that login URL or poll token; false when there is none.
    bool grantLoginFlow(const QString &loginUrlOrToken, const QString &user);
    /// The embedded web login: GET "/index.php/login/flow" is a form (fields "user" and
    /// "password"); its POST with the user's password answers 303 to
    /// "cv://login/server:<server>&user:<user>&password:<new app password>".
    /// The "server" a granted poll and the web login report (the base URL when empty).
    void setLoginFlowServer(const QUrl &server);
    /// Login URL paths handed out and not yet granted.
    QStringList openLoginFlows() const;

    // Remote wipe: POST "/index.php/core/wipe/check" with "token=<app password>" answers
    // {"wipe": true} for a token of requestWipe, false for others; POST ".../wipe/success" records
    // the notice and drops the token. Neither needs "Authorization".
    /// Orders the device of that app password to wipe; the app password is refused from now on.
    void requestWipe(const QString &user, const QString &appPassword);
    /// The tokens of the wipe notices received, in order.
    QStringList wipeNotices() const;

    // Update feed at updateFeedUrl(): a GET (any query, kept in the request log) answers the XML
    // of setUpdateOffer(); installers are served below it with their Content-Length (or, with
    // withLength false, in chunks without one).
    void setUpdateOffer(const QByteArray &xml);
    void setInstaller(const QString &name, const QByteArray &bytes, bool withLength = true);
    QUrl updateFeedUrl() const;

    // What the tray shows (trayCapabilities() in trayhandler.h offers the apps)
    /// The user's activities, objects of the activity API ("activity_id", "type", "subject",
    /// "datetime", ...); listed newest (highest id) first, 50 or "limit" a page, older than
    /// "since"; 304 when no older one is left.
    void setActivities(const QString &user, const QJsonArray &activities);
    /// The user's notifications, objects of the notifications API ("notification_id", "object_type",
    /// "actions", ...). The list carries an ETag (a matching "If-None-Match" gets 304) unless
    /// setNotificationsEtag(false); a DELETE of ".../notifications/<id>" removes one.
    void setNotifications(const QString &user, const QJsonArray &notifications);
    QJsonArray notifications(const QString &user) const;
    void setNotificationsEtag(bool on);
    /// Action links of notifications may point below baseUrl() + "/test/actions/"; every request
    /// there (any method) is logged and answered with OCS XML carrying this status code.
    void setActionStatus(int ocsStatusCode);
    /// Unified search: the providers ("id", "name", "order") and each provider's entries ("title",
    /// "subline", "resourceUrl", ...). A search lists the entries whose title contains the term,
    /// `pageSize` at a time, with "cursor" and "isPaginated".
    void setSearchProviders(const QJsonArray &providers);
    void setSearchEntries(const QString &providerId, const QJsonArray &entries, int pageSize = 5);
    /// The chat app: replies posted to ".../murmel/api/v1/chat/<token>" (objects with "token",
    /// "message", "replyTo"), and the participants ".../call/<token>" lists (v1 and v4).
    QJsonArray chatMessages() const;
    void setCallParticipants(const QString &token, const QJsonArray &participants);
    /// The mount points "/index.php/apps/groupfolders/folders" lists for the user.
    void setGroupFolders(const QString &user, const QStringList &mountPoints);
    /// Loads a seed document: {"users": [{"user", "password", "displayName", "files": {path: text},
    /// "activities": [...], "notifications": [...], "groupFolders": [...]}], "navigationApps": [...],
    /// "searchProviders": [...], "searchEntries": {provider: [...]}, "capabilities": {...}}.
    /// Activity and notification times given as negative "datetime" numbers are seconds before now.
    bool loadSeed(const QJsonObject &seed, QString *error = nullptr);

    // Faults
    void injectFault(const Fault &fault);
    /// Answers the next `count` requests (-1: all) matching method (empty: any) and the path
    /// expression with `status` and `body` (the server's XML error body when empty).
    void injectFault(
        const QByteArray &method, const QString &pathPattern, int status, const QByteArray &body = {}, int count = 1);
    /// Drops the connection after `bytes` bytes of the request's (or else the answer's) body.
    void cutConnectionAfter(const QByteArray &method, const QString &pathPattern, qint64 bytes, int count = 1);
    /// Waits before answering every request.
    void setDelay(int milliseconds);
    /// Drops every fault and the delay.
    void clearFaults();

    // Observation
    QList<LoggedRequest> requestLog() const;
    void clearRequestLog();
    /// The most requests that were being served at one time since the start (or the last reset).
    /// A request counts from its arrival until its answer is logged and queued: a client can only
    /// have the answer after that, so this never exceeds what the client had under way.
    int maxConcurrentRequests() const;
    /// The requests being served now, not yet logged and answered: a test waits for none before
    /// the next one, so that no request of one test is logged into the next one's log.
    int requestsInProgress() const;
    void resetMaxConcurrentRequests();
    /// Appends one line per request ("METHOD path status bytes") to the file.
    bool setLogFile(const QString &path);

    class Private;

private:
    std::unique_ptr<Private> d;
};

/// The colour (0xffRRGGBB) of the user's avatar, a square PNG served at
/// "/remote.php/dav/avatars/<user>/<size>.png" and "/index.php/avatar/<user>/<size>".
quint32 avatarRgb(const QString &user);

} // namespace TLN::TestServer
