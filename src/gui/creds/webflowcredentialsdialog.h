#pragma once

#include "creds/flow2auth.h"
#include "wizard/flow2authwidget.h"
#include "wizard/webview.h"

#include <QDialog>
#include <QPointer>
#include <QUrl>

class QLabel;
class QVBoxLayout;

namespace TLN {

class Account;

/// The re-login window of browser-login credentials: it says why the user has to log in again
/// and runs the browser login (or, for servers without it, shows the server's login page).
class WebFlowCredentialsDialog : public QDialog
{
    Q_OBJECT
public:
    WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent = nullptr);

    void setInfoText(const QString &msg);
    void setLoginUrl(const QUrl &url);
    Flow2AuthWidget *flow2AuthWidget() const { return _flow2AuthWidget; }

Q_SIGNALS:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
    void styleChanged();
    void onActivate();
    void onClose();

public Q_SLOTS:
    void slotFlow2AuthResult(
        TLN::Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword);
    void slotShowSettingsDialog();

protected:
    void closeEvent(QCloseEvent *e) override;
    /// Escape closes the window as its title bar would, so that the login is cancelled.
    void reject() override;
    void changeEvent(QEvent *) override;

private:
    bool _useFlow2;
    QPointer<Flow2AuthWidget> _flow2AuthWidget;
    QPointer<WebView> _webView;
    QVBoxLayout *_layout = nullptr;
    QVBoxLayout *_containerLayout = nullptr;
    QLabel *_infoLabel = nullptr;
    QLabel *_errorLabel = nullptr;
};

} // namespace TLN
