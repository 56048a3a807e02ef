// The benchmark programme: a minute of music-like stereo material (a chord with a
// phrase envelope, a kick every half second, noise hats), computed from the sample
// index with polynomial sines and integer noise, so every target and every block
// partition sees the same input. The cases render it at 48 kHz with moderate or heavy
// gain reduction in either mode; the benchmarks time them, a test records their
// checksums so that a faster build can show it still produces the same bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace benchprog {

constexpr float kRate = 48000.0f;
constexpr int32_t kSeconds = 60;

// sin(x) without the C library: reduction to -pi..pi and an odd Taylor polynomial.
inline double polySin(double x) {
    const double twoPi = 6.283185307179586;
    x = x - twoPi * std::round(x / twoPi);
    const double x2 = x * x;
    double p = -1.0 / 39916800.0;
    p = p * x2 + 1.0 / 362880.0;
    p = p * x2 - 1.0 / 5040.0;
    p = p * x2 + 1.0 / 120.0;
    p = p * x2 - 1.0 / 6.0;
    p = p * x2 + 1.0;
    return p * x;
}

// One channel (0 left, 1 right) of the programme, `frames` samples from the start.
inline std::vector<float> makeChannel(int channel, int64_t frames) {
    std::vector<float> x(static_cast<size_t>(frames));
    uint32_t noise = 0x2545F491u + static_cast<uint32_t>(channel) * 0x9E3779B9u;
    const double tones[3] = {110.0, 164.8, 277.2};
    const double rate = kRate;
    const double twoPi = 6.283185307179586;
    const double spread = channel == 0 ? 0.0 : 0.7;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // Phrase envelope: 4 s swells between about -20 and -8 dBFS.
        const double phrase = 0.22 + 0.16 * polySin(twoPi * 0.25 * t);
        double chord = 0.0;
        for (double f : tones) chord += polySin(twoPi * f * t + spread);
        // Kick: a falling 55 Hz burst every 0.5 s with a 60 ms decay (a cubic falloff).
        const int64_t beat = i % 24000;
        double kick = 0.0;
        if (beat < 9600) {
            const double u = 1.0 - static_cast<double>(beat) / 9600.0;
            kick = 0.45 * (u * u * u) * polySin(twoPi * 55.0 * static_cast<double>(beat) / rate * (0.5 + 0.5 * u));
        }
        // Hats: noise gated on the off-beats for 30 ms.
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        const double n = static_cast<double>(noise) / 2147483648.0 - 1.0;
        const int64_t off = (i + 12000) % 24000;
        const double hat = off < 1440 ? 0.12 * n * (1.0 - static_cast<double>(off) / 1440.0) : 0.01 * n;
        x[static_cast<size_t>(i)] = static_cast<float>(phrase * chord / 3.0 + kick + hat);
    }
    return x;
}

// The first kRecordedFrames of a case, rendered by the straightforward version of the
// audio path, gave its recorded checksum: the outputs of both channels, then the three
// meter values, after every block. Every faster build must reproduce it.
constexpr int64_t kRecordedFrames = 3 * 48000;

// The parameters a case sets (normalised host values) before the first block.
struct Case {
    const char* name;
    float input;        // Input -24..24 dB
    float threshold;    // Threshold -40..0 dB
    float mode;         // 0 Compress, 1 Limit
    int32_t block;      // frames per processReplacing call
    uint64_t recorded;  // checksum of the first kRecordedFrames
};

// Moderate: threshold -18 dB (a few dB of reduction). Heavy: input +12 dB into the
// lowest threshold, -40 dB (reduction of 20 dB and more).
inline constexpr Case kCases[] = {
    {"moderate-compress-512", 0.5f, 0.55f, 0.0f, 512, 0xffb4dd8860a9f0ffull},
    {"moderate-limit-512", 0.5f, 0.55f, 1.0f, 512, 0xee75e1473b5f254aull},
    {"heavy-compress-512", 0.75f, 0.0f, 0.0f, 512, 0x06f0a38a853c1fbfull},
    {"heavy-limit-512", 0.75f, 0.0f, 1.0f, 512, 0x85ff7692db792c5bull},
    {"moderate-compress-64", 0.5f, 0.55f, 0.0f, 64, 0x9d7ded3d23111d35ull},
    {"moderate-limit-64", 0.5f, 0.55f, 1.0f, 64, 0x63e1364f76ae6dc2ull},
    {"heavy-compress-64", 0.75f, 0.0f, 0.0f, 64, 0x860e9f56218e73aaull},
    {"heavy-limit-64", 0.75f, 0.0f, 1.0f, 64, 0xc3c967ce8926a9deull},
};

// FNV-1a over bytes, for checksums of rendered output.
struct Fnv1a {
    uint64_t hash = 0xcbf29ce484222325ull;
    void add(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            hash ^= p[i];
            hash *= 0x100000001b3ull;
        }
    }
};

}  // namespace benchprog
