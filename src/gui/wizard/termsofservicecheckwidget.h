#pragma once

#include "ui_termsofservicecheckwidget.h"

#include <QUrl>
#include <QWidget>

class QProgressIndicator;
class QTimer;

namespace TLN {

/// The waiting area of the terms of service page: a countdown to the next check, a busy
/// indicator while one runs, and buttons to open or copy the link to the server's terms.
class TermsOfServiceCheckWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TermsOfServiceCheckWidget(QWidget *parent = nullptr);

    void setUrl(const QUrl &url);
    /// Starts the countdown and opens the terms in the browser.
    void start();
    /// The last check found the terms still not accepted: count down again.
    void termsNotAcceptedYet();

Q_SIGNALS:
    void pollNow();

public Q_SLOTS:
    void slotStyleChanged();
    void slotPollTimerTimeout();
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    void showWaiting();
    void showPolling();
    void startSpinner();
    void stopSpinner(bool showStatusLabel);

    ::Ui::TermsOfServiceCheckWidget _ui;
    QProgressIndicator *_progressIndicator;
    QTimer *_pollTimer;
    int _statusUpdateSkipCount = 0;
    qint64 _secondsLeft = 0;
    qint64 _secondsInterval = 0;
    bool _isBusy = false;
    QUrl _url;
};

} // namespace TLN
