// One host block through the engine: silent-block bypass, gain targets from the first
// four parameters with 8 ms smoothing, the frames through the instance's block kernel
// (engine/frame_loop.h), and the parameter report after a reset.
#include <cmath>

#include "engine/block_kernel.h"
#include "engine/breakpoint_curve.h"
#include "engine/velmora.h"

namespace velmora {

namespace {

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
    const int32_t snapshotCount = count < kControlCount ? count : kControlCount;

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

    // Targets, once per block. Limit raises the detector drive by the curves' ratio at 80.
    const bool limit = limitModeSelected(parameterValue(kMode));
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

    const BlockTargets targets{outputTarget, driveTarget, inputTarget};
    float peak = 0.0f;
    blockKernel->render(*this, ctx, targets, peak);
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
        for (int32_t k = kControlCount; k < count && k < kVelmoraParameterCount; ++k) bypassSnapshot[k] = 0.0f;
    }
}

}  // namespace velmora
