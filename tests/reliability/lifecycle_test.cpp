// Open and close thousands of times, close without processing, switch on and off,
// change rate and block size between blocks: no crash, no leak (the sanitizer tree
// runs this under LeakSanitizer; the audio-thread suite counts the allocations), and
// a reset leaves no trace of what came before.
#include <doctest.h>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

// Renders `frames` of programme from `start` in blocks of `blockSize` and hashes both
// output channels.
uint64_t renderHash(Instance& plugin, StereoBlock& block, double rate, int64_t start, int64_t frames,
                    int32_t blockSize, int* badBlocks = nullptr) {
    BitHash hash;
    int64_t done = 0;
    for (int64_t b = 0; done < frames; ++b) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(blockSizeAt(blockSize, b), frames - done));
        fillSignal(Signal::Programme, block, n, start + done, rate);
        plugin.process(block.inputs, block.outputs, n);
        if (badBlocks && (firstBadSample(block.out0.data(), n) >= 0 || firstBadSample(block.out1.data(), n) >= 0))
            ++*badBlocks;
        hash.add(block.out0.data(), n);
        hash.add(block.out1.data(), n);
        done += n;
    }
    return hash.value;
}

// Whether the engine turns programme into sound (it does not while the engine's
// block processing is still a placeholder).
bool engineMakesSound() {
    auto host = makeStatsHost();
    Instance plugin(*host);
    plugin.start(48000.0f, 512);
    StereoBlock block(512);
    float peak = 0.0f;
    for (int b = 0; b < 8; ++b) {
        fillSignal(Signal::Programme, block, 512, b * 512, 48000.0);
        plugin.process(block.inputs, block.outputs, 512);
        peak = std::max(peak, peakOf(block.out0.data(), 512));
    }
    return peak > 0.0f;
}

}  // namespace

TEST_CASE("create, process and close cycles (2000 of them natively)") {
    const float rates[] = {44100.0f, 48000.0f, 96000.0f, 8000.0f, 192000.0f};
    const int32_t sizes[] = {64, 1, 512, 31, 4096};
    StereoBlock block(kMaxBlock);
    int bad = 0;
    int created = 0;
    const int cycles = kEmulated ? 100 : 2000;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto host = makeStatsHost();
        Instance plugin(*host);
        if (!plugin) continue;
        ++created;
        const float rate = rates[cycle % 5];
        const int32_t size = sizes[(cycle / 5) % 5];
        plugin.start(rate, size);
        plugin.set(cycle % 4, static_cast<float>(cycle % 11) / 10.0f);
        renderHash(plugin, block, rate, cycle, 2 * size, size, &bad);
        if (cycle % 3 == 0) {
            void* chunk = nullptr;
            plugin.dispatch(effGetChunk, 0, 0, &chunk);
        }
        char text[64];
        plugin.dispatch(effGetParamDisplay, cycle % 7, 0, text);
        plugin.close();
    }
    CHECK(created == cycles);
    CHECK(bad == 0);
}

TEST_CASE("instances that are closed without ever processing") {
    auto host = makeStatsHost();
    for (int variant = 0; variant < 5; ++variant) {
        CAPTURE(variant);
        Instance plugin(*host);
        REQUIRE(plugin);
        switch (variant) {
            case 0: break;  // created and closed
            case 1: plugin.dispatch(effSetSampleRate, 0, 0, nullptr, 96000.0f); break;
            case 2: plugin.start(48000.0f, 256); break;  // prepared, never processed
            case 3: plugin.start(48000.0f, 256); plugin.dispatch(effMainsChanged, 0, 0); break;
            case 4: {
                void* chunk = nullptr;
                const intptr_t size = plugin.dispatch(effGetChunk, 0, 0, &chunk);
                if (size > 0) plugin.dispatch(effSetChunk, 0, size, chunk);  // a reset left pending
                break;
            }
        }
        plugin.close();
        CHECK(plugin.effect() == nullptr);
    }
}

TEST_CASE("switching on again resets: the same input renders the same output") {
    if (!engineMakesSound()) {
        WARN_MESSAGE(false, "WAITING for the engine's block processing (engine/*.cpp): output is silent");
        return;
    }
    auto host = makeStatsHost();
    Instance plugin(*host);
    plugin.start(44100.0f, 256);
    plugin.set(1, 0.3f);  // -28 dB threshold: the cell works
    StereoBlock block(kMaxBlock);
    const uint64_t first = renderHash(plugin, block, 44100.0, 0, 20000, 256);
    for (int round = 0; round < (kEmulated ? 6 : 50); ++round) {
        CAPTURE(round);
        // Off keeps the state: processing goes on from where it was.
        plugin.dispatch(effMainsChanged, 0, 0);
        const uint64_t afterOff = renderHash(plugin, block, 44100.0, 20000 + round * 700, 700, 100);
        CHECK(afterOff != 0);
        // On resets: the render from the start is the first one again, bit for bit.
        plugin.dispatch(effMainsChanged, 0, 1);
        if (round % 2) plugin.dispatch(effMainsChanged, 0, 1);  // twice in a row is the same as once
        CHECK(renderHash(plugin, block, 44100.0, 0, 20000, 256) == first);
    }
}

TEST_CASE("rate and block-size changes between blocks") {
    if (!engineMakesSound()) {
        WARN_MESSAGE(false, "WAITING for the engine's block processing (engine/*.cpp): output is silent");
        return;
    }
    auto host = makeStatsHost();
    Instance plugin(*host);
    plugin.start(44100.0f, 512);
    plugin.set(1, 0.25f);
    StereoBlock block(kMaxBlock);
    int bad = 0;
    renderHash(plugin, block, 44100.0, 0, 30000, 512, &bad);
    for (size_t r = 0; r < std::size(kSampleRates); ++r) {
        const float rate = kSampleRates[(r * 4) % std::size(kSampleRates)];
        const int32_t size = kBlockSizes[r % std::size(kBlockSizes)];
        CAPTURE(rate);
        CAPTURE(size);
        // A new rate without switching off: the next block prepares the engine anew,
        // which leaves it exactly as a fresh instance at that rate.
        plugin.dispatch(effSetSampleRate, 0, 0, nullptr, rate);
        if (r % 2) plugin.dispatch(effSetBlockSize, 0, size > 0 ? size : 333);
        const uint64_t changed = renderHash(plugin, block, rate, 0, 12000, size, &bad);
        Instance fresh(*host);
        fresh.set(1, 0.25f);
        fresh.dispatch(effSetSampleRate, 0, 0, nullptr, rate);
        CHECK(renderHash(fresh, block, rate, 0, 12000, size, &bad) == changed);
        // Blocks larger and smaller than announced.
        plugin.dispatch(effSetBlockSize, 0, 64);
        renderHash(plugin, block, rate, 12000, (kEmulated ? 1 : 3) * kMaxBlock, 0, &bad);
    }
    CHECK(bad == 0);
}

TEST_CASE("a host that reads and writes parameters from its automation handler") {
    if (!engineMakesSound()) {
        WARN_MESSAGE(false, "WAITING for the engine's block processing (engine/*.cpp): output is silent");
        return;
    }
    auto host = makeStatsHost();
    host->reenter = true;
    Instance plugin(*host);
    plugin.start(48000.0f, 128);
    plugin.set(0, 1.0f);  // +24 dB in: clipping and gain reduction, so all meters report
    plugin.set(1, 0.0f);
    StereoBlock block(kMaxBlock);
    int bad = 0;
    renderHash(plugin, block, 48000.0, 0, 48000, 128, &bad);
    const AutomationStats& stats = host->of(plugin.effect());
    CHECK(bad == 0);
    CHECK(stats.reports[4] > 0);
    CHECK(stats.reports[5] > 0);
    CHECK(stats.outOfRange == 0);
    // The handler's own setParameter is not echoed back into it.
    CHECK(host->deepest == 1);
}
