#pragma once

#include "vfs.h"

#include <QWidget>

#include <functional>

namespace TLN {

/// Asks the user to confirm the virtual-files mode this build offers. The Cloud Files mode needs
/// no confirmation; the suffix mode is experimental and asks. The callback gets true only for
/// a confirmed, supported mode: any other button, closing the box or another mode give false.
void confirmVirtualFilesMode(QWidget *receiver, std::function<void(bool)> callback);
/// The same for a given mode, such as the one a folder had before virtual files were switched off.
void confirmVirtualFilesMode(QWidget *receiver, Vfs::Mode mode, std::function<void(bool)> callback);

} // namespace TLN
