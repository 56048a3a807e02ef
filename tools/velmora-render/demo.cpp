#include "demo.h"

#include <sndfile.h>

#include <cmath>
#include <cstdint>

#include "audio_files.h"

namespace render {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDrumsEnd = 4.0, kToneEnd = 9.0, kSilenceEnd = 12.0, kLoudEnd = 15.0;

// A small linear congruential generator: the same noise on every machine.
struct Noise {
    uint32_t state = 0x12345678u;
    double next() {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1u << 23) - 1.0;  // -1 .. 1
    }
};

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

// Drum-like hits at 120 beats per minute: a kick (falling sine) on every beat, a
// snare (noise with a tone) on beats 2 and 4, a closed hat (differenced noise) on
// every eighth. Returns the sample at time t; noise is drawn once per call.
struct Drums {
    Noise noise;
    double previousNoise = 0.0;
    double sample(double t) {
        const double beat = 0.5;
        const double inBeat = std::fmod(t, beat);
        const int beatIndex = int(t / beat);
        const double kickPhase = 2 * kPi * (45.0 * inBeat + (110.0 / 30.0) * (1 - std::exp(-30.0 * inBeat)));
        double x = 0.9 * std::exp(-inBeat * 9.0) * std::sin(kickPhase);
        const double n = noise.next();
        const double hatNoise = n - previousNoise;
        previousNoise = n;
        if (beatIndex % 2 == 1) x += 0.5 * std::exp(-inBeat * 22.0) * (0.7 * n + 0.3 * std::sin(2 * kPi * 190.0 * inBeat));
        const double inEighth = std::fmod(t, beat / 2);
        x += 0.12 * std::exp(-inEighth * 80.0) * hatNoise;
        return x;
    }
};

// A sustained tone: a few harmonics of 110 Hz, slightly detuned between channels.
double tone(double t, double detune) {
    double x = 0.0;
    for (int k = 1; k <= 6; ++k) x += std::sin(2 * kPi * 110.0 * detune * k * t) / k;
    return x * 0.55;
}

}  // namespace

std::vector<DemoSection> demoSections() {
    return {{"drum-like hits", 0.0, kDrumsEnd},
            {"sustained tone, crescendo from -36 to -3 dBFS", kDrumsEnd, kToneEnd},
            {"silence", kToneEnd, kSilenceEnd},
            {"loud passage beyond full scale (clips)", kSilenceEnd, kLoudEnd}};
}

std::vector<float> demoProgramme(int sampleRate) {
    const auto frames = static_cast<int64_t>(kLoudEnd * sampleRate);
    std::vector<float> out(size_t(frames) * 2, 0.0f);
    Drums drums;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / sampleRate;
        double l = 0.0, r = 0.0;
        if (t < kDrumsEnd) {
            const double d = drums.sample(t) * dbToGain(-6.0);
            l = d;
            r = d;
        } else if (t < kToneEnd) {
            const double progress = (t - kDrumsEnd) / (kToneEnd - kDrumsEnd);
            const double gain = dbToGain(-36.0 + 33.0 * progress);
            const double fade = std::min(1.0, (kToneEnd - t) * 50.0);  // no click at the end
            l = tone(t, 1.0) * gain * fade;
            r = tone(t, 1.003) * gain * fade;
        } else if (t >= kSilenceEnd) {
            const double d = drums.sample(t - kSilenceEnd);
            const double gain = dbToGain(-1.0);
            l = (d + 0.6 * tone(t, 1.0)) * gain;
            r = (d + 0.6 * tone(t, 1.003)) * gain;
        }
        out[size_t(2 * i)] = float(l);
        out[size_t(2 * i + 1)] = float(r);
    }
    return out;
}

void writeDemoProgramme(const std::string& path, int sampleRate) {
    const std::vector<float> samples = demoProgramme(sampleRate);
    OutputFile file(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, sampleRate);
    file.write(samples.data(), int64_t(samples.size() / 2));
    file.commit();
}

}  // namespace render
