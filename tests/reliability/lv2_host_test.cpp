// The LV2 entry under hostile hosts and through many lifecycles: every rate, block sizes
// from 1 to 8192, in-place and missing buffers, control ports carrying values that are
// not numbers or lie far beyond their ranges, instances made and ended in every state.
#include <doctest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/lv2_host.h"

using namespace reliability;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// What a careless host writes into a control port, cycled through run by run.
constexpr float kHostileValues[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, std::numeric_limits<float>::denorm_min(),
                                    -0.0f, 0.5f, 3.0f, -kNaN};

// The meter and latency ports after a run: within their published ranges.
bool outputPortsValid(const lv2host::Instance& instance) {
    const float gr = instance.controls[lv2host::kGainReduction];
    const float in = instance.controls[lv2host::kInputClip];
    const float out = instance.controls[lv2host::kOutputClip];
    return gr >= 0.0f && gr <= 30.0f && (in == 0.0f || in == 1.0f) && (out == 0.0f || out == 1.0f) &&
           instance.controls[lv2host::kLatency] == 31.0f;
}

}  // namespace

TEST_CASE("LV2 hostile hosts: every rate and block size, in-place buffers, non-finite control values") {
    std::vector<int32_t> sizes(std::begin(kBlockSizes), std::end(kBlockSizes));
    std::vector<float> rates(std::begin(kSampleRates), std::end(kSampleRates));
    if (kEmulated) {
        sizes = {1, 31, 4096, 8192, 0};
        rates = {8000.0f, 44100.0f, 192000.0f};
    }
    const double seconds = kEmulated ? 0.05 : 0.25;
    StereoBlock block(kMaxBlock);
    for (float rate : rates) {
        for (int32_t configured : sizes) {
            CAPTURE(rate);
            CAPTURE(configured);
            lv2host::Instance instance(rate);
            REQUIRE(instance);
            instance.activate();
            const auto total = static_cast<int64_t>(seconds * rate);
            int64_t position = 0;
            int64_t blockNumber = 0;
            int32_t firstBad = -1;
            bool portsValid = true;
            while (position < total) {
                const int32_t n = blockSizeAt(configured, blockNumber);
                fillSignal(blockNumber % 3 == 0 ? Signal::Hostile : Signal::Programme, block, n, position, rate);
                // Every other run in place, every fifth without a right input.
                const bool inPlace = blockNumber % 2 == 1;
                float* outL = inPlace ? block.in0.data() : block.out0.data();
                float* outR = inPlace ? block.in1.data() : block.out1.data();
                instance.connectAudio(block.in0.data(), blockNumber % 5 == 4 ? nullptr : block.in1.data(), outL, outR);
                for (uint32_t port = lv2host::kInput; port <= lv2host::kMode; ++port)
                    instance.controls[port] =
                        kHostileValues[static_cast<size_t>(blockNumber + port) % std::size(kHostileValues)];
                instance.run(static_cast<uint32_t>(n));
                if (firstBad < 0) {
                    const int32_t l = firstBadSample(outL, n);
                    const int32_t r = firstBadSample(outR, n);
                    if (l >= 0 || r >= 0) firstBad = static_cast<int32_t>(position) + (l >= 0 ? l : r);
                }
                portsValid = portsValid && outputPortsValid(instance);
                position += n;
                ++blockNumber;
            }
            CHECK(firstBad == -1);
            CHECK(portsValid);
        }
    }
}

TEST_CASE("LV2 lifecycle cycles: instantiate, connect, activate, run, deactivate, cleanup in every order") {
    const int cycles = kEmulated ? 60 : 600;
    StereoBlock block(512);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        CAPTURE(cycle);
        const float rate = kSampleRates[static_cast<size_t>(cycle) % std::size(kSampleRates)];
        lv2host::Instance instance(rate);
        REQUIRE(instance);
        switch (cycle % 5) {
            case 0:  // made and ended without a port connected or a switch-on
                continue;
            case 1:  // switched on and off without a block
                instance.activate();
                instance.deactivate();
                continue;
            default:
                break;
        }
        instance.connectAudio(block.in0.data(), block.in1.data(), block.out0.data(), block.out1.data());
        instance.activate();
        instance.run(0);
        // Two runs of the same input, the second after a switch off and on: the same
        // output, since switching on starts from a clean state.
        BitHash first, second;
        for (int round = 0; round < 2; ++round) {
            for (int32_t b = 0; b < 3; ++b) {
                const int32_t n = 1 + (cycle * 37 + b * 101) % 512;
                fillSignal(Signal::Programme, block, n, b * 512, rate);
                instance.run(static_cast<uint32_t>(n));
                (round == 0 ? first : second).add(block.out0.data(), n);
            }
            instance.deactivate();
            if (cycle % 5 == 3 && round == 1) break;  // ended while switched off
            instance.activate();
        }
        CHECK(first.value == second.value);
    }
}
