/*
 * Decides at once for modes that need no question and otherwise opens a message box whose result
 * goes to the callback. The callback may therefore run before the function returns or much later
 * from the event loop, and callers must cope with both.
 */
#include "vfsmodeconfirmation.h"

#include "vfs.h"

#include <QMessageBox>
#include <QPushButton>

namespace TLN {

// Passes the best mode of this machine to the overload below, which holds all the decisions.
void confirmVirtualFilesMode(QWidget *receiver, std::function<void(bool)> callback)
{
    confirmVirtualFilesMode(receiver, bestAvailableVfsMode(), std::move(callback));
}

void confirmVirtualFilesMode(QWidget *receiver, Vfs::Mode mode, std::function<void(bool)> callback)
{
    // Answers during the call, without a box.
    if (mode == Vfs::WindowsCfApi) {
        callback(true);
        return;
    }
    // Vfs::Off ends here too: the callback gets false and the user sees nothing.
    if (mode != Vfs::WithSuffix) {
        callback(false);
        return;
    }
    const QString text
        = QObject::tr("When the \"virtual files\" mode is enabled no files will be downloaded initially. "
                      "Instead, a tiny \"%1\" file will be created for each file that exists on the server. "
                      "The contents can be downloaded by running these files or by using their context menu.")
              .arg(QStringLiteral(".tolvane"))
        + QStringLiteral("\n\n")
        + QObject::tr("The virtual files mode is mutually exclusive with selective sync. Currently unselected folders "
                      "will be translated to online-only folders and your selective sync settings will be reset.")
        + QStringLiteral("\n\n")
        + QObject::tr("Switching to this mode will abort any currently running synchronization.")
        + QStringLiteral("\n\n")
        + QObject::tr(
            "This is a new, experimental mode. If you decide to use it, please report any issues that come up.");
    // The receiver is both the parent of the box and the context of the connection below. It must
    // not be null, since Qt makes no connection without a receiver.
    auto *box = new QMessageBox(QMessageBox::Warning, QObject::tr("Enable experimental feature?"), text,
        QMessageBox::NoButton, receiver);
    box->setObjectName(QStringLiteral("confirmVirtualFilesMode"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Kept so that the handler can compare the clicked button with it; the dialog's result code is
    // not used.
    QPushButton *enable
        = box->addButton(QObject::tr("Enable experimental placeholder mode"), QMessageBox::AcceptRole);
    box->addButton(QObject::tr("Stay safe"), QMessageBox::RejectRole);
    // Every way of closing the box answers, so a checked box is unchecked again after "Stay safe"
    // or Escape.
    QObject::connect(box, &QMessageBox::finished, receiver,
        [box, enable, callback] { callback(box->clickedButton() == enable); });
    // Returns immediately, unlike exec(). The handler holds its own copy of the callback, but
    // whatever the callback refers to must still exist when the box closes.
    box->open();
}

} // namespace TLN
