#pragma once

#include "tolvanesynclib.h"

#include <QStringView>

namespace TLN {

/// Whether a field, header, option or settings key of this name carries a credential (app
/// passwords, login and share tokens, client secrets, private keys). One rule for every place
/// that writes values out for people to read: the HTTP log and the debug archive.
TLN_SYNC_EXPORT bool isSecretName(QStringView name);

} // namespace TLN
