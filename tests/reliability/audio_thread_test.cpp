// Audio-thread discipline: nothing allocates, frees or takes a mutex while
// processReplacing runs (nor the MIDI delivery that hosts make just before it), at
// every block size from 1 to 8192, processing and in the bypass state, after resets
// and rate changes, and while the host reads and writes parameters from its
// automation handler. And every instance gives back all it allocated. The same for
// the LV2 entry's run().
#include <doctest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <mutex>

#include "reliability/interposer.h"
#include "reliability/reliability_support.h"
#include "support/lv2_host.h"

using namespace reliability;

namespace {

// Block sizes of the sweeps: every size from 1 to 8192; under emulation (qemu-user,
// some twenty times slower) every size to 256, then every 61st, and the largest.
int32_t nextSize(int32_t n) {
#ifdef VELMORA_RELIABILITY_EMULATED
    if (n >= 256 && n < kMaxBlock) return std::min(n + 61, kMaxBlock);
#endif
    return n + 1;
}

// Where the first violation happened, for the failure message.
struct FirstViolation {
    bool seen = false;
    std::string phase;
    int32_t frames = 0;
    uint64_t byKind[guard::kKinds] = {};

    // After a guarded stretch that started with `before` violations in all.
    void note(uint64_t before, const char* where, int32_t blockFrames) {
        if (guard::totalViolations() == before || seen) return;
        seen = true;
        phase = where;
        frames = blockFrames;
        for (int k = 0; k < guard::kKinds; ++k) byKind[k] = guard::violations(k);
    }
};

// Runs `cycle` once untracked (one-time allocations of the runtime, if any, happen
// there), then `count` times tracked; checks that the cycles allocated and that every
// one of them gave back all it allocated.
template <typename Cycle>
void checkCyclesGiveBackAll(int count, Cycle cycle) {
    cycle(0);
    int leakingCycles = 0;
    int64_t allocations = 0;
    for (int k = 1; k <= count; ++k) {
        guard::startTracking();
        cycle(k);
        const guard::Tracked t = guard::stopTracking();
        allocations += t.allocations;
        if (t.net != 0) ++leakingCycles;
    }
    CHECK(allocations > 0);
    CHECK(leakingCycles == 0);
}

class GuardedHost {
public:
    GuardedHost() : host_(makeStatsHost()), plugin_(*host_) {
        host_->reenter = true;
        initEvents();
    }
    Instance& plugin() { return plugin_; }
    StatsHost& host() { return *host_; }

    // One block with the guard up: MIDI delivery, then the block.
    void block(StereoBlock& b, int32_t frames, const char* phase, FirstViolation& first) {
        const uint64_t before = guard::totalViolations();
        guard::enterAudio();
        plugin_.dispatch(effProcessEvents, 0, 0, &events_);
        plugin_.process(b.inputs, b.outputs, frames);
        guard::leaveAudio();
        first.note(before, phase, frames);
    }

private:
    VstMidiEvent note_{};
    VstEvents events_{};
    std::unique_ptr<StatsHost> host_;
    Instance plugin_;

public:
    void initEvents() {
        note_.type = kVstMidiType;
        note_.byteSize = sizeof(VstMidiEvent);
        note_.midiData[0] = static_cast<char>(0x90);
        note_.midiData[1] = 60;
        note_.midiData[2] = 100;
        events_.numEvents = 1;
        events_.events[0] = reinterpret_cast<VstEvent*>(&note_);
    }
};

std::string describe(const FirstViolation& first) {
    std::string text = "first at " + first.phase + ", " + std::to_string(first.frames) + " frames:";
    for (int k = 0; k < guard::kKinds; ++k)
        if (first.byKind[k]) text += std::string(" ") + guard::kindName(k) + " x" + std::to_string(first.byKind[k]);
    return text;
}

}  // namespace

TEST_CASE("the guard sees the plug-in's own allocations and the process's mutexes") {
    // Creating an instance allocates inside the plug-in (its object, record and lists);
    // the plug-in's operator new is its own static copy, so this is seen through malloc.
    auto host = makeStatsHost();
    activeHost() = host.get();
    const VstPluginMainProc entry = pluginMain();  // the library is loaded before counting
    guard::startTracking();
    AEffect* effect = entry(&hostCallback);
    const guard::Tracked created = guard::stopTracking();
    REQUIRE(effect != nullptr);
    CHECK(created.allocations >= 3);
    // The first state chunk grows the chunk buffer inside the plug-in.
    guard::startTracking();
    void* chunk = nullptr;
    const intptr_t size = effect->dispatcher(effect, effGetChunk, 0, 0, &chunk, 0.0f);
    const guard::Tracked chunked = guard::stopTracking();
    if (size > 0) CHECK(chunked.allocations >= 1);
    else WARN_MESSAGE(false, "WAITING for effGetChunk (vst2/dispatcher.cpp, vst2/state_chunk.cpp)");
    guard::startTracking();
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    const guard::Tracked closed = guard::stopTracking();
    CHECK(closed.net == -created.net - chunked.net);

    // Every name the guard defines is what a loaded library binds to.
    const std::pair<const char*, void*> interposed[] = {
        {"malloc", reinterpret_cast<void*>(&malloc)},
        {"calloc", reinterpret_cast<void*>(&calloc)},
        {"realloc", reinterpret_cast<void*>(&realloc)},
        {"free", reinterpret_cast<void*>(&free)},
        {"aligned_alloc", reinterpret_cast<void*>(&aligned_alloc)},
        {"posix_memalign", reinterpret_cast<void*>(&posix_memalign)},
        {"pthread_mutex_lock", reinterpret_cast<void*>(&pthread_mutex_lock)},
        {"pthread_mutex_trylock", reinterpret_cast<void*>(&pthread_mutex_trylock)},
        {"pthread_mutex_unlock", reinterpret_cast<void*>(&pthread_mutex_unlock)},
    };
    for (const auto& [name, ours] : interposed) {
        CAPTURE(name);
        CHECK(dlsym(RTLD_DEFAULT, name) == ours);
    }

    // Inside an audio stretch each kind of call is counted.
    guard::clearViolations();
    void* (*volatile allocate)(size_t) = &malloc;
    std::mutex mutex;
    guard::enterAudio();
    void* p = allocate(16);
    free(p);
    mutex.lock();
    mutex.unlock();
    guard::leaveAudio();
    CHECK(guard::violations(guard::kMalloc) == 1);
    CHECK(guard::violations(guard::kFree) == 1);
    CHECK(guard::violations(guard::kMutexLock) == 1);
    CHECK(guard::violations(guard::kMutexUnlock) == 1);
    guard::clearViolations();
}

TEST_CASE("no allocation and no lock while processReplacing runs") {
    guard::clearViolations();
    FirstViolation first;
    GuardedHost guarded;
    Instance& plugin = guarded.plugin();
    REQUIRE(plugin);
    const float rate = 22050.0f;
    plugin.start(rate, kMaxBlock);
    plugin.set(1, 0.2f);  // -32 dB threshold: the cell works hard
    plugin.set(0, 0.8f);  // and the input clips, so all meters report
    StereoBlock block(kMaxBlock);
    int64_t position = 0;

    // Every block size from 1 to 8192, processing programme.
    for (int32_t n = 1; n <= kMaxBlock; n = nextSize(n)) {
        fillSignal(Signal::Programme, block, n, position, rate);
        guarded.block(block, n, "processing", first);
        position += n;
    }
    // Hostile input, and the blocks right after resets: a state chunk loaded from
    // another thread's point of view, a switch-on, a rate change (prepared on the
    // audio thread by the next block).
    void* chunk = nullptr;
    const intptr_t chunkSize = plugin.dispatch(effGetChunk, 0, 0, &chunk);
    std::vector<uint8_t> saved(static_cast<const uint8_t*>(chunk), static_cast<const uint8_t*>(chunk) + (chunk ? chunkSize : 0));
    for (int round = 0; round < 12; ++round) {
        const int32_t n = varyingBlockSize(round);
        switch (round % 4) {
            case 0: if (!saved.empty()) plugin.dispatch(effSetChunk, 0, static_cast<intptr_t>(saved.size()), saved.data()); break;
            case 1: plugin.dispatch(effMainsChanged, 0, 0); plugin.dispatch(effMainsChanged, 0, 1); break;
            case 2: plugin.dispatch(effSetSampleRate, 0, 0, nullptr, kSampleRates[round % 9]); break;
            case 3: plugin.dispatch(effSetBlockSize, 0, n); break;
        }
        fillSignal(round % 2 ? Signal::Hostile : Signal::Square, block, n, position, rate);
        guarded.block(block, n, "after a reset", first);
        position += n;
    }
    // Into the bypass state: silence until the engine skips (at most 4 s + 31 at the
    // highest rate used above), then every block size again, skipped.
    plugin.dispatch(effSetSampleRate, 0, 0, nullptr, 8000.0f);
    for (int32_t k = 0; k < 8; ++k) {
        fillSignal(Signal::Silence, block, kMaxBlock, 0, 8000.0);
        guarded.block(block, kMaxBlock, "into bypass", first);
    }
    for (int32_t n = 1; n <= kMaxBlock; n = nextSize(n)) {
        fillSignal(Signal::Silence, block, n, 0, 8000.0);
        guarded.block(block, n, "bypassed", first);
    }
    // Out of it and back: a moved parameter, then a non-silent block.
    plugin.set(2, 0.3f);
    guarded.block(block, 64, "leaving bypass", first);
    fillSignal(Signal::Programme, block, 300, 0, 8000.0);
    guarded.block(block, 300, "leaving bypass", first);

    const AutomationStats& stats = guarded.host().of(plugin.effect());
    MESSAGE("automation reports during the run: gr ", stats.reports[4], ", inclip ", stats.reports[5],
            ", outclip ", stats.reports[6], "; host calls ", guarded.host().callCount.load());
    CHECK_MESSAGE(guard::totalViolations() == 0, describe(first));
    guard::clearViolations();
}

TEST_CASE("every instance gives back all it allocated") {
    const float rates[] = {44100.0f, 96000.0f, 8000.0f};
    StereoBlock block(512);
    auto run = [&](int cycle) {
        auto host = makeStatsHost();
        Instance plugin(*host);
        plugin.start(rates[cycle % 3], 512);
        fillSignal(Signal::Programme, block, 512, 0, rates[cycle % 3]);
        plugin.process(block.inputs, block.outputs, 512);
        void* chunk = nullptr;
        const intptr_t size = plugin.dispatch(effGetChunk, 0, 0, &chunk);
        if (size > 0) {
            std::vector<uint8_t> copy(static_cast<uint8_t*>(chunk), static_cast<uint8_t*>(chunk) + size);
            plugin.dispatch(effSetChunk, 0, size, copy.data());
        }
        char text[64];
        for (int i = 0; i < 7; ++i) plugin.dispatch(effGetParamDisplay, i, 0, text);
        plugin.dispatch(effString2Parameter, 0, 0, const_cast<char*>("-6.5 dB"));
        plugin.close();
    };
    checkCyclesGiveBackAll(kEmulated ? 20 : 200, run);
}

TEST_CASE("LV2: no allocation and no lock while run() runs, and cleanup gives back all") {
    guard::clearViolations();
    FirstViolation first;
    auto guardedRun = [&](lv2host::Instance& instance, int32_t frames, const char* phase) {
        const uint64_t before = guard::totalViolations();
        guard::enterAudio();
        instance.run(static_cast<uint32_t>(frames));
        guard::leaveAudio();
        first.note(before, phase, frames);
    };
    const float rate = 22050.0f;
    StereoBlock block(kMaxBlock);
    {
        lv2host::Instance instance(rate);
        REQUIRE(instance);
        instance.connectAudio(block.in0.data(), block.in1.data(), block.out0.data(), block.out1.data());
        instance.controls[lv2host::kThreshold] = -32.0f;  // the cell works hard
        instance.controls[lv2host::kInput] = 14.0f;       // and the input clips, so all meters move
        instance.activate();
        guardedRun(instance, 0, "an empty run");
        // The block path behind run() is the one swept above in full: here every size
        // to 256, then every 61st, and the largest.
        int64_t position = 0;
        for (int32_t n = 1; n <= kMaxBlock; n = n < 256 || n == kMaxBlock ? n + 1 : std::min(n + 61, kMaxBlock)) {
            fillSignal(Signal::Programme, block, n, position, rate);
            // Control values change every run, some of them not numbers.
            instance.controls[lv2host::kMode] = static_cast<float>(n % 2);
            instance.controls[lv2host::kOutput] = n % 7 == 0 ? std::nanf("") : static_cast<float>(n % 30) - 20.0f;
            guardedRun(instance, n, "processing");
            position += n;
        }
        // After a switch off and on, and into the bypass state and out of it.
        instance.deactivate();
        instance.activate();
        for (int32_t k = 0; k < 16; ++k) {
            fillSignal(Signal::Silence, block, kMaxBlock, 0, rate);
            guardedRun(instance, kMaxBlock, "into bypass");
        }
        instance.controls[lv2host::kThreshold] = -10.0f;
        guardedRun(instance, 64, "leaving bypass");
        fillSignal(Signal::Hostile, block, 300, 0, rate);
        guardedRun(instance, 300, "hostile input");
    }
    CHECK_MESSAGE(guard::totalViolations() == 0, describe(first));
    guard::clearViolations();

    checkCyclesGiveBackAll(kEmulated ? 20 : 200, [&](int k) {
        lv2host::Instance instance(k % 2 ? 96000.0 : 44100.0);
        instance.connectAudio(block.in0.data(), block.in1.data(), block.out0.data(), block.out1.data());
        instance.activate();
        fillSignal(Signal::Programme, block, 512, 0, 44100.0);
        instance.run(512);
        instance.deactivate();
    });
}
