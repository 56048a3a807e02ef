// The saturating coupling stage: a first-order high-pass whose integrator saturates
// softly. Used at the engine's input and at the output of the output loop.
#pragma once

#include <cmath>

#include "model/lanes.h"

namespace velmora {

// One step with input `in`, integration rate r and smoothing rate q, on the state
// (core, level, sat, norm), for the channels of the lanes L (model/lanes.h). Returns
// the new level.
//   e     = norm * (in - core * (1 + sat))
//   core += r * e
//   level += q * (e - level)
//   sat   = 0.16 when core^2 > 16 (or not a number), else 0.01 * core^2
//   norm  = 1 / (1 + (r / 2) * (1 + 3 * sat))
// Where WithNorm is false the step leaves norm as it was, for a caller that makes the
// division elsewhere before the next step (couplingNorm).
template <class L = OneChannel<StandardFma>, bool WithNorm = true, class V = typename L::V>
inline V couplingStageStep(V in, double r, double q, V& core, V& level, V& sat, V& norm) {
    const V e = norm * L::fma(-core, sat + 1.0, in);
    core = L::fma(L::splat(r), e, core);
    level = L::fma(L::splat(q), e - level, level);
    const V c2 = core * core;
    sat = L::ifAtMost(c2, 16.0, c2 * 0.01, L::splat(0.16));
    if constexpr (WithNorm)
        norm = 1.0 / L::fma(L::splat(0.5 * r), L::fma(sat, L::splat(3.0), L::splat(1.0)), L::splat(1.0));
    return level;
}

// The norm of the step after one that left the saturation sat, at integration rate r:
// couplingStageStep's.
template <class L, class V = typename L::V>
inline V couplingNorm(V sat, double r) {
    return 1.0 / L::fma(L::splat(0.5 * r), L::fma(sat, L::splat(3.0), L::splat(1.0)), L::splat(1.0));
}

}  // namespace velmora
