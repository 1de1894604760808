#pragma once

#include <QString>

// The system's message for an error number, worded as the program's users know such messages
// from their desktop ("Access is denied.").

namespace TLN::Platform {

/// The message for `code`, or an empty text when the system has none.
QString systemErrorMessage(long code);

} // namespace TLN::Platform
