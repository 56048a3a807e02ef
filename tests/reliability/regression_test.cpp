// The fuzz targets' steps, replayed through the loaded plug-in (in every tree, the
// ARM ones under qemu too): every input kept in tests/fuzz/regressions/<target>/ (a
// crash the fuzzers once found, or a case worth keeping), and a few fixed inputs.
#include <doctest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/harness.h"
#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

// Target of recordFailure, which is installed as a plain function pointer and so cannot capture
// the test's string. Null outside the test case, where reports are dropped.
std::string* failures = nullptr;
void recordFailure(const char* what) {
    if (failures) *failures += std::string(what) + "; ";
}

// Created on first use and never deleted, so the pointer left in activeHost() stays valid until
// the process exits. Every replay shares it.
Host& replayHost() {
    static Host* host = new Host;
    return *host;
}
// Also handed to runDispatcher, so an instance opened during a run starts at the same 44100 Hz,
// 512 frames and switched on. The active host is set first, to be in place for a callback made
// while the plug-in opens.
AEffect* openLoaded() {
    activeHost() = &replayHost();
    AEffect* e = pluginMain()(&hostCallback);
    if (e) {
        e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, 44100.0f);
        e->dispatcher(e, effSetBlockSize, 0, 512, nullptr, 0.0f);
        e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
    }
    return e;
}

using Input = std::vector<uint8_t>;
// Each input gets its own instance. Any target other than "chunk" or "text" is replayed as
// dispatcher requests.
void replay(const std::string& target, const Input& input) {
    AEffect* e = openLoaded();
    REQUIRE(e != nullptr);
    if (target == "chunk") {
        fuzzharness::runChunk(e, input.data(), input.size());
    } else if (target == "text") {
        fuzzharness::runText(e, input.data(), input.size());
    } else {
        fuzzharness::DispatcherState state;
        state.effect = e;
        fuzzharness::runDispatcher(state, &openLoaded, input.data(), input.size());
        // The run can open instances itself, so the one to close is whatever the state holds
        // afterwards.
        e = state.effect;
    }
    e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
}

// A literal passed directly ends at its first zero byte; building the string with an explicit
// length, such as 27 below, keeps the zeros inside.
Input bytesOf(const std::string& s) { return Input(s.begin(), s.end()); }

}  // namespace

TEST_CASE("fuzz regression inputs and fixed cases replay through the loaded plug-in") {
    std::string failed;
    failures = &failed;
    fuzzharness::failHandler() = &recordFailure;
    int replayed = 0;
    for (const std::string target : {"chunk", "text", "dispatcher"}) {
        const std::filesystem::path folder = std::filesystem::path(VELMORA_FUZZ_REGRESSIONS) / target;
        // A target without a folder is skipped, so zero replayed files still passes.
        if (!std::filesystem::is_directory(folder)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
            std::ifstream file(entry.path(), std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration.
            const Input input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            failed.clear();
            replay(target, input);
            CHECK_MESSAGE(failed.empty(), entry.path().string(), ": ", failed);
            ++replayed;
        }
    }
    // Fixed cases: an empty and a short chunk, texts at the edges, one of every request.
    const std::pair<std::string, Input> fixed[] = {
        {"chunk", Input{}},
        {"chunk", bytesOf("VELP\x02\0\0\0\0\0\0\0")},
        {"chunk", bytesOf(std::string("VELP\x01\0\0\0\x01\0\0\0\x06output\0\0\xc0\x40\0\0\0\0", 27))},
        {"text", bytesOf("\x01-6.5 dB")},
        {"text", bytesOf("\x04Limit")},
        {"text", bytesOf("\x04limit")},
        {"text", bytesOf("\x02" + std::string(400, '9'))},
        {"text", bytesOf("\x03nan")},
        {"text", bytesOf("\x00\x31")},
    };
    for (const auto& [target, input] : fixed) {
        failed.clear();
        replay(target, input);
        CHECK_MESSAGE(failed.empty(), target, " fixed case: ", failed);
    }
    Input everyRequest;
    for (int op = 0; op < 24; ++op) {
        // Six bytes per request, 144 in total, replayed on one run so later requests meet the
        // state earlier ones left. The largest third byte is 23 * 7 = 161, which fits.
        const uint8_t request[6] = {static_cast<uint8_t>(op), 1, static_cast<uint8_t>(op * 7), 0, 0, 0};
        everyRequest.insert(everyRequest.end(), request, request + 6);
    }
    failed.clear();
    replay("dispatcher", everyRequest);
    CHECK_MESSAGE(failed.empty(), "every request: ", failed);
    MESSAGE(replayed, " regression inputs replayed");
    // Both globals are cleared before the local string they lead to goes out of scope.
    fuzzharness::failHandler() = nullptr;
    failures = nullptr;
}
