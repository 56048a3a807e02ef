// Real-time factor of the whole plug-in, loaded as hosts load it: stereo, 48 kHz,
// 512-frame blocks, programme material at typical levels with some gain reduction.
// The counter "realtime" is audio seconds per CPU second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/test_host.h"

namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kBlock = 512;
constexpr int32_t kProgrammeBlocks = 940;  // about 10 s, then repeated

// Music-like material: a chord of three tones with a slow level envelope and some noise,
// peaking near -6 dBFS, so that a -30 dB threshold gives a few dB of gain reduction.
std::vector<float> makeProgramme(int channel) {
    std::vector<float> x(static_cast<size_t>(kProgrammeBlocks) * kBlock);
    uint32_t noise = 0x12345u + static_cast<uint32_t>(channel);
    const double tones[3] = {110.0, 164.8, 277.2};
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double envelope = 0.25 + 0.2 * std::sin(6.283185307179586 * 0.7 * t);
        double v = 0.0;
        for (double f : tones) v += std::sin(6.283185307179586 * f * t + channel);
        noise = noise * 1664525u + 1013904223u;
        const double n = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        x[i] = static_cast<float>(envelope * (v / 3.0 + 0.1 * n));
    }
    return x;
}

void wholePlugin(benchmark::State& state) {
    auto host = std::make_unique<testhost::Host>();
    testhost::Instance plugin(*host);
    if (!plugin) {
        state.SkipWithError("no instance");
        return;
    }
    plugin.set(1, 0.25f);  // threshold -30 dB
    plugin.set(3, state.range(0) != 0 ? 1.0f : 0.0f);
    plugin.start(kRate, kBlock);

    const std::vector<float> left = makeProgramme(0), right = makeProgramme(1);
    std::vector<float> out0(kBlock), out1(kBlock);
    float* outputs[2] = {out0.data(), out1.data()};
    int32_t block = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const size_t at = static_cast<size_t>(block) * kBlock;
        float* inputs[2] = {const_cast<float*>(left.data() + at), const_cast<float*>(right.data() + at)};
        host->clear();
        plugin.process(inputs, outputs, kBlock);
        benchmark::DoNotOptimize(out0.data());
        benchmark::DoNotOptimize(out1.data());
        block = (block + 1) % kProgrammeBlocks;
        frames += kBlock;
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
    state.counters["gr_dB"] = 30.0 * plugin.get(4);
}

}  // namespace

BENCHMARK(wholePlugin)->ArgName("limit")->Arg(0)->Arg(1)->MinTime(3.0);

BENCHMARK_MAIN();
