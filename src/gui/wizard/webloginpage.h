#pragma once

#include <QList>
#include <QSizeF>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace TLN {

/// The embedded login page as the web engine's own library builds it. The program loads that
/// library only when a login page is shown: the engine is large, and most runs never need it.
class WebLoginPage
{
public:
    using LoginCaught = std::function<void(const QString &user, const QString &password, const QString &host)>;
    using SizeKnown = std::function<void(const QSizeF &size)>;
    using OpenInBrowser = std::function<void(const QUrl &url)>;

    virtual ~WebLoginPage() = default;
    /// The page's widget, a child of the parent it was made for.
    virtual QWidget *widget() = 0;
    virtual void setUrl(const QUrl &url) = 0;
    virtual void setApprovedCertificates(const QList<QSslCertificate> &certificates) = 0;
    /// What the page reports: the login's result, its first contents size, and links for the browser.
    virtual void setHandlers(LoginCaught loginCaught, SizeKnown sizeKnown, OpenInBrowser openInBrowser) = 0;
};

/// The name of the library's function that makes a page: `WebLoginPage *(QWidget *parent)`.
inline constexpr const char *webLoginPageFactoryName = "tlnCreateWebLoginPage";

} // namespace TLN
