/*
 * Turns operations on shares into OCS requests. Each public request method chooses the verb, fills
 * in the parameters and calls start() itself, so the caller connects its signals first and uses a
 * new job for each request: parameters and path segments would otherwise pile up. Changes to a
 * single property go through putOne(), which also keeps the value that jobDone() hands back with
 * the reply. Failures bypass jobDone() and reach the caller through ocsError.
 */
#include "ocssharejob.h"

namespace TLN {

// A const at namespace scope is local to its file by default; the extern declarations in the
// included header are what make these texts visible to the rest of the program.
const QString internalLinkShareId = QStringLiteral("__internalLinkShareId__");
const QString placeholderLinkShareId = QStringLiteral("__placeholderLinkShareId__");
const QString secureFileDropPlaceholderLinkShareId = QStringLiteral("__secureFileDropPlaceholderLinkShareId__");
const QString sharesApiPath = QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/shares");
const QString notificationsApiPath = QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications");
const QString autoUpdateAttemptedC = QStringLiteral("Updater/autoUpdateAttempted");
const QString updateAvailableC = QStringLiteral("Updater/updateAvailable");
const QString updateTargetVersionC = QStringLiteral("Updater/updateTargetVersion");
const QString updateTargetVersionStringC = QStringLiteral("Updater/updateTargetVersionString");

OcsShareJob::OcsShareJob(AccountPtr account)
    : OcsJob(account)
{
    setPath(sharesApiPath);
    connect(this, &OcsJob::jobFinished, this, &OcsShareJob::jobDone);
}

// For requests that change no property, _value is an invalid QVariant. The status code is dropped
// here, so a receiver that must tell an accepted 403 or 404 from a plain success has to read it
// from the reply.
void OcsShareJob::jobDone(QJsonDocument reply)
{
    Q_EMIT shareJobFinished(reply, _value);
}

void OcsShareJob::getShares(const QString &path, const QMap<QString, QString> &params)
{
    setVerb("GET");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("reshares"), QStringLiteral("true"));
    // Added after the defaults, so an entry named "reshares" in params replaces the "true" set
    // above.
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        addParam(it.key(), it.value());
    // A path without shares may be answered with 404: that is an empty list, not a failure.
    addPassStatusCode(404);
    start();
}

// Unlike getShares(), this does not accept 404, which therefore ends in ocsError.
void OcsShareJob::getSharedWithMe(const QString &path)
{
    setVerb("GET");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shared_with_me"), QStringLiteral("true"));
    start();
}

void OcsShareJob::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(Share::TypeLink));
    // An empty name or password is left out altogether, not sent as an empty value.
    if (!name.isEmpty())
        addParam(QStringLiteral("name"), name);
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    // 403 is the server asking for a password; the share manager turns it into a request for one.
    addPassStatusCode(403);
    start();
}

void OcsShareJob::createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(Share::TypeLink));
    addParam(QStringLiteral("permissions"), QString::number(SharePermissionCreate));
    if (!name.isEmpty())
        addParam(QStringLiteral("name"), name);
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    // As in createLinkShare(), a 403 arrives through shareJobFinished and not as an error.
    addPassStatusCode(403);
    start();
}

void OcsShareJob::createShare(const QString &path, Share::ShareType shareType, const QString &shareWith,
    Share::Permissions permissions, const QString &password)
{
    // The permissions are not sent: a new share gets the server's default permissions, which the
    // share objects can change afterwards.
    Q_UNUSED(permissions);
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(shareType));
    addParam(QStringLiteral("shareWith"), shareWith);
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    start();
}

void OcsShareJob::deleteShare(const QString &shareId)
{
    appendPath(shareId);
    setVerb("DELETE");
    start();
}

// For share "12", setNote() with "hi" sends a PUT to the shares path plus "/12" with the body
// "note=hi". The value is passed twice: as text for the server, and in its own type for the
// receiver.
void OcsShareJob::putOne(const QString &shareId, const QString &name, const QString &value, const QVariant &sent)
{
    appendPath(shareId);
    setVerb("PUT");
    addParam(name, value);
    _value = sent;
    start();
}

void OcsShareJob::setExpireDate(const QString &shareId, const QDate &date)
{
    // An invalid date goes out as an empty text. The receiver gets the QDate itself, not the
    // formatted string.
    putOne(shareId, QStringLiteral("expireDate"), date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString(),
        date);
}

// An empty password is sent here, whereas the create methods omit it.
void OcsShareJob::setPassword(const QString &shareId, const QString &password)
{
    putOne(shareId, QStringLiteral("password"), password, password);
}

void OcsShareJob::setNote(const QString &shareId, const QString &note)
{
    putOne(shareId, QStringLiteral("note"), note, note);
}

void OcsShareJob::setName(const QString &shareId, const QString &name)
{
    putOne(shareId, QStringLiteral("name"), name, name);
}

void OcsShareJob::setLabel(const QString &shareId, const QString &label)
{
    putOne(shareId, QStringLiteral("label"), label, label);
}

void OcsShareJob::setPermissions(const QString &shareId, Share::Permissions permissions)
{
    // The flags travel as one decimal number: 1 and 2 combined are sent as "3", and the receiver
    // gets the int 3.
    putOne(shareId, QStringLiteral("permissions"), QString::number(int(permissions)), int(permissions));
}

void OcsShareJob::setHideDownload(const QString &shareId, bool hideDownload)
{
    putOne(shareId, QStringLiteral("hideDownload"), hideDownload ? QStringLiteral("true") : QStringLiteral("false"),
        hideDownload);
}

} // namespace TLN
