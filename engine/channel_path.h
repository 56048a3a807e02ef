// One oversampled instant of a channel: input coupling stage, gain cell and output
// loop. Inline, for the oversampler's single-sample path and the block kernel.
#pragma once

#include "model/cell_model.h"
#include "model/cell_step.h"
#include "model/coupling_stage.h"
#include "model/output_loop_step.h"

namespace velmora {

// One oversampled instant: input coupling stage, gain cell (scaled into the output
// loop's range), output loop; tracks the largest cell denominator for the meter.
inline double runInstant(const CellModel& model, CellChannelState& state, double v, double detectorDrive,
                         double& gainPeak) {
    const CellCoefficients& k = model.coefficients;
    couplingStageStep(v, k.inputCoreRate, k.coreSmoothing, state.inCore, state.inLevel, state.inSat,
                      state.inNorm);
    const double c = cellStepOf(model, state, state.inLevel, detectorDrive) * 0.362874098995263;
    TraceSink<false> sink(nullptr);
    const double out = loopStep(model, state, c, sink);
    // A NaN denominator fails the test and leaves the peak alone.
    if (gainPeak < state.cellDenominator) gainPeak = state.cellDenominator;
    return out;
}

}  // namespace velmora
