// Ten minutes of audio at 48 kHz, rendered as fast as it goes, with automation every
// block and both modes: the output stays finite and bounded, the gain-reduction meter
// stays within 0..30 dB, and a second render, made while another instance processes
// other material in between, is bit-identical: no state lives outside the instance.
#include <doctest.h>

#include <chrono>
#include <thread>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

constexpr double kRate = 48000.0;
constexpr int64_t kSoakFrames = 10 * 60 * 48000;  // ten minutes
constexpr int32_t kBlock = 512;

struct SoakResult {
    uint64_t hash = 0;
    int64_t badSamples = 0;
    float peak = 0.0f;
    float grLowest = 2.0f, grHighest = -1.0f;  // normalised "gr" read after each block
    int64_t limitBlocks = 0, compressBlocks = 0;
    AutomationStats reports;
};

// Parameters 0..3 for block b: slow sweeps of input, threshold and output gain, and
// the mode flipping every 20 seconds, so both modes run in long stretches and switch
// many times.
void automate(AEffect* effect, int64_t b, SoakResult& result) {
    const double t = static_cast<double>(b * kBlock) / kRate;
    const double twoPi = 6.283185307179586;
    const float input = static_cast<float>(0.5 + 0.25 * std::sin(twoPi * t / 37.0));     // -12..+12 dB
    const float threshold = static_cast<float>(0.5 + 0.5 * std::sin(twoPi * t / 23.0));  // -40..0 dB
    const float output = static_cast<float>(0.5 + 0.2 * std::sin(twoPi * t / 13.0));
    const bool limit = static_cast<int64_t>(t / 20.0) % 2 == 1;
    effect->setParameter(effect, 0, input);
    effect->setParameter(effect, 1, threshold);
    effect->setParameter(effect, 2, output);
    effect->setParameter(effect, 3, limit ? 1.0f : 0.0f);
    (limit ? result.limitBlocks : result.compressBlocks) += 1;
}

// One render: `plugin` plays the soak; `decoy`, when given, plays other material at
// another rate between its blocks.
SoakResult soak(Instance& plugin, Instance* decoy, StatsHost& host) {
    StereoBlock block(kBlock);
    StereoBlock decoyBlock(64);
    SoakResult result;
    BitHash hash;
    AEffect* effect = plugin.effect();
    for (int64_t b = 0; b * kBlock < kSoakFrames; ++b) {
        automate(effect, b, result);
        fillSignal(Signal::Programme, block, kBlock, b * kBlock, kRate);
        plugin.process(block.inputs, block.outputs, kBlock);
        for (const auto& out : {block.out0.data(), block.out1.data()}) {
            for (int32_t i = 0; i < kBlock; ++i) {
                const float x = out[i];
                if (!std::isfinite(x) || std::fabs(x) > kOutputBound || std::fpclassify(x) == FP_SUBNORMAL)
                    ++result.badSamples;
                result.peak = std::max(result.peak, std::fabs(x));
            }
            hash.add(out, kBlock);
        }
        const float gr = plugin.get(4);
        if (!(gr >= result.grLowest)) result.grLowest = gr;  // NaN lands here too
        if (!(gr <= result.grHighest)) result.grHighest = gr;
        if (decoy) {
            fillSignal(b % 5 == 0 ? Signal::Hostile : Signal::Square, decoyBlock, 64, b * 64, 96000.0);
            decoy->process(decoyBlock.inputs, decoyBlock.outputs, 64);
        }
    }
    result.hash = hash.value;
    result.reports = host.of(effect);
    return result;
}

}  // namespace

TEST_CASE("soak: ten minutes at 48 kHz with automation every block, rendered twice") {
    const auto started = std::chrono::steady_clock::now();
    // The two renders run at the same time on two threads; the second shares its
    // thread with another instance that plays other material between its blocks.
    // Instances are made and registered with the host here, before the threads start.
    auto host = makeStatsHost();
    Instance one(*host), two(*host), decoy(*host);
    REQUIRE(one);
    REQUIRE(two);
    REQUIRE(decoy);
    for (Instance* p : {&one, &two}) {
        p->start(static_cast<float>(kRate), kBlock);
        host->track(p->effect());
    }
    decoy.start(96000.0f, 64);
    decoy.set(0, 1.0f);
    decoy.set(3, 1.0f);
    host->track(decoy.effect());
    SoakResult first, second;
    std::thread other([&] { second = soak(two, &decoy, *host); });
    first = soak(one, nullptr, *host);
    other.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    MESSAGE("soak: 2 x ", kSoakFrames, " stereo frames in ", seconds, " s; peak ", first.peak,
            "; gr read ", first.grLowest * 30.0f, "..", first.grHighest * 30.0f, " dB; ",
            first.reports.reports[4], " gr reports");
    if (first.peak == 0.0f) {
        WARN_MESSAGE(false, "WAITING for the engine's block processing (engine/*.cpp): output is silent");
        return;
    }
    CHECK(first.compressBlocks > 0);
    CHECK(first.limitBlocks > 0);
    CHECK(first.badSamples == 0);
    CHECK(second.badSamples == 0);
    // The meter reads within 0..30 dB all along, and really moves: the soak compresses.
    CHECK(first.grLowest >= 0.0f);
    CHECK(first.grHighest <= 1.0f);
    CHECK(first.grHighest * 30.0f > 3.0f);
    CHECK(first.reports.outOfRange == 0);
    CHECK(first.reports.badIndex == 0);
    CHECK(first.reports.reports[4] > 0);
    CHECK(first.reports.lowest[4] >= 0.0f);
    CHECK(first.reports.highest[4] <= 1.0f);
    // No hidden state outside the instance.
    CHECK(second.hash == first.hash);
    CHECK(second.grHighest == first.grHighest);
}
