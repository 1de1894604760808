#pragma once

// A test server with the tray's apps and a connected account that the tray's user model knows.

#include "../foldermanager/foldertestsupport.h"
#include "systray.h"
#include "trayhandler.h"
#include "user.h"
#include "usermodel.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

namespace TLN::Test {

/// Collects the URLs the program asks the desktop to open (files and browsers).
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    UrlCatcher()
    {
        for (const char *scheme : { "file", "http", "https", "mailto" })
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
    ~UrlCatcher() override
    {
        for (const char *scheme : { "file", "http", "https", "mailto" })
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl &url) { urls.append(url); }
};

/// The requests of the log whose decoded path contains `path`, with that method (any when empty).
inline QList<TestServer::LoggedRequest> requestsTo(
    const TestServer::CorvathTestServer &server, const QString &path, const QByteArray &method = {})
{
    QList<TestServer::LoggedRequest> found;
    for (const auto &request : server.requestLog()) {
        if (request.path.contains(path) && (method.isEmpty() || request.method == method))
            found.append(request);
    }
    return found;
}

inline QJsonObject serverNotification(
    qint64 id, const QString &objectType = QStringLiteral("remote"), const QJsonObject &extra = {})
{
    QJsonObject object { { QStringLiteral("notification_id"), id }, { QStringLiteral("object_type"), objectType },
        { QStringLiteral("subject"), QStringLiteral("Notification %1").arg(id) },
        { QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

inline QJsonObject serverActivity(qint64 id, const QString &type = QStringLiteral("file_created"))
{
    return QJsonObject { { QStringLiteral("activity_id"), id }, { QStringLiteral("type"), type },
        { QStringLiteral("subject"), QStringLiteral("Activity %1").arg(id) },
        { QStringLiteral("object_type"), QStringLiteral("files") },
        { QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().addSecs(-id).toString(Qt::ISODate) } };
}

} // namespace TLN::Test
