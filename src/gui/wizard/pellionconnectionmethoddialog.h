#pragma once

#include "ui_pellionconnectionmethoddialog.h"

#include <QDialog>
#include <QUrl>

namespace TLN {

/// Asks how to go on after the secure connection to the server failed.
class PellionConnectionMethodDialog : public QDialog
{
    Q_OBJECT
public:
    enum Result { Closed = 0, NoTls = 1, ClientSideTls = 2, Back = 3 };
    explicit PellionConnectionMethodDialog(QWidget *parent = nullptr);
    void setUrl(const QUrl &url);

public Q_SLOTS:
    void returnNoTLS();
    void returnClientSideTLS();
    void returnBack();

private:
    Ui::PellionConnectionMethodDialog _ui;
};

} // namespace TLN
