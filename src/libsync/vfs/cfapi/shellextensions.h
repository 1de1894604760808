#pragma once

#include <QString>

// The per-user registration of the shell-extension library that shows thumbnails and custom
// states for the items of the sync roots.

namespace cfapi {

/// The class ids the sync-root entries name, and the library's application id.
QString thumbnailHandlerClsid();
QString customStateHandlerClsid();
QString shellExtensionsAppId();

/// Writes the registration; false when the library is missing or a value cannot be written.
bool registerShellExtension();
/// Deletes the registration's keys.
void unregisterShellExtensions();

} // namespace cfapi
