#include "corvaththeme.h"

namespace TLN {

CorvathTheme::CorvathTheme() = default;

QString CorvathTheme::wizardUrlHint() const
{
    // The public demo server of the server family, for users trying the program out.
    return QStringLiteral("https://try.corvath.example");
}

} // namespace TLN
