#pragma once

#include <QList>

#include <functional>

namespace TLN {

class PellionPropagator;
class PropagatorJob;

/// The request slots a run of transfers holds in its propagator's count of active jobs.
///
/// A run takes the slots free when it starts, at least one, and may wait for more, up to what it
/// can use: a slot another run of the same kind gives up goes to the first run waiting in that
/// kind's queue before it goes back to the scheduler. A slot is counted before the run may use
/// it and given up before the count drops, so requests in flight never exceed the slots held.
class RunSlots
{
public:
    using Queue = QList<RunSlots *>;

    /// `queue` names the propagator's queue of runs of this kind waiting for slots; `grant` lets
    /// the run use one more slot handed over to it.
    RunSlots(PropagatorJob *owner, Queue *queue, std::function<void()> grant);
    ~RunSlots();
    RunSlots(const RunSlots &) = delete;
    RunSlots &operator=(const RunSlots &) = delete;

    /// Takes the free slots, at least one, and waits for more while fewer than `wanted` are held.
    /// Returns the slots taken.
    int takeFree(int wanted);
    /// Gives up `count` of the slots held (all of them by default): to a run that wants more, or
    /// to other transfers. A run that gives slots up wants none any more.
    void release(int count = -1);
    void stopWanting();

private:
    void takeOne();

    PropagatorJob *_owner;
    Queue *_queue;
    std::function<void()> _grant;
    int _taken = 0;
    int _wanted = 0;
};

/// On a run's own thread: once every file of the run is asked for (`everyFileAskedFor`), each of
/// the `held` slots no request in flight uses is owed back, and what is owed goes to
/// `slotsFreed` as soon as requests no longer need it.
void giveUpRunSlots(bool everyFileAskedFor, int running, int &held, int &owed,
    const std::function<void(int)> &slotsFreed);

} // namespace TLN
