// The LV2 library through its entry, lv2_descriptor, against the VST 2 library of the
// same build: the same settings give the same bits, the meter ports carry what the
// VST 2 parameters report, and the lifecycle, the control values and the ports behave
// as LV2 hosts expect.
#include <doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/fp_mode.h"
#include "bench/bench_programme.h"
#include "support/lv2_host.h"
#include "support/test_host.h"

namespace {

constexpr double kRate = benchprog::kRate;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A short stretch of the benchmark programme (the same samples on every target).
struct Programme {
    // 19200 frames are 150 blocks of 128 or 75 of 256. The tests that copy whole blocks by hand
    // have no code for a shorter last one, so a new length must stay a multiple of both.
    std::vector<float> left = benchprog::makeChannel(0, 19200);
    std::vector<float> right = benchprog::makeChannel(1, 19200);
};
const Programme& programme() {
    // Built on the first call and shared by the tests after that; it is const, so no render can
    // change the input of another.
    static const Programme p;
    return p;
}

// Plain settings, as a user would type them in a VST 2 host and as an LV2 host writes
// them into the control ports.
struct Settings {
    // These zeros must equal the plug-in's own defaults: the test with unconnected control ports
    // compares its output with a render of Settings{}.
    float input = 0.0f;
    float threshold = 0.0f;
    float output = 0.0f;
    float mode = 0.0f;  // 0 Compress, 1 Limit
};

// Writes the four input controls and leaves the meter and latency cells alone. Instances read the
// cells when they run, so a test may change one later without calling this again.
void setPorts(lv2host::Instance& instance, const Settings& s) {
    instance.controls[lv2host::kInput] = s.input;
    instance.controls[lv2host::kThreshold] = s.threshold;
    instance.controls[lv2host::kOutput] = s.output;
    instance.controls[lv2host::kMode] = s.mode;
}

// Nine significant digits are enough to bring any finite float back unchanged, so passing the
// settings as text costs no precision and both libraries start from the same values.
std::string typed(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

struct Vst2Render {
    std::vector<float> left, right;
    std::vector<float> meters[3];  // getParameter of "gr", "inclip", "outclip" after each block
};

// Renders the whole programme with a fresh instance. The last block may be shorter: with 512
// frames there are 37 full blocks and one of 256, hence 38 meter readings.
Vst2Render renderVst2(const Settings& s, int32_t block) {
    testhost::Host host;
    testhost::Instance plugin(host);
    REQUIRE(plugin);
    plugin.start(static_cast<float>(kRate), block);
    // The mode goes in by name, because a choice parameter does not accept its position as text.
    // The order of the four texts is that of parameters 0 to 3.
    std::string texts[4] = {typed(s.input), typed(s.threshold), typed(s.output), s.mode >= 1.0f ? "Limit" : "Compress"};
    for (int32_t k = 0; k < 4; ++k) REQUIRE(plugin.dispatch(effString2Parameter, k, 0, texts[k].data()) == 1);
    const Programme& p = programme();
    const auto frames = static_cast<int32_t>(p.left.size());
    Vst2Render out;
    out.left.resize(p.left.size());
    out.right.resize(p.left.size());
    testhost::StereoBlock buffers(block);
    for (int32_t start = 0; start < frames; start += block) {
        const int32_t n = frames - start < block ? frames - start : block;
        std::memcpy(buffers.in0.data(), &p.left[size_t(start)], sizeof(float) * size_t(n));
        std::memcpy(buffers.in1.data(), &p.right[size_t(start)], sizeof(float) * size_t(n));
        plugin.process(buffers.inputs, buffers.outputs, n);
        std::memcpy(&out.left[size_t(start)], buffers.out0.data(), sizeof(float) * size_t(n));
        std::memcpy(&out.right[size_t(start)], buffers.out1.data(), sizeof(float) * size_t(n));
        // Parameters 4, 5 and 6 are read right after the block, so each reading belongs to the
        // frames just processed.
        for (int m = 0; m < 3; ++m) out.meters[m].push_back(plugin.get(4 + m));
    }
    return out;
}

// Index of the first sample that differs, or -1.
long firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
    return -1;
}

// Each call makes its own instance, so no state from an earlier render can reach the result. The
// right channel is handed back only if the caller passes a vector for it.
std::vector<float> renderLv2(const Settings& s, uint32_t block, std::vector<float>* right = nullptr) {
    lv2host::Instance instance(kRate);
    REQUIRE(instance);
    setPorts(instance, s);
    instance.activate();
    return lv2host::render(instance, programme().left, programme().right, block, right);
}

}  // namespace

TEST_CASE("the library describes one plug-in, under its own URI") {
    const LV2_Descriptor* d = lv2host::descriptor();
    REQUIRE(d != nullptr);
    CHECK(std::string(d->URI) == lv2host::kPluginUri);
    // Hosts count the index up from 0 until they get null, so the null for index 1 is what ends
    // the list. The largest index checks that it is not narrowed or wrapped back to 0.
    CHECK(lv2host::descriptorFunction()(1) == nullptr);
    CHECK(lv2host::descriptorFunction()(0xFFFFFFFFu) == nullptr);
    // An interface the plug-in does not offer is answered with null, which is how a host learns to
    // do without it.
    CHECK(d->extension_data("http://lv2plug.in/ns/ext/state#interface") == nullptr);
}

TEST_CASE("instantiate answers null for a rate that is not a positive finite number") {
    // NaN makes every ordered comparison false, and infinity passes a plain test for greater than
    // zero, so the two need different conditions to be refused. -0.0 compares equal to 0.0.
    const double refused[] = {0.0, -0.0, -44100.0, std::nan(""), HUGE_VAL, -HUGE_VAL};
    for (double rate : refused) {
        CAPTURE(rate);
        lv2host::Instance instance(rate);
        CHECK_FALSE(instance);
    }
    // The 1 Hz row shows that a positive finite rate is accepted even far below those used for
    // audio.
    const double accepted[] = {1.0, 8000.0, 44100.0, 192000.0};
    for (double rate : accepted) {
        CAPTURE(rate);
        lv2host::Instance instance(rate);
        CHECK(instance);
    }
}

TEST_CASE("the same settings give the VST 2 library's bits, and the meter ports its readings") {
    struct Case {
        const char* name;
        Settings settings;
        int32_t vst2Block;
        uint32_t lv2Block;
    };
    // The first four rows use equal blocks, so the meters can be compared as well. The last two
    // split the same frames differently and compare sound and latency: 331 does not divide 19200,
    // as 58 such runs leave 2 frames over.
    const Case cases[] = {
        {"defaults", {}, 512, 512},
        {"compress at -30 dB", {0.0f, -30.0f, 0.0f, 0.0f}, 512, 512},
        {"limit, hot input, output cut", {12.0f, -24.0f, -6.5f, 1.0f}, 64, 64},
        {"limit into clipping", {24.0f, -40.0f, 18.0f, 1.0f}, 256, 256},
        {"other partition: one frame per run", {6.0f, -18.0f, 0.0f, 1.0f}, 512, 1},
        {"other partition: odd runs", {0.0f, -30.0f, 3.0f, 0.0f}, 64, 331},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        const Vst2Render vst2 = renderVst2(c.settings, c.vst2Block);
        lv2host::Instance instance(kRate);
        REQUIRE(instance);
        setPorts(instance, c.settings);
        instance.activate();
        std::vector<float> meters[3], latency;
        std::vector<float> right;
        const std::vector<float> left = lv2host::render(
            instance, programme().left, programme().right, c.lv2Block,
            [&](lv2host::Instance& i) {
                // The three meter ports follow one another in the same order as VST 2 parameters 4
                // to 6, so one offset m serves both sides.
                for (int m = 0; m < 3; ++m) meters[m].push_back(i.controls[lv2host::kGainReduction + m]);
                latency.push_back(i.controls[lv2host::kLatency]);
            },
            &right);
        CHECK(firstDifference(left, vst2.left) == -1);
        CHECK(firstDifference(right, vst2.right) == -1);
        // The latency must read 31 in every run, whatever the block size and settings.
        for (float l : latency) REQUIRE(l == 31.0f);
        // A meter reading describes one block, so readings pair up only when both sides cut the
        // programme at the same frames. With 512 against 1 there would be 38 readings against
        // 19200.
        if (static_cast<uint32_t>(c.vst2Block) == c.lv2Block) {
            REQUIRE(meters[0].size() == vst2.meters[0].size());
            for (size_t b = 0; b < meters[0].size(); ++b) {
                CAPTURE(b);
                // VST 2 reports the reduction as a share of 30 dB, the port in dB: 0.5 there is 15
                // here. The comparison is exact, so the port has to be the same float product. The
                // two clip values become a plain 0 or 1, split at 0.5.
                REQUIRE(meters[0][b] == vst2.meters[0][b] * 30.0f);
                REQUIRE(meters[1][b] == (vst2.meters[1][b] >= 0.5f ? 1.0f : 0.0f));
                REQUIRE(meters[2][b] == (vst2.meters[2][b] >= 0.5f ? 1.0f : 0.0f));
            }
        }
    }
    // The cases above must exercise the meters, or their comparison proves little.
    const Vst2Render hot = renderVst2({24.0f, -40.0f, 18.0f, 1.0f}, 256);
    float largest = 0.0f, clips = 0.0f;
    for (size_t b = 0; b < hot.meters[0].size(); ++b) {
        // Both maxima run over all blocks, so a single block with enough reduction and a single
        // one with a clip are sufficient, and they need not be the same block.
        largest = std::fmax(largest, hot.meters[0][b]);
        clips = std::fmax(clips, hot.meters[1][b] + hot.meters[2][b]);
    }
    CHECK(largest * 30.0f > 10.0f);
    CHECK(clips >= 1.0f);
}

TEST_CASE("control values: beyond the range clamped, not a number ignored") {
    struct Case {
        const char* name;
        Settings base;  // the other ports
        uint32_t port;
        float first;    // the value for the first half of the render
        float second;   // then this one
        Settings same;  // settings that render the same, given once
    };
    // A high input and a low threshold keep the compressor working, so that a change to any of the
    // four controls is audible in the bits.
    const Settings hot{12.0f, -30.0f, 0.0f, 0.0f};
    // The last column holds the limits that apply: -1000 for the threshold acts as -40, 1e30 for
    // the output as 18. In the rows ending in NaN the first value must stay in force: after -inf
    // the input stays at -24 and does not return to the 12 of the base settings.
    const Case cases[] = {
        {"threshold NaN keeps -30", hot, lv2host::kThreshold, -30.0f, kNaN, hot},
        {"threshold below the range", hot, lv2host::kThreshold, -1000.0f, -1000.0f, {12.0f, -40.0f, 0.0f, 0.0f}},
        {"threshold +inf", hot, lv2host::kThreshold, kInf, kInf, {12.0f, 0.0f, 0.0f, 0.0f}},
        {"input -inf then NaN", hot, lv2host::kInput, -kInf, kNaN, {-24.0f, -30.0f, 0.0f, 0.0f}},
        {"output 1e30", hot, lv2host::kOutput, 1e30f, 1e30f, {12.0f, -30.0f, 18.0f, 0.0f}},
        {"mode 7 then NaN", hot, lv2host::kMode, 7.0f, kNaN, {12.0f, -30.0f, 0.0f, 1.0f}},
        {"mode -3", {12.0f, -30.0f, 0.0f, 1.0f}, lv2host::kMode, -3.0f, -3.0f, hot},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        lv2host::Instance instance(kRate);
        REQUIRE(instance);
        setPorts(instance, c.base);
        instance.activate();
        // Written before the first run, so the base value of this port is not rendered; the base
        // matters for the other three ports.
        instance.controls[c.port] = c.first;
        size_t runs = 0;
        // 75 runs of 256 frames, halved in integer arithmetic, give 37.
        const size_t half = programme().left.size() / 256 / 2;
        const std::vector<float> out =
            lv2host::render(instance, programme().left, programme().right, 256, [&](lv2host::Instance& i) {
                // The callback counts the runs, and at the 37th it replaces the value once, for
                // the runs that remain. The render must then equal one with constant settings, so
                // the switch itself may not leave a trace.
                if (++runs == half) i.controls[c.port] = c.second;
            });
        CHECK(firstDifference(out, renderLv2(c.same, 256)) == -1);
    }
    // Each of these settings changes the sound, so that the equalities above mean
    // something.
    const std::vector<float> reference = renderLv2(hot, 256);
    // These are the expected settings of the rows above, apart from those equal to hot. If one
    // rendered like hot, its row would also pass with the control ignored.
    const Settings changed[] = {{12.0f, -40.0f, 0.0f, 0.0f}, {12.0f, 0.0f, 0.0f, 0.0f}, {-24.0f, -30.0f, 0.0f, 0.0f},
                                {12.0f, -30.0f, 18.0f, 0.0f}, {12.0f, -30.0f, 0.0f, 1.0f}};
    for (const Settings& other : changed) CHECK(firstDifference(renderLv2(other, 256), reference) != -1);
}

TEST_CASE("run(0), unconnected ports and in-place buffers") {
    const Settings s{6.0f, -24.0f, 0.0f, 1.0f};
    std::vector<float> expectedRight;
    // doctest starts the test case again for each subcase, so this reference is rendered anew
    // every time and the subcases share no instance.
    const std::vector<float> expected = renderLv2(s, 128, &expectedRight);
    const Programme& p = programme();

    SUBCASE("run(0) does nothing but answer the output ports") {
        lv2host::Instance instance(kRate);
        setPorts(instance, s);
        instance.activate();
        // The outputs hold 7 as a marker, which a run that wrote even one sample would replace.
        float in[2] = {0.5f, 0.5f}, out[2] = {7.0f, 7.0f};
        instance.connectAudio(in, in + 1, out, out + 1);
        instance.run(0);
        CHECK(out[0] == 7.0f);
        CHECK(instance.controls[lv2host::kLatency] == 31.0f);
        CHECK(instance.controls[lv2host::kGainReduction] == 0.0f);
        CHECK(instance.controls[lv2host::kInputClip] == 0.0f);
        // The same instance then renders the whole programme. Equal bits show that run(0) did not
        // move its state forward.
        CHECK(firstDifference(lv2host::render(instance, p.left, p.right, 128), expected) == -1);
    }
    SUBCASE("unconnected control ports keep the defaults; unconnected outputs stay unwritten") {
        lv2host::Instance instance(kRate);
        // From kInput upwards the ports are controls, both inputs and outputs, so this also takes
        // away the places for the meters and the latency. run has to check each pointer before
        // using it.
        for (uint32_t port = lv2host::kInput; port < lv2host::kPortCount; ++port) instance.connect(port, nullptr);
        instance.activate();
        CHECK(firstDifference(lv2host::render(instance, p.left, p.right, 128), renderLv2({}, 128)) == -1);
    }
    SUBCASE("a missing right output leaves the left channel as it was") {
        lv2host::Instance instance(kRate);
        setPorts(instance, s);
        instance.activate();
        std::vector<float> inL(128), inR(128), outL(128);
        // The right input stays connected and filled, so the missing output is the one difference
        // from the reference render.
        instance.connectAudio(inL.data(), inR.data(), outL.data(), nullptr);
        std::vector<float> left(p.left.size());
        for (size_t start = 0; start < p.left.size(); start += 128) {
            std::memcpy(inL.data(), &p.left[start], sizeof(float) * 128);
            std::memcpy(inR.data(), &p.right[start], sizeof(float) * 128);
            instance.run(128);
            std::memcpy(&left[start], outL.data(), sizeof(float) * 128);
        }
        CHECK(firstDifference(left, expected) == -1);
    }
    SUBCASE("a missing right input reads as silence") {
        lv2host::Instance instance(kRate);
        setPorts(instance, s);
        instance.activate();
        std::vector<float> inL(128), outL(128), outR(128);
        // The null stands for the right input. The reference below connects a real buffer of zeros
        // there, and the left channels must agree bit for bit.
        instance.connectAudio(inL.data(), nullptr, outL.data(), outR.data());
        std::vector<float> left(p.left.size());
        for (size_t start = 0; start < p.left.size(); start += 128) {
            std::memcpy(inL.data(), &p.left[start], sizeof(float) * 128);
            instance.run(128);
            std::memcpy(&left[start], outL.data(), sizeof(float) * 128);
        }
        lv2host::Instance silentRight(kRate);
        setPorts(silentRight, s);
        silentRight.activate();
        const std::vector<float> zeros(p.left.size(), 0.0f);
        CHECK(firstDifference(left, lv2host::render(silentRight, p.left, zeros, 128)) == -1);
    }
    SUBCASE("in-place buffers render what separate ones render") {
        lv2host::Instance instance(kRate);
        setPorts(instance, s);
        instance.activate();
        std::vector<float> l(128), r(128);
        // Each channel's input and output share one buffer, so run may not read an input sample
        // after writing over it.
        instance.connectAudio(l.data(), r.data(), l.data(), r.data());
        std::vector<float> left(p.left.size()), right(p.left.size());
        for (size_t start = 0; start < p.left.size(); start += 128) {
            // Both buffers hold the output of the previous run by now and must be filled again
            // before the next.
            std::memcpy(l.data(), &p.left[start], sizeof(float) * 128);
            std::memcpy(r.data(), &p.right[start], sizeof(float) * 128);
            instance.run(128);
            std::memcpy(&left[start], l.data(), sizeof(float) * 128);
            std::memcpy(&right[start], r.data(), sizeof(float) * 128);
        }
        CHECK(firstDifference(left, expected) == -1);
        CHECK(firstDifference(right, expectedRight) == -1);
    }
}

TEST_CASE("activate after deactivate starts from a clean state; instances are independent") {
    const Settings s{6.0f, -30.0f, 0.0f, 0.0f};
    const std::vector<float> expected = renderLv2(s, 256);
    const Programme& p = programme();
    lv2host::Instance instance(kRate);
    setPorts(instance, s);
    instance.activate();
    CHECK(firstDifference(lv2host::render(instance, p.left, p.right, 256), expected) == -1);
    // The control cells keep their values through this pair of calls, so no second setPorts is
    // needed. Anything left over from the first render would change the start of the second.
    instance.deactivate();
    instance.activate();
    CHECK(firstDifference(lv2host::render(instance, p.left, p.right, 256), expected) == -1);

    // Two instances run block by block in turn, with different settings.
    lv2host::Instance a(kRate), b(kRate);
    setPorts(a, s);
    // A different mode and threshold from instance a, so that a setting or state shared between
    // the two would change at least one output.
    setPorts(b, {0.0f, 0.0f, 0.0f, 1.0f});
    a.activate();
    b.activate();
    std::vector<float> aIn(256), bIn(256), aOut(256), bOut(256), zeros(256);
    std::vector<float> aLeft(p.left.size()), bLeft(p.left.size());
    // Both instances read the same block of zeros as their right input, which works because inputs
    // are not written to. The right outputs are left unconnected.
    a.connectAudio(aIn.data(), zeros.data(), aOut.data(), nullptr);
    b.connectAudio(bIn.data(), zeros.data(), bOut.data(), nullptr);
    const std::vector<float> silent(p.left.size(), 0.0f);
    for (size_t start = 0; start < p.left.size(); start += 256) {
        std::memcpy(aIn.data(), &p.left[start], sizeof(float) * 256);
        std::memcpy(bIn.data(), &p.left[start], sizeof(float) * 256);
        // The two take turns within each block, so state held outside the instances would pass
        // from one to the other 75 times.
        a.run(256);
        b.run(256);
        std::memcpy(&aLeft[start], aOut.data(), sizeof(float) * 256);
        std::memcpy(&bLeft[start], bOut.data(), sizeof(float) * 256);
    }
    lv2host::Instance aAlone(kRate), bAlone(kRate);
    setPorts(aAlone, s);
    setPorts(bAlone, {0.0f, 0.0f, 0.0f, 1.0f});
    aAlone.activate();
    bAlone.activate();
    // Each left channel must equal that of a lone instance with the same settings and a silent
    // right input.
    CHECK(firstDifference(aLeft, lv2host::render(aAlone, p.left, silent, 256)) == -1);
    CHECK(firstDifference(bLeft, lv2host::render(bAlone, p.left, silent, 256)) == -1);
}

TEST_CASE("run leaves the caller's floating-point mode as it found it") {
    lv2host::Instance instance(kRate);
    instance.activate();
    std::vector<float> in(64, 0.25f), outL(64), outR(64);
    instance.connectAudio(in.data(), in.data(), outL.data(), outR.data());
    const velmora::fp::ControlWord saved = velmora::fp::readControl();
    // Flush-to-zero is switched off first. If the caller already had it on, a run that left it on
    // would go unnoticed.
    velmora::fp::writeControl(saved & ~velmora::fp::kFlushToZeroBits);
    // Only the bits under kControlMask are compared. On x86 the same register also collects sticky
    // exception flags, which ordinary arithmetic may set.
    const velmora::fp::ControlWord before = velmora::fp::readControl() & velmora::fp::kControlMask;
    instance.run(64);
    const velmora::fp::ControlWord after = velmora::fp::readControl() & velmora::fp::kControlMask;
    // The mode is put back before the checks, so that a failing one cannot leave the later tests
    // with a changed mode.
    velmora::fp::writeControl(saved);
    CHECK(after == before);
    // Confirms that the switch above took effect; without it the equality could hold for the wrong
    // reason.
    CHECK_FALSE((before & velmora::fp::kFlushToZeroBits) == velmora::fp::kFlushToZeroBits);
}
