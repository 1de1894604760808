#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace TLN {

/// Asks for a TLS client certificate bundle (PKCS#12) and its password.
class AddCertificateDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AddCertificateDialog(QWidget *parent = nullptr);

    QString getCertificatePath() const;
    QString getCertificatePasswd() const;
    /// Clears the error line, the path and the password.
    void reinit();
    void showErrorMessage(const QString &message);

private Q_SLOTS:
    void on_pushButtonBrowseCertificate_clicked();

private:
    QLabel *_messageLabel = nullptr;
    QLineEdit *_lineEditCertificatePath = nullptr;
    QPushButton *_pushButtonBrowseCertificate = nullptr;
    QLineEdit *_lineEditPWDCertificate = nullptr;
    QLabel *_noteLabel = nullptr;
    QLabel *_labelErrorCertif = nullptr;
    QDialogButtonBox *_buttonBox = nullptr;
};

} // namespace TLN
