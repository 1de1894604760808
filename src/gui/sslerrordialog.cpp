/*
 * Asks whether a server's unverified certificates should be trusted, and shows each with its
 * errors as an HTML document. checkCertificates() comes first: it sorts the errors, and either
 * reports that nothing needs asking or builds the document for the text browser. After the dialog
 * has run, trustConnection() gives the state of the tick box and untrustedCertificates() the
 * certificates it applies to. Text taken from certificates, errors and the host name is escaped
 * before it enters the markup.
 */
#include "sslerrordialog.h"

#include "common/utility.h"
#include "theme.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>

namespace TLN {

Q_LOGGING_CATEGORY(lcSslErrorDialog, "corvath.gui.sslerrordialog", QtInfoMsg)

namespace {
// The ids match those in the generated HTML; checkCertificates() adds this text to the document
// under the name format.css.
const char *const StyleSheet = "#cert {margin-left: 5px;} #ca_error { color:#a00011; margin-left:5px; margin-right:5px; }"
                               "#ca_error p { margin-top: 2px; margin-bottom:2px; }#ccert { margin-left: 5px; }"
                               "#issuer { margin-left: 5px; }tt { font-size: small; }";

// A certificate can hold several values for one field: "A" and "B" become "A;B". Escaping follows
// the joining, so no value can add markup of its own.
QString escapedInfo(const QStringList &values)
{
    return Utility::escape(values.join(QLatin1Char(';')));
}

QString fingerprint(const QSslCertificate &certificate, QCryptographicHash::Algorithm algorithm)
{
    return Utility::formatFingerprint(certificate.digest(algorithm).toHex(), true);
}
} // namespace

SslErrorDialog::SslErrorDialog(AccountPtr account, QWidget *parent)
    : QDialog(parent)
    , _account(std::move(account))
{
    setObjectName(QStringLiteral("TLN__SslErrorDialog"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(tr("Untrusted Certificate"));
    resize(640, 560);
    auto *layout = new QGridLayout(this);
    layout->setObjectName(QStringLiteral("gridLayout"));
    _tbErrors = new QTextBrowser(this);
    _tbErrors->setObjectName(QStringLiteral("_tbErrors"));
    _tbErrors->setOpenExternalLinks(true);
    layout->addWidget(_tbErrors, 0, 0);
    _cbTrustConnect = new QCheckBox(tr("Trust this certificate anyway"), this);
    _cbTrustConnect->setObjectName(QStringLiteral("_cbTrustConnect"));
    QFont boxFont = _cbTrustConnect->font();
    boxFont.setPointSize(11);
    _cbTrustConnect->setFont(boxFont);
    layout->addWidget(_cbTrustConnect, 1, 0);
    _dialogButtonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _dialogButtonBox->setObjectName(QStringLiteral("_dialogButtonBox"));
    layout->addWidget(_dialogButtonBox, 2, 0);

    QPushButton *okButton = _dialogButtonBox->button(QDialogButtonBox::Ok);
    // Ok stays disabled until the user ticks the box. clicked(bool) carries the new tick state, so
    // unticking disables Ok again, and where bad certificates are forbidden the disabled box
    // leaves Ok disabled too.
    okButton->setEnabled(false);
    // A branding that forbids bad certificates leaves only Cancel.
    _cbTrustConnect->setEnabled(!Theme::instance()->forbidBadSSL());
    connect(_cbTrustConnect, &QCheckBox::clicked, okButton, &QPushButton::setEnabled);
    okButton->setDefault(true);
    connect(_dialogButtonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_dialogButtonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

SslErrorDialog::~SslErrorDialog() = default;

// Reads the tick alone, not how the dialog was closed, so a caller must also check that the result
// was Accepted, as SslDialogErrorHandler does.
bool SslErrorDialog::trustConnection() const
{
    if (_allCertificatesTrusted)
        return true;
    const bool trusted = _cbTrustConnect->checkState() == Qt::Checked;
    qCInfo(lcSslErrorDialog) << "SSL-Connection is trusted: " << trusted;
    return trusted;
}

// Sorts in one pass and then writes the document. With errors for an approved A, two for a new B
// and one without a certificate, A is passed over, B is listed once and the last text goes to the
// additional errors; the result is false and the dialog has to be run.
bool SslErrorDialog::checkCertificates(const QList<QSslError> &errors)
{
    _untrustedCertificates.clear();
    QStringList failing;
    QStringList additional;
    const QList<QSslCertificate> approved = _account ? _account->approvedCerts() : QList<QSslCertificate>();
    for (const QSslError &error : errors) {
        if (approved.contains(error.certificate()) || _untrustedCertificates.contains(error.certificate()))
            continue;
        // Errors without a certificate count here too, so one of them alone is enough to make the
        // dialog ask.
        failing.append(error.errorString());
        if (!error.certificate().isNull())
            _untrustedCertificates.append(error.certificate());
        else
            additional.append(error.errorString());
    }
    // An empty error list ends here as well, with nothing to ask.
    if (failing.isEmpty()) {
        _allCertificatesTrusted = true;
        return true;
    }

    // The host and the error texts come from the network: they are text, never markup.
    const QString host = _account ? _account->url().host(QUrl::FullyDecoded) : QString();
    QString html = QStringLiteral("<html><head><link rel='stylesheet' type='text/css' href='format.css'></head><body>");
    html += QStringLiteral("<h3>") + tr("Cannot connect securely to <i>%1</i>:").arg(host.toHtmlEscaped())
        + QStringLiteral("</h3>");
    html += QStringLiteral("<div id=\"ca_errors\">");
    for (const QSslCertificate &certificate : std::as_const(_untrustedCertificates)) {
        html += QStringLiteral("<div id=\"ca_error\">");
        // Goes through all the errors again because the sorting kept each certificate once: a
        // certificate with two errors shows both texts, not just the first.
        for (const QSslError &error : errors) {
            if (error.certificate() == certificate)
                html += QStringLiteral("<p>") + error.errorString().toHtmlEscaped() + QStringLiteral("</p>");
        }
        html += QStringLiteral("</div>");
        html += certificateHtml(certificate);
        if (_untrustedCertificates.size() > 1)
            html += QStringLiteral("<hr/>");
    }
    if (!additional.isEmpty()) {
        html += QStringLiteral("<h4>") + tr("Additional errors:") + QStringLiteral("</h4>");
        for (const QString &text : std::as_const(additional))
            html += QStringLiteral("<div id=\"ca_error\"><p>") + text.toHtmlEscaped() + QStringLiteral("</p></div>");
    }
    html += QStringLiteral("</div></body></html>");
    // Kept as generated, since the browser's own toHtml() returns markup rewritten by Qt.
    _html = html;

    // The stylesheet has to be in the document before setHtml(), which resolves the link to
    // format.css while it parses.
    auto *document = new QTextDocument(this);
    document->addResource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("format.css")),
        QString::fromLatin1(StyleSheet));
    document->setHtml(html);
    _tbErrors->setDocument(document);
    _tbErrors->show();
    return false;
}

QString SslErrorDialog::documentHtml() const
{
    return _html;
}

// Builds the block for one certificate from escaped values. Each value fills its own template, so
// a "%1" inside a certificate field is not replaced by a later value.
QString SslErrorDialog::certificateHtml(const QSslCertificate &certificate)
{
    // The fallback text is markup already and is returned as it stands; escaping it would show the
    // entities literally. The issuer's fields have no fallback and stay blank when empty.
    const auto subject = [&](QSslCertificate::SubjectInfo info) {
        const QString value = escapedInfo(certificate.subjectInfo(info));
        return value.isEmpty() ? tr("&lt;not specified&gt;") : value;
    };
    const auto issuer = [&](QSslCertificate::SubjectInfo info) { return escapedInfo(certificate.issuerInfo(info)); };

    QString html = QStringLiteral("<div id=\"cert\">");
    html += QStringLiteral("<h3>") + tr("with Certificate %1").arg(escapedInfo(certificate.subjectInfo(QSslCertificate::CommonName)))
        + QStringLiteral("</h3>");
    html += QStringLiteral("<div id=\"ccert\">");
    html += QStringLiteral("<p>")
        + QStringList { tr("Organization: %1").arg(subject(QSslCertificate::Organization)),
              tr("Unit: %1").arg(subject(QSslCertificate::OrganizationalUnitName)),
              tr("Country: %1").arg(subject(QSslCertificate::CountryName)) }
              .join(QStringLiteral("<br/>"))
        + QStringLiteral("</p>");
    // A start date in 2015 gives three prints; one from 1 January 2016 UTC onwards gives two,
    // without SHA-1.
    html += QStringLiteral("<p>");
    // Older certificates may still be known by their SHA-1 print.
    if (certificate.effectiveDate() < QDateTime(QDate(2016, 1, 1), QTime(0, 0), Qt::UTC))
        html += tr("Fingerprint (SHA1): <tt>%1</tt>").arg(fingerprint(certificate, QCryptographicHash::Sha1))
            + QStringLiteral("<br/>");
    html += tr("Fingerprint (SHA-256): <tt>%1</tt>").arg(fingerprint(certificate, QCryptographicHash::Sha256))
        + QStringLiteral("<br/>");
    html += tr("Fingerprint (SHA-512): <tt>%1</tt>").arg(fingerprint(certificate, QCryptographicHash::Sha512))
        + QStringLiteral("<br/>");
    html += QStringLiteral("<br/>");
    html += tr("Effective Date: %1").arg(certificate.effectiveDate().toString(Qt::TextDate)) + QStringLiteral("<br/>");
    html += tr("Expiration Date: %1").arg(certificate.expiryDate().toString(Qt::TextDate)) + QStringLiteral("</p>");
    html += QStringLiteral("</div>");
    html += QStringLiteral("<h3>") + tr("Issuer: %1").arg(issuer(QSslCertificate::CommonName)) + QStringLiteral("</h3>");
    html += QStringLiteral("<div id=\"issuer\"><p>")
        + QStringList { tr("Organization: %1").arg(issuer(QSslCertificate::Organization)),
              tr("Unit: %1").arg(issuer(QSslCertificate::OrganizationalUnitName)),
              tr("Country: %1").arg(issuer(QSslCertificate::CountryName)) }
              .join(QStringLiteral("<br/>"))
        + QStringLiteral("</p></div>");
    html += QStringLiteral("</div>");
    return html;
}

} // namespace TLN
