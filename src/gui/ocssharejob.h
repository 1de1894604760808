#pragma once

#include "ocsjob.h"
#include "sharemanager.h"

#include <QDate>
#include <QMap>
#include <QVariant>

namespace TLN {

/// Ids of the client's pseudo-shares in the share model, the API paths of the sharing code and the
/// program's other global texts.
extern const QString internalLinkShareId;
extern const QString placeholderLinkShareId;
extern const QString secureFileDropPlaceholderLinkShareId;
extern const QString sharesApiPath;
extern const QString notificationsApiPath;
/// The updater's state in the settings file; stored settings rely on these exact keys.
extern const QString autoUpdateAttemptedC;
extern const QString updateAvailableC;
extern const QString updateTargetVersionC;
extern const QString updateTargetVersionStringC;

/// One request to the server's shares API. `_value` is what a property change sent; it comes
/// back with shareJobFinished so that the receiver need not parse the reply for it.
class OcsShareJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsShareJob(AccountPtr account);

    void getShares(const QString &path, const QMap<QString, QString> &params = {});
    void getSharedWithMe(const QString &path);
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password);
    void createShare(const QString &path, Share::ShareType shareType, const QString &shareWith,
        Share::Permissions permissions, const QString &password = {});
    void deleteShare(const QString &shareId);
    void setExpireDate(const QString &shareId, const QDate &date);
    void setPassword(const QString &shareId, const QString &password);
    void setNote(const QString &shareId, const QString &note);
    void setName(const QString &shareId, const QString &name);
    void setLabel(const QString &shareId, const QString &label);
    void setPermissions(const QString &shareId, Share::Permissions permissions);
    void setHideDownload(const QString &shareId, bool hideDownload);

Q_SIGNALS:
    void shareJobFinished(QJsonDocument reply, QVariant value);

private Q_SLOTS:
    void jobDone(QJsonDocument reply);

private:
    void putOne(const QString &shareId, const QString &name, const QString &value, const QVariant &sent);

    QVariant _value;
};

} // namespace TLN
