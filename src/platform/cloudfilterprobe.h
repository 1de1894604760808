#pragma once

// Whether the cloud-files filter can work in this process.

namespace TLN::Platform {

/// True when this process may watch other programs' opens and hold them until a placeholder's
/// content is there (fanotify permission events): it needs CAP_SYS_ADMIN in its effective set,
/// and a kernel that offers the events. Without it the cloud-files mode would leave readers of
/// placeholders unserved, so callers offer the suffix mode instead.
bool cloudFilterCanRun();

} // namespace TLN::Platform
