/*
 * Builds the whole dialog in its constructor: labels for the file name, a button that unfolds the
 * error text, and an Ok button. The widgets are children of the dialog and are deleted with it,
 * and after construction only the signal connections at the end act.
 */
#include "vfsdownloaderrordialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace TLN {

namespace {
// The parent owns the returned label, but the caller still has to add it to the layout. The name
// becomes the object name, by which the label can be found.
QLabel *plainLabel(const QString &text, const char *name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}
} // namespace

VfsDownloadErrorDialog::VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("VfsDownloadErrorDialog"));
    setWindowTitle(tr("Download error"));
    // Clears this one bit and keeps the other window flags, which setWindowFlags would otherwise
    // replace.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    resize(397, 155);
    auto *layout = new QVBoxLayout(this);
    // Names and server texts are shown as they are: plain text cannot add markup or links.
    layout->addWidget(plainLabel(tr("Error downloading %1").arg(fileName), "descriptionLabel", this));
    layout->addWidget(plainLabel(tr("%1 could not be downloaded.").arg(fileName), "explanationLabel", this));
    auto *moreButton = new QPushButton(tr("> More details"), this);
    moreButton->setObjectName(QStringLiteral("moreDetailsButton"));
    moreButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(moreButton, 0, Qt::AlignLeft);
    auto *details = plainLabel(errorMessage, "moreDetailsLabel", this);
    // Error texts can be long; without wrapping, a single line would widen the dialog once
    // unfolded.
    details->setWordWrap(true);
    details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A child hidden explicitly stays hidden when its parent is shown, so the details wait for the
    // button.
    details->hide();
    layout->addWidget(details);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(buttons);
    auto *errorLabel = plainLabel(QString(), "errorLabel", this);
    QPalette palette = errorLabel->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(255, 0, 0, 200));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(255, 0, 0, 200));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 115));
    errorLabel->setPalette(palette);
    layout->addWidget(errorLabel);

    // Unfolding goes one way: the same click shows the details and hides the button, so they stay
    // open until the dialog closes.
    connect(moreButton, &QPushButton::clicked, details, &QWidget::show);
    connect(moreButton, &QPushButton::clicked, moreButton, &QWidget::hide);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

} // namespace TLN
