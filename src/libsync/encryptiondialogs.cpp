/*
 * Shows modal dialogs for the recovery phrase and the token's PIN, and a warning when the PIN is
 * refused. Each call blocks in exec() until the user answers, and the two questions write to the
 * caller's string only when accepted.
 */
#include "encryptiondialogs.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace TLN {

void EncryptionDialogs::install()
{
    // The function-local static is built on the first call and lives until the process ends, so
    // the registered pointer stays valid.
    static EncryptionDialogs dialogs;
    EncryptionPrompts::setInstance(&dialogs);
}

bool EncryptionDialogs::askPassphrase(const QString &title, const QString &prompt, QString &text)
{
    QInputDialog dialog;
    dialog.setObjectName(QStringLiteral("e2ePassphraseDialog"));
    dialog.setWindowTitle(title);
    dialog.setLabelText(prompt);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Normal);
    // Twelve words: wide enough to see the whole phrase while typing it.
    if (auto edit = dialog.findChild<QLineEdit *>())
        edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(QLatin1Char('m')) * 50);
    // The caller's text is offered as the starting value, so an earlier entry can be corrected.
    dialog.setTextValue(text);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    text = dialog.textValue();
    return true;
}

bool EncryptionDialogs::askPin(QWidget *parent, const QString &title, const QString &label, QString &pin)
{
    QInputDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("e2ePinDialog"));
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    // Unlike the passphrase, a PIN passed in is not shown again.
    dialog.setTextValue(QString());
    if (dialog.exec() != QDialog::Accepted)
        return false;
    pin = dialog.textValue();
    return true;
}

void EncryptionDialogs::showPinRejected(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("e2ePinFailedBox"));
    box.exec();
}

} // namespace TLN
