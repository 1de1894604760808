#include "proxyauthdialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace TLN {

ProxyAuthDialog::ProxyAuthDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("ProxyAuthDialog"));
    setWindowTitle(tr("Proxy authentication required"));
    resize(351, 141);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto grid = new QGridLayout(this);
    auto intro = new QLabel(tr("The proxy server needs a username and password."), this);
    intro->setObjectName(QStringLiteral("label"));
    grid->addWidget(intro, 0, 0, 1, 2);
    grid->setRowMinimumHeight(1, 6);
    grid->addWidget(new QLabel(tr("Proxy:"), this), 2, 0);
    _proxyAddress = new QLabel(this);
    _proxyAddress->setObjectName(QStringLiteral("proxyAddress"));
    _proxyAddress->setTextFormat(Qt::PlainText);
    grid->addWidget(_proxyAddress, 2, 1);
    grid->addWidget(new QLabel(tr("Username:"), this), 3, 0);
    _userName = new QLineEdit(this);
    _userName->setObjectName(QStringLiteral("usernameEdit"));
    grid->addWidget(_userName, 3, 1);
    grid->addWidget(new QLabel(tr("Password:"), this), 4, 0);
    _password = new QLineEdit(this);
    _password->setObjectName(QStringLiteral("passwordEdit"));
    _password->setEchoMode(QLineEdit::Password);
    grid->addWidget(_password, 4, 1);
    _buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    grid->addWidget(_buttonBox, 5, 0, 1, 2);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void ProxyAuthDialog::showProxyAddress(const QString &proxyAddress)
{
    _proxyAddress->setText(proxyAddress);
}

QString ProxyAuthDialog::userName() const
{
    return _userName->text();
}

QString ProxyAuthDialog::userPassword() const
{
    return _password->text();
}

void ProxyAuthDialog::clearInput()
{
    _userName->setFocus(Qt::OtherFocusReason);
    _userName->clear();
    _password->clear();
}

} // namespace TLN
