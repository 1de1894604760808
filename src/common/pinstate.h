#pragma once

#include "lowsynclib.h"

#include <QObject>

namespace TLN {

/// The enumerations live in their own namespace so that the meta-object system can register
/// them (a namespace may only carry one Q_NAMESPACE); `TLN::PinState` etc. stay the names to use.
namespace PinStateEnums {
Q_NAMESPACE_EXPORT(TLN_LOWSYNC_EXPORT)

/// What the user wants for an item's content. The journal stores the value as an integer,
/// so the numbers must never change.
enum class PinState {
    /// Take the state of the parent folder.
    Inherited = 0,
    /// Keep the content on the disk.
    AlwaysLocal = 1,
    /// Keep only a placeholder; the content stays on the server.
    OnlineOnly = 2,
    /// No preference.
    Unspecified = 3,
    /// Not synced.
    Excluded = 4,
};
Q_ENUM_NS(PinState)

/// How much of a folder's content is on the disk, as shown to the user.
enum class VfsItemAvailability {
    /// Everything is hydrated and pinned to stay local.
    AlwaysLocal = 0,
    /// Everything is hydrated, without a pin.
    AllHydrated = 1,
    /// Some items are hydrated, some are placeholders.
    Mixed = 2,
    /// Everything is a placeholder, without a pin.
    AllDehydrated = 3,
    /// Everything is a placeholder and pinned to stay online.
    OnlineOnly = 4,
};
Q_ENUM_NS(VfsItemAvailability)
} // namespace PinStateEnums

using namespace PinStateEnums;

} // namespace TLN
