// Block processing in-process: targets and smoothing, the mode test, clamping, clip
// holds, the report after a reset, the silence count and the bypass state.
#include <doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine_support.h"

using enginetest::EngineFixture;
using velmora::ProcessContext;

namespace {

// Runs an engine in-process through EngineFixture and checks its internal state after short
// blocks. A test stores parameters, processes frames with runSilence, run or process, then reads
// gains, counters, clip holds and bypass fields. These advance sample by sample, so block lengths
// are part of the expected values and the order of the calls matters. Most comparisons are exact,
// so a change in rounding or in the order of arithmetic shows up as a failure.
constexpr double kCompressDrive = 2.4192603837681745;
// Detector drive expected at a 0 dB threshold once the mode value reaches 0.49995; below that
// kCompressDrive applies.
constexpr double kLimitDrive = 2.5059816180058667;

// Borrows the pointer arrays, so they must outlive the process call. Either array may be null, and
// a test may lower numInputs afterwards.
ProcessContext context(float** inputs, float** outputs, int32_t frames) {
    ProcessContext ctx;
    ctx.inputs = inputs;
    ctx.outputs = outputs;
    ctx.numInputs = 2;
    ctx.numOutputs = 2;
    ctx.numFrames = frames;
    return ctx;
}

}  // namespace

TEST_CASE("targets at threshold 0 dB, and the snap after a reset") {
    struct Case {
        float mode;
        double drive;
    };
    // The boundary is inclusive: this float must already select kLimitDrive, while the next float
    // below must not.
    const float lowestLimit = 0.49995f;  // the float nearest to 0.49995
    const Case cases[] = {
        {0.0f, kCompressDrive},
        {0.4999f, kCompressDrive},
        {std::nextafter(lowestLimit, 0.0f), kCompressDrive},
        {lowestLimit, kLimitDrive},
        {0.5f, kLimitDrive},
        {1.0f, kLimitDrive},
    };
    for (const Case& c : cases) {
        CAPTURE(c.mode);
        // A new engine for each case, so that its first block snaps to the stored mode instead of
        // smoothing from the previous one.
        EngineFixture f;
        f->storeParameterValue(3, c.mode);
        f.runSilence(1);
        // Snapped to the target, then one smoothing step towards the same target.
        CHECK(f->detectorDrive == c.drive);
        CHECK(f->inputGain == 1.0);
        CHECK(f->outputGain == 1.0);
        CHECK_FALSE(f->snapSmoothing);
    }
}

TEST_CASE("gain targets and per-sample smoothing") {
    EngineFixture f;
    // Uses up the initial snap; without this block the changes below would be jumped to, not
    // smoothed.
    f.runSilence(8);  // snapped at the defaults
    // Input +24 dB, threshold -40 dB, output -30 dB.
    f->storeParameterValue(0, 1.0f);
    f->storeParameterValue(1, 0.0f);
    f->storeParameterValue(2, 0.0f);
    const double r = f->cellModel.coefficients.smoothingRate;
    const double inputTarget = std::pow(10.0, 24.0 * 0.05);
    // Lowering the threshold raises the drive: -40 dB gives a factor of 100, about 241.9 in all.
    const double driveTarget = std::pow(10.0, 40.0 * 0.05) * kCompressDrive;
    const double outputTarget = std::pow(10.0, -30.0 * 0.05);
    double g = 1.0, d = kCompressDrive, o = 1.0;
    for (int i = 0; i < 3; ++i) {
        // fma rounds once. Written as a separate multiply and add, the expected value could differ
        // in the last bit and fail the exact checks below.
        g = std::fma(r, inputTarget - g, g);
        d = std::fma(r, driveTarget - d, d);
        o = std::fma(r, outputTarget - o, o);
    }
    f.runSilence(3);
    CHECK(f->inputGain == g);
    CHECK(f->detectorDrive == d);
    CHECK(f->outputGain == o);
    // 8 ms later the gains have come 1 - 1/e of the way.
    f.runSilence(static_cast<int32_t>(0.008 * 44100.0) - 3);
    // 0.008 * 44100 = 352.8 truncates to 352 samples, 3 of them already run; the tolerance absorbs
    // the lost fraction.
    CHECK((f->inputGain - 1.0) / (inputTarget - 1.0) == doctest::Approx(1.0 - std::exp(-1.0)).epsilon(5e-3));

    // After a reset the next block starts exactly at the targets.
    f->reset();
    f.runSilence(1);
    CHECK(f->inputGain == inputTarget);
    CHECK(f->outputGain == outputTarget);
    CHECK(f->detectorDrive == driveTarget);
}

TEST_CASE("the host learns parameters 0 to 3 once after a reset, after the audio") {
    EngineFixture f;
    f->storeParameterValue(2, 0.25f);
    f->storeParameterValue(3, 1.0f);
    f.runSilence(64);
    // A reference, so later size checks see the reports added by later blocks.
    const auto& r = f.recorder.reports;
    REQUIRE(r.size() == 4);
    const float expected[4] = {0.5f, 1.0f, 0.25f, 1.0f};
    for (int k = 0; k < 4; ++k) {
        CHECK(r[size_t(k)].index == k);
        CHECK(r[size_t(k)].value == expected[k]);
    }
    f.runSilence(64);
    CHECK(r.size() == 4);
    f->reset();
    f.runSilence(64);
    CHECK(r.size() == 8);
    SUBCASE("no effect record: the reports are dropped, once") {
        f->reset();
        // Pending reports are used up even with nowhere to send them: if they were kept, the block
        // after the pointer returns would bring the count to 12.
        f->effect = nullptr;
        f.runSilence(64);
        f->effect = &f.record;
        f.runSilence(64);
        CHECK(r.size() == 8);
    }
}

// doctest runs the body again for each subcase, so each one starts with a fresh engine and zeroed
// buffers.
TEST_CASE("input clamp, clip holds and the metering period") {
    EngineFixture f;
    std::vector<float> in0(4), in1(4), out0(4), out1(4);
    SUBCASE("NaN is +16 and non-silent") {
        in0[1] = std::numeric_limits<float>::quiet_NaN();
        // Starts above zero so that the drop to 0 is visible.
        f->silentRun = 1000;
        f.run(in0, in1, out0, out1);
        CHECK(f->inputClipHold == f->clipHoldLength - 2);  // armed at sample 1, two decrements
        CHECK(f->silentRun == 0);
        // +16 on the on-sample path: the same as a run with +16.
        EngineFixture g;
        std::vector<float> sixteen(4), zeros(4), o0(4), o1(4);
        sixteen[1] = 16.0f;
        g.run(sixteen, zeros, o0, o1);
        CHECK(std::memcmp(&f->channelState[0], &g->channelState[0], sizeof(velmora::CellChannelState)) == 0);
        CHECK(out0 == o0);
    }
    SUBCASE("infinities clamp to +-16") {
        in0[0] = INFINITY;
        in1[0] = -INFINITY;
        f.run(in0, in1, out0, out1);
        EngineFixture g;
        std::vector<float> a(4), b(4), o0(4), o1(4);
        a[0] = 16.0f;
        b[0] = -16.0f;
        g.run(a, b, o0, o1);
        CHECK(out0 == o0);
        CHECK(out1 == o1);
    }
    SUBCASE("an input of exactly 1.0 at 0 dB arms the input clip, just below does not") {
        f->storeParameterValue(2, 0.0f);  // output -30 dB keeps the output clip off
        in1[3] = std::nextafter(1.0f, 0.0f);
        f.run(in0, in1, out0, out1);
        CHECK(f->inputClipHold == 0);
        // A negative peak must count by magnitude. It sits on the last sample, so no decrement
        // follows and the hold reads its full length.
        in1[3] = -1.0f;
        f.run(in0, in1, out0, out1);
        CHECK(f->inputClipHold == f->clipHoldLength);
        CHECK(f->outputClipHold == 0);
        f.run(in0, in1, out0, out1);
        // Samples 0 to 2 count down, then sample 3 arms again: the hold is set back to its full
        // length, not extended.
        CHECK(f->inputClipHold == f->clipHoldLength);
        std::vector<float> z(4);
        f.run(z, z, out0, out1);
        CHECK(f->inputClipHold == f->clipHoldLength - 4);
    }
    SUBCASE("the first metering update comes 2 periods after a reset") {
        f->inputClipHold = 0;
        // The period is 735 samples, 1/60 s at 44100 Hz. After 1469 frames the counter reads 734,
        // and one more frame wraps it to 0.
        f.runSilence(2 * 735 - 1);
        CHECK(f->meterCounter == 735 - 1);
        f.runSilence(1);
        CHECK(f->meterCounter == 0);
        f.runSilence(735);
        CHECK(f->meterCounter == 0);
    }
}

TEST_CASE("missing channels read as silence and zeros") {
    EngineFixture f;
    std::vector<float> loud(64, 0.5f), out0(64), out1(64);
    struct Case {
        const char* name;
        bool in0, in1;
        int32_t numInputs;
        bool silent;
    };
    // In the last case inputs[1] points to loud data but only one input is declared, so that
    // pointer must be ignored.
    const Case cases[] = {
        {"both", true, true, 2, false},
        {"inputs[1] null", true, false, 2, false},
        {"inputs[0] null", false, true, 2, false},
        {"both null", false, false, 2, true},
        {"one input declared", false, true, 1, true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        // The engine is shared by the cases; without a reset, sound left in its state could reach
        // a channel expected to be exactly zero.
        f->reset();
        f->silentRun = 100;
        float* inputs[2] = {c.in0 ? loud.data() : nullptr, c.in1 ? loud.data() : nullptr};
        float* outputs[2] = {out0.data(), out1.data()};
        ProcessContext ctx = context(inputs, outputs, 64);
        ctx.numInputs = c.numInputs;
        f->process(ctx);
        // Silent input adds the block to the count, 100 + 64 = 164; sound on either channel sets
        // it to 0.
        CHECK(f->silentRun == (c.silent ? 164 : 0));
        // A channel without input runs on zeros: exactly silent.
        const bool channel1Fed = c.in1 && c.numInputs >= 2;
        bool sound0 = false, sound1 = false;
        for (int i = 0; i < 64; ++i) {
            sound0 = sound0 || out0[size_t(i)] != 0.0f;
            sound1 = sound1 || out1[size_t(i)] != 0.0f;
        }
        CHECK(sound0 == c.in0);
        CHECK(sound1 == channel1Fed);
    }
    SUBCASE("a null input array and null outputs") {
        ProcessContext ctx = context(nullptr, nullptr, 64);
        f->silentRun = 0;
        f->process(ctx);
        CHECK(f->silentRun == 64);
        f->bypassed = true;
        f->process(ctx);
    }
}

TEST_CASE("the silence count and the bypass state") {
    EngineFixture f;
    const int32_t length = f->silenceLength;
    REQUIRE(length == 176431);
    f.runSilence(512);
    CHECK(f->silentRun == 512);
    // Avoids running the whole length: 64 frames leave the count one short, and the single frame
    // below completes it.
    f->silentRun = length - 65;
    f.runSilence(64);
    CHECK_FALSE(f->bypassed);
    f->storeParameterValue(1, 0.75f);
    f->storeParameterValue(5, 1.0f);
    f.runSilence(1);
    REQUIRE(f->bypassed);
    // Slot 5 stays 0 although parameter 5 was just set to 1.
    const float snapshot[7] = {0.5f, 0.75f, 0.625f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 7; ++k) CHECK(f->bypassSnapshot[k] == snapshot[k]);

    // Skipped: outputs zeroed (also in place), nothing advances.
    const int32_t counter = f->meterCounter;
    const int64_t run = f->silentRun;
    const double gain = f->inputGain;
    // The outputs start at 7 to prove that a skipped block still writes zeros.
    std::vector<float> in0(32), in1(32), out0(32, 7.0f), out1(32, 7.0f);
    f->storeParameterValue(4, 0.5f);  // the meters are not in the snapshot
    f->storeParameterValue(6, 1.0f);
    f.run(in0, in1, out0, out1);
    CHECK(f->bypassed);
    CHECK(f->meterCounter == counter);
    CHECK(f->silentRun == run);
    CHECK(f->inputGain == gain);
    for (int i = 0; i < 32; ++i) {
        CHECK(out0[size_t(i)] == 0.0f);
        CHECK(out1[size_t(i)] == 0.0f);
    }

    SUBCASE("a changed parameter processes one block, then a new snapshot") {
        f->storeParameterValue(3, 1.0f);
        f.runSilence(32);
        // The frames so far total 577, so 32 more stay below the 735 wrap and the plain sum holds.
        CHECK(f->meterCounter == counter + 32);
        CHECK(f->silentRun == run + 32);
        // The count is still past the limit after the processed block, so bypass returns at once
        // and the next block is skipped.
        CHECK(f->bypassed);
        CHECK(f->bypassSnapshot[3] == 1.0f);
        f.runSilence(32);
        CHECK(f->meterCounter == counter + 32);
    }
    SUBCASE("-0 is silence, a tiny sample is sound") {
        in0[5] = -0.0f;
        f.run(in0, in1, out0, out1);
        CHECK(f->meterCounter == counter);
        // Placed on the last sample of the second channel, so the silence scan has to cover both
        // whole buffers. The value is a normal float, not a denormal that flush-to-zero would
        // erase.
        in1[31] = 1e-30f;
        f.run(in0, in1, out0, out1);
        CHECK(f->meterCounter == counter + 32);
        CHECK(f->silentRun == 0);
        CHECK_FALSE(f->bypassed);
    }
    SUBCASE("reset leaves the bypass state and keeps the snapshot") {
        f->reset();
        CHECK_FALSE(f->bypassed);
        CHECK(f->bypassSnapshot[1] == 0.75f);
    }
}

TEST_CASE("a loud block is not quiet") {
    EngineFixture f;
    f->storeParameterValue(2, 1.0f);
    std::vector<float> in0(2048), in1(2048), out0(2048), out1(2048);
    // A square wave that changes sign every 32 samples, starting at -0.7; only the first channel
    // is fed.
    for (size_t i = 0; i < in0.size(); ++i) in0[i] = (i / 32) % 2 ? 0.7f : -0.7f;
    f.run(in0, in1, out0, out1);
    // Output peaks are above 1e-7 in a processed non-silent block; the count restarts.
    CHECK(f->silentRun == 0);
    float peak = 0.0f;
    for (float v : out0) peak = std::fmax(peak, std::fabs(v));
    // Makes sure the block really produced sound, so the zero count above isn't checked against a
    // silent output.
    CHECK(peak > 1e-3f);
}
