#pragma once

#include "account.h"
#include "creds/flow2auth.h"
#include "ui_flow2authwidget.h"

#include <QPointer>
#include <QWidget>

class QProgressIndicator;

namespace TLN {

class Account;

/// Shows one browser login in progress: a status line with the countdown, buttons that open or
/// copy the login link again, and the error line. The account set-up and the re-login dialog
/// host it.
class Flow2AuthWidget : public QWidget
{
    Q_OBJECT
public:
    explicit Flow2AuthWidget(QWidget *parent = nullptr);
    ~Flow2AuthWidget() override;

    /// Replaces the running flow by a new one for `account`; a null account only drops it.
    void startAuth(Account *account);
    /// The running flow, null when none.
    Flow2Auth *flow() const { return _asyncAuth; }

Q_SIGNALS:
    void authResult(
        TLN::Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword);
    void pollNow();

public Q_SLOTS:
    void slotAuthResult(
        TLN::Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword);
    void slotPollNow();
    void slotStatusChanged(TLN::Flow2Auth::PollStatus status, int secondsLeft);
    void slotStyleChanged();
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    void startSpinner();
    void stopSpinner(bool showStatusLabel);

    QPointer<Account> _account;
    QPointer<Flow2Auth> _asyncAuth;
    ::Ui::Flow2AuthWidget _ui;
    QProgressIndicator *_progressIndicator;
    int _statusUpdateSkipCount = 0;
};

} // namespace TLN
