/*
 * Builds the certificate dialog in code and hands the typed path and password back as plain text.
 * The constructor creates the widgets, names them and lays them out from top to bottom; the
 * callers then read the two fields through the getters. The dialog does not open or check the
 * bundle itself: a caller that finds it unusable puts the reason into the red line with
 * showErrorMessage, and reinit empties the fields for the next use.
 */
#include "addcertificatedialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace TLN {

AddCertificateDialog::AddCertificateDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("AddCertificateDialog"));
    setWindowTitle(tr("SSL client certificate authentication"));
    setWindowModality(Qt::ApplicationModal);
    resize(478, 225);

    // Given the dialog as parent, the layout becomes the dialog's own, and the widgets created
    // with the same parent are deleted with it.
    auto layout = new QVBoxLayout(this);
    _messageLabel = new QLabel(tr("This server probably requires a SSL client certificate."), this);
    _messageLabel->setObjectName(QStringLiteral("labelCertificateMessage"));
    _messageLabel->setWordWrap(true);
    layout->addWidget(_messageLabel);

    // Made without a parent: addLayout below hands it to the dialog's layout.
    auto form = new QFormLayout;
    _lineEditCertificatePath = new QLineEdit(this);
    _lineEditCertificatePath->setObjectName(QStringLiteral("lineEditCertificatePath"));
    _pushButtonBrowseCertificate = new QPushButton(tr("Browse …"), this);
    // The name connects the button to its slot.
    _pushButtonBrowseCertificate->setObjectName(QStringLiteral("pushButtonBrowseCertificate"));
    auto pathRow = new QHBoxLayout;
    pathRow->addWidget(_lineEditCertificatePath);
    pathRow->addWidget(_pushButtonBrowseCertificate);
    form->addRow(tr("Certificate & Key (pkcs12):"), pathRow);
    _lineEditPWDCertificate = new QLineEdit(this);
    _lineEditPWDCertificate->setObjectName(QStringLiteral("lineEditPWDCertificate"));
    _lineEditPWDCertificate->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Certificate password:"), _lineEditPWDCertificate);
    layout->addLayout(form);

    // The bundle and its password go to the system keychain, never to the settings file.
    _noteLabel = new QLabel(tr("An encrypted pkcs12 bundle is strongly recommended as a copy will be stored in the "
                               "system keychain."),
        this);
    _noteLabel->setObjectName(QStringLiteral("labelCertificateNote"));
    _noteLabel->setWordWrap(true);
    layout->addWidget(_noteLabel);

    // Starts empty and gets its text from showErrorMessage; word wrap lets a long message grow
    // downwards instead of widening the dialog.
    _labelErrorCertif = new QLabel(this);
    _labelErrorCertif->setObjectName(QStringLiteral("labelErrorCertif"));
    _labelErrorCertif->setWordWrap(true);
    QPalette palette = _labelErrorCertif->palette();
    // Active and inactive windows get the same red, so the message does not change colour when the
    // dialog loses the focus; the disabled group is set to greys separately.
    for (const auto group : { QPalette::Active, QPalette::Inactive }) {
        palette.setColor(group, QPalette::WindowText, QColor(255, 0, 0));
        palette.setColor(group, QPalette::Text, QColor(231, 23, 12));
    }
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(119, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    _labelErrorCertif->setPalette(palette);
    layout->addWidget(_labelErrorCertif);

    // The expanding spacer takes up the spare height, which keeps the fields at the top and the
    // buttons at the bottom when the dialog is enlarged.
    layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    _buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(_buttonBox);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Looks for slots named after child objects, so it has to run after the browse button exists
    // and has its name. Earlier, the button would stay without an effect.
    QMetaObject::connectSlotsByName(this);
}

QString AddCertificateDialog::getCertificatePath() const
{
    return _lineEditCertificatePath->text();
}

QString AddCertificateDialog::getCertificatePasswd() const
{
    return _lineEditPWDCertificate->text();
}

void AddCertificateDialog::reinit()
{
    _labelErrorCertif->clear();
    _lineEditCertificatePath->clear();
    _lineEditPWDCertificate->clear();
}

void AddCertificateDialog::showErrorMessage(const QString &message)
{
    _labelErrorCertif->setText(message);
}

void AddCertificateDialog::on_pushButtonBrowseCertificate_clicked()
{
    const QString fileName = QFileDialog::getOpenFileName(
        this, tr("Select a certificate"), QString(), tr("Certificate files (*.p12 *.pfx)"));
    _lineEditCertificatePath->setText(fileName);
}

} // namespace TLN
