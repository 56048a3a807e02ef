// One oversampled instant of a channel: input coupling stage, gain cell and output
// loop. Inline, over the lanes of one or two channels (model/lanes.h), for the
// oversampler's single-sample path and the block kernels.
#pragma once

#include "model/cell_model.h"
#include "model/cell_step.h"
#include "model/coupling_stage.h"
#include "model/output_loop_step.h"

#include <type_traits>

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

// The meter's peak as the frame loop holds it for the channels' states Held: one
// double; or, with both channels' denominators in one register and an arithmetic that
// has the maximum passing over a NaN (fmaxnm), one peak per lane, each starting at the
// engine's peak and folded into it when the state is stored. That takes the instant's
// lane move and its two compares and branches off the in-order pipeline. Both ways give the
// same bits: the peak starts at 1 and only rises, so it is never zero or NaN (where
// fmaxnm and trackGainPeak's test differ), and a computed denominator is never a
// signalling NaN.
template <class A, class Held>
struct FramePeak {
    using type = double;
    static type from(double p) { return p; }
    static double fold(type p) { return p; }
};
template <class A>
    requires requires(typename A::Pairs::Pair x) { A::Pairs::maxNumber(x, x); }
struct FramePeak<A, PairedChannelStates<A>> {
    using type = typename A::Pairs::Pair;
    static type from(double p) { return type{p, p}; }
    static double fold(type p) {
        double g = p[0];
        trackGainPeak(p[1], g);
        return g;
    }
};

template <class L>
constexpr bool kLoopSolveFirst = requires { requires L::Arithmetic::loopSolveFirst; };

template <class L, bool OutputNorm, class Peak, class V = typename L::V>
inline V runInstantLoopFirst(const CellModel& model, typename L::States s, V v, double detectorDrive, Peak& gainPeak);

// One oversampled instant of the channels of L: input coupling stage, gain cell (the
// gained sample, then its side chain) and output loop, on the gained samples scaled
// into the loop's range. The side chain and the output loop share no state, so their
// ends run side by side: the followers' divisions and the output loop's integrator,
// couplings and output stage are independent work in one stretch of code, which an
// in-order processor issues together.
// With an arithmetic that asks for it (kLoopSolveFirst) the instant is
// runInstantLoopFirst's, and the output coupling stage's norm is left to the caller
// where OutputNorm is false.
template <class L, bool OutputNorm = true, class Peak, class V = typename L::V>
inline V runInstant(const CellModel& model, typename L::States s, V v, double detectorDrive, Peak& gainPeak) {
    if constexpr (kLoopSolveFirst<L>) return runInstantLoopFirst<L, OutputNorm>(model, s, v, detectorDrive, gainPeak);
    const V gained = gainedInput<L>(model, s, v);
    const V drive = sideChainDrive<L>(model, s, gained, detectorDrive);
    TraceSink<false> sink(nullptr);
    const LoopNode<V> node = loopSolve<L>(model, s, gained * kCellToLoopScale, sink);
    cellFollowersStep<L>(model, s, drive);
    const V out = loopFinish<L, OutputNorm>(model, s, node);
    if constexpr (std::is_same_v<Peak, double>) {
        #pragma GCC unroll 2
        for (int k = 0; k < L::count; ++k) trackGainPeak(L::laneField(s, k, &CellChannelState::cellDenominator), gainPeak);
    } else {
        gainPeak = L::Arithmetic::Pairs::maxNumber(gainPeak, L::get(s, &CellChannelState::cellDenominator));
    }
    return out;
}

// runInstant with the output loop's solve ahead of the side chain in program order,
// for the out-of-order cores' kernel. The divider takes one division at a time; the
// first fast pass's slope waits on three dependent table reads from the gained sample,
// the drive stages' divisions on shorter chains. Issued first, the loop's reads run
// while the drive stages divide, instead of entering the reorder window only once
// those have retired. The values are the same: the two share no state.
template <class L, bool OutputNorm, class Peak, class V>
inline V runInstantLoopFirst(const CellModel& model, typename L::States s, V v, double detectorDrive, Peak& gainPeak) {
    const V gained = gainedInput<L>(model, s, v);
    TraceSink<false> sink(nullptr);
    const LoopNode<V> node = loopSolve<L>(model, s, gained * kCellToLoopScale, sink);
    const V drive = sideChainDrive<L>(model, s, gained, detectorDrive);
    cellFollowersStep<L>(model, s, drive);
    const V out = loopFinish<L, OutputNorm>(model, s, node);
    if constexpr (std::is_same_v<Peak, double>) {
        #pragma GCC unroll 2
        for (int k = 0; k < L::count; ++k) trackGainPeak(L::laneField(s, k, &CellChannelState::cellDenominator), gainPeak);
    } else {
        gainPeak = L::Arithmetic::Pairs::maxNumber(gainPeak, L::get(s, &CellChannelState::cellDenominator));
    }
    return out;
}

}  // namespace velmora
