// Shared pieces of the reliability battery: deterministic test signals that do not
// depend on how a render is cut into blocks, checks on output samples, and a host
// whose automation handler keeps per-instance statistics in fixed storage.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "support/test_host.h"

namespace reliability {

using namespace testhost;

// The sample rates and block sizes hosts use; 0 stands for a size that varies from
// block to block (see varyingBlockSize).
inline constexpr float kSampleRates[] = {8000.0f,  22050.0f,  44100.0f,  48000.0f, 88200.0f,
                                         96000.0f, 176400.0f, 192000.0f, 384000.0f};
inline constexpr int32_t kBlockSizes[] = {1, 2, 31, 64, 511, 512, 4096, 8192, 0};
inline constexpr int32_t kLatency = 31;

// The ARM trees run their suites under qemu-user, some twenty times slower than
// native: there the longer tests are thinned out (fewer block sizes, cycles and
// rounds; the soak is not registered at all). The native tree runs everything.
#ifdef VELMORA_RELIABILITY_EMULATED
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif
inline constexpr int32_t kMaxBlock = 8192;

// The largest output magnitude any input and any setting may give. The input is
// clamped to +-16 before the input gain, the cell only reduces gain, and the output
// loop ends in a saturating coupling stage fed with the loop node scaled by 0.0145,
// whose level stays within a few units whatever the node does; the output gain is at
// most +18 dB (x7.94). The loudest sample the matrix has produced is about 15 (8 kHz,
// +24 dB in, +18 dB out, NaN and infinities in the input): a stage level of about 1.9
// times 7.94. The bound, 8 x 7.94, lets that level reach 8 (four times what was seen)
// and still catches a loop that runs away or a lost input clamp.
inline constexpr float kOutputBound = 64.0f;

// splitmix64: one 64-bit hash per call, used as a stateless noise source by position.
inline uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
// Uniform in [-1, 1) from a position and a stream number.
inline double noiseAt(int64_t position, uint64_t stream) {
    const uint64_t h = mix64(static_cast<uint64_t>(position) * 2654435761ull + stream * 0x632BE59BD9B4E019ull);
    return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// A block size between 1 and kMaxBlock that changes from block to block, biased
// towards the edges (1, 2, odd sizes, powers of two and the largest size).
inline int32_t varyingBlockSize(int64_t blockNumber) {
    const uint64_t h = mix64(static_cast<uint64_t>(blockNumber) + 77);
    switch (h % 8) {
        case 0: return 1;
        case 1: return 2 + static_cast<int32_t>((h >> 8) % 7);
        case 2: return kMaxBlock;
        case 3: return 1 << ((h >> 8) % 14);
        default: return 1 + static_cast<int32_t>((h >> 8) % kMaxBlock);
    }
}
inline int32_t blockSizeAt(int32_t configured, int64_t blockNumber) {
    return configured > 0 ? configured : varyingBlockSize(blockNumber);
}

enum class Signal {
    Programme,  // tones, chords, noise bursts and transients at changing levels
    Silence,
    Square,     // full-scale square waves, the channels in opposite phase
    Dc,         // full-scale DC, +1 left and -1 right
    Denormal,   // subnormal floats of both signs, down to the smallest
    NotANumber, // quiet NaN on the left, programme on the right
    Infinite,   // alternating +inf and -inf, with FLT_MAX between
    Hostile,    // programme with NaN, infinities, FLT_MAX and subnormals sprinkled in
};
inline constexpr Signal kSignals[] = {Signal::Programme, Signal::Silence,    Signal::Square,
                                      Signal::Dc,        Signal::Denormal,   Signal::NotANumber,
                                      Signal::Infinite,  Signal::Hostile};
inline const char* signalName(Signal s) {
    switch (s) {
        case Signal::Programme: return "programme";
        case Signal::Silence: return "silence";
        case Signal::Square: return "square";
        case Signal::Dc: return "dc";
        case Signal::Denormal: return "denormal";
        case Signal::NotANumber: return "nan";
        case Signal::Infinite: return "infinite";
        case Signal::Hostile: return "hostile";
    }
    return "?";
}

// Programme material at absolute frame position n: a bass tone and a chord with slow
// level changes, bursts of noise every 0.4 s, a transient every 0.25 s. Peaks reach
// about 0.95 and phrases fall to about -30 dB, so the compressor works and recovers.
inline void programmeAt(int64_t n, double rate, float& left, float& right) {
    const double t = static_cast<double>(n) / rate;
    constexpr double twoPi = 6.283185307179586;
    const double phrase = 0.5 + 0.5 * std::sin(twoPi * 0.37 * t);         // 0..1
    const double level = 0.03 + 0.6 * phrase * phrase;                    // about -30..-4 dB
    const double bass = std::sin(twoPi * 55.0 * t);
    const double chord = (std::sin(twoPi * 220.0 * t) + std::sin(twoPi * 277.18 * t) +
                          std::sin(twoPi * 329.63 * t)) / 3.0;
    const double burstPhase = std::fmod(t, 0.4) / 0.4;
    const double burst = burstPhase < 0.15 ? (1.0 - burstPhase / 0.15) : 0.0;
    const double hitPhase = std::fmod(t, 0.25);
    const double hit = std::exp(-hitPhase * 60.0) * std::sin(twoPi * 90.0 * hitPhase);
    const double l = level * (0.5 * bass + 0.4 * chord) + 0.3 * burst * noiseAt(n, 1) + 0.25 * hit;
    const double r = level * (0.5 * bass - 0.4 * chord) + 0.3 * burst * noiseAt(n, 2) + 0.25 * hit;
    left = static_cast<float>(l);
    right = static_cast<float>(r);
}

inline void signalAt(Signal s, int64_t n, double rate, float& left, float& right) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float big = std::numeric_limits<float>::max();
    constexpr float tiny = std::numeric_limits<float>::denorm_min();
    switch (s) {
        case Signal::Programme:
            programmeAt(n, rate, left, right);
            return;
        case Signal::Silence:
            left = right = 0.0f;
            return;
        case Signal::Square: {
            // 500 Hz where the rate allows, at least 4 samples per half period.
            const int64_t half = std::max<int64_t>(4, static_cast<int64_t>(rate / 1000.0));
            left = (n / half) % 2 == 0 ? 1.0f : -1.0f;
            right = -left;
            return;
        }
        case Signal::Dc:
            left = 1.0f;
            right = -1.0f;
            return;
        case Signal::Denormal: {
            const uint64_t h = mix64(static_cast<uint64_t>(n) + 5);
            // Subnormal bit patterns: exponent field 0, mantissa non-zero.
            uint32_t bitsL = static_cast<uint32_t>(h & 0x7FFFFFu) | 1u;
            uint32_t bitsR = static_cast<uint32_t>((h >> 23) & 0x7FFFFFu) | 1u;
            if (h & (1ull << 60)) bitsL |= 0x80000000u;
            if (h & (1ull << 61)) bitsR |= 0x80000000u;
            if (n % 7 == 0) bitsL = (bitsL & 0x80000000u) | 1u;  // the smallest subnormal
            std::memcpy(&left, &bitsL, 4);
            std::memcpy(&right, &bitsR, 4);
            (void)tiny;
            return;
        }
        case Signal::NotANumber:
            programmeAt(n, rate, left, right);
            left = nan;
            return;
        case Signal::Infinite:
            left = n % 2 == 0 ? inf : -inf;
            right = n % 3 == 0 ? big : (n % 3 == 1 ? -inf : inf);
            return;
        case Signal::Hostile: {
            programmeAt(n, rate, left, right);
            const uint64_t h = mix64(static_cast<uint64_t>(n) + 11);
            switch (h % 16) {
                case 0: left = nan; break;
                case 1: right = inf; break;
                case 2: left = -inf; break;
                case 3: right = -big; break;
                case 4: left = tiny; right = -tiny; break;
                case 5: left = -nan; break;
                default: break;
            }
            return;
        }
    }
}

inline void fillSignal(Signal s, StereoBlock& block, int32_t frames, int64_t start, double rate) {
    for (int32_t i = 0; i < frames; ++i) signalAt(s, start + i, rate, block.in0[i], block.in1[i]);
}

// The first output sample that breaks the rules (not finite, subnormal, or beyond the
// bound), as an index into the block, or -1.
inline int32_t firstBadSample(const float* samples, int32_t frames, float bound = kOutputBound) {
    for (int32_t i = 0; i < frames; ++i) {
        const float x = samples[i];
        if (!std::isfinite(x) || std::fpclassify(x) == FP_SUBNORMAL || std::fabs(x) > bound) return i;
    }
    return -1;
}

inline float peakOf(const float* samples, int32_t frames) {
    float peak = 0.0f;
    for (int32_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// FNV-1a over the bit patterns of the samples, to compare renders bit for bit.
struct BitHash {
    uint64_t value = 14695981039346656037ull;
    void add(const float* samples, int32_t frames) {
        for (int32_t i = 0; i < frames; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &samples[i], 4);
            for (int b = 0; b < 4; ++b) {
                value ^= (bits >> (8 * b)) & 0xFFu;
                value *= 1099511628211ull;
            }
        }
    }
};

// What one instance reported through audioMasterAutomate: count, range and whether a
// value fell outside 0..1 (NaN included), per parameter index.
struct AutomationStats {
    static constexpr int kIndices = 8;
    int64_t reports[kIndices] = {};
    float lowest[kIndices];
    float highest[kIndices];
    int64_t outOfRange = 0;
    int64_t badIndex = 0;
    AutomationStats() {
        for (int i = 0; i < kIndices; ++i) {
            lowest[i] = std::numeric_limits<float>::infinity();
            highest[i] = -std::numeric_limits<float>::infinity();
        }
    }
    void add(int32_t index, float value) {
        if (index < 0 || index >= 7) {
            ++badIndex;
            return;
        }
        ++reports[index];
        if (!(value >= 0.0f && value <= 1.0f)) ++outOfRange;
        lowest[index] = std::min(lowest[index], value);
        highest[index] = std::max(highest[index], value);
    }
};

// A host whose automation handler files the reports by instance (up to four), and
// that may call back into the plug-in from the handler the way some hosts do.
struct StatsHost : Host {
    AEffect* effects[4] = {};
    AutomationStats stats[4];
    bool reenter = false;       // read and write the parameter from inside the handler
    int32_t depth = 0;          // nesting of the handler
    int32_t deepest = 0;
    int track(AEffect* effect) {
        for (int i = 0; i < 4; ++i)
            if (!effects[i] || effects[i] == effect) {
                effects[i] = effect;
                return i;
            }
        return -1;
    }
    AutomationStats& of(AEffect* effect) { return stats[track(effect)]; }
    static intptr_t handler(Host& base, AEffect* effect, int32_t opcode, int32_t index, intptr_t, void*,
                            float opt) {
        auto& host = static_cast<StatsHost&>(base);
        switch (opcode) {
            case audioMasterVersion: return host.versionAnswer;
            case audioMasterGetTime: return reinterpret_cast<intptr_t>(host.timeInfo);
            case audioMasterAutomate: {
                const int slot = effect ? host.track(effect) : -1;
                if (slot >= 0) host.stats[slot].add(index, opt);
                if (host.reenter && effect) {
                    ++host.depth;
                    host.deepest = std::max(host.deepest, host.depth);
                    const float now = effect->getParameter(effect, index);
                    effect->setParameter(effect, index, now);
                    --host.depth;
                }
                return 0;
            }
            default: return 0;
        }
    }
    StatsHost() { extra = &StatsHost::handler; }
};

inline std::unique_ptr<StatsHost> makeStatsHost() { return std::make_unique<StatsHost>(); }

}  // namespace reliability
