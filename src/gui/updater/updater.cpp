#include "updater/updater.h"

#include "configfile.h"
#include "theme.h"
#include "updater/nsisupdater.h"

#include <QLoggingCategory>
#include <QSysInfo>

Q_LOGGING_CATEGORY(lcUpdater, "corvath.gui.updater", QtInfoMsg)

namespace TLN {

namespace {
// The update server of the released client.
const char defaultUpdateUrl[] = "https://updates.tolvane.org";
} // namespace

Updater *Updater::_instance = nullptr;

Updater *Updater::instance()
{
    if (!_instance)
        _instance = create();
    return _instance;
}

QUrlQuery Updater::updateQueryItems()
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("version"), clientVersionString());
    query.addQueryItem(QStringLiteral("platform"), QStringLiteral("win32"));
    query.addQueryItem(QStringLiteral("osRelease"), QSysInfo::productType());
    query.addQueryItem(QStringLiteral("osVersion"), QSysInfo::productVersion());
    query.addQueryItem(QStringLiteral("kernelVersion"), QSysInfo::kernelVersion());
    query.addQueryItem(QStringLiteral("oem"), Theme::instance()->appName());
    query.addQueryItem(QStringLiteral("buildArch"), QSysInfo::buildCpuArchitecture());
    query.addQueryItem(QStringLiteral("currentArch"), QSysInfo::currentCpuArchitecture());
    query.addQueryItem(QStringLiteral("versionsuffix"), Theme::instance()->versionSuffix());
    query.addQueryItem(QStringLiteral("channel"), ConfigFile().currentUpdateChannel());
    return query;
}

QUrl Updater::updateUrl()
{
    const QString fromEnvironment = QString::fromLocal8Bit(qgetenv("TLN_UPDATE_URL"));
    QUrl url(fromEnvironment.isEmpty() ? QString::fromLatin1(defaultUpdateUrl) : fromEnvironment, QUrl::TolerantMode);
    if (!url.isValid() || url.host() == QLatin1String("."))
        return {};
    // The query is ours alone: whatever the address carried is replaced.
    QUrlQuery query = updateQueryItems();
    query.addQueryItem(QStringLiteral("msi"), QStringLiteral("true"));
    url.setQuery(query);
    return url;
}

QString Updater::clientVersionString()
{
    return QStringLiteral("3.16.5.0");
}

qint64 Updater::clientVersionNumber()
{
    return versionNumber(clientVersionString());
}

qint64 Updater::versionNumber(const QString &version)
{
    if (version.isEmpty())
        return 0;
    qint64 parts[4] = { 0, 0, 0, 0 };
    const QStringList fields = version.split(QLatin1Char('.'));
    for (int i = 0; i < 4 && i < fields.size(); ++i) {
        bool ok = false;
        // Like "%d": the leading digits count, the first field that has none ends the number.
        QString digits;
        for (const QChar c : fields.at(i)) {
            if (!c.isDigit())
                break;
            digits += c;
        }
        parts[i] = digits.toLongLong(&ok);
        if (!ok || digits.size() != fields.at(i).size())
            break;
    }
    return (parts[0] << 56) | (parts[1] << 48) | (parts[2] << 40) | parts[3];
}

Updater *Updater::create()
{
    const QUrl url = updateUrl();
    qCDebug(lcUpdater) << url;
    if (url.isEmpty()) {
        qCWarning(lcUpdater) << "Not a valid updater URL, will not do update check";
        return nullptr;
    }
    return new NSISUpdater(url);
}

} // namespace TLN
