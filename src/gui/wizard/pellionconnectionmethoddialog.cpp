/*
 * Each of the three buttons ends the dialog through done() with its own Result value, which the
 * caller gets back from exec(). Closing the window instead yields QDialog::Rejected, 0, the same
 * number as Closed, so a caller can treat it as no choice.
 */
#include "wizard/pellionconnectionmethoddialog.h"

#include "common/utility.h"

#include <QPushButton>

namespace TLN {

PellionConnectionMethodDialog::PellionConnectionMethodDialog(QWidget *parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint)
{
    _ui.setupUi(this);
    connect(_ui.btnNoTLS, &QPushButton::clicked, this, &PellionConnectionMethodDialog::returnNoTLS);
    connect(_ui.btnClientSideTLS, &QPushButton::clicked, this, &PellionConnectionMethodDialog::returnClientSideTLS);
    connect(_ui.btnBack, &QPushButton::clicked, this, &PellionConnectionMethodDialog::returnBack);
}

void PellionConnectionMethodDialog::setUrl(const QUrl &url)
{
    // The label renders HTML, so the address is escaped before it goes into the markup.
    _ui.label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address <em>%1</em>. How do you wish to proceed?</p></body></html>")
                           .arg(Utility::escape(url.toDisplayString())));
}

void PellionConnectionMethodDialog::returnNoTLS()
{
    done(NoTls);
}

void PellionConnectionMethodDialog::returnClientSideTLS()
{
    done(ClientSideTls);
}

void PellionConnectionMethodDialog::returnBack()
{
    done(Back);
}

} // namespace TLN
