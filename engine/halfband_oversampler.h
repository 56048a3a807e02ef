// Per-channel 2x up and down sampler around the cell model: a 63-tap halfband filter
// (centre tap 0.5, 32 odd-offset taps) folded on its symmetry, with mirrored history
// rings so that both halves of each fold read as ascending runs without a wrap test.
#pragma once

#include <cmath>
#include <cstdint>

#include "model/fused_arithmetic.h"

namespace velmora {

class Velmora;

struct HalfbandOversampler {
    double taps[32];          // odd offsets -31, -29, .., 31; symmetric; the same design in every channel
    double upBackward[64];    // last 32 inputs, written at a falling index (newest first)
    double upForward[64];     // the same inputs, written at a rising index (oldest first)
    int32_t upBackwardIndex;  // newest entry of upBackward
    int32_t upForwardIndex;   // entry of upForward the next input overwrites
    double downBackward[64];  // last 32 half-sample outputs of the cell path
    double downForward[64];
    int32_t downBackwardIndex;
    int32_t downForwardIndex;
    double centreDelay[64];    // last 32 on-sample outputs, falling index
    int32_t centreDelayIndex;

    // The two oversampled instants of a new host-rate input: the interpolated
    // half-sample (first) and the delayed input on the sample.
    struct Instants {
        double half;
        double onSample;
    };
    template <class A = StandardFma>
    Instants interpolate(double x);
    // Takes the cell path's outputs for the two instants; returns the host-rate output.
    template <class A = StandardFma>
    double decimate(double half, double onSample);

    // Both channels' interpolate and decimate, each channel exactly as those, their
    // folded sums written side by side with each pair of taps loaded once for both (the
    // taps of os[0], as below): for two channels taking turns in scalar registers, where
    // every load of a tap is an instruction of its own.
    template <class A>
    static void interpolatePair(HalfbandOversampler* os, double x0, double x1, Instants& y0, Instants& y1);
    template <class A>
    static void decimatePair(HalfbandOversampler* os, double half0, double onSample0, double half1, double onSample1,
                             double& y0, double& y1);

    // Both channels' steps of one frame, for an in-order processor, the channels' values
    // in the lanes of one pair (channel 0 in lane 0): each channel makes exactly the
    // additions and fused steps of interpolate and decimate, the two channels' folded
    // sums written statement by statement side by side, so that one channel's
    // multiply-adds issue while the other's wait on theirs. Both take the taps of
    // os[0], which every channel shares (Velmora::reset designs them alike).
    template <class A>
    static void interpolateBoth(HalfbandOversampler* os, double x0, double x1, typename A::Pairs::Pair& half,
                                typename A::Pairs::Pair& onSample);
    template <class A>
    static typename A::Pairs::Pair decimateBoth(HalfbandOversampler* os, typename A::Pairs::Pair half,
                                                typename A::Pairs::Pair onSample);

    // One host-rate sample of `channel` through the oversampled path; 31 samples of latency.
    double processSample(double x, Velmora& engine, int32_t channel);
};

// The pair newest[0], newest[1] of a ring whose newest[0] was written just before as
// value. Where the pairs say so (P::loadAboveStored), the low lane is taken from the
// register: an x86 processor does not forward an 8-byte store to a 16-byte load that
// spans it, and the load would wait until the store retires.
template <class P>
[[gnu::always_inline]] inline typename P::Pair loadNewest(const double* newest, double value) {
    if constexpr (requires { P::loadAboveStored(value, newest); })
        return P::loadAboveStored(value, newest);
    else
        return P::load(newest);
}

// Folded symmetric 32-tap sum: sum over j = 0..15 of taps[j] * (newest[j] + oldest[j]),
// with four partial sums taking j = r (mod 4) in rising j, added as (S0 + S1) + (S2 + S3).
// S0 and S1 share one pair of lanes, S2 and S3 the other: the arithmetic's two-lane
// steps may run them in one SIMD register, each lane making exactly its sum's additions
// and fused steps. newest[0] is value, written into the ring just before.
template <class A>
inline double foldedSum(const double* taps, const double* newest, const double* oldest, double value) {
    using P = typename A::Pairs;
    // Each partial sum starts at +0: its first step is fma(x, tap, +0).
    typename P::Pair s01 = P::product(P::add(loadNewest<P>(newest, value), P::load(oldest)), P::load(taps));
    typename P::Pair s23 = P::product(P::add(P::load(newest + 2), P::load(oldest + 2)), P::load(taps + 2));
    for (int j = 4; j < 16; j += 4) {
        s01 = P::fma(P::add(P::load(newest + j), P::load(oldest + j)), P::load(taps + j), s01);
        s23 = P::fma(P::add(P::load(newest + j + 2), P::load(oldest + j + 2)), P::load(taps + j + 2), s23);
    }
    return P::sum(s01) + P::sum(s23);
}

// The folded sums of two filters with the same taps (foldedSum, each one exactly), their
// steps interleaved and each pair of taps loaded once for both; the two sums are
// returned in the lanes of one pair, each lane's partial sums added as P::sum and
// foldedSum add them (the pairs' pairwiseSums: {x[0] + x[1], y[0] + y[1]}).
template <class A>
inline typename A::Pairs::Pair foldedSums(const double* taps, const double* newest0, const double* oldest0,
                                          const double* newest1, const double* oldest1) {
    using P = typename A::Pairs;
    const typename P::Pair t01 = P::load(taps), t23 = P::load(taps + 2);
    typename P::Pair a01 = P::product(P::add(P::load(newest0), P::load(oldest0)), t01);
    typename P::Pair b01 = P::product(P::add(P::load(newest1), P::load(oldest1)), t01);
    typename P::Pair a23 = P::product(P::add(P::load(newest0 + 2), P::load(oldest0 + 2)), t23);
    typename P::Pair b23 = P::product(P::add(P::load(newest1 + 2), P::load(oldest1 + 2)), t23);
    for (int j = 4; j < 16; j += 4) {
        const typename P::Pair u01 = P::load(taps + j), u23 = P::load(taps + j + 2);
        a01 = P::fma(P::add(P::load(newest0 + j), P::load(oldest0 + j)), u01, a01);
        b01 = P::fma(P::add(P::load(newest1 + j), P::load(oldest1 + j)), u01, b01);
        a23 = P::fma(P::add(P::load(newest0 + j + 2), P::load(oldest0 + j + 2)), u23, a23);
        b23 = P::fma(P::add(P::load(newest1 + j + 2), P::load(oldest1 + j + 2)), u23, b23);
    }
    return P::add(P::pairwiseSums(a01, b01), P::pairwiseSums(a23, b23));
}

// The folded sums of two filters with the same taps, each exactly foldedSum's, their
// steps interleaved and each pair of taps loaded once for both.
template <class A>
inline void foldedSumsApart(const double* taps, const double* newest0, const double* oldest0, double value0,
                            const double* newest1, const double* oldest1, double value1, double& sum0,
                            double& sum1) {
    using P = typename A::Pairs;
    const typename P::Pair t01 = P::load(taps), t23 = P::load(taps + 2);
    typename P::Pair a01 = P::product(P::add(loadNewest<P>(newest0, value0), P::load(oldest0)), t01);
    typename P::Pair b01 = P::product(P::add(loadNewest<P>(newest1, value1), P::load(oldest1)), t01);
    typename P::Pair a23 = P::product(P::add(P::load(newest0 + 2), P::load(oldest0 + 2)), t23);
    typename P::Pair b23 = P::product(P::add(P::load(newest1 + 2), P::load(oldest1 + 2)), t23);
#pragma GCC unroll 3
    for (int j = 4; j < 16; j += 4) {
        const typename P::Pair u01 = P::load(taps + j), u23 = P::load(taps + j + 2);
        a01 = P::fma(P::add(P::load(newest0 + j), P::load(oldest0 + j)), u01, a01);
        b01 = P::fma(P::add(P::load(newest1 + j), P::load(oldest1 + j)), u01, b01);
        a23 = P::fma(P::add(P::load(newest0 + j + 2), P::load(oldest0 + j + 2)), u23, a23);
        b23 = P::fma(P::add(P::load(newest1 + j + 2), P::load(oldest1 + j + 2)), u23, b23);
    }
    sum0 = P::sum(a01) + P::sum(a23);
    sum1 = P::sum(b01) + P::sum(b23);
}

// Writes a value into a mirrored pair of rings: the backward ring at a falling index
// (reading up from it gives the newest first), the forward ring at the rising index
// (reading up from it gives the oldest first). Each ring holds its 32 values twice, at p
// and p + 32, so both read as ascending runs without a wrap test. Inlined into every
// caller, so that no block kernel compiled for another instruction set shares a copy.
[[gnu::always_inline]] inline void pushMirrored(double* backward, int32_t& backwardIndex, double* forward, int32_t& forwardIndex,
                         double value) {
    backwardIndex = backwardIndex == 0 ? 31 : backwardIndex - 1;
    backward[backwardIndex] = value;
    backward[backwardIndex + 32] = value;
    forward[forwardIndex] = value;
    forward[forwardIndex + 32] = value;
    forwardIndex = forwardIndex == 31 ? 0 : forwardIndex + 1;
}

// pushMirrored with the indices wrapped as a mask, without a branch: both channels'
// pushes and folded sums are then one run of straight code, whose index steps and
// stores the compiler schedules together ahead of the multiply-adds (an in-order
// processor waits when a short step follows a long one).
[[gnu::always_inline]] inline void pushMirroredMasked(double* backward, int32_t& backwardIndex, double* forward,
                                                      int32_t& forwardIndex, double value) {
    backwardIndex = (backwardIndex - 1) & 31;  // 0 wraps to 31
    backward[backwardIndex] = value;
    backward[backwardIndex + 32] = value;
    forward[forwardIndex] = value;
    forward[forwardIndex + 32] = value;
    forwardIndex = (forwardIndex + 1) & 31;  // 31 wraps to 0
}

template <class A>
inline HalfbandOversampler::Instants HalfbandOversampler::interpolate(double x) {
    pushMirrored(upBackward, upBackwardIndex, upForward, upForwardIndex, x);

    // The half-sample between x[n-16] and x[n-15] (gain 2 restores the level of the
    // zero-stuffed signal); the on-sample value is the delayed input.
    const double* upNewest = upBackward + upBackwardIndex;  // x[n - j]
    const double half = foldedSum<A>(taps, upNewest, upForward + upForwardIndex, x);
    return {half + half, upNewest[15]};
}

template <class A>
inline double HalfbandOversampler::decimate(double half, double onSample) {
    pushMirrored(downBackward, downBackwardIndex, downForward, downForwardIndex, half);

    // The 32 half-sample terms around the on-sample output of 16 calls ago, which takes
    // the centre tap 0.5.
    const double s = foldedSum<A>(taps, downBackward + downBackwardIndex, downForward + downForwardIndex, half);
    const double d = centreDelay[centreDelayIndex + 15];
    centreDelayIndex = centreDelayIndex == 0 ? 31 : centreDelayIndex - 1;
    centreDelay[centreDelayIndex] = onSample;
    centreDelay[centreDelayIndex + 32] = onSample;
    return A::fmaPowerOfTwo(d, 0.5, s);
}

template <class A>
inline void HalfbandOversampler::interpolatePair(HalfbandOversampler* os, double x0, double x1, Instants& y0,
                                                 Instants& y1) {
    HalfbandOversampler& c0 = os[0];
    HalfbandOversampler& c1 = os[1];
    pushMirrored(c0.upBackward, c0.upBackwardIndex, c0.upForward, c0.upForwardIndex, x0);
    pushMirrored(c1.upBackward, c1.upBackwardIndex, c1.upForward, c1.upForwardIndex, x1);
    const double* newest0 = c0.upBackward + c0.upBackwardIndex;
    const double* newest1 = c1.upBackward + c1.upBackwardIndex;
    double half0, half1;
    foldedSumsApart<A>(c0.taps, newest0, c0.upForward + c0.upForwardIndex, x0, newest1,
                       c1.upForward + c1.upForwardIndex, x1, half0, half1);
    y0 = {half0 + half0, newest0[15]};
    y1 = {half1 + half1, newest1[15]};
}

template <class A>
inline void HalfbandOversampler::decimatePair(HalfbandOversampler* os, double half0, double onSample0, double half1,
                                              double onSample1, double& y0, double& y1) {
    HalfbandOversampler& c0 = os[0];
    HalfbandOversampler& c1 = os[1];
    pushMirrored(c0.downBackward, c0.downBackwardIndex, c0.downForward, c0.downForwardIndex, half0);
    pushMirrored(c1.downBackward, c1.downBackwardIndex, c1.downForward, c1.downForwardIndex, half1);
    double s0, s1;
    foldedSumsApart<A>(c0.taps, c0.downBackward + c0.downBackwardIndex, c0.downForward + c0.downForwardIndex, half0,
                       c1.downBackward + c1.downBackwardIndex, c1.downForward + c1.downForwardIndex, half1, s0, s1);
    const double d0 = c0.centreDelay[c0.centreDelayIndex + 15];
    const double d1 = c1.centreDelay[c1.centreDelayIndex + 15];
    c0.centreDelayIndex = c0.centreDelayIndex == 0 ? 31 : c0.centreDelayIndex - 1;
    c1.centreDelayIndex = c1.centreDelayIndex == 0 ? 31 : c1.centreDelayIndex - 1;
    c0.centreDelay[c0.centreDelayIndex] = onSample0;
    c0.centreDelay[c0.centreDelayIndex + 32] = onSample0;
    c1.centreDelay[c1.centreDelayIndex] = onSample1;
    c1.centreDelay[c1.centreDelayIndex + 32] = onSample1;
    y0 = A::fmaPowerOfTwo(d0, 0.5, s0);
    y1 = A::fmaPowerOfTwo(d1, 0.5, s1);
}

template <class A>
inline void HalfbandOversampler::interpolateBoth(HalfbandOversampler* os, double x0, double x1,
                                                 typename A::Pairs::Pair& half, typename A::Pairs::Pair& onSample) {
    using P = typename A::Pairs;
    HalfbandOversampler& c0 = os[0];
    HalfbandOversampler& c1 = os[1];
    pushMirroredMasked(c0.upBackward, c0.upBackwardIndex, c0.upForward, c0.upForwardIndex, x0);
    pushMirroredMasked(c1.upBackward, c1.upBackwardIndex, c1.upForward, c1.upForwardIndex, x1);
    const double* newest0 = c0.upBackward + c0.upBackwardIndex;
    const double* newest1 = c1.upBackward + c1.upBackwardIndex;
    const typename P::Pair sums =
        foldedSums<A>(c0.taps, newest0, c0.upForward + c0.upForwardIndex, newest1, c1.upForward + c1.upForwardIndex);
    half = P::add(sums, sums);
    onSample = typename P::Pair{newest0[15], newest1[15]};
}

template <class A>
inline typename A::Pairs::Pair HalfbandOversampler::decimateBoth(HalfbandOversampler* os, typename A::Pairs::Pair half,
                                                                 typename A::Pairs::Pair onSample) {
    using P = typename A::Pairs;
    HalfbandOversampler& c0 = os[0];
    HalfbandOversampler& c1 = os[1];
    pushMirroredMasked(c0.downBackward, c0.downBackwardIndex, c0.downForward, c0.downForwardIndex, half[0]);
    pushMirroredMasked(c1.downBackward, c1.downBackwardIndex, c1.downForward, c1.downForwardIndex, half[1]);
    const typename P::Pair sums =
        foldedSums<A>(c0.taps, c0.downBackward + c0.downBackwardIndex, c0.downForward + c0.downForwardIndex,
                      c1.downBackward + c1.downBackwardIndex, c1.downForward + c1.downForwardIndex);
    // The centre delays keep decimate's wrap with its branch: as a mask, GCC's schedule
    // of the frame's end left the A53 model more waits than the branch costs.
    const typename P::Pair d{c0.centreDelay[c0.centreDelayIndex + 15], c1.centreDelay[c1.centreDelayIndex + 15]};
    c0.centreDelayIndex = c0.centreDelayIndex == 0 ? 31 : c0.centreDelayIndex - 1;
    c1.centreDelayIndex = c1.centreDelayIndex == 0 ? 31 : c1.centreDelayIndex - 1;
    c0.centreDelay[c0.centreDelayIndex] = onSample[0];
    c0.centreDelay[c0.centreDelayIndex + 32] = onSample[0];
    c1.centreDelay[c1.centreDelayIndex] = onSample[1];
    c1.centreDelay[c1.centreDelayIndex + 32] = onSample[1];
    // fmaPowerOfTwo(d, 0.5, s) in each lane.
    return P::fma(d, typename P::Pair{0.5, 0.5}, sums);
}

// Fills the 32 odd-offset taps of a Kaiser-windowed (beta 8) halfband sinc, scaled to
// add up to 0.5; returns the sum of the unscaled taps.
double designHalfbandTaps(double taps[32]);

}  // namespace velmora
