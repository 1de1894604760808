#include "wizard/wizardstylehelpers.h"

#include <QLabel>
#include <QPalette>

namespace TLN::WizardStyleHelpers {

QString headerTitleFormat()
{
    return QStringLiteral("<font size=\"5\">%1</font>");
}

void setupErrorLabel(QLabel *label)
{
    label->setStyleSheet(QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: 3px;"
                                        "background-color: #f2dede; color: #b94a48;"));
    label->setWordWrap(true);
    QSizePolicy policy = label->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
    label->hide();
}

void styleHintLabel(QLabel *label)
{
    QPalette palette = label->palette();
    QColor color = palette.color(QPalette::Text);
    color.setAlpha(128);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace TLN::WizardStyleHelpers
