// One host block through the engine: silent-block bypass, gain targets from the first
// four parameters with 8 ms smoothing, both channels through the oversampled path,
// clip indicators, metering, and the parameter report after a reset.
#include <cmath>

#include "engine/breakpoint_curve.h"
#include "engine/velmora.h"

namespace velmora {

namespace {

// The channel pointer when the host supplied it; a null array or pointer is a missing
// channel.
const float* inputChannel(const ProcessContext& ctx, int32_t c) {
    if (!ctx.inputs || c >= ctx.numInputs) return nullptr;
    return ctx.inputs[c];
}

// Silent unless a sample of a present channel is non-zero (NaN counts as non-zero,
// -0 as zero); a missing channel is silence.
bool inputIsSilent(const ProcessContext& ctx) {
    for (int32_t c = 0; c < 2; ++c) {
        const float* in = inputChannel(ctx, c);
        if (!in) continue;
        for (int32_t i = 0; i < ctx.numFrames; ++i)
            if (in[i] != 0.0f) return false;
    }
    return true;
}

void clearOutput(const ProcessContext& ctx, int32_t c) {
    if (!ctx.outputs || c >= ctx.numOutputs || !ctx.outputs[c]) return;
    for (int32_t i = 0; i < ctx.numFrames; ++i) ctx.outputs[c][i] = 0.0f;
}

// Decibels to a linear factor, 10^(dB / 20).
double decibelsToGain(double dB) { return std::pow(10.0, dB * 0.05); }

// Detector drive at threshold 0 dB in Compress mode.
constexpr double kDetectorDriveAt0dB = 2.4192603837681745;

}  // namespace

void Velmora::process(ProcessContext& ctx) {
    const bool silent = inputIsSilent(ctx);
    const int32_t count = parameterCount();
    const int32_t snapshotCount = count < 4 ? count : 4;

    if (bypassed && silent) {
        bool unchanged = true;
        for (int32_t k = 0; k < snapshotCount; ++k)
            if (!(parameterValue(k) == bypassSnapshot[k])) unchanged = false;
        if (unchanged) {
            if (ctx.numFrames >= 1) {
                clearOutput(ctx, 0);
                clearOutput(ctx, 1);
            }
            return;
        }
    }
    bypassed = false;

    // Targets, once per block. Limit when trunc(2 * mode + 0.0001) >= 1 in float, that is
    // from a stored value of about 0.49995 up; the comparison is that truncation test
    // without a conversion, so any cell content (NaN: Compress) is defined. Limit raises
    // the detector drive by the curves' ratio at 80.
    const bool limit = std::fma(parameterValue(kMode), 2.0f, 0.0001f) >= 1.0f;
    const double compensation =
        limit ? numeratorCurve.valueAt(80.0) / denominatorCurve.valueAt(80.0) : 1.0;
    // The threshold is a gain on the detector input: -40 dB raises the drive 100 times.
    const float threshold = parameters[kThreshold].toPlain(parameterValue(kThreshold));
    const float negatedThreshold = -threshold;
    const double driveTarget =
        compensation * (decibelsToGain(static_cast<double>(negatedThreshold)) * kDetectorDriveAt0dB);
    const double inputTarget = decibelsToGain(parameters[kInput].toPlain(parameterValue(kInput)));
    const double outputTarget = decibelsToGain(parameters[kOutput].toPlain(parameterValue(kOutput)));

    if (snapSmoothing) {
        outputGain = outputTarget;
        detectorDrive = driveTarget;
        inputGain = inputTarget;
        snapSmoothing = false;
    }

    const double r = cellModel.coefficients.smoothingRate;
    const int32_t channels = ctx.numOutputs < 2 ? ctx.numOutputs : 2;
    float peak = 0.0f;
    for (int32_t i = 0; i < ctx.numFrames; ++i) {
        // One-pole smoothing towards the targets: g += r * (target - g).
        outputGain = std::fma(r, outputTarget - outputGain, outputGain);
        detectorDrive = std::fma(r, driveTarget - detectorDrive, detectorDrive);
        inputGain = std::fma(r, inputTarget - inputGain, inputGain);
        if (inputClipHold != 0) --inputClipHold;
        if (outputClipHold != 0) --outputClipHold;

        for (int32_t c = 0; c < channels; ++c) {
            const float* in = inputChannel(ctx, c);
            double x = in ? static_cast<double>(in[i]) : 0.0;
            // Clamp to +-16; NaN becomes +16.
            if (!(x <= 16.0))
                x = 16.0;
            else if (x < -16.0)
                x = -16.0;
            const double v = inputGain * x;
            if (std::fabs(v) >= 1.0) inputClipHold = clipHoldLength;

            const double y = oversampler[c].processSample(v, *this, c);
            const float out = static_cast<float>(y * outputGain);
            const float magnitude = std::fabs(out);
            if (magnitude >= 1.0f) outputClipHold = clipHoldLength;
            if (peak < magnitude) peak = magnitude;
            if (ctx.outputs && ctx.outputs[c]) ctx.outputs[c][i] = out;
        }

        meterCounter += 1;
        if (meterCounter >= meterPeriod) updateMeters();
    }
    const bool quiet = peak < 1e-7f || ctx.numFrames < 1;

    // After a reset the host learns the first four parameters, after the block's audio.
    if (announcePending) {
        announcePending = false;
        for (int32_t k = 0; k < snapshotCount; ++k) {
            if (!hostCallback || !effect) break;
            hostCallback(effect, audioMasterAutomate, k, 0, nullptr, parameterValue(k));
        }
    }

    silentRun = (silent && quiet) ? silentRun + ctx.numFrames : 0;
    if (silentRun >= silenceLength) {
        // Skipping starts with the next block.
        bypassed = true;
        for (int32_t k = 0; k < snapshotCount; ++k) bypassSnapshot[k] = parameterValue(k);
        for (int32_t k = 4; k < count && k < 7; ++k) bypassSnapshot[k] = 0.0f;
    }
}

}  // namespace velmora
