#pragma once

#include "account.h"

#include <QDialog>
#include <QList>
#include <QSslCertificate>
#include <QSslError>

class QCheckBox;
class QDialogButtonBox;
class QTextBrowser;

namespace TLN {

/// Tells the user which certificates of a server could not be verified, and lets them trust
/// those anyway (unless the branding forbids it).
class SslErrorDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SslErrorDialog(AccountPtr account, QWidget *parent = nullptr);
    ~SslErrorDialog() override;

    /// Sorts the errors' certificates into approved and untrusted ones and fills the document;
    /// true when every certificate was approved before and nothing needs asking.
    bool checkCertificates(const QList<QSslError> &errors);
    [[nodiscard]] bool trustConnection() const;
    [[nodiscard]] QList<QSslCertificate> untrustedCertificates() const { return _untrustedCertificates; }
    [[nodiscard]] static QString certificateHtml(const QSslCertificate &certificate);
    /// The document shown, as HTML.
    [[nodiscard]] QString documentHtml() const;

private:
    bool _allCertificatesTrusted = false;
    QList<QSslCertificate> _untrustedCertificates;
    QTextBrowser *_tbErrors = nullptr;
    QCheckBox *_cbTrustConnect = nullptr;
    QDialogButtonBox *_dialogButtonBox = nullptr;
    AccountPtr _account;
    QString _html;
};

} // namespace TLN
