// The saturating coupling stage: a first-order high-pass whose integrator saturates
// softly. Used at the engine's input and at the output of the output loop.
#pragma once

#include <cmath>

namespace velmora {

// One step with input `in`, integration rate r and smoothing rate q, on the state
// (core, level, sat, norm). Returns the new level.
//   e     = norm * (in - core * (1 + sat))
//   core += r * e
//   level += q * (e - level)
//   sat   = 0.16 when core^2 > 16 (or not a number), else 0.01 * core^2
//   norm  = 1 / (1 + (r / 2) * (1 + 3 * sat))
inline double couplingStageStep(double in, double r, double q, double& core, double& level,
                                double& sat, double& norm) {
    const double e = norm * std::fma(-core, sat + 1.0, in);
    core = std::fma(r, e, core);
    level = std::fma(q, e - level, level);
    const double c2 = core * core;
    sat = (c2 <= 16.0) ? c2 * 0.01 : 0.16;
    norm = 1.0 / std::fma(0.5 * r, std::fma(sat, 3.0, 1.0), 1.0);
    return level;
}

}  // namespace velmora
