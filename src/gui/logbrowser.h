#pragma once

#include <QDialog>

namespace TLN {

/// The "Log Output" window: switches debug logging into a temporary folder on and off and
/// opens that folder.
class LogBrowser : public QDialog
{
    Q_OBJECT
public:
    explicit LogBrowser(QWidget *parent = nullptr);

public Q_SLOTS:
    void togglePermanentLogging(bool enabled);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void openLogFolder();
};

} // namespace TLN
