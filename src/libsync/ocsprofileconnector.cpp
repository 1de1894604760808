/*
 * Fetches a user's hovercard as JSON, turns it into a list of actions and then loads an SVG icon
 * for each of them. fetchHovercard() checks the server version and the user id, then sends a
 * request whose reply lands in onHovercardFetched(). That replaces _currentHovercard, starts the
 * icon jobs and announces the card. Each icon arrives later and is matched to its action by index,
 * stored in the card and in the global QPixmapCache, and announced with iconLoaded().
 */
#include "ocsprofileconnector.h"

#include "account.h"
#include "iconjob.h"
#include "networkjobs.h"
#include "theme.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

Q_LOGGING_CATEGORY(lcOcsProfileConnector, "corvath.gui.ocsprofileconnector", QtInfoMsg)

namespace TLN {

namespace {

// Profiles came with server 23.
constexpr int minimumProfileServerVersion = 0x16FFFF;

// Returns a null pixmap for data that can't be rendered, which the caller takes as failure. The
// test looks at the very first bytes, so an SVG that begins with an XML declaration is refused
// too.
QPixmap createPixmapFromSvgData(const QByteArray &iconData)
{
    if (!iconData.startsWith("<svg"))
        return {};
    QSvgRenderer renderer;
    if (!renderer.load(iconData) || !renderer.isValid())
        return {};
    const int size = Theme::isHidpi() ? 32 : 16;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels; without the fill, they would show wherever the SVG
    // paints nothing.
    image.fill(QColor(QStringLiteral("transparent")));
    QPainter painter(&image);
    renderer.render(&painter);
    // The painter must let go of the image before it is converted.
    painter.end();
    return QPixmap::fromImage(image);
}

Hovercard jsonToHovercard(const QJsonArray &jsonDataArray)
{
    Hovercard hovercard;
    hovercard._actions.reserve(static_cast<std::size_t>(jsonDataArray.size()));
    for (const QJsonValue &jsonEntry : jsonDataArray) {
        // Skipped entries leave no gap: for [object, 5, object] the actions get the indexes 0 and
        // 1, so an action's index isn't always its position in the JSON.
        if (!jsonEntry.isObject())
            continue;
        const QJsonObject jsonEntryObject = jsonEntry.toObject();
        const QString iconUrlText = jsonEntryObject.value(QLatin1String("icon")).toString(QStringLiteral("no-icon"));
        HovercardAction action(jsonEntryObject.value(QLatin1String("title")).toString(QStringLiteral("No title")),
            QUrl(iconUrlText, QUrl::TolerantMode),
            QUrl(jsonEntryObject.value(QLatin1String("hyperlink")).toString(QStringLiteral("no-link")),
                QUrl::TolerantMode));
        // The key must be the same string that setHovercardActionIcon() inserts under. On a miss,
        // the icon stays null until its job delivers one.
        QPixmap cached;
        if (QPixmapCache::find(action._iconUrl.toString(), &cached))
            action._icon = cached;
        hovercard._actions.push_back(action);
    }
    return hovercard;
}

} // namespace

HovercardAction::HovercardAction() = default;

HovercardAction::HovercardAction(QString title, QUrl iconUrl, QUrl link)
    : _title(std::move(title))
    , _iconUrl(std::move(iconUrl))
    , _link(std::move(link))
{ }

OcsProfileConnector::OcsProfileConnector(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{ }

void OcsProfileConnector::fetchHovercard(const QString &userId)
{
    // 0x16FFFF is the highest value with 0x16 (22) in its upper part, so 0x170000, for 23 (0x17),
    // is the first to pass.
    if (_account->serverVersionInt() <= minimumProfileServerVersion) {
        qCInfo(lcOcsProfileConnector) << "Server version" << _account->serverVersion()
                                      << "does not support profile page";
        Q_EMIT error();
        return;
    }
    // The user id comes from share data: it must stay one path segment.
    if (userId.isEmpty() || userId.contains(QLatin1Char('/')) || userId == QLatin1String(".")
        || userId == QLatin1String("..")) {
        qCWarning(lcOcsProfileConnector) << "Not a user id:" << userId;
        Q_EMIT error();
        return;
    }
    const QString url = QStringLiteral("/ocs/v2.php/hovercard/v1/%1").arg(userId);
    const auto job = new JsonApiJob(_account, url, this);
    connect(job, &JsonApiJob::jsonReceived, this, &OcsProfileConnector::onHovercardFetched);
    job->start();
}

void OcsProfileConnector::onHovercardFetched(const QJsonDocument &json, int statusCode)
{
    qCDebug(lcOcsProfileConnector) << "Hovercard fetched:" << json;
    if (statusCode != 200) {
        qCInfo(lcOcsProfileConnector) << "Fetching of hovercard finished with status code" << statusCode;
        return;
    }
    // A missing or mistyped level yields an empty object or array, so an unexpected reply ends as
    // a hovercard without actions.
    const QJsonArray actions = json.object()
                                   .value(QLatin1String("ocs"))
                                   .toObject()
                                   .value(QLatin1String("data"))
                                   .toObject()
                                   .value(QLatin1String("actions"))
                                   .toArray();
    // The card must be in place before fetchIcons(), which reads the icon URLs from it.
    _currentHovercard = jsonToHovercard(actions);
    fetchIcons();
    Q_EMIT hovercardFetched();
}

void OcsProfileConnector::fetchIcons()
{
    for (std::size_t i = 0; i < _currentHovercard._actions.size(); ++i)
        startFetchIconJob(i);
}

void OcsProfileConnector::startFetchIconJob(std::size_t hovercardActionIndex)
{
    const auto hovercardAction = _currentHovercard._actions[hovercardActionIndex];
    const auto iconJob = new IconJob(_account, hovercardAction._iconUrl, this);
    // The index is captured, not a reference to the action: a later fetch replaces the vector, and
    // a reference into it would dangle.
    connect(iconJob, &IconJob::jobFinished, iconJob, [this, hovercardActionIndex](const QByteArray &iconData) {
        loadHovercardActionIcon(hovercardActionIndex, iconData);
    });
    connect(iconJob, &IconJob::error, this, [](QNetworkReply::NetworkError errorType) {
        qCWarning(lcOcsProfileConnector) << "Could not fetch icon:" << errorType;
    });
}

void OcsProfileConnector::loadHovercardActionIcon(std::size_t hovercardActionIndex, const QByteArray &iconData)
{
    if (hovercardActionIndex >= _currentHovercard._actions.size()) {
        // The hovercard was replaced meanwhile.
        return;
    }
    const QPixmap icon = createPixmapFromSvgData(iconData);
    if (icon.isNull()) {
        // Only the first 256 bytes are logged, to keep a large reply out of the log.
        qCWarning(lcOcsProfileConnector) << "Could not load Svg icon from data" << iconData.left(256);
        return;
    }
    setHovercardActionIcon(hovercardActionIndex, icon);
}

// The index must be in range; loadHovercardActionIcon() has checked it.
void OcsProfileConnector::setHovercardActionIcon(std::size_t index, const QPixmap &pixmap)
{
    auto &hovercardAction = _currentHovercard._actions[index];
    QPixmapCache::insert(hovercardAction._iconUrl.toString(), pixmap);
    hovercardAction._icon = pixmap;
    // Emitted last, so that a receiver finds the icon in hovercard().
    Q_EMIT iconLoaded(index);
}

} // namespace TLN
