// Every sample rate hosts use, every block size, every kind of hostile input: the
// output stays finite, normal and bounded, and the reported latency holds.
#include <doctest.h>

#include <cstdio>
#include <string>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

// Where the response to a click of `amplitude` at frame `clickAt` peaks, channel by
// channel, rendering with `blockSize`, from a freshly started instance.
struct ClickResult {
    int64_t peakAt[2] = {-1, -1};
    float peak[2] = {0, 0};
    int32_t initialDelay = -1;
};
ClickResult measureClick(float rate, int32_t blockSize, int64_t clickAt, float amplitude) {
    auto host = makeStatsHost();
    Instance plugin(*host);
    REQUIRE(plugin);
    plugin.start(rate, blockSize > 0 ? blockSize : kMaxBlock);
    ClickResult result;
    result.initialDelay = plugin.effect()->initialDelay;
    const int64_t total = clickAt + 4 * kLatency + 64;
    StereoBlock block(kMaxBlock);
    int64_t done = 0;
    for (int64_t b = 0; done < total; ++b) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(blockSizeAt(blockSize, b), total - done));
        for (int32_t i = 0; i < n; ++i) {
            const float x = done + i == clickAt ? amplitude : 0.0f;
            block.in0[i] = x;
            block.in1[i] = -x;
        }
        plugin.process(block.inputs, block.outputs, n);
        for (int c = 0; c < 2; ++c) {
            const float* out = c == 0 ? block.out0.data() : block.out1.data();
            for (int32_t i = 0; i < n; ++i)
                if (std::fabs(out[i]) > result.peak[c]) {
                    result.peak[c] = std::fabs(out[i]);
                    result.peakAt[c] = done + i;
                }
        }
        done += n;
    }
    return result;
}

// Under emulation the matrix keeps every rate and signal but only three block sizes,
// shorter segments and the extreme setting.
#ifdef VELMORA_RELIABILITY_EMULATED
constexpr int32_t kMatrixBlockSizes[] = {1, 511, 0};
#else
constexpr const int32_t (&kMatrixBlockSizes)[std::size(kBlockSizes)] = kBlockSizes;
#endif

struct BadSample {
    bool found = false;
    std::string where;
    float value = 0.0f;
};

}  // namespace

// The oversampling filters delay by exactly 31 samples; the modelled analogue stages
// around the cell (two coupling stages with 3.06 us smoothing, the loop's tone
// filter) add a fixed few microseconds on top, which is below one sample up to
// 96 kHz and one or two samples at the highest rates. The click's peak must come
// neither earlier than reported nor later than 8 us beyond it.
TEST_CASE("a click comes out 31 samples later at every rate and block size, as reported") {
    std::string seen;
    for (const float rate : kSampleRates) {
        const auto slack = static_cast<int64_t>(rate * 8e-6);
        int64_t delay = -1;
        for (const int32_t blockSize : kBlockSizes) {
            CAPTURE(rate);
            CAPTURE(blockSize);
            const int64_t clickAt = 1000;
            const ClickResult r = measureClick(rate, blockSize, clickAt, 0.01f);
            CHECK(r.initialDelay == kLatency);
            for (int c = 0; c < 2; ++c) {
                CAPTURE(c);
                CHECK(r.peak[c] > 0.001f);
                CHECK(r.peakAt[c] - clickAt >= r.initialDelay);
                CHECK(r.peakAt[c] - clickAt <= r.initialDelay + slack);
                // The block size never moves it.
                if (delay < 0) delay = r.peakAt[c] - clickAt;
                CHECK(r.peakAt[c] - clickAt == delay);
            }
        }
        char text[40];
        std::snprintf(text, sizeof text, " %d:%lld", static_cast<int>(rate), static_cast<long long>(delay));
        seen += text;
    }
    MESSAGE("click peak delay by rate:", seen);
}

// Each rate and block size gets a fresh instance that plays every signal in turn,
// under three settings (defaults; everything at its extreme: +24 dB in, -40 dB
// threshold, +18 dB out, limit mode; and the gentlest), then programme again to show
// that the state recovered.
TEST_CASE("output is finite, normal and bounded for every rate, block size and input") {
    struct Setting {
        const char* name;
        float values[4];  // input, threshold, output, mode (normalised)
    };
    const Setting settings[] = {
        {"defaults", {0.5f, 1.0f, 0.625f, 0.0f}},
        {"extreme", {1.0f, 0.0f, 1.0f, 1.0f}},
        {"gentle", {0.0f, 1.0f, 0.0f, 0.0f}},
    };
    float loudest = 0.0f;
    std::string loudestWhere;
    BadSample bad;
    int64_t framesChecked = 0;
    int combinations = 0;

    for (const float rate : kSampleRates) {
        for (const int32_t blockSize : kMatrixBlockSizes) {
            // Every block size sees at least two blocks of each signal.
            const int32_t segment = kEmulated ? 4096 : 2 * std::max(blockSize > 0 ? blockSize : kMaxBlock, 2048);
            for (const Setting& setting : settings) {
                if (kEmulated && std::strcmp(setting.name, "extreme") != 0) continue;
                auto host = makeStatsHost();
                Instance plugin(*host);
                REQUIRE(plugin);
                plugin.start(rate, blockSize > 0 ? blockSize : kMaxBlock);
                for (int k = 0; k < 4; ++k) plugin.set(k, setting.values[k]);
                StereoBlock block(kMaxBlock);
                int64_t position = 0;
                int64_t blockNumber = 0;
                std::vector<Signal> order(std::begin(kSignals), std::end(kSignals));
                order.push_back(Signal::Programme);
                for (const Signal signal : order) {
                    int64_t done = 0;
                    while (done < segment) {
                        const int32_t n = static_cast<int32_t>(
                            std::min<int64_t>(blockSizeAt(blockSize, blockNumber++), segment - done));
                        fillSignal(signal, block, n, position, rate);
                        plugin.process(block.inputs, block.outputs, n);
                        for (int c = 0; c < 2 && !bad.found; ++c) {
                            const float* out = c == 0 ? block.out0.data() : block.out1.data();
                            const int32_t i = firstBadSample(out, n);
                            if (i >= 0) {
                                bad.found = true;
                                bad.value = out[i];
                                char text[200];
                                std::snprintf(text, sizeof text, "rate %g, block %d, %s, %s, channel %d, frame %lld",
                                              rate, blockSize, setting.name, signalName(signal), c,
                                              static_cast<long long>(position + i));
                                bad.where = text;
                            }
                            const float p = peakOf(out, n);
                            if (p > loudest) {
                                loudest = p;
                                char text[200];
                                std::snprintf(text, sizeof text, "rate %g, block %d, %s, %s", rate, blockSize,
                                              setting.name, signalName(signal));
                                loudestWhere = text;
                            }
                        }
                        done += n;
                        position += n;
                        framesChecked += n;
                    }
                }
                for (int k = 0; k < 7; ++k) {
                    const float v = plugin.get(k);
                    CHECK_MESSAGE((v >= 0.0f && v <= 1.0f), "parameter ", k, " reads ", v);
                }
                CHECK(host->of(plugin.effect()).outOfRange == 0);
                CHECK(host->of(plugin.effect()).badIndex == 0);
                ++combinations;
            }
        }
    }
    MESSAGE("checked ", framesChecked, " stereo frames in ", combinations,
            " combinations; loudest output ", loudest, " (", loudestWhere, ")");
    CHECK_MESSAGE(!bad.found, "bad output sample ", bad.value, " at ", bad.where);
    // The battery must exercise the loud end, or the bound proves nothing.
    CHECK(loudest > 1.0f);
}
