#pragma once

#include <QWebEnginePage>

namespace TLN {

/// Pages the login opens in a new window or tab: they go to the user's browser.
class ExternalWebEnginePage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) override;
};

} // namespace TLN
