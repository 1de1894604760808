#include "cmd.h"

void Cmd::transmissionProgressSlot(const TLN::ProgressInfo &progress)
{
    // The console shows no progress; the log has every finished item.
    Q_UNUSED(progress);
}
