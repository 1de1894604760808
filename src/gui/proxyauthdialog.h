#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace TLN {

/// Asks for the user name and password of a proxy server.
class ProxyAuthDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ProxyAuthDialog(QWidget *parent = nullptr);

    void showProxyAddress(const QString &proxyAddress);
    QString userName() const;
    QString userPassword() const;
    /// Puts the focus into the user field and empties both fields.
    void clearInput();

private:
    QLabel *_proxyAddress = nullptr;
    QLineEdit *_userName = nullptr;
    QLineEdit *_password = nullptr;
    QDialogButtonBox *_buttonBox = nullptr;
};

} // namespace TLN
