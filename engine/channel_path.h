// One oversampled instant of a channel: input coupling stage, gain cell and output
// loop. Inline, over the arithmetic A (model/fused_arithmetic.h), for the oversampler's
// single-sample path and the block kernels.
#pragma once

#include "model/cell_model.h"
#include "model/cell_step.h"
#include "model/coupling_stage.h"
#include "model/output_loop_step.h"

namespace velmora {

// The start of an oversampled instant: the input coupling stage, and its output
// through the gain the cell's side chain set at the previous instant.
template <class A>
inline double gainedInput(const CellModel& model, CellChannelState& state, double v) {
    const CellCoefficients& k = model.coefficients;
    couplingStageStep<A>(v, k.inputCoreRate, k.coreSmoothing, state.inCore, state.inLevel, state.inSat,
                      state.inNorm);
    return state.inLevel * state.gain;
}

// The gained samples of N channels, scaled into the output loop's range, through
// their output loops.
template <class A, int N>
inline void outputLoops(const CellModel& model, CellChannelState* states, const double* gained, double* out) {
    double x[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) x[k] = gained[k] * kCellToLoopScale;
    TraceSink<false> sink(nullptr);
    loopSteps<A, N>(model, states, x, out, sink);
}

// The largest cell denominator, for the meter. A NaN denominator fails the test and
// leaves the peak alone.
[[gnu::always_inline]] inline void trackGainPeak(const CellChannelState& state, double& gainPeak) {
    if (gainPeak < state.cellDenominator) gainPeak = state.cellDenominator;
}

// One oversampled instant: input coupling stage, gain cell (the gained sample, then
// its side chain) and output loop. The side chain and the output loop share no state.
template <class A>
inline double runInstant(const CellModel& model, CellChannelState& state, double v, double detectorDrive,
                         double& gainPeak) {
    const double gained = gainedInput<A>(model, state, v);
    sideChainStep<A, 1>(model, &state, &gained, detectorDrive);
    double out;
    outputLoops<A, 1>(model, &state, &gained, &out);
    trackGainPeak(state, gainPeak);
    return out;
}

}  // namespace velmora
