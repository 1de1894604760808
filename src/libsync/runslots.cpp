/*
 * Keeps a run's share of the propagator's count of active jobs and passes slots given up straight
 * to waiting runs. takeFree() counts the slots and queues a run that wanted more; release() in one
 * run calls takeOne() on the first in the queue, which counts the slot again and tells that run
 * through its grant. giveUpRunSlots() works out from a run's own counters what it can hand back.
 */
#include "runslots.h"

#include "pellionpropagator.h"

#include <algorithm>

namespace TLN {

RunSlots::RunSlots(PropagatorJob *owner, Queue *queue, std::function<void()> grant)
    : _owner(owner)
    , _queue(queue)
    , _grant(std::move(grant))
{
}

RunSlots::~RunSlots()
{
    stopWanting();
}

int RunSlots::takeFree(int wanted)
{
    PellionPropagator *p = _owner->propagator();
    const int free = p->hardMaximumActiveJob() - p->activeJobCount();
    _taken = std::max(1, free);
    for (int i = 0; i < _taken; ++i)
        p->addWorkInFlight(_owner, _owner->isLikelyFinishedQuickly());
    _wanted = wanted;
    if (_taken < _wanted)
        _queue->append(this);
    return _taken;
}

void RunSlots::release(int count)
{
    // Leaves the queue first, or the run could be handed its own slots.
    stopWanting();
    count = count < 0 ? _taken : std::min(count, _taken);
    if (count == 0)
        return;
    PellionPropagator *p = _owner->propagator();
    bool freed = false;
    for (; count > 0; --count) {
        p->removeWorkInFlight(_owner);
        --_taken;
        if (!_queue->isEmpty())
            _queue->first()->takeOne();
        else
            freed = true;
    }
    if (freed)
        p->scheduleNextJob();
}

void RunSlots::takeOne()
{
    _owner->propagator()->addWorkInFlight(_owner, _owner->isLikelyFinishedQuickly());
    ++_taken;
    _grant();
    if (_taken >= _wanted)
        stopWanting();
}

void RunSlots::stopWanting()
{
    // The propagator may be gone when its jobs are torn down, and its queues with it.
    if (_owner->propagator())
        _queue->removeOne(this);
}

void giveUpRunSlots(bool everyFileAskedFor, int running, int &held, int &owed,
    const std::function<void(int)> &slotsFreed)
{
    if (everyFileAskedFor) {
        owed += held - running;
        held = running;
    }
    // With 5 held, 2 running and nothing owed, 3 become owed and min(3, 2 + 3 - 2) = 3 are
    // released.
    const int releasable = std::min(owed, held + owed - running);
    if (releasable > 0 && slotsFreed) {
        slotsFreed(releasable);
        owed -= releasable;
    }
}

} // namespace TLN
