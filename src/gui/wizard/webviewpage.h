#pragma once

#include "wizard/abstractcredentialswizardpage.h"

#include <QSize>

namespace TLN {

class PellionWizard;
class WebView;

/// The embedded web login: the server's login page inside the wizard; the login it ends with
/// becomes the account's credentials.
class WebViewPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit WebViewPage(QWidget *parent = nullptr);

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override { return false; }
    int nextId() const override;
    AbstractCredentials *getCredentials() const override;
    void setConnected();

Q_SIGNALS:
    void connectToPLUrl(const QString &url);

public Q_SLOTS:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

private:
    bool tryToSetWizardSize(int width, int height);

    PellionWizard *_wizard;
    WebView *_webView;
    QString _user;
    QString _pass;
    QSize _originalWizardSize;
};

} // namespace TLN
