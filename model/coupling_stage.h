// The saturating coupling stage: a first-order high-pass whose integrator saturates
// softly. Used at the engine's input and at the output of the output loop.
#pragma once

#include <cmath>

#include "model/fused_arithmetic.h"

namespace velmora {

// One step with input `in`, integration rate r and smoothing rate q, on the state
// (core, level, sat, norm). Returns the new level.
//   e     = norm * (in - core * (1 + sat))
//   core += r * e
//   level += q * (e - level)
//   sat   = 0.16 when core^2 > 16 (or not a number), else 0.01 * core^2
//   norm  = 1 / (1 + (r / 2) * (1 + 3 * sat))
template <class A = StandardFma>
inline double couplingStageStep(double in, double r, double q, double& core, double& level,
                                double& sat, double& norm) {
    const double e = norm * A::fma(-core, sat + 1.0, in);
    core = A::fma(r, e, core);
    level = A::fma(q, e - level, level);
    const double c2 = core * core;
    sat = (c2 <= 16.0) ? c2 * 0.01 : 0.16;
    norm = 1.0 / A::fma(0.5 * r, A::fma(sat, 3.0, 1.0), 1.0);
    return level;
}

}  // namespace velmora
