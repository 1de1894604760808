#include "updaterscheduler.h"

namespace TLN {

UpdaterScheduler::UpdaterScheduler(QObject *parent)
    : QObject(parent)
{ }

} // namespace TLN
