/*
 * Declares the wizard page whose login is completed in the browser, with signals that pass polling
 * and style changes on to its widget.
 */
#pragma once

#include "creds/flow2auth.h"
#include "wizard/abstractcredentialswizardpage.h"

namespace TLN {

class Flow2AuthWidget;
class PellionWizard;

/// The browser login: the user grants access in the browser, the server hands out an app password.
class Flow2AuthCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    Flow2AuthCredsPage();

    AbstractCredentials *getCredentials() const override;
    void initializePage() override;
    void cleanupPage() override;
    // QWizard enables Next by this value, so the user cannot go forward by hand; the page is left
    // by code once the login has worked.
    bool isComplete() const override { return false; }
    int nextId() const override;
    void setConnected();
    Flow2AuthWidget *flow2AuthWidget() const { return _widget; }

Q_SIGNALS:
    void connectToPLUrl(const QString &url);
    void pollNow();
    void styleChanged();

public Q_SLOTS:
    void slotFlow2AuthResult(TLN::Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword);
    void slotPollNow();
    void slotStyleChanged();

private:
    PellionWizard *pellionWizard() const;
    Flow2AuthWidget *_widget;
    // Both are empty until a login succeeds, and cleanupPage() empties them again.
    QString _user;
    QString _appPassword;
};

} // namespace TLN
