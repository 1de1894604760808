#pragma once

#include "lowsynclib.h"

#include <QObject>

namespace TLN {

/// The end-to-end-encryption states of an item. The journal keeps the numbers of
/// JournalDbEncryptionStatus in its records, so they never change.
namespace EncryptionStatusEnums {
Q_NAMESPACE_EXPORT(TLN_LOWSYNC_EXPORT)

enum class ItemEncryptionStatus {
    NotEncrypted = 0,
    Encrypted = 1,
    EncryptedMigratedV1_2 = 2,
    EncryptedMigratedV2_0 = 3,
};
Q_ENUM_NS(ItemEncryptionStatus)

enum class JournalDbEncryptionStatus {
    NotEncrypted = 0,
    Encrypted = 1,
    EncryptedMigratedV1_2Invalid = 2,
    EncryptedMigratedV1_2 = 3,
    EncryptedMigratedV2_0 = 4,
};
Q_ENUM_NS(JournalDbEncryptionStatus)
} // namespace EncryptionStatusEnums

} // namespace TLN
