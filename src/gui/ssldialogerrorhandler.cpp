/*
 * Turns a failed certificate check into a yes or no from the user. Unless a question is already
 * open, approved certificates pass at once; for others a dialog runs its own event loop inside
 * handleErrors(), and that loop can start further calls for the same account. Those find the open
 * question in a table keyed by account, wait in a nested loop and take over its answer.
 */
#include "ssldialogerrorhandler.h"

#include "sslerrordialog.h"

#include <QEventLoop>
#include <QHash>
#include <QLoggingCategory>
#include <QPointer>

namespace TLN {

Q_LOGGING_CATEGORY(lcSslDialogErrorHandler, "corvath.gui.sslerrorhandler", QtInfoMsg)

namespace {
/// The question open for an account: requests failing meanwhile (a sync asks many things at
/// once) wait for its answer instead of opening a dialog each.
struct OpenQuestion
{
    // Points at a dialog on the stack of the first call and turns null when that call returns.
    QPointer<SslErrorDialog> dialog;
    bool answered = false;
    bool trusted = false;
    QList<QSslCertificate> certificates;
};

QHash<const Account *, std::shared_ptr<OpenQuestion>> &openQuestions()
{
    static QHash<const Account *, std::shared_ptr<OpenQuestion>> questions;
    return questions;
}
} // namespace

bool SslDialogErrorHandler::handleErrors(
    QList<QSslError> errors, const QSslConfiguration &configuration, QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(configuration);
    if (!certs) {
        qCCritical(lcSslDialogErrorHandler) << "Certs parameter required but is NULL!";
        return false;
    }
    const Account *key = account.data();
    if (const auto open = openQuestions().value(key); open && open->dialog) {
        qCInfo(lcSslDialogErrorHandler) << "Waiting for the certificate question already open for" << account->url();
        QEventLoop wait;
        QObject::connect(open->dialog, &QDialog::finished, &wait, &QEventLoop::quit);
        QObject::connect(open->dialog, &QObject::destroyed, &wait, &QEventLoop::quit);
        // Once answered, finished() has already fired, so the stored answer is read without
        // waiting.
        if (!open->answered)
            wait.exec();
        if (!open->trusted)
            return false;
        *certs = open->certificates;
        return true;
    }

    SslErrorDialog dialog(account);
    if (dialog.checkCertificates(errors)) {
        *certs = dialog.untrustedCertificates();
        return true;
    }
    // Shared ownership lets waiting calls read the answer after the table entry is removed and the
    // dialog is gone.
    auto question = std::make_shared<OpenQuestion>();
    question->dialog = &dialog;
    openQuestions().insert(key, question);
    // The answer is taken when the dialog finishes, before any waiting call reads it.
    QObject::connect(&dialog, &QDialog::finished, &dialog, [question, &dialog](int result) {
        question->answered = true;
        question->trusted = result == QDialog::Accepted && dialog.trustConnection();
        question->certificates = dialog.untrustedCertificates();
    });
    dialog.exec();
    openQuestions().remove(key);
    if (!question->trusted)
        return false;
    *certs = question->certificates;
    return true;
}

} // namespace TLN
