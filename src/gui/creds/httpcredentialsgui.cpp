/*
 * Asks the user for a new password when the server refuses the stored one. askFromUser() waits
 * briefly, askFromUserAsync() then finds out which login the server takes, and only basic
 * authentication opens the window in showDialog(). Accepting stores and persists the password
 * before asked() goes out; cancelling or another login type ends with asked() alone, the
 * credentials unchanged. A window that is already open is only raised, and its closing answers
 * both requests.
 */
#include "httpcredentialsgui.h"

#include "account.h"
#include "checkserverjob.h"
#include "common/utility.h"
#include "guiutility.h"
#include "theme.h"

#include <QCoreApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcHttpCredentialsGui, "corvath.sync.credentials.http.gui", QtInfoMsg)

namespace TLN {

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
    const QByteArray &clientCertPassword)
    : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
{ }

HttpCredentialsGui::~HttpCredentialsGui()
{
    // The window has no parent; credentials that end after the application find none to delete.
    if (QCoreApplication::instance())
        delete _dialog;
}

void HttpCredentialsGui::askFromUser()
{
    // Later, so that the refused request has finished before the question comes.
    QTimer::singleShot(100, this, &HttpCredentialsGui::askFromUserAsync);
}

void HttpCredentialsGui::askFromUserAsync()
{
    // The account may be gone after the delay; asked() still ends the request, so that nobody
    // waits for it.
    if (!_account) {
        Q_EMIT asked();
        return;
    }
    auto job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    connect(job, &DetermineAuthTypeJob::authType, this, [this](DetermineAuthTypeJob::AuthType type) {
        if (type == DetermineAuthTypeJob::Basic) {
            showDialog();
            return;
        }
        // A server that no longer takes a password gets no window; the account goes on as when
        // the user cancels.
        qCWarning(lcHttpCredentialsGui) << "Bad http auth type:" << type;
        Q_EMIT asked();
    });
    job->start();
}

QString HttpCredentialsGui::dialogPrompt() const
{
    // The three values are put in by one arg() call, so a user name such as "%3" is shown as it
    // stands and not replaced. They are escaped because the label shows rich text.
    QString msg = tr("Please enter %1 password:<br>"
                     "<br>"
                     "Username: %2<br>"
                     "Account: %3<br>")
                      .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(_user),
                          Utility::escape(_account ? _account->displayName() : QString()));
    const QString hint = _account ? requestAppPasswordText(_account) : QString();
    if (!hint.isEmpty())
        msg += QLatin1String("<br>") + hint + QLatin1String("<br>");
    if (!_fetchErrorString.isEmpty()) {
        msg += QLatin1String("<br>")
            + tr("Reading from keychain failed with error: \"%1\"").arg(Utility::escape(_fetchErrorString))
            + QLatin1String("<br>");
    }
    return msg;
}

void HttpCredentialsGui::showDialog()
{
    if (_dialog) {
        _dialog->raise();
        return;
    }
    _dialog = new QInputDialog;
    _dialog->setObjectName(QStringLiteral("passwordDialog"));
    // The window is deleted on closing and the QPointer turns null, so the next question builds a
    // new window with a fresh prompt.
    _dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    _dialog->setWindowTitle(tr("Enter Password"));
    _dialog->setLabelText(dialogPrompt());
    _dialog->setTextValue(_previousPassword);
    _dialog->setTextEchoMode(QLineEdit::Password);
    // The input dialog creates its label on demand, so the search comes after the label text was
    // set.
    if (auto label = _dialog->findChild<QLabel *>()) {
        label->setOpenExternalLinks(false);
        label->setTextFormat(Qt::RichText);
        // Links go through the program's browser check, which opens only web pages.
        connect(label, &QLabel::linkActivated, this, [](const QString &link) { Utility::openBrowser(QUrl(link)); });
    }
    connect(_dialog, &QDialog::finished, this, [this](int result) {
        if (result == QDialog::Accepted && _dialog) {
            _password = _dialog->textValue();
            _ready = true;
            persist();
        }
        Q_EMIT asked();
    });
    _dialog->open();
}

QString HttpCredentialsGui::requestAppPasswordText(const Account *account)
{
    // Tested from newest to oldest: 12.0.4 fails the first test and takes the path for 12.
    const int version = account->serverVersionInt();
    QString path;
    if (version >= Account::makeServerVersion(13, 0, 0))
        path = QStringLiteral("/index.php/settings/user/security");
    else if (version >= Account::makeServerVersion(12, 0, 0))
        path = QStringLiteral("/index.php/settings/personal#security");
    else if (version >= Account::makeServerVersion(11, 0, 0))
        path = QStringLiteral("/index.php/settings/user/security#security");
    else
        return {};
    // The paths begin with a slash, so a URL ending in "/cloud/" loses its last one and the link
    // does not hold two in a row.
    QString url = account->url().toString();
    if (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return tr("<a href=\"%1\">Click here</a> to request an app password from the web interface.").arg(url + path);
}

} // namespace TLN
