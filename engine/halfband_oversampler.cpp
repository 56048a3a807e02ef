// One host-rate sample of a channel through the 2x oversampled path: halfband
// interpolation, two instants of input coupling stage, gain cell and output loop, and
// halfband decimation. Latency 31 host-rate samples.
#include "engine/halfband_oversampler.h"

#include <cmath>

#include "engine/velmora.h"
#include "model/coupling_stage.h"

namespace velmora {

namespace {

// Folded symmetric 32-tap sum: sum over j = 0..15 of taps[j] * (newest[j] + oldest[j]),
// with four partial sums taking j = r (mod 4) in rising j, added as (S0 + S1) + (S2 + S3).
inline double foldedSum(const double* taps, const double* newest, const double* oldest) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int j = 0; j < 16; j += 4) {
        s0 = std::fma(newest[j] + oldest[j], taps[j], s0);
        s1 = std::fma(newest[j + 1] + oldest[j + 1], taps[j + 1], s1);
        s2 = std::fma(newest[j + 2] + oldest[j + 2], taps[j + 2], s2);
        s3 = std::fma(newest[j + 3] + oldest[j + 3], taps[j + 3], s3);
    }
    return (s0 + s1) + (s2 + s3);
}

// Writes a value into a mirrored pair of rings: the backward ring at a falling index
// (reading up from it gives the newest first), the forward ring at the rising index
// (reading up from it gives the oldest first). Each ring holds its 32 values twice, at p
// and p + 32, so both read as ascending runs without a wrap test.
inline void pushMirrored(double* backward, int32_t& backwardIndex, double* forward, int32_t& forwardIndex,
                         double value) {
    backwardIndex = backwardIndex == 0 ? 31 : backwardIndex - 1;
    backward[backwardIndex] = value;
    backward[backwardIndex + 32] = value;
    forward[forwardIndex] = value;
    forward[forwardIndex + 32] = value;
    forwardIndex = forwardIndex == 31 ? 0 : forwardIndex + 1;
}

// One oversampled instant: input coupling stage, gain cell (scaled into the output
// loop's range), output loop; tracks the largest cell denominator for the meter.
inline double runInstant(double v, Velmora& engine, CellChannelState& state) {
    const CellModel& model = engine.cellModel;
    const CellCoefficients& k = model.coefficients;
    couplingStageStep(v, k.inputCoreRate, k.coreSmoothing, state.inCore, state.inLevel, state.inSat,
                      state.inNorm);
    const double c = model.cellStep(state, state.inLevel, engine.detectorDrive) * 0.362874098995263;
    const double out = model.transferStep(state, c);
    // A NaN denominator fails the test and leaves the peak alone.
    if (engine.gainPeak < state.cellDenominator) engine.gainPeak = state.cellDenominator;
    return out;
}

}  // namespace

HalfbandOversampler::Instants HalfbandOversampler::interpolate(double x) {
    pushMirrored(upBackward, upBackwardIndex, upForward, upForwardIndex, x);

    // The half-sample between x[n-16] and x[n-15] (gain 2 restores the level of the
    // zero-stuffed signal); the on-sample value is the delayed input.
    const double* upNewest = upBackward + upBackwardIndex;  // x[n - j]
    const double half = foldedSum(taps, upNewest, upForward + upForwardIndex);
    return {half + half, upNewest[15]};
}

double HalfbandOversampler::decimate(double half, double onSample) {
    pushMirrored(downBackward, downBackwardIndex, downForward, downForwardIndex, half);

    // The 32 half-sample terms around the on-sample output of 16 calls ago, which takes
    // the centre tap 0.5.
    const double s = foldedSum(taps, downBackward + downBackwardIndex, downForward + downForwardIndex);
    const double d = centreDelay[centreDelayIndex + 15];
    centreDelayIndex = centreDelayIndex == 0 ? 31 : centreDelayIndex - 1;
    centreDelay[centreDelayIndex] = onSample;
    centreDelay[centreDelayIndex + 32] = onSample;
    return std::fma(d, 0.5, s);
}

double HalfbandOversampler::processSample(double x, Velmora& engine, int32_t channel) {
    CellChannelState& state = engine.channelState[channel];
    const Instants in = interpolate(x);
    // The half-sample instant first: the model's state carries from one to the next.
    const double a = runInstant(in.half, engine, state);
    const double b = runInstant(in.onSample, engine, state);
    return decimate(a, b);
}

}  // namespace velmora
