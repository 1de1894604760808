#pragma once

#include <QObject>

class QWidget;

namespace TLN {

/// The account set-up wizard. A placeholder that only logs; the wizard fills it in later.
class PellionSetupWizard : public QObject
{
    Q_OBJECT
public:
    /// Shows the wizard and calls `member` of `receiver` with its result (1 = accepted).
    static void runWizard(QObject *receiver, const char *member, QWidget *parent = nullptr);
    /// Brings a wizard that is shown to the front; false when none is shown.
    static bool bringWizardToFrontIfVisible();
};

} // namespace TLN
