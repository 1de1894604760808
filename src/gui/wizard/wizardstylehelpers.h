#pragma once

class QColor;
class QLabel;
class QLayout;
class QProgressIndicator;
class QString;
class QVariant;

namespace TLN {

/// Looks shared by the pages of the account set-up.
namespace WizardStyleHelpers {
    /// Title text format holding one %1 for the title.
    QString headerTitleFormat();
    /// The same for subtitles, without a size.
    QString headerSubTitleFormat();
    /// Red box for errors; keeps its room while hidden and starts hidden.
    void setupErrorLabel(QLabel *label);
    /// Puts a page's busy indicator into its layout, keeping its room while it is hidden so the
    /// page does not jump when a check starts or ends.
    void placeBusyIndicator(QProgressIndicator *indicator, QLayout *layout);
    /// Hint text at half opacity.
    void styleHintLabel(QLabel *label);
    /// The picture of the pages that send the user to the browser, in the set that suits the
    /// window's background ("external.png").
    QString browserLogoFile(const QColor &background);
    /// Shows a branding's picture (or its text) in the label; the label stays hidden for none.
    void showCustomMedia(const QVariant &media, QLabel *label);
} // namespace WizardStyleHelpers

} // namespace TLN
