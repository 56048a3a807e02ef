// The engine through the real boundary: the built plug-in loaded with dlopen and driven
// through VSTPluginMain and its record.
#include <doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "support/test_host.h"

using testhost::Host;
using testhost::HostCall;
using testhost::Instance;
using testhost::StereoBlock;

namespace {

struct Report {
    int64_t position;  // first sample of the block in which it came
    int32_t index;
    float value;
};

// One instance with a host that keeps the automate reports with their block positions.
struct Session {
    explicit Session(float rate = 44100.0f, intptr_t blockSize = 512)
        : host(std::make_unique<Host>()), plugin(*host) {
        REQUIRE(plugin);
        plugin.start(rate, blockSize);
    }

    // Runs `frames` samples in blocks of `blockSize`; `fill` writes the inputs of a
    // block starting at a position; `seen` receives each block's outputs.
    void run(int64_t frames, int32_t blockSize,
             const std::function<void(StereoBlock&, int64_t)>& fill = nullptr,
             const std::function<void(const StereoBlock&, int64_t)>& seen = nullptr) {
        while (frames > 0) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(frames, blockSize));
            StereoBlock block(n);
            if (fill) fill(block, position);
            host->clear();
            plugin.process(block.inputs, block.outputs, n);
            for (const HostCall& c : host->callsOf(audioMasterAutomate))
                reports.push_back({position, c.index, c.opt});
            if (seen) seen(block, position);
            position += n;
            frames -= n;
        }
    }
    std::vector<Report> reportsOf(int32_t index) const {
        std::vector<Report> out;
        for (const Report& r : reports)
            if (r.index == index) out.push_back(r);
        return out;
    }

    std::unique_ptr<Host> host;
    Instance plugin;
    int64_t position = 0;
    std::vector<Report> reports;
};

// Deterministic noise in -1..1, one draw per call.
struct Noise {
    uint32_t state = 0x2545F491u;
    float next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state) / 2147483648.0f - 1.0f;
    }
};

// Metering updates after a reset at 44100 Hz: at samples 1469 + 735 k.
int64_t nextUpdateAtOrAfter(int64_t sample) {
    if (sample <= 1469) return 1469;
    return 1469 + (sample - 1469 + 734) / 735 * 735;
}

}  // namespace

TEST_CASE("the first block after a switch-on reports parameters 0 to 3 after its audio") {
    Host* host = nullptr;
    auto owned = std::make_unique<Host>();
    host = owned.get();
    Instance plugin(*host);
    REQUIRE(plugin);
    plugin.set(2, 0.25f);
    plugin.set(3, 1.0f);
    plugin.start(44100.0f, 512);

    // In place: when a report comes, the block's last sample must already hold output.
    static float* buffer = nullptr;
    static float lastSampleAtReport[4];
    static int reportsSeen = 0;
    reportsSeen = 0;
    host->extra = [](Host&, AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) -> intptr_t {
        if (opcode == audioMasterAutomate && reportsSeen < 4) lastSampleAtReport[reportsSeen++] = buffer[511];
        return 0;
    };
    std::vector<float> left(512), right(512);
    for (int i = 0; i < 512; ++i) {
        left[size_t(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        right[size_t(i)] = 0.2f;
    }
    buffer = left.data();
    const float inputAtEnd = left[511];
    float* io[2] = {left.data(), right.data()};
    host->clear();
    plugin.process(io, io, 512);

    const auto automates = host->callsOf(audioMasterAutomate);
    REQUIRE(automates.size() == 4);
    const float expected[4] = {0.5f, 1.0f, 0.25f, 1.0f};
    for (int k = 0; k < 4; ++k) {
        CHECK(automates[size_t(k)].index == k);
        CHECK(automates[size_t(k)].opt == expected[k]);
        CHECK(automates[size_t(k)].effect == plugin.effect());
        CHECK(lastSampleAtReport[k] == left[511]);
        CHECK(automates[size_t(k)].flushToZero);
    }
    CHECK(left[511] != inputAtEnd);
    // The next block reports nothing; a switch-on (reset) brings the reports back.
    host->clear();
    plugin.process(io, io, 512);
    CHECK(host->count(audioMasterAutomate) == 0);
    plugin.dispatch(effMainsChanged, 0, 0);
    plugin.dispatch(effMainsChanged, 0, 1);
    reportsSeen = 0;
    host->clear();
    plugin.process(io, io, 512);
    CHECK(host->count(audioMasterAutomate) == 4);
    host->extra = nullptr;
}

TEST_CASE("the bypass state is entered after 176431 silent samples at 44100 Hz") {
    // Silent samples before a probe block; the meters only move while blocks are processed.
    struct Case {
        int64_t silent;
        bool skipped;
    };
    for (const Case c : {Case{176430, false}, Case{176431, true}}) {
        CAPTURE(c.silent);
        Session s;
        s.run(c.silent, 4096);
        // Probe: a host value of "gr" that a processed block's metering overwrites (a
        // block of 2000 holds at least one metering update).
        s.plugin.set(4, 0.5f);
        s.reports.clear();
        s.run(2000, 2000);
        CHECK((s.plugin.get(4) == 0.5f) == c.skipped);
        CHECK(s.reportsOf(4).empty() == c.skipped);
        CHECK(s.reports.empty() == c.skipped);
    }
}

TEST_CASE("the bypass state is left by sound or by the first four parameters only") {
    Session s;
    s.run(176431, 4096);
    float probe = 0.5f;
    // Returns whether a silent 2000-sample block was processed, by the "gr" probe.
    auto processedSilentBlock = [&]() {
        probe = probe == 0.5f ? 0.25f : 0.5f;
        s.plugin.set(4, probe);
        s.run(2000, 2000);
        return s.plugin.get(4) != probe;
    };
    REQUIRE_FALSE(processedSilentBlock());

    // The indicators are not in the snapshot.
    for (int32_t k : {5, 6}) {
        CAPTURE(k);
        s.plugin.set(k, 1.0f);
        s.run(2000, 2000);
        CHECK(s.plugin.get(k) == 1.0f);
    }
    CHECK_FALSE(processedSilentBlock());

    // Any of the first four: one block processed, then skipping again.
    const float moved[4] = {0.75f, 0.5f, 0.5f, 1.0f};
    for (int32_t k = 0; k < 4; ++k) {
        CAPTURE(k);
        s.plugin.set(k, moved[k]);
        CHECK(processedSilentBlock());
        CHECK_FALSE(processedSilentBlock());
    }

    // One non-zero sample: processed, and the silence count starts again.
    s.plugin.set(4, 0.5f);
    s.run(2000, 2000, [](StereoBlock& b, int64_t) { b.in1[1000] = 1e-6f; });
    CHECK(s.plugin.get(4) != 0.5f);
    CHECK(processedSilentBlock());
}

TEST_CASE("clip indicators: On at the next metering update, Off after 1.5 s") {
    SUBCASE("input of 1.0 at 0 dB input gain") {
        Session s;
        s.plugin.set(2, 0.0f);  // output -30 dB: no output clip
        // Blocks of 49: every metering update falls on the last sample of a block.
        s.run(70000, 49, [](StereoBlock& b, int64_t at) {
            if (at == 0) b.in0[0] = 1.0f;
        });
        const auto in = s.reportsOf(5);
        REQUIRE(in.size() == 2);
        CHECK(in[0].value == 1.0f);
        CHECK(in[0].position == 1469 - 48);
        CHECK(in[1].value == 0.0f);
        // Armed at sample 0, the countdown of 66150 runs out at sample 66150.
        CHECK(in[1].position == nextUpdateAtOrAfter(66150) - 48);
        CHECK(s.reportsOf(6).empty());
    }
    SUBCASE("input just below 1.0 arms nothing") {
        Session s;
        s.plugin.set(2, 0.0f);
        s.run(3000, 49, [](StereoBlock& b, int64_t at) {
            if (at == 0) b.in0[0] = std::nextafter(1.0f, 0.0f);
        });
        CHECK(s.reportsOf(5).empty());
    }
    SUBCASE("output of 1.0 and above") {
        Session s;
        s.plugin.set(2, 1.0f);  // output +18 dB; inputs below 1.0 at 0 dB: no input clip
        int64_t first = -1, last = -1;
        Noise noise;
        s.run(
            73500, 49,
            [&](StereoBlock& b, int64_t at) {
                if (at >= 4900) return;
                for (int i = 0; i < b.frames; ++i) b.in0[size_t(i)] = 0.9f * noise.next();
            },
            [&](const StereoBlock& b, int64_t at) {
                for (int i = 0; i < b.frames; ++i)
                    if (std::fabs(b.out0[size_t(i)]) >= 1.0f) {
                        if (first < 0) first = at + i;
                        last = at + i;
                    }
            });
        REQUIRE(first >= 0);
        const auto out = s.reportsOf(6);
        CAPTURE(first);
        CAPTURE(last);
        REQUIRE(out.size() == 2);
        CHECK(out[0].value == 1.0f);
        CHECK(out[0].position == nextUpdateAtOrAfter(first) - 48);
        CHECK(out[1].value == 0.0f);
        CHECK(out[1].position == nextUpdateAtOrAfter(last + 66150) - 48);
        CHECK(s.reportsOf(5).empty());
    }
}

TEST_CASE("loud programme material gives gain-reduction reports in steps of 1/8 dB") {
    Session s;
    s.plugin.set(0, 0.75f);  // input +12 dB
    s.plugin.set(1, 0.25f);  // threshold -30 dB
    Noise noise;
    s.run(44100 * 2, 512, [&](StereoBlock& b, int64_t at) {
        for (int i = 0; i < b.frames; ++i) {
            const float envelope = ((at + i) / 11025) % 2 == 0 ? 0.5f : 0.05f;
            b.in0[size_t(i)] = envelope * noise.next();
            b.in1[size_t(i)] = envelope * noise.next();
        }
    });
    const auto gr = s.reportsOf(4);
    REQUIRE(gr.size() >= 10);
    float largest = 0.0f;
    for (size_t i = 0; i < gr.size(); ++i) {
        CAPTURE(i);
        const double eighths = static_cast<double>(gr[i].value) * 240.0;
        CHECK(std::fabs(eighths - std::round(eighths)) < 1e-3);
        if (i > 0) CHECK(gr[i].value != gr[i - 1].value);
        largest = std::max(largest, gr[i].value);
    }
    CHECK(largest * 30.0f >= 3.0f);  // some decibels of gain reduction
    CHECK(s.plugin.get(4) == gr.back().value);
}

TEST_CASE("not-a-number and infinite inputs give finite output") {
    for (float mode : {0.0f, 1.0f}) {
        CAPTURE(mode);
        Session s;
        s.plugin.set(3, mode);
        s.plugin.set(0, 1.0f);
        bool finite = true;
        const float specials[4] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY,
                                   std::numeric_limits<float>::max()};
        s.run(
            20000, 256,
            [&](StereoBlock& b, int64_t at) {
                for (int i = 0; i < b.frames; ++i) {
                    b.in0[size_t(i)] = 0.3f * std::sin(0.01f * static_cast<float>(at + i));
                    b.in1[size_t(i)] = b.in0[size_t(i)];
                }
                if (at < 10000) {
                    b.in0[size_t((at / 256) % 200)] = specials[(at / 256) % 4];
                    b.in1[7] = specials[(at / 256 + 1) % 4];
                }
            },
            [&](const StereoBlock& b, int64_t) {
                for (int i = 0; i < b.frames; ++i)
                    finite = finite && std::isfinite(b.out0[size_t(i)]) && std::isfinite(b.out1[size_t(i)]);
            });
        CHECK(finite);
        CHECK(s.reportsOf(5).size() >= 1);
    }
}

TEST_CASE("a click comes out 31 samples later") {
    for (int64_t at : {int64_t{0}, int64_t{5000}}) {
        CAPTURE(at);
        Session s;
        std::vector<float> out;
        s.run(
            at + 200, 64, [&](StereoBlock& b, int64_t p) {
                if (at >= p && at < p + b.frames) b.in1[size_t(at - p)] = 0.5f;
            },
            [&](const StereoBlock& b, int64_t) { out.insert(out.end(), b.out1.begin(), b.out1.end()); });
        size_t loudest = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (std::fabs(out[i]) > std::fabs(out[loudest])) loudest = i;
        CHECK(loudest == static_cast<size_t>(at + 31));
        // Nothing before the click's earliest filter tap.
        for (int64_t i = 0; i < at; ++i) CHECK(out[size_t(i)] == 0.0f);
    }
}

TEST_CASE("the two channels are independent") {
    auto render = [](bool left, bool right) {
        Session s;
        s.plugin.set(0, 0.75f);
        s.plugin.set(1, 0.25f);
        std::vector<float> out0, out1;
        Noise noise0, noise1;
        noise1.state = 0x1234567u;
        s.run(
            8192, 512,
            [&](StereoBlock& b, int64_t) {
                for (int i = 0; i < b.frames; ++i) {
                    const float l = 0.5f * noise0.next();
                    const float r = 0.5f * noise1.next();
                    b.in0[size_t(i)] = left ? l : 0.0f;
                    b.in1[size_t(i)] = right ? r : 0.0f;
                }
            },
            [&](const StereoBlock& b, int64_t) {
                out0.insert(out0.end(), b.out0.begin(), b.out0.end());
                out1.insert(out1.end(), b.out1.begin(), b.out1.end());
            });
        return std::make_pair(out0, out1);
    };
    const auto both = render(true, true);
    const auto leftOnly = render(true, false);
    const auto rightOnly = render(false, true);
    const std::vector<float> silence(8192, 0.0f);
    CHECK(leftOnly.second == silence);
    CHECK(rightOnly.first == silence);
    CHECK(leftOnly.first == both.first);
    CHECK(rightOnly.second == both.second);
    CHECK(both.first != silence);
}
