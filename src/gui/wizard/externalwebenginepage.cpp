#include "wizard/externalwebenginepage.h"

#include "guiutility.h"
#include "wizard/webviewloginurl.h"

#include <QLoggingCategory>

namespace TLN {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

ExternalWebEnginePage::ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
{
}

bool ExternalWebEnginePage::acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType, bool)
{
    // The login page may name any scheme; only web links are handed to the desktop.
    if (WebViewLoginUrl::opensInBrowser(url))
        Utility::openBrowser(url);
    else
        qCWarning(lcWizardWebiew) << "Not opening the link of the login page in a browser:" << url.scheme();
    return false;
}

} // namespace TLN
