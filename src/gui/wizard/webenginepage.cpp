#include "wizard/webenginepage.h"

#include "wizard/externalwebenginepage.h"
#include "wizard/webviewloginurl.h"

#include <QLoggingCategory>
#include <QMessageBox>
#include <QWebEngineCertificateError>

namespace TLN {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

WebEnginePage::WebEnginePage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
{
}

QWebEnginePage *WebEnginePage::createWindow(QWebEnginePage::WebWindowType)
{
    // The new window's page lives as long as the login page, so none is left behind.
    return new ExternalWebEnginePage(profile(), this);
}

bool WebEnginePage::acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType, bool)
{
    if (WebViewLoginUrl::mayFollow(url, _enforceHttps))
        return true;
    // Refused at once; the warning does not hold up the page while it waits for OK.
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Security warning"),
        tr("Can not follow non https link on a https website. This might be a security issue. Please contact your administrator"),
        QMessageBox::Ok);
    box->setObjectName(QStringLiteral("securityWarning"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return false;
}

void WebEnginePage::slotCertificateError(const QWebEngineCertificateError &error)
{
    // The user already answered for this server's certificate in the address check; a second
    // question here would let any certificate on the login page through with one click.
    QWebEngineCertificateError answer = error;
    const QList<QSslCertificate> chain = answer.certificateChain();
    if (!chain.isEmpty() && _approvedCertificates.contains(chain.first())) {
        answer.acceptCertificate();
        return;
    }
    qCWarning(lcWizardWebiew) << "Refused the certificate of" << answer.url().host() << answer.description();
    answer.rejectCertificate();
}

} // namespace TLN
