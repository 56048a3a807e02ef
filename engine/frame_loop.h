// The frames of a block, written once over two policies: the arithmetic A
// (model/fused_arithmetic.h: how a fused multiply-add is made) and the lanes (how a
// frame's two channels go through the oversampled path: one after the other, or step by
// step together). Each block kernel (engine/block_kernels/) instantiates renderBlock
// with its own arithmetic, whose tag type gives every function here the kernel's own
// copy.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/block_kernel.h"
#include "engine/channel_path.h"
#include "engine/halfband_oversampler.h"
#include "engine/velmora.h"
#include "model/lanes.h"

namespace velmora {

// What a block's frames carry from one to the next, held in locals for the block: the
// compiler keeps them in registers (or its own stack slots), which it cannot do for
// the engine's members while stores through them might alias the tables it reads. The
// channels' states are held in the layout of the frame order's lanes (Held).
template <class A, class Held>
struct RunningState {
    using Peak = FramePeak<A, Held>;
    Held channels;
    double outputGain;
    double detectorDrive;
    double inputGain;
    typename Peak::type gainPeak;
    int32_t inputClipHold;
    int32_t outputClipHold;
    int32_t meterCounter;
    int32_t clipHoldLength;
    int32_t meterPeriod;

    explicit RunningState(const Velmora& e)
        : channels(Held::from(e.channelState)),
          outputGain(e.outputGain),
          detectorDrive(e.detectorDrive),
          inputGain(e.inputGain),
          gainPeak(Peak::from(e.gainPeak)),
          inputClipHold(e.inputClipHold),
          outputClipHold(e.outputClipHold),
          meterCounter(e.meterCounter),
          clipHoldLength(e.clipHoldLength),
          meterPeriod(e.meterPeriod) {}

    void store(Velmora& e) const {
        channels.store(e.channelState);
        e.outputGain = outputGain;
        e.detectorDrive = detectorDrive;
        e.inputGain = inputGain;
        e.gainPeak = Peak::fold(gainPeak);
        e.inputClipHold = inputClipHold;
        e.outputClipHold = outputClipHold;
        e.meterCounter = meterCounter;
    }
};

// The buffers and model of a block, for the lanes.
struct FrameBuffers {
    const CellModel& model;
    HalfbandOversampler* oversampler;
    int32_t channels;
    const float* in[2];
    float* out[2];
};

// A host-rate input sample as the oversampled path takes it: clamped to +-16 (NaN
// becomes +16) and scaled by the input gain; a level of 1 or more starts the input
// clip hold.
// With an arithmetic that asks for it (A::clampByMinMax: the out-of-order 64-bit ARM
// cores' kernel) the clamp is the minimum and maximum that pass over a NaN (fminnm,
// fmaxnm): the same values without a branch (the conversion from float leaves no
// signalling NaN).
template <class A, class Running>
inline double inputStage(const float* in, int32_t i, Running& s) {
    double x = in ? static_cast<double>(in[i]) : 0.0;
    if constexpr (requires { requires A::clampByMinMax; }) {
        x = std::fmax(std::fmin(x, 16.0), -16.0);
    } else {
        if (!(x <= 16.0))
            x = 16.0;
        else if (x < -16.0)
            x = -16.0;
    }
    const double v = s.inputGain * x;
    if (std::fabs(v) >= 1.0) s.inputClipHold = s.clipHoldLength;
    return v;
}

// The oversampled path's output scaled by the output gain into the host's float, with
// the output clip hold and the block's peak.
template <class Running>
inline void outputStage(double y, float* out, int32_t i, Running& s, float& peak) {
    const float sample = static_cast<float>(y * s.outputGain);
    const float magnitude = std::fabs(sample);
    if (magnitude >= 1.0f) s.outputClipHold = s.clipHoldLength;
    if (peak < magnitude) peak = magnitude;
    if (out) out[i] = sample;
}

// Both channels' output stages from their values in the lanes of one pair, with the
// pairs' float steps (kOutputStagesTogether): the same floats, clip hold and peak as
// outputStage for channel 0 and then channel 1. The peak starts at +0 and takes only
// magnitudes, so the larger magnitude (a NaN passed over, as by the compare) gives it
// the same bits.
template <class P, class Running>
inline void outputStages(typename P::Pair y, float* out0, float* out1, int32_t i, Running& s, float& peak) {
    const typename P::Floats sample = P::narrowed(y * s.outputGain);
    const typename P::Floats magnitude = P::magnitudes(sample);
    if (P::eitherAtLeastOne(magnitude)) s.outputClipHold = s.clipHoldLength;
    const float larger = P::largest(magnitude);
    if (peak < larger) peak = larger;
    if (out0) out0[i] = sample[0];
    if (out1) out1[i] = sample[1];
}

template <class P>
constexpr bool kOutputStagesTogether = requires(typename P::Pair y) { P::largest(P::magnitudes(P::narrowed(y))); };

// The channels present one after the other, each through its whole frame (input,
// both oversampled instants, decimation, output) before the next one's input is read:
// the order for any channel count, and for a host whose first output buffer is also
// the second input.
struct ChannelByChannel {
    template <class A>
    using Held = typename OneChannel<A>::Held;

    template <class A, class Running>
    static void frame(const FrameBuffers& b, Running& s, int32_t i, float& peak) {
        using L = OneChannel<A>;
        for (int32_t c = 0; c < b.channels; ++c) {
            const double v = inputStage<A>(b.in[c], i, s);
            const HalfbandOversampler::Instants x = b.oversampler[c].interpolate<A>(v);
            // The half-sample instant first: the model's state carries from one to the next.
            const double half = runInstant<L>(b.model, &s.channels.channel[c], x.half, s.detectorDrive, s.gainPeak);
            const double onSample =
                runInstant<L>(b.model, &s.channels.channel[c], x.onSample, s.detectorDrive, s.gainPeak);
            const double y = b.oversampler[c].decimate<A>(half, onSample);
            outputStage(y, b.out[c], i, s, peak);
        }
    }
};

// Whether a frame runs both channels' oversamplers side by side
// (HalfbandOversampler::interpolateBoth, decimateBoth): for both channels in one SIMD
// register whose pairs add two pairs' lanes pairwise (pairwiseSums), the in-order
// cores' kernel. There one channel's folded sum issues while the other's waits
// on its multiply-adds; an out-of-order core overlaps them as they stand, and the
// emulated fma's pairs keep the channels one after the other.
template <class L>
constexpr bool kOversamplersSideBySide = [] {
    if constexpr (InOneRegister<L>::value)
        return requires(typename L::V x) { L::Arithmetic::Pairs::pairwiseSums(x, x); };
    else
        return false;
}();

// Where the on-sample instant's output coupling norm is divided after the frame's
// output stages (A::outputNormLast, the out-of-order cores' kernel). Only the next
// frame's first instant reads it; last in program order, its division takes the
// divider while the next frame's input stages and interpolation are on their way,
// instead of competing with the side chain's. The same values.
template <class A>
constexpr bool kOutputNormLast = requires { requires A::outputNormLast; };

// Both channels through each step together, in the lanes Lanes<A> (model/lanes.h): one
// after the other within each step, or in one SIMD register. Both inputs of a frame
// are read before either output is written.
template <template <class> class Lanes>
struct BothChannels {
    template <class A>
    using Held = typename Lanes<A>::Held;

    template <class A, class Running>
    static void frame(const FrameBuffers& b, Running& s, int32_t i, float& peak) {
        using L = Lanes<A>;
        HalfbandOversampler* os = b.oversampler;
#if defined(__arm__)
        // The oversamplers lie far inside the engine, beyond the 1020 bytes a VFP load
        // reaches from its base register: GCC would hoist the address of every pair of
        // taps out of the frame loop and spill them. Taken anew each frame, the base is
        // one register and the taps are offsets from it.
        asm("" : "+r"(os));
#endif
        const double v0 = inputStage<A>(b.in[0], i, s);
        const double v1 = inputStage<A>(b.in[1], i, s);
        if constexpr (kOversamplersSideBySide<L>) {
            // The oversamplers' values in the lanes' register throughout; the half-sample
            // instant first, as below.
            typename L::V halfIn, onSampleIn;
            HalfbandOversampler::interpolateBoth<A>(os, v0, v1, halfIn, onSampleIn);
            const typename L::V half = runInstant<L>(b.model, s.channels.states(), halfIn, s.detectorDrive, s.gainPeak);
            const typename L::V onSample =
                runInstant<L>(b.model, s.channels.states(), onSampleIn, s.detectorDrive, s.gainPeak);
            const typename L::V y = HalfbandOversampler::decimateBoth<A>(os, half, onSample);
            if constexpr (kOutputStagesTogether<typename A::Pairs>) {
                outputStages<typename A::Pairs>(y, b.out[0], b.out[1], i, s, peak);
            } else {
                outputStage(L::lane(y, 0), b.out[0], i, s, peak);
                outputStage(L::lane(y, 1), b.out[1], i, s, peak);
            }
            return;
        }
#if defined(__arm__)
        // Both channels' halfband sums side by side: each pair of taps one load for both
        // channels, which in scalar registers would load them each.
        HalfbandOversampler::Instants x0, x1;
        HalfbandOversampler::interpolatePair<A>(os, v0, v1, x0, x1);
#else
        const HalfbandOversampler::Instants x0 = os[0].interpolate<A>(v0);
        const HalfbandOversampler::Instants x1 = os[1].interpolate<A>(v1);
#endif
        // The half-sample instant first: the model's state carries from one to the next.
        const double halfIn[2] = {x0.half, x1.half};
        const double onSampleIn[2] = {x0.onSample, x1.onSample};
        const CellModel* model = &b.model;
        const typename L::V half = runInstant<L>(*model, s.channels.states(), L::fromLanes(halfIn), s.detectorDrive, s.gainPeak);
#if defined(__arm__)
        // The model read anew for the on-sample instant: else GCC keeps the coefficients
        // of the half-sample instant and the values it made of them (negated feedbacks,
        // 2(1 - a), ...) for the second, and with both channels' states live they go to
        // the stack, a store each, where reading the model again costs the load alone.
        asm("" : "+r"(model));
#endif
        constexpr bool normLast = kOutputNormLast<A>;
        const typename L::V onSample = runInstant<L, !normLast>(*model, s.channels.states(), L::fromLanes(onSampleIn),
                                                                s.detectorDrive, s.gainPeak);
#if defined(__arm__)
        double y0, y1;
        HalfbandOversampler::decimatePair<A>(os, L::lane(half, 0), L::lane(onSample, 0), L::lane(half, 1),
                                             L::lane(onSample, 1), y0, y1);
#else
        const double y0 = os[0].decimate<A>(L::lane(half, 0), L::lane(onSample, 0));
        const double y1 = os[1].decimate<A>(L::lane(half, 1), L::lane(onSample, 1));
#endif
        outputStage(y0, b.out[0], i, s, peak);
        outputStage(y1, b.out[1], i, s, peak);
        if constexpr (normLast) outputCouplingNorm<L>(b.model, s.channels.states());
    }
};

// Each step of one channel and then of the other: the processor overlaps their
// independent chains of multiply-adds, divisions and table reads.
using InterleavedPair = BothChannels<InterleavedChannels>;
// Both channels' values in the lanes of one SIMD register.
using SimdPair = BothChannels<SimdChannels>;

// The frames of a block with `channels` channels (0 to 2) in the order of Lanes; every
// call inlined, so compiled with the kernel's instruction set.
template <class A, class Lanes>
[[gnu::flatten]] void renderFrames(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, int32_t channels,
                                   float& peakOut) {
    const double r = e.cellModel.coefficients.smoothingRate;
    const int32_t frames = ctx.numFrames;
    const FrameBuffers b{e.cellModel,
                         e.oversampler,
                         channels,
                         {inputChannel(ctx, 0), inputChannel(ctx, 1)},
                         {ctx.outputs && channels > 0 ? ctx.outputs[0] : nullptr,
                          ctx.outputs && channels > 1 ? ctx.outputs[1] : nullptr}};
    using Running = RunningState<A, typename Lanes::template Held<A>>;
    Running s(e);
    float peak = peakOut;

    for (int32_t i = 0; i < frames; ++i) {
        // One-pole smoothing towards the targets: g += r * (target - g).
        s.outputGain = A::fma(r, t.output - s.outputGain, s.outputGain);
        s.detectorDrive = A::fma(r, t.drive - s.detectorDrive, s.detectorDrive);
        s.inputGain = A::fma(r, t.input - s.inputGain, s.inputGain);
        if (s.inputClipHold != 0) --s.inputClipHold;
        if (s.outputClipHold != 0) --s.outputClipHold;

        Lanes::template frame<A>(b, s, i, peak);

        s.meterCounter += 1;
        if (s.meterCounter >= s.meterPeriod) {
            // The meter update reads and resets its part of the engine, and a host may
            // call back into the instance from its report: the engine holds the current
            // state around it.
            s.store(e);
            e.updateMeters();
            s = Running(e);
        }
    }
    s.store(e);
    peakOut = peak;
}

// A block: both channels in the order of PairLanes when there are two and the buffers
// allow it, else channel by channel. With in-place buffers the first output may be the
// second input; a pair reads both inputs of a frame before it writes either output, so
// that case keeps the channel-by-channel order, which reads the second input after the
// first output is written.
template <class A, class PairLanes>
void renderBlock(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    const int32_t channels = ctx.numOutputs < 2 ? ctx.numOutputs : 2;
    const float* in1 = inputChannel(ctx, 1);
    const bool firstOutputFeedsSecondInput = in1 && ctx.outputs && ctx.outputs[0] == in1;
    if (channels == 2 && !firstOutputFeedsSecondInput)
        renderFrames<A, PairLanes>(e, ctx, t, 2, peak);
    else
        renderFrames<A, ChannelByChannel>(e, ctx, t, channels, peak);
}

}  // namespace velmora
