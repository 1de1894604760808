/*
 * Shows the connection security of one account as a tool button with a drop-down menu. Setting the
 * account state picks the icon and tooltip or hides the button, while the menu is filled anew from
 * that stored state each time it is about to open. For https, the peer's certificates are cut or
 * extended to a chain that ends at a system root where one is found, and each certificate becomes
 * a submenu holding an HTML table of its details.
 */
#include "sslbutton.h"

#include "account.h"
#include "accountstate.h"
#include "utility.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QSslConfiguration>
#include <QWidgetAction>

Q_LOGGING_CATEGORY(lcSsl, "corvath.gui.ssl", QtInfoMsg)

namespace TLN {

namespace {

// Puts the value into the HTML as it stands, so callers must escape it first. An empty value
// yields no row at all, which keeps absent certificate fields out of the table.
QString addCertDetailsField(const QString &key, const QString &value)
{
    if (value.isEmpty())
        return {};
    return QLatin1String("<tr><td style=\"vertical-align: top;\"><b>") + key
        + QLatin1String("</b></td><td style=\"vertical-align: bottom;\">") + value + QLatin1String("</td></tr>");
}

QString joined(const QStringList &values)
{
    return Utility::escape(values.join(QLatin1Char(';')));
}

// Compares names only, the common name and organizational unit of issuer and subject; no signature
// is checked. The result serves just to word a menu title.
bool isSelfSigned(const QSslCertificate &cert)
{
    return cert.issuerInfo(QSslCertificate::CommonName) == cert.subjectInfo(QSslCertificate::CommonName)
        && cert.issuerInfo(QSslCertificate::OrganizationalUnitName)
        == cert.subjectInfo(QSslCertificate::OrganizationalUnitName);
}

} // namespace

SslButton::SslButton(QWidget *parent)
    : QToolButton(parent)
{
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    _menu = new QMenu(this);
    _menu->setObjectName(QStringLiteral("sslMenu"));
    // Filling the menu at this moment means it reflects the account as it is on opening, so
    // nothing has to refresh it when the connection changes.
    connect(_menu, &QMenu::aboutToShow, this, &SslButton::slotUpdateMenu);
    setMenu(_menu);
}

QString SslButton::certificateDetails(const QSslCertificate &cert, bool approved)
{
    QStringList altNames;
    const auto alternates = cert.subjectAlternativeNames();
    for (auto it = alternates.cbegin(); it != alternates.cend(); ++it)
        altNames.append(it.value());
    // The digest has 32 bytes, thus 64 hex digits; they are split into two halves of 32 so that
    // the fingerprint takes two lines in the table.
    QString sha256 = QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex());
    const QString sha256First
        = Utility::escape(Utility::formatFingerprint(sha256.left(sha256.size() / 2).toLatin1(), false));
    const QString sha256Second
        = Utility::escape(Utility::formatFingerprint(sha256.mid(sha256.size() / 2).toLatin1(), false));
    const QString sha1
        = Utility::escape(Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha1).toHex(), false));

    QString details;
    details += QLatin1String("<html><body>");
    details += SslButton::tr("<h3>Certificate Details</h3>");
    details += QLatin1String("<table>");
    details += addCertDetailsField(
        SslButton::tr("Common Name (CN):"), joined(cert.subjectInfo(QSslCertificate::CommonName)));
    // Escaping has to come before the line breaks go in, or the tags themselves would be escaped.
    // The names "a.example" and "b.example" become "a.example<br/>b.example".
    details += addCertDetailsField(SslButton::tr("Subject Alternative Names:"),
        Utility::escape(altNames.join(QLatin1Char(' '))).replace(QLatin1Char(' '), QLatin1String("<br/>")));
    details += addCertDetailsField(
        SslButton::tr("Organization (O):"), joined(cert.subjectInfo(QSslCertificate::Organization)));
    details += addCertDetailsField(
        SslButton::tr("Organizational Unit (OU):"), joined(cert.subjectInfo(QSslCertificate::OrganizationalUnitName)));
    details += addCertDetailsField(
        SslButton::tr("State/Province:"), joined(cert.subjectInfo(QSslCertificate::StateOrProvinceName)));
    details += addCertDetailsField(SslButton::tr("Country:"), joined(cert.subjectInfo(QSslCertificate::CountryName)));
    details += addCertDetailsField(SslButton::tr("Serial:"), Utility::escape(QString::fromLatin1(cert.serialNumber())));
    details += QLatin1String("</table>");

    details += SslButton::tr("<h3>Issuer</h3>");
    details += QLatin1String("<table>");
    // An issuer without a common name is shown by its organizational unit; when both are empty,
    // the row drops out.
    QString issuer = cert.issuerInfo(QSslCertificate::CommonName).join(QLatin1Char(';'));
    if (issuer.isEmpty())
        issuer = cert.issuerInfo(QSslCertificate::OrganizationalUnitName).join(QLatin1Char(';'));
    details += addCertDetailsField(SslButton::tr("Issuer:"), Utility::escape(issuer));
    details += addCertDetailsField(
        SslButton::tr("Issued on:"), Utility::escape(cert.effectiveDate().date().toString(Qt::TextDate)));
    details += addCertDetailsField(
        SslButton::tr("Expires on:"), Utility::escape(cert.expiryDate().date().toString(Qt::TextDate)));
    details += QLatin1String("</table>");

    details += SslButton::tr("<h3>Fingerprints</h3>");
    details += QLatin1String("<table>");
    details += addCertDetailsField(SslButton::tr("SHA-256:"), sha256First + QLatin1String("<br/>") + sha256Second);
    details += addCertDetailsField(SslButton::tr("SHA-1:"), sha1);
    details += QLatin1String("</table>");
    if (approved)
        details += SslButton::tr("<p><b>Note:</b> This certificate was manually approved</p>");
    details += QLatin1String("</body></html>");
    return details;
}

// Builds the submenu for one certificate. The position is its depth in the displayed chain,
// counted from 0 at the trust anchor, and affects only the indentation of the title.
QMenu *SslButton::buildCertMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
    int pos, const QList<QSslCertificate> &systemCaCertificates)
{
    QString cn = cert.subjectInfo(QSslCertificate::CommonName).join(QLatin1Char(';'));
    if (cn.isEmpty())
        cn = cert.subjectInfo(QSslCertificate::OrganizationalUnitName).join(QLatin1Char(';'));
    // A certificate among the system roots keeps its bare name, since being self-signed is normal
    // there; the suffix marks only those from elsewhere.
    if (!systemCaCertificates.contains(cert))
        cn = isSelfSigned(cert) ? tr("%1 (self-signed)").arg(cn) : tr("%1").arg(cn);

    auto *menu = new QMenu(parent);
    // Two spaces for each level: position 0 has none, position 2 has four, so the titles read as a
    // tree.
    menu->setTitle(QString(2 * pos, QLatin1Char(' ')) + cn);
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("certificateDetails"));
    label->setStyleSheet(QStringLiteral("QLabel { padding: 8px; }"));
    label->setTextFormat(Qt::RichText);
    label->setText(certificateDetails(cert, userApproved.contains(cert)));
    auto *action = new QWidgetAction(menu);
    // The action takes ownership of the label here, so the label goes when the action does.
    action->setDefaultWidget(label);
    menu->addAction(action);
    return menu;
}

void SslButton::setAccountState(AccountState *accountState)
{
    // Without a connected account the button only hides; the stored state is left as it was and
    // changes only on the path below.
    if (!accountState || !accountState->isConnected()) {
        setVisible(false);
        return;
    }
    setVisible(true);
    _accountState = accountState;
    const AccountPtr account = _accountState->account();
    if (account->url().scheme() == QLatin1String("https")) {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-https.svg")));
        const QSslCipher cipher = account->_tlsCipher;
        setToolTip(tr("This connection is encrypted using %1 bit %2.\n").arg(cipher.usedBits()).arg(cipher.name()));
    } else {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-broken.svg")));
        setToolTip(tr("This connection is NOT secure as it is not encrypted.\n"));
    }
}

// Gives the certificates to show, the server's own first and the root last. The peer's list is
// followed up to the first certificate that is a system root, and anything after that is dropped.
// If the last one kept is not a root itself, a system root with a matching issuer is added: a peer
// chain of server and intermediate becomes server, intermediate, root.
QList<QSslCertificate> SslButton::displayedChain(
    const QList<QSslCertificate> &peerChain, const QList<QSslCertificate> &systemCerts)
{
    QList<QSslCertificate> chain;
    for (const QSslCertificate &cert : peerChain) {
        chain.append(cert);
        if (systemCerts.contains(cert))
            break;
    }
    // An empty peer chain must return here, as last() needs at least one element.
    if (chain.isEmpty())
        return chain;
    const QSslCertificate &last = chain.last();
    for (const QSslCertificate &ca : systemCerts) {
        // Issuer is compared with issuer: a root is issued by itself, so its issuer names are its
        // own and match those of a certificate it signed. Both common name and organization must
        // agree.
        if (ca.issuerInfo(QSslCertificate::CommonName) == last.issuerInfo(QSslCertificate::CommonName)
            && ca.issuerInfo(QSslCertificate::Organization) == last.issuerInfo(QSslCertificate::Organization)) {
            // A chain that already ends at a system root shows that root once.
            if (ca != last)
                chain.append(ca);
            // The first match ends the search. Leaving at once also matters because the append may
            // move the list's storage, after which the reference to its last element must not be
            // read again.
            break;
        }
    }
    return chain;
}

void SslButton::slotUpdateMenu()
{
    _menu->clear();
    // Until a connected account has been set, the menu stays empty.
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();
    // Entries that only inform are disabled, so they show as text and cannot be triggered.
    _menu->addAction(tr("Server version: %1").arg(account->serverVersion()))->setEnabled(false);
    if (account->isHttp2Supported())
        _menu->addAction(QStringLiteral("HTTP/2"))->setEnabled(false);

    if (account->url().scheme() == QLatin1String("https")) {
        const QSslCipher cipher = account->_tlsCipher;
        const QString sslVersion = cipher.protocolString() + QStringLiteral(", ") + cipher.authenticationMethod()
            + QStringLiteral(", ") + cipher.keyExchangeMethod() + QStringLiteral(", ") + cipher.encryptionMethod();
        _menu->addAction(sslVersion)->setEnabled(false);
        if (account->_tlsResumptionTicket.isEmpty())
            _menu->addAction(tr("No support for SSL session tickets/identifiers"))->setEnabled(false);

        const QList<QSslCertificate> peerChain = account->_peerCertificateChain;
        if (!peerChain.isEmpty()) {
            // Fetched once and passed on, so that the chain and the titles are judged against the
            // same set of roots.
            const QList<QSslCertificate> systemCerts = QSslConfiguration::systemCaCertificates();
            const QList<QSslCertificate> chain = displayedChain(peerChain, systemCerts);
            _menu->addAction(tr("Certificate information:"))->setEnabled(false);
            // The trust anchor first, the server's own certificate last.
            for (int i = int(chain.size()) - 1, pos = 0; i >= 0; --i, ++pos)
                _menu->addMenu(buildCertMenu(_menu, chain.at(i), account->approvedCerts(), pos, systemCerts));
        } else {
            // An https account can have no stored peer certificates; the menu then ends after the
            // cipher lines and the gap is only logged.
            qCWarning(lcSsl) << "Empty certificate chain";
        }
    } else {
        _menu->addAction(tr("The connection is not secure"))->setEnabled(false);
    }
}

} // namespace TLN
