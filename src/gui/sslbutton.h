#pragma once

#include <QPointer>
#include <QSslCertificate>
#include <QToolButton>

class QMenu;

namespace TLN {

class AccountState;

/// The lock button of the account page: says whether and how the connection is encrypted and
/// lists the session's parameters and the server's certificate chain in its menu.
class SslButton : public QToolButton
{
    Q_OBJECT
public:
    explicit SslButton(QWidget *parent = nullptr);
    void setAccountState(AccountState *accountState);

    /// The certificates shown for a peer chain: up to the first system CA, then its trust anchor.
    static QList<QSslCertificate> displayedChain(
        const QList<QSslCertificate> &peerChain, const QList<QSslCertificate> &systemCerts);
    static QString certificateDetails(const QSslCertificate &cert, bool approved);

public Q_SLOTS:
    void slotUpdateMenu();

private:
    QMenu *buildCertMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
        int pos, const QList<QSslCertificate> &systemCaCertificates);

    QPointer<AccountState> _accountState;
    QMenu *_menu = nullptr;
};

} // namespace TLN
