#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>

namespace TLN {

/// A request body that hands its bytes out in blocks of its own making. A reader beside the
/// transfer (the hash of an upload, on a thread of its own) then keeps a block as it is instead
/// of a copy of it, and the sender writes that same block to the network.
class TLN_SYNC_EXPORT BlockSource
{
public:
    virtual ~BlockSource() = default;
    /// Reads up to `maxSize` next bytes into `block`, made anew when someone still holds the one
    /// it had; counts as QIODevice::read() does: -1 on an error, 0 when none are there yet.
    virtual qint64 readBlock(QByteArray &block, qint64 maxSize) = 0;
};

} // namespace TLN
