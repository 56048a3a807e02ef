// One thread processes audio while others write and read parameters, ask for display
// texts and save and load the state, all at once, in bounded loops. Built once more
// with ThreadSanitizer by tests/run-reliability.sh.
#include <doctest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

// Values the writer thread uses: a grid of 257 steps, plus values outside 0..1 that
// must clamp to the grid's ends.
float writtenValue(uint64_t k) {
    // The value depends on k alone, so the main thread can later rebuild every write from the
    // count. k = 2 gives 74 % 257 = 74, hence 74/256 = 0.2890625, and k = 7 gives 259 % 257 = 2,
    // hence 2/256. Multiples of 1/256 are exact in a float, which lets the later lookup compare
    // for equality.
    switch (k % 19) {
        case 0: return -0.5f;
        case 1: return 2.0f;
        default: return static_cast<float>((k * 37) % 257) / 256.0f;
    }
}

// One parameter index with the value seen for it, used both for the reader's results and for the
// host's automation log.
struct Read {
    int32_t index;
    float value;
};

// Automation reports from the audio thread, kept in fixed storage.
struct ReportLog {
    // 262144 entries, which is why the test puts the log on the heap and not on the stack.
    static constexpr int kSize = 1 << 18;
    Read entries[kSize];
    // Goes on counting past kSize, so an overflow shows as a count larger than the storage.
    std::atomic<int> count{0};
};
// A plain pointer: it is set before the threads start and cleared after they are joined, so no
// thread sees it change.
ReportLog* reportLog = nullptr;

intptr_t loggingHandler(Host& host, AEffect*, int32_t opcode, int32_t index, intptr_t, void*, float opt) {
    if (opcode == audioMasterVersion) return host.versionAnswer;
    if (opcode == audioMasterAutomate && reportLog) {
        // fetch_add gives each caller a slot of its own, so entries need no lock. Relaxed order is
        // enough because the entries are read after the joins.
        const int slot = reportLog->count.fetch_add(1, std::memory_order_relaxed);
        if (slot < ReportLog::kSize) reportLog->entries[slot] = {index, opt};
    }
    return 0;
}

bool displayTextIsSane(int32_t index, const char* text, size_t room) {
    const size_t length = strnlen(text, room);
    // Wants at least one character and a terminator within the first 32 bytes; strnlen returns
    // room when it finds none.
    if (length == 0 || length >= 32) return false;
    if (index == 3) return std::strcmp(text, "Compress") == 0 || std::strcmp(text, "Limit") == 0;
    if (index >= 5) return std::strcmp(text, "On") == 0 || std::strcmp(text, "Off") == 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Limits by parameter index. Entry 3 is a filler, since index 3 has returned above, and so
    // have 5 and up.
    const double lo[] = {-24, -40, -30, 0, 0};
    const double hi[] = {24, 0, 18, 1, 30};
    // strtod stops at the first character it can't use, so a unit after the number does no harm,
    // but text without a number leaves end at text. The 0.05 allows for rounding: 24.04 passes for
    // index 0, 24.1 does not.
    return end != text && v >= lo[index] - 0.05 && v <= hi[index] + 0.05;
}

}  // namespace

TEST_CASE("parameters, texts and state from other threads while a block is processed") {
    auto log = std::make_unique<ReportLog>();
    reportLog = log.get();
    auto host = std::make_unique<Host>();
    host->extra = &loggingHandler;
    Instance plugin(*host);
    REQUIRE(plugin);
    plugin.start(48000.0f, 256);
    AEffect* effect = plugin.effect();
    char probe[40];
    std::memset(probe, 'x', sizeof probe);
    plugin.dispatch(effGetParamDisplay, 0, 0, probe);
    // Any write to the first byte replaces the 'x', even an empty string's terminator. Without one
    // the texts are still requested below, but not judged.
    const bool displayLanded = probe[0] != 'x';
    if (!displayLanded) WARN_MESSAGE(false, "WAITING for effGetParamDisplay (vst2/dispatcher.cpp): texts not checked");

    constexpr int kBlocks = 1500;
    constexpr int kWrites = 20000;
    constexpr int kReads = 20000;
    constexpr int kTexts = 4000;
    constexpr int kChunks = 400;
    std::atomic<int> ready{0};
    // A starting gate: each thread adds itself, then spins until all five have arrived. The 5 must
    // match the number of threads, or the test hangs or lets some start early.
    auto waitForAll = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 5) std::this_thread::yield();
    };

    // The control threads go on while the audio thread runs, up to ten times their
    // minimum count, so that they overlap it whatever the machine's speed.
    std::atomic<bool> audioDone{false};
    // With a minimum of 20000, a thread does 20000 rounds in any case, goes on while audio runs,
    // and stops at 200000 at the latest.
    auto more = [&audioDone](int k, int minimum) { return k < minimum || (k < 10 * minimum && !audioDone.load()); };
    std::atomic<int> writes{0};
    int badBlocks = 0;
    std::thread audio([&] {
        StereoBlock block(256);
        waitForAll();
        for (int b = 0; b < kBlocks; ++b) {
            // Block lengths run from 1 to 256, the size announced in start().
            const int32_t n = 1 + static_cast<int32_t>(mix64(b) % 256);
            fillSignal(b % 9 == 8 ? Signal::Hostile : Signal::Programme, block, n, b * 256, 48000.0);
            block.in0[0] *= 8.0f;  // transients that clip: the meters move and report
            effect->processReplacing(effect, block.inputs, block.outputs, n);
            // Counted in a plain int and checked after the join, so the audio thread makes no test
            // assertions while it runs.
            if (firstBadSample(block.out0.data(), n) >= 0 || firstBadSample(block.out1.data(), n) >= 0)
                ++badBlocks;
        }
        audioDone.store(true);
    });
    std::thread writer([&] {
        waitForAll();
        for (int k = 0; more(k, kWrites); ++k) {
            // The index comes from mix64(k) % 7, which the check below repeats to learn which
            // parameter write k went to.
            effect->setParameter(effect, static_cast<int32_t>(mix64(k) % 7), writtenValue(k));
            writes.store(k + 1, std::memory_order_relaxed);
        }
    });
    // Sized for the most rounds more() allows, so the reader never writes past the end or
    // reallocates.
    std::vector<Read> reads(10 * kReads);
    int readCount = 0;
    std::thread reader([&] {
        waitForAll();
        for (int k = 0; more(k, kReads); ++k, ++readCount) {
            // The offset gives the reader another sequence of indices than the writer's.
            const auto index = static_cast<int32_t>(mix64(k + 1000000) % 7);
            reads[k] = {index, effect->getParameter(effect, index)};
        }
    });
    int badTexts = 0;
    std::thread texts([&] {
        waitForAll();
        for (int k = 0; more(k, kTexts); ++k) {
            char text[40];
            std::memset(text, 'x', sizeof text);
            const int32_t index = k % 7;
            effect->dispatcher(effect, effGetParamDisplay, index, 0, text, 0.0f);
            // Nothing beyond the 32 bytes the request may fill.
            bool guard = true;
            for (size_t i = 32; i < sizeof text; ++i) guard = guard && text[i] == 'x';
            if (!guard || (displayLanded && !displayTextIsSane(index, text, 32))) ++badTexts;
        }
    });
    int refusedChunks = 0;
    int64_t chunkBytes = 0;
    std::thread state([&] {
        waitForAll();
        std::vector<uint8_t> copy;
        for (int k = 0; more(k, kChunks); ++k) {
            void* data = nullptr;
            const intptr_t size = effect->dispatcher(effect, effGetChunk, 0, 0, &data, 0.0f);
            // No chunk is not counted as a refusal; if it stays so, chunkBytes remains 0 and the
            // test warns at the end.
            if (size <= 0 || !data) continue;
            chunkBytes += size;
            // The bytes are copied first, so effSetChunk gets this thread's memory and not the
            // pointer the plug-in handed out.
            copy.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
            if (effect->dispatcher(effect, effSetChunk, 0, size, copy.data(), 0.0f) != 1) ++refusedChunks;
        }
    });
    // The joins also make the plain counters and the reads vector visible here; none of them may
    // be used before.
    audio.join();
    writer.join();
    reader.join();
    texts.join();
    state.join();
    reportLog = nullptr;

    CHECK(badBlocks == 0);
    CHECK(refusedChunks == 0);
    MESSAGE("state thread moved ", chunkBytes, " chunk bytes; ", log->count.load(), " automation reports");
    if (chunkBytes == 0)
        WARN_MESSAGE(false, "WAITING for effGetChunk/effSetChunk (vst2/dispatcher.cpp, vst2/state_chunk.cpp)");

    // Every value read is one that someone wrote: the writer (clamped), the defaults,
    // or the engine's meter reports (a restored chunk only carries such values back).
    std::set<float> allowed[7];
    for (int k = 0; k < writes.load(); ++k) {
        float v = writtenValue(k);
        // Clamps as the plug-in is expected to: -0.5 becomes 0 and 2 becomes 1.
        v = std::min(1.0f, std::max(0.0f, v));
        allowed[mix64(k) % 7].insert(v);
    }
    const float defaults[7] = {0.5f, 1.0f, 0.625f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 7; ++i) allowed[i].insert(defaults[i]);
    const int reports = std::min(log->count.load(), ReportLog::kSize);
    // A full log would lack some reports, and a correct read of such a value would then count as
    // unknown.
    CHECK(log->count.load() <= ReportLog::kSize);
    for (int r = 0; r < reports; ++r) {
        const Read& e = log->entries[r];
        // REQUIRE and not CHECK, because the index is used on the array right after.
        REQUIRE(e.index >= 0);
        REQUIRE(e.index < 7);
        allowed[e.index].insert(e.value);
    }
    int outOfRange = 0, unknown = 0;
    reads.resize(readCount);
    MESSAGE(writes.load(), " writes, ", readCount, " reads");
    for (const Read& r : reads) {
        // The negated form also catches NaN, which fails both comparisons.
        if (!(r.value >= 0.0f && r.value <= 1.0f)) ++outOfRange;
        else if (!allowed[r.index].count(r.value)) ++unknown;
    }
    CHECK(outOfRange == 0);
    CHECK(unknown == 0);
    CHECK(badTexts == 0);
    for (int i = 0; i < 7; ++i) {
        const float v = plugin.get(i);
        CHECK((v >= 0.0f && v <= 1.0f));
    }
}

// Instances made, prepared at different rates, run and closed on several threads at
// once: each renders exactly what it renders alone, so nothing is shared between them
// (ThreadSanitizer watches the same run for unsynchronised shared state).
TEST_CASE("instances side by side on other threads render what they render alone") {
    const float rates[3] = {44100.0f, 96000.0f, 22050.0f};
    auto host = std::make_unique<Host>();
    activeHost() = host.get();
    // Runs one instance from creation to close and returns a hash of both outputs, or 0 if none
    // was created. The signal depends on rate and block number alone, so equal arguments must give
    // equal hashes.
    auto render = [](float rate, int thread) {
        AEffect* e = pluginMain()(&hostCallback);
        if (!e) return uint64_t{0};
        e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, rate);
        e->dispatcher(e, effSetBlockSize, 0, 300, nullptr, 0.0f);
        e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
        // Threads get about 0.2, 0.3 and 0.4, so a setting that leaked into another instance could
        // change its output.
        e->setParameter(e, 1, 0.2f + 0.1f * static_cast<float>(thread));
        StereoBlock block(300);
        BitHash hash;
        for (int b = 0; b < 40; ++b) {
            fillSignal(Signal::Programme, block, 300, b * 300, rate);
            e->processReplacing(e, block.inputs, block.outputs, 300);
            hash.add(block.out0.data(), 300);
            hash.add(block.out1.data(), 300);
        }
        void* chunk = nullptr;
        e->dispatcher(e, effGetChunk, 0, 0, &chunk, 0.0f);
        e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
        return hash.value;
    };
    uint64_t alone[3];
    // The reference hashes are made one after another, before any thread exists.
    for (int t = 0; t < 3; ++t) alone[t] = render(rates[t], t);
    for (int round = 0; round < 3; ++round) {
        uint64_t together[3] = {};
        std::thread threads[3];
        // t is captured by value because the loop changes it; each thread writes its own element
        // of together.
        for (int t = 0; t < 3; ++t) threads[t] = std::thread([&, t] { together[t] = render(rates[t], t); });
        for (auto& thread : threads) thread.join();
        for (int t = 0; t < 3; ++t) {
            CAPTURE(t);
            // Without this, a creation that failed both alone and together would compare equal as
            // 0 and 0.
            CHECK(together[t] != 0);
            CHECK(together[t] == alone[t]);
        }
    }
}
