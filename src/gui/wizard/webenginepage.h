#pragma once

#include <QList>
#include <QSslCertificate>
#include <QWebEnginePage>

class QWebEngineCertificateError;

namespace TLN {

/// The login page: stays on https once it started there, and accepts a failing certificate
/// only when the user approved exactly that one for the server.
class WebEnginePage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit WebEnginePage(QWebEngineProfile *profile, QObject *parent = nullptr);

    void setEnforceHttps(bool enforceHttps) { _enforceHttps = enforceHttps; }
    void setApprovedCertificates(const QList<QSslCertificate> &certificates) { _approvedCertificates = certificates; }

public Q_SLOTS:
    void slotCertificateError(const QWebEngineCertificateError &error);

protected:
    QWebEnginePage *createWindow(QWebEnginePage::WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) override;

private:
    bool _enforceHttps = false;
    QList<QSslCertificate> _approvedCertificates;
};

} // namespace TLN
