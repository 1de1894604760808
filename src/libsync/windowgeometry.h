#pragma once

#include "tolvanesynclib.h"

class QHeaderView;
class QWidget;

namespace TLN {

/// Keeps the geometry of windows and the state of header views in the settings file, each in the
/// group named by the widget's object name (ConfigFile's geometry values).
namespace WindowGeometry {

TLN_SYNC_EXPORT void save(QWidget *widget);
TLN_SYNC_EXPORT void restore(QWidget *widget);
/// Null headers are left alone.
TLN_SYNC_EXPORT void saveHeader(QHeaderView *header);
TLN_SYNC_EXPORT void restoreHeader(QHeaderView *header);

} // namespace WindowGeometry

} // namespace TLN
