#pragma once

#include "creds/httpcredentials.h"

#include <QPointer>

#include <QInputDialog>

namespace TLN {

class Account;

/// The program's credentials of the kind "http": a user name and password with an optional
/// client certificate. When the server refuses them, a password window asks the user again.
class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT
public:
    HttpCredentialsGui() = default;
    HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle = {},
        const QByteArray &clientCertPassword = {});
    ~HttpCredentialsGui() override;

    /// Asks for the password without blocking; ends with asked().
    void askFromUser() override;

    /// The rich-text hint that leads to the server's page for app passwords; empty for servers
    /// older than version 11.
    static QString requestAppPasswordText(const Account *account);

    /// The prompt of the password window as it stands now.
    QString dialogPrompt() const;
    /// The password window while it is open.
    QInputDialog *dialog() const { return _dialog; }

public Q_SLOTS:
    void askFromUserAsync();
    void showDialog();

private:
    QPointer<QInputDialog> _dialog;
};

} // namespace TLN
