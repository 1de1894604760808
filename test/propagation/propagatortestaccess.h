#pragma once

#include "pellionpropagator.h"

namespace TLN {

/// What tests and benchmarks reach inside a propagation run: the root job to hang jobs on and the
/// free-space source to try low space.
class PropagatorTestAccess
{
public:
    using FreeSpaceFunction = PellionPropagator::FreeSpaceFunction;

    static PropagateRootDirectory *rootJob(const PellionPropagator &propagator) { return propagator.rootJob(); }

    static void setFreeSpaceFunction(PellionPropagator &propagator, FreeSpaceFunction function)
    {
        propagator.setFreeSpaceFunction(std::move(function));
    }
};

} // namespace TLN
