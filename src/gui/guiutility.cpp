/*
 * Hands links, mail drafts and folders over to the desktop, and supplies the translated wording
 * for how far files are available locally. The two openers share one pattern: they pass a URL to
 * QDesktopServices and, if that fails, write a log line and show a box when a parent widget was
 * given. No state is kept between calls.
 */
#include "guiutility.h"

#include "platform/desktopsession.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QUrlQuery>

namespace TLN {

Q_LOGGING_CATEGORY(lcUtility, "corvath.gui.utility", QtInfoMsg)

namespace {

// Free functions have no class to take a translation context from, so it is fixed as "utility".
// Translation files must use the same word, or the source text is shown.
QString tr(const char *text)
{
    return QCoreApplication::translate("utility", text);
}

void warnOn(QWidget *parent, const QString &title, const QString &text)
{
    if (parent)
        QMessageBox::warning(parent, title, text, QMessageBox::Ok);
}

} // namespace

bool Utility::openBrowser(const QUrl &url, QWidget *errorWidgetParent)
{
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        qCWarning(lcUtility) << "URL format is not supported, or it has been compromised for:" << url.toString();
        return false;
    }
    // True means only that the desktop took the request, not that a page was loaded.
    if (!QDesktopServices::openUrl(url)) {
        warnOn(errorWidgetParent, tr("Could not open browser"),
            tr("There was an error when launching the browser to go to URL %1. Maybe no default browser is configured?")
                .arg(url.toString()));
        qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << url;
        return false;
    }
    return true;
}

bool Utility::openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent)
{
    QUrl url(QStringLiteral("mailto:"));
    QUrlQuery query;
    // The query class escapes an ampersand inside a value as %26, so a subject such as "A & B"
    // does not end early.
    query.setQueryItems({ { QStringLiteral("subject"), subject }, { QStringLiteral("body"), body } });
    url.setQuery(query);
    if (!QDesktopServices::openUrl(url)) {
        warnOn(errorWidgetParent, tr("Could not open email client"),
            tr("There was an error when launching the email client to create a new message. Maybe no default email "
               "client is configured?"));
        qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << url;
        return false;
    }
    return true;
}

QString Utility::vfsCurrentAvailabilityText(VfsItemAvailability availability)
{
    switch (availability) {
    case VfsItemAvailability::AlwaysLocal:
        return tr("Always available locally");
    case VfsItemAvailability::AllHydrated:
        return tr("Currently available locally");
    case VfsItemAvailability::Mixed:
        return tr("Some available online only");
    case VfsItemAvailability::AllDehydrated:
    case VfsItemAvailability::OnlineOnly:
        return tr("Available online only");
    }
    return {};
}

QString Utility::vfsPinActionText()
{
    return tr("Make always available locally");
}

QString Utility::vfsFreeSpaceActionText()
{
    return tr("Free up local space");
}

void Utility::showInFileManager(const QString &localPath)
{
    // Resolves symbolic links and ".." parts, and gives an empty string when the path does not
    // exist.
    const QString canonical = QFileInfo(localPath).canonicalFilePath();
    if (canonical.isEmpty())
        return;
    if (!Platform::showInFileManager(canonical))
        qCWarning(lcUtility) << "Could not show in the file manager:" << canonical;
}

} // namespace TLN
