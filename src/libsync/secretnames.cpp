#include "secretnames.h"

#include <QString>

namespace TLN {

bool isSecretName(QStringView name)
{
    const QString lower = name.toString().toLower();
    // Private keys also in their wrapped form ("private-key" of the key API).
    static const char *const parts[]
        = { "password", "passwd", "token", "secret", "privatekey", "private_key", "private-key" };
    for (const char *part : parts) {
        if (lower.contains(QLatin1String(part)))
            return true;
    }
    return lower == QLatin1String("pass") || lower == QLatin1String("pwd");
}

} // namespace TLN
