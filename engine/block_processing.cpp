// One host block through the engine: silent-block bypass, gain targets from the first
// four parameters with 8 ms smoothing, both channels through the oversampled path,
// clip indicators, metering, and the parameter report after a reset.
#include <cmath>

#include "engine/breakpoint_curve.h"
#include "engine/channel_path.h"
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

// The gain targets of a block, which the per-sample smoothing approaches.
struct BlockTargets {
    double output;
    double drive;
    double input;
};

// A host-rate input sample as the oversampled path takes it: clamped to +-16 (NaN
// becomes +16) and scaled by the input gain; a level of 1 or more starts the input
// clip hold.
inline double inputStage(const float* in, int32_t i, double inputGain, int32_t clipHoldLength,
                         int32_t& inputClipHold) {
    double x = in ? static_cast<double>(in[i]) : 0.0;
    if (!(x <= 16.0))
        x = 16.0;
    else if (x < -16.0)
        x = -16.0;
    const double v = inputGain * x;
    if (std::fabs(v) >= 1.0) inputClipHold = clipHoldLength;
    return v;
}

// The oversampled path's output scaled by the output gain into the host's float, with
// the output clip hold and the block's peak.
inline void outputStage(double y, double outputGain, float* out, int32_t i, int32_t clipHoldLength,
                        int32_t& outputClipHold, float& peak) {
    const float sample = static_cast<float>(y * outputGain);
    const float magnitude = std::fabs(sample);
    if (magnitude >= 1.0f) outputClipHold = clipHoldLength;
    if (peak < magnitude) peak = magnitude;
    if (out) out[i] = sample;
}

// What a block's frames carry from one to the next, held in locals for the block: the
// compiler keeps them in registers (or its own stack slots), which it cannot do for
// the engine's members while stores through them might alias the tables it reads.
struct RunningState {
    CellChannelState channel[2];
    double outputGain;
    double detectorDrive;
    double inputGain;
    double gainPeak;
    int32_t inputClipHold;
    int32_t outputClipHold;
    int32_t meterCounter;
    int32_t clipHoldLength;
    int32_t meterPeriod;

    explicit RunningState(const Velmora& e)
        : channel{e.channelState[0], e.channelState[1]},
          outputGain(e.outputGain),
          detectorDrive(e.detectorDrive),
          inputGain(e.inputGain),
          gainPeak(e.gainPeak),
          inputClipHold(e.inputClipHold),
          outputClipHold(e.outputClipHold),
          meterCounter(e.meterCounter),
          clipHoldLength(e.clipHoldLength),
          meterPeriod(e.meterPeriod) {}

    void store(Velmora& e) const {
        e.channelState[0] = channel[0];
        e.channelState[1] = channel[1];
        e.outputGain = outputGain;
        e.detectorDrive = detectorDrive;
        e.inputGain = inputGain;
        e.gainPeak = gainPeak;
        e.inputClipHold = inputClipHold;
        e.outputClipHold = outputClipHold;
        e.meterCounter = meterCounter;
    }
};

// One oversampled instant of both channels: both gained inputs, then the two side
// chains stage by stage together, then the two output loops pass by pass together, so
// that the processor overlaps each channel's dependent chains of multiply-adds,
// divisions and table reads with the other's. Every channel's operations are those of
// runInstant, in its order.
inline double stereoInstant(const CellModel& model, RunningState& s, double v0, double v1, double& out1) {
    const double gained[2] = {gainedInput(model, s.channel[0], v0), gainedInput(model, s.channel[1], v1)};
    sideChainStep<2>(model, s.channel, gained, s.detectorDrive);
    double out[2];
    outputLoops<2>(model, s.channel, gained, out);
    trackGainPeak(s.channel[0], s.gainPeak);
    trackGainPeak(s.channel[1], s.gainPeak);
    out1 = out[1];
    return out[0];
}

// The frames of a block. SideBySide runs the two channels' paths step by step together,
// so that the processor overlaps their independent chains of multiply-adds and
// divisions; each channel still does exactly its own operations in its own order.
// Otherwise the channels present run one after the other.
template <bool SideBySide>
inline void renderFrames(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peakOut) {
    const CellModel& model = e.cellModel;
    const double r = model.coefficients.smoothingRate;
    const int32_t channels = SideBySide ? 2 : (ctx.numOutputs < 2 ? ctx.numOutputs : 2);
    const int32_t frames = ctx.numFrames;
    const float* in[2] = {inputChannel(ctx, 0), inputChannel(ctx, 1)};
    float* out[2] = {ctx.outputs && channels > 0 ? ctx.outputs[0] : nullptr,
                     ctx.outputs && channels > 1 ? ctx.outputs[1] : nullptr};
    HalfbandOversampler* oversampler = e.oversampler;
    RunningState s(e);
    float peak = peakOut;

    for (int32_t i = 0; i < frames; ++i) {
        // One-pole smoothing towards the targets: g += r * (target - g).
        s.outputGain = std::fma(r, t.output - s.outputGain, s.outputGain);
        s.detectorDrive = std::fma(r, t.drive - s.detectorDrive, s.detectorDrive);
        s.inputGain = std::fma(r, t.input - s.inputGain, s.inputGain);
        if (s.inputClipHold != 0) --s.inputClipHold;
        if (s.outputClipHold != 0) --s.outputClipHold;

        if constexpr (SideBySide) {
            const double v0 = inputStage(in[0], i, s.inputGain, s.clipHoldLength, s.inputClipHold);
            const double v1 = inputStage(in[1], i, s.inputGain, s.clipHoldLength, s.inputClipHold);
            const HalfbandOversampler::Instants x0 = oversampler[0].interpolate(v0);
            const HalfbandOversampler::Instants x1 = oversampler[1].interpolate(v1);
            // The half-sample instant first: the model's state carries from one to the next.
            double a1, b1;
            const double a0 = stereoInstant(model, s, x0.half, x1.half, a1);
            const double b0 = stereoInstant(model, s, x0.onSample, x1.onSample, b1);
            const double y0 = oversampler[0].decimate(a0, b0);
            const double y1 = oversampler[1].decimate(a1, b1);
            outputStage(y0, s.outputGain, out[0], i, s.clipHoldLength, s.outputClipHold, peak);
            outputStage(y1, s.outputGain, out[1], i, s.clipHoldLength, s.outputClipHold, peak);
        } else {
            for (int32_t c = 0; c < channels; ++c) {
                const double v = inputStage(in[c], i, s.inputGain, s.clipHoldLength, s.inputClipHold);
                const HalfbandOversampler::Instants x = oversampler[c].interpolate(v);
                const double a = runInstant(model, s.channel[c], x.half, s.detectorDrive, s.gainPeak);
                const double b = runInstant(model, s.channel[c], x.onSample, s.detectorDrive, s.gainPeak);
                const double y = oversampler[c].decimate(a, b);
                outputStage(y, s.outputGain, out[c], i, s.clipHoldLength, s.outputClipHold, peak);
            }
        }

        s.meterCounter += 1;
        if (s.meterCounter >= s.meterPeriod) {
            // The meter update reads and resets its part of the engine, and a host may
            // call back into the instance from its report: the engine holds the current
            // state around it.
            s.store(e);
            e.updateMeters();
            s = RunningState(e);
        }
    }
    s.store(e);
    peakOut = peak;
}

// With in-place buffers the first output may be the second input; the side-by-side
// path reads both inputs of a frame before it writes either output, so that case takes
// the channel-by-channel path, which reads the second input after the first output is
// written.
bool firstOutputFeedsSecondInput(const ProcessContext& ctx) {
    const float* in1 = inputChannel(ctx, 1);
    return in1 && ctx.outputs && ctx.outputs[0] == in1;
}

// The stereo frame loop, compiled for any x86_64 (or ARM) processor; every call inlined.
__attribute__((flatten)) void renderStereoPortable(Velmora& e, const ProcessContext& ctx,
                                                   const BlockTargets& t, float& peak) {
    renderFrames<true>(e, ctx, t, peak);
}

#if defined(__x86_64__)
// The same loop with the hardware fused multiply-add of x86_64 processors that have it
// (the portable build calls the C library's fma). Everything it runs is inlined into it
// and so compiled for that instruction set; the shared inline functions' own copies stay
// portable. Only selected when the processor reports the instruction.
__attribute__((target("fma"), flatten)) void renderStereoHardwareFma(Velmora& e,
                                                                     const ProcessContext& ctx,
                                                                     const BlockTargets& t, float& peak) {
    renderFrames<true>(e, ctx, t, peak);
}
#endif

void renderStereo(BlockKernel kernel, Velmora& e, const ProcessContext& ctx, const BlockTargets& t,
                  float& peak) {
#if defined(__x86_64__)
    if (kernel == BlockKernel::HardwareFma) return renderStereoHardwareFma(e, ctx, t, peak);
#endif
    (void)kernel;
    renderStereoPortable(e, ctx, t, peak);
}

}  // namespace

bool blockKernelRuns(BlockKernel kernel) {
    if (kernel == BlockKernel::Portable) return true;
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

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
    const int32_t channels = ctx.numOutputs < 2 ? ctx.numOutputs : 2;
    float peak = 0.0f;
    if (channels == 2 && !firstOutputFeedsSecondInput(ctx)) {
        renderStereo(blockKernel, *this, ctx, targets, peak);
    } else {
        renderFrames<false>(*this, ctx, targets, peak);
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
        for (int32_t k = kControlCount; k < count && k < kVelmoraParameterCount; ++k) bypassSnapshot[k] = 0.0f;
    }
}

}  // namespace velmora
