#pragma once

#include "pellionpropagator.h"

namespace TLN {

/// What tests and benchmarks reach inside a propagation run: the root job to hang jobs on, the
/// free-space source to try low space, and the directory jobs' own state.
class PropagatorTestAccess
{
public:
    using FreeSpaceFunction = PellionPropagator::FreeSpaceFunction;

    static PropagateRootDirectory *rootJob(const PellionPropagator &propagator) { return propagator.rootJob(); }

    static void setFreeSpaceFunction(PellionPropagator &propagator, FreeSpaceFunction function)
    {
        propagator.setFreeSpaceFunction(std::move(function));
    }

    static bool keepsMarkerEtag(const PropagateDirectory &directory) { return directory._keepsMarkerEtag; }

    static ErrorCategory errorCategoryFromNetworkError(QNetworkReply::NetworkError error)
    {
        return PropagatorJob::errorCategoryFromNetworkError(error);
    }
};

} // namespace TLN
