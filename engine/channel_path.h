// One oversampled instant of a channel: input coupling stage, gain cell and output
// loop. Inline, over the lanes of one or two channels (model/lanes.h), for the
// oversampler's single-sample path and the block kernels.
#pragma once

#include "model/cell_model.h"
#include "model/cell_step.h"
#include "model/coupling_stage.h"
#include "model/output_loop_step.h"

namespace velmora {

// The start of an oversampled instant for the channels of L (model/lanes.h): the input
// coupling stage, and its output through the gain the cell's side chain set at the
// previous instant.
template <class L, class V = typename L::V>
inline V gainedInput(const CellModel& model, typename L::States s, V v) {
    using S = CellChannelState;
    const CellCoefficients& k = model.coefficients;
    V core = L::get(s, &S::inCore), level = L::get(s, &S::inLevel), sat = L::get(s, &S::inSat),
      norm = L::get(s, &S::inNorm);
    couplingStageStep<L>(v, k.inputCoreRate, k.coreSmoothing, core, level, sat, norm);
    L::put(s, &S::inCore, core);
    L::put(s, &S::inLevel, level);
    L::put(s, &S::inSat, sat);
    L::put(s, &S::inNorm, norm);
    return level * L::get(s, &S::gain);
}

// The largest cell denominator, for the meter. A NaN denominator fails the test and
// leaves the peak alone.
[[gnu::always_inline]] inline void trackGainPeak(double cellDenominator, double& gainPeak) {
    if (gainPeak < cellDenominator) gainPeak = cellDenominator;
}

// One oversampled instant of the channels of L: input coupling stage, gain cell (the
// gained sample, then its side chain) and output loop, on the gained samples scaled
// into the loop's range. The side chain and the output loop share no state, so their
// ends run side by side: the followers' divisions and the output loop's integrator,
// couplings and output stage are independent work in one stretch of code, which an
// in-order processor issues together.
template <class L, class V = typename L::V>
inline V runInstant(const CellModel& model, typename L::States s, V v, double detectorDrive, double& gainPeak) {
    const V gained = gainedInput<L>(model, s, v);
    const V drive = sideChainDrive<L>(model, s, gained, detectorDrive);
    TraceSink<false> sink(nullptr);
    const LoopNode<V> node = loopSolve<L>(model, s, gained * kCellToLoopScale, sink);
    cellFollowersStep<L>(model, s, drive);
    const V out = loopFinish<L>(model, s, node);
    #pragma GCC unroll 2
    for (int k = 0; k < L::count; ++k) trackGainPeak(L::laneField(s, k, &CellChannelState::cellDenominator), gainPeak);
    return out;
}

}  // namespace velmora
