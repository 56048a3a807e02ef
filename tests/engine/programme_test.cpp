// One test programme rendered through the loaded plug-in and written as an artefact,
// so that tests/compare_targets.py can compare the three targets' outputs and reports.
// The signals use integer noise and a polynomial sine, so every target renders the
// same input; one random draw per statement (argument order differs between targets).
#include <doctest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/velmora.h"
#include "support/artefact.h"
#include "bench/bench_programme.h"
#include "support/test_host.h"

using testhost::Host;
using testhost::HostCall;
using testhost::Instance;

namespace {

struct Noise {
    uint32_t state;
    float next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state) / 2147483648.0f - 1.0f;
    }
};

using benchprog::polySin;

// What the programme records: every output sample, then every automate report.
struct Recording {
    std::vector<float> audio;
    std::vector<float> reports;  // index, value, block number (as floats)
};

// A few seconds of varied material at one rate: noise bursts, a sweep, silence, a
// click, with parameter changes between blocks and both modes.
void renderProgramme(float rate, Recording& rec) {
    auto host = std::make_unique<Host>();
    Instance plugin(*host);
    REQUIRE(plugin);
    plugin.start(rate, 512);

    Noise noise{0x9E3779B9u};
    const int32_t sizes[5] = {512, 100, 37, 256, 480};
    const auto total = static_cast<int64_t>(rate * 1.25f);
    int64_t position = 0;
    double phase = 0.0;
    double frequency = 40.0;
    const double sweepFactor = 1.00009;
    int32_t blockNumber = 0;
    while (position < total) {
        const int32_t n = sizes[blockNumber % 5];
        // Settings move between blocks: input, threshold, output, mode.
        if (blockNumber % 7 == 3) {
            const float u = 0.5f * (noise.next() + 1.0f);
            plugin.set(blockNumber % 3, u);
        }
        if (blockNumber % 19 == 0) plugin.set(3, (blockNumber / 19) % 2 == 0 ? 0.0f : 1.0f);

        const auto frames = static_cast<size_t>(n);
        std::vector<float> in0(frames), in1(frames), out0(frames), out1(frames);
        for (int32_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(position + i) / rate;
            const int section = static_cast<int>(t * 4.0) % 5;
            float l = 0.0f, r = 0.0f;
            if (section == 0 || section == 3) {
                // Bursts of noise at falling and rising levels.
                const float level = ((position + i) / 2048) % 2 == 0 ? 0.9f : 0.08f;
                const float a = noise.next();
                const float b = noise.next();
                l = level * a;
                r = level * 0.5f * b;
            } else if (section == 1) {
                // An exponential sweep, the right channel a quarter turn ahead.
                phase = phase + frequency * 6.283185307179586 / rate;
                frequency = frequency * sweepFactor;
                l = static_cast<float>(0.6 * polySin(phase));
                r = static_cast<float>(0.3 * polySin(phase + 1.5707963267948966));
            } else if (section == 4 && (position + i) % 4000 == 0) {
                l = 1.0f;  // a click in the silence
            }
            in0[size_t(i)] = l;
            in1[size_t(i)] = r;
        }
        float* inputs[2] = {in0.data(), in1.data()};
        float* outputs[2] = {out0.data(), out1.data()};
        host->clear();
        plugin.process(inputs, outputs, n);
        for (int32_t i = 0; i < n; ++i) {
            rec.audio.push_back(out0[size_t(i)]);
            rec.audio.push_back(out1[size_t(i)]);
        }
        for (const HostCall& c : host->callsOf(audioMasterAutomate)) {
            rec.reports.push_back(static_cast<float>(c.index));
            rec.reports.push_back(c.opt);
            rec.reports.push_back(static_cast<float>(blockNumber));
        }
        position += n;
        ++blockNumber;
    }
}

}  // namespace

TEST_CASE("the test programme, for comparison across targets") {
#if defined(__x86_64__)
    // glibc picks its exp/pow/sin/log10 code path by the processor: with FMA the results
    // match arm64's; without it they match armhf's, and may differ from arm64's by 1 ulp.
    if (!__builtin_cpu_supports("fma"))
        MESSAGE("this processor has no FMA: native artefacts are comparable with armhf, not arm64");
#endif
    Recording rec;
    renderProgramme(44100.0f, rec);
    renderProgramme(96000.0f, rec);

    bool finite = true;
    float peak = 0.0f;
    for (float v : rec.audio) {
        finite = finite && std::isfinite(v);
        peak = std::fmax(peak, std::fabs(v));
    }
    CHECK(finite);
    CHECK(peak > 0.1f);
    CHECK(rec.reports.size() > 3 * 20);
    // Recorded from the straightforward version of the audio path; faster versions
    // must render the same bits.
    benchprog::Fnv1a audioHash, reportHash;
    audioHash.add(rec.audio.data(), rec.audio.size() * sizeof(float));
    reportHash.add(rec.reports.data(), rec.reports.size() * sizeof(float));
    CHECK(audioHash.hash == 0x4d35d22a501fa7cfull);
    CHECK(reportHash.hash == 0x9071bb7af55a529cull);
    REQUIRE(testhost::writeArtefact("engine_programme_audio.bin", rec.audio));
    REQUIRE(testhost::writeArtefact("engine_programme_reports.bin", rec.reports));
}

// Rates whose prepared values are compared (prepare only, no audio).
constexpr double kPreparedRates[] = {8000.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

TEST_CASE("the prepared engine values, for comparison across targets") {
    // What prepare and reset derive with the C library (exp, sin, sqrt), per rate.
    std::vector<double> values;
    for (double rate : kPreparedRates) {
        auto engine = std::make_unique<velmora::Velmora>();
        engine->prepare(512, rate);
        values.push_back(engine->cellModel.coefficients.smoothingRate);
        values.insert(values.end(), engine->oversampler[0].taps, engine->oversampler[0].taps + 32);
        const auto& k = engine->cellModel.coefficients;
        const double* block = reinterpret_cast<const double*>(&k);
        values.insert(values.end(), block, block + sizeof k / sizeof(double));
        values.push_back(engine->channelState[0].inNorm);
        values.push_back(engine->channelState[0].outNorm);
    }
    CHECK(values.size() == std::size(kPreparedRates) * (1 + 32 + sizeof(velmora::CellCoefficients) / sizeof(double) + 2));
    REQUIRE(testhost::writeArtefact("engine_prepared.bin", values));
}
