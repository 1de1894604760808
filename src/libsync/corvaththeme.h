#pragma once

#include "theme.h"

namespace TLN {

/// The branding that instance() creates: the base values plus the address hint of the setup
/// wizard.
class TLN_SYNC_EXPORT CorvathTheme : public Theme
{
    Q_OBJECT

public:
    CorvathTheme();

    QString wizardUrlHint() const override;
};

} // namespace TLN
