// Recorded checksums of what the plug-in renders: the benchmark programme's cases and
// the test programme. The audio path is tuned for speed under the rule that every
// output sample and every reported value stays bit for bit what the straightforward
// version computed; these checksums were taken from that version, and the three
// targets must all reproduce them.
#include <doctest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <memory>
#include <vector>

#include "engine/velmora.h"
#include "vst2/host_interface.h"
#include "bench/bench_programme.h"
#include "support/test_host.h"

using testhost::Host;
using testhost::Instance;

namespace {

constexpr int64_t kFrames = benchprog::kRecordedFrames;

// Output samples of both channels, then the three meter values after every block.
struct Rendered {
    uint64_t checksum;
    float largestReduction;  // the Gain Red. meter's largest value, normalised
};

// Renders a case through an instance's record, set up as a host would.
Rendered renderCase(AEffect* effect, Host& host, const benchprog::Case& c, const std::vector<float>& left,
                    const std::vector<float>& right) {
    effect->setParameter(effect, 0, c.input);
    effect->setParameter(effect, 1, c.threshold);
    effect->setParameter(effect, 3, c.mode);
    effect->dispatcher(effect, effSetSampleRate, 0, 0, nullptr, benchprog::kRate);
    effect->dispatcher(effect, effSetBlockSize, 0, c.block, nullptr, 0.0f);
    effect->dispatcher(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
    std::vector<float> out0(static_cast<size_t>(c.block)), out1(static_cast<size_t>(c.block));
    float* outputs[2] = {out0.data(), out1.data()};
    benchprog::Fnv1a hash;
    float largest = 0.0f;
    for (int64_t at = 0; at + c.block <= kFrames; at += c.block) {
        float* inputs[2] = {const_cast<float*>(left.data() + at), const_cast<float*>(right.data() + at)};
        host.clear();
        effect->processReplacing(effect, inputs, outputs, c.block);
        hash.add(out0.data(), out0.size() * sizeof(float));
        hash.add(out1.data(), out1.size() * sizeof(float));
        const float meters[3] = {effect->getParameter(effect, 4), effect->getParameter(effect, 5),
                                 effect->getParameter(effect, 6)};
        hash.add(meters, sizeof meters);
        if (largest < meters[0]) largest = meters[0];
    }
    return {hash.hash, largest};
}

// The plug-in as hosts load it.
Rendered renderLoaded(const benchprog::Case& c, const std::vector<float>& left,
                      const std::vector<float>& right) {
    auto host = std::make_unique<Host>();
    Instance plugin(*host);
    REQUIRE(plugin);
    return renderCase(plugin.effect(), *host, c, left, right);
}

// Every case rendered by `render` against its recorded checksum.
// Cases named in `skip` are left out.
template <typename Render>
void checkRecorded(Render render, const std::vector<std::string>& skip = {}) {
    const std::vector<float> left = benchprog::makeChannel(0, kFrames);
    const std::vector<float> right = benchprog::makeChannel(1, kFrames);
    for (size_t k = 0; k < std::size(benchprog::kCases); ++k) {
        const benchprog::Case& c = benchprog::kCases[k];
        if (std::find(skip.begin(), skip.end(), c.name) != skip.end()) continue;
        CAPTURE(c.name);
        const Rendered r = render(c, left, right);
        if (r.checksum != c.recorded)
            std::printf("%s rendered 0x%016llx, largest reduction %.1f dB\n", c.name,
                        static_cast<unsigned long long>(r.checksum), 30.0 * r.largestReduction);
        CHECK(r.checksum == c.recorded);
        // The cases are what they are named: heavy ones reduce far more.
        if (c.input > 0.5f)
            CHECK(r.largestReduction * 30.0f > 15.0f);
        else
            CHECK(r.largestReduction * 30.0f < 10.0f);
    }
}

// An in-process instance, opened as the host would open the plug-in, rendering with
// the given block kernel.
struct ForcedInstance {
    std::unique_ptr<Host> host = std::make_unique<Host>();
    AEffect* effect = nullptr;

    explicit ForcedInstance(const velmora::BlockKernelVariant& kernel) {
        testhost::activeHost() = host.get();
        effect = velmora::host::openInstance(&testhost::hostCallback, &velmora::createPluginInstance);
        REQUIRE(effect);
        static_cast<velmora::Velmora*>(velmora::host::pluginOf(effect))->blockKernel = &kernel;
    }
    ~ForcedInstance() {
        effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
        testhost::activeHost() = nullptr;
    }
};

// The kernels of the table this processor runs, besides `except`.
std::vector<const velmora::BlockKernelVariant*> otherKernelsHere(const velmora::BlockKernelVariant* except) {
    std::vector<const velmora::BlockKernelVariant*> kernels;
    for (const velmora::BlockKernelVariant& kernel : velmora::blockKernelVariants()) {
        if (!kernel.runsHere())
            MESSAGE("block kernel " << kernel.name << " does not run on this processor");
        else if (&kernel != except)
            kernels.push_back(&kernel);
    }
    return kernels;
}

// The cases that another test renders with `kernel` through the loaded plug-in, on a
// processor model that makes the plug-in choose that kernel, against the same recorded
// checksums: VELMORA_RECORDED_ELSEWHERE holds entries "kernel:case,case" separated by
// spaces (set by the test registration beside those tests; unset, nothing is skipped).
std::vector<std::string> casesRenderedElsewhere(const char* kernel) {
    std::vector<std::string> cases;
    const char* list = std::getenv("VELMORA_RECORDED_ELSEWHERE");
    if (!list) return cases;
    const std::string all(list), prefix = std::string(kernel) + ":";
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(at, end - at);
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            for (size_t c = prefix.size(); c < entry.size();) {
                size_t comma = entry.find(',', c);
                if (comma == std::string::npos) comma = entry.size();
                cases.push_back(entry.substr(c, comma - c));
                c = comma + 1;
            }
        }
        at = end + 1;
    }
    return cases;
}

}  // namespace

TEST_CASE("the benchmark programme renders to its recorded checksums") { checkRecorded(renderLoaded); }

// The loaded plug-in runs the block kernel its processor allows (checked above); every
// other kernel this processor can run, forced on an in-process instance, renders the
// same bits.
TEST_CASE("every block kernel the processor runs renders the recorded checksums") {
    const velmora::BlockKernelVariant* chosen = std::make_unique<velmora::Velmora>()->blockKernel;
    REQUIRE(chosen == &velmora::chooseBlockKernel());
    CHECK(chosen->runsHere());
    // The target's last kernel is its baseline: it runs on every processor.
    const auto variants = velmora::blockKernelVariants();
    REQUIRE(!variants.empty());
    CHECK(variants.back().runsHere());
    for (const velmora::BlockKernelVariant* kernel : otherKernelsHere(chosen)) {
        CAPTURE(kernel->name);
        const std::vector<std::string> elsewhere = casesRenderedElsewhere(kernel->name);
        for (const std::string& name : elsewhere) {
            // A name that is not a case would leave that case unchecked everywhere.
            CHECK_MESSAGE(std::any_of(std::begin(benchprog::kCases), std::end(benchprog::kCases),
                                      [&name](const benchprog::Case& c) { return name == c.name; }),
                          "not a benchmark case: " << name);
            MESSAGE("block kernel " << std::string(kernel->name) << " renders " << name << " in a processor-model test");
        }
        checkRecorded(
            [kernel](const benchprog::Case& c, const std::vector<float>& left, const std::vector<float>& right) {
                ForcedInstance forced(*kernel);
                return renderCase(forced.effect, *forced.host, c, left, right);
            },
            elsewhere);
    }
}

// Every kernel leaves the model exactly where the chosen one leaves it, in both orders
// of a frame: both channels together (separate buffers), and channel by channel (the
// first output buffer is also the second input). The outputs alone would hide most
// differences in the last bit of the model's doubles; their state shows every one. Two
// settings: heavy limiting, and the hottest the controls allow, where most instants solve
// the output loop's node on its tables and the two channels' passes end apart (the
// kernels with both channels in one SIMD register against those that interleave them).
TEST_CASE("every block kernel leaves the model in the chosen kernel's state") {
    struct Setting {
        const char* name;
        float input, mode;
    };
    constexpr Setting kSettings[] = {
        {"+12 dB into threshold 0 dB, Limit", 0.75f, 1.0f},
        {"+24 dB into threshold 0 dB, Compress", 1.0f, 0.0f},
    };
    constexpr int32_t kBlock = 64;
    constexpr int64_t kShort = 9600;
    const std::vector<float> left = benchprog::makeChannel(0, kShort);
    const std::vector<float> right = benchprog::makeChannel(1, kShort);
    struct Result {
        std::vector<float> audio;  // both outputs and the Gain Red. meter of every block
        std::vector<double> state;  // both channels' model state and filter histories
    };
    const auto render = [&](const velmora::BlockKernelVariant& kernel, const Setting& setting, bool aliased) {
        ForcedInstance forced(kernel);
        AEffect* e = forced.effect;
        e->setParameter(e, 0, setting.input);
        e->setParameter(e, 1, 1.0f);  // threshold 0 dB
        e->setParameter(e, 3, setting.mode);
        e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, benchprog::kRate);
        e->dispatcher(e, effSetBlockSize, 0, kBlock, nullptr, 0.0f);
        e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
        std::vector<float> in0(kBlock), in1(kBlock), out0(kBlock), out1(kBlock);
        Result r;
        for (int64_t at = 0; at + kBlock <= kShort; at += kBlock) {
            std::copy_n(left.data() + at, kBlock, in0.data());
            std::copy_n(right.data() + at, kBlock, in1.data());
            float* inputs[2] = {in0.data(), in1.data()};
            float* outputs[2] = {aliased ? in1.data() : out0.data(), out1.data()};
            e->processReplacing(e, inputs, outputs, kBlock);
            r.audio.insert(r.audio.end(), outputs[0], outputs[0] + kBlock);
            r.audio.insert(r.audio.end(), out1.begin(), out1.end());
            r.audio.push_back(e->getParameter(e, 4));
        }
        const auto* engine = static_cast<const velmora::Velmora*>(velmora::host::pluginOf(e));
        const auto append = [&r](const double* values, size_t count) {
            r.state.insert(r.state.end(), values, values + count);
        };
        for (int c = 0; c < 2; ++c) {
            double channel[sizeof(velmora::CellChannelState) / sizeof(double)];
            std::memcpy(channel, &engine->channelState[c], sizeof channel);
            append(channel, std::size(channel));
            const velmora::HalfbandOversampler& o = engine->oversampler[c];
            append(o.upBackward, std::size(o.upBackward));
            append(o.downBackward, std::size(o.downBackward));
            append(o.centreDelay, std::size(o.centreDelay));
        }
        append(&engine->gainPeak, 1);
        return r;
    };
    const auto same = [](const Result& r, const Result& expected) {
        REQUIRE(r.audio.size() == expected.audio.size());
        REQUIRE(r.state.size() == expected.state.size());
        CHECK(std::memcmp(r.audio.data(), expected.audio.data(), r.audio.size() * sizeof(float)) == 0);
        CHECK(std::memcmp(r.state.data(), expected.state.data(), r.state.size() * sizeof(double)) == 0);
    };
    const velmora::BlockKernelVariant& chosen = velmora::chooseBlockKernel();
    for (const Setting& setting : kSettings) {
        CAPTURE(setting.name);
        for (bool aliased : {false, true}) {
            CAPTURE(aliased);
            const Result expected = render(chosen, setting, aliased);
            for (const velmora::BlockKernelVariant* kernel : otherKernelsHere(&chosen)) {
                CAPTURE(kernel->name);
                same(render(*kernel, setting, aliased), expected);
            }
        }
    }
}
