#pragma once

#include "tolvanesynclib.h"

#include <QStringView>

namespace TLN::ColorNames {

/// Whether a colour name from outside (a server's theming) names a colour: "#" and 3, 6, 8, 9 or
/// 12 hexadecimal digits, or one of the SVG colour keywords or "transparent", case and blanks
/// ignored. The same names the GUI's colour type reads, checked without the GUI modules.
TLN_SYNC_EXPORT bool isValid(QStringView name);

} // namespace TLN::ColorNames
