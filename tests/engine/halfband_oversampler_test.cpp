// The oversampled channel path: ring indices, the first call after a reset, impulse
// timing, and the mirrored rings against a plain time-indexed history.
#include <doctest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine_support.h"
#include "model/coupling_stage.h"

using velmora::CellChannelState;
using velmora::HalfbandOversampler;
using velmora::Velmora;

namespace {

// One instant through the model on a shadow state: coupling stage, cell, output loop.
double shadowInstant(const Velmora& e, CellChannelState& s, double v) {
    const auto& k = e.cellModel.coefficients;
    velmora::couplingStageStep(v, k.inputCoreRate, k.coreSmoothing, s.inCore, s.inLevel, s.inSat, s.inNorm);
    const double c = e.cellModel.cellStep(s, s.inLevel, e.detectorDrive) * velmora::kCellToLoopScale;
    return e.cellModel.transferStep(s, c);
}

// The folded 16-term sum over a time-indexed history: newest(j) + oldest(j) pairs,
// partial sums by j mod 4.
template <typename At>
double foldedReference(const double* taps, At at) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (int j = 0; j < 16; ++j) s[j % 4] = std::fma(at(j) + at(31 - j), taps[j], s[j % 4]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// The path written with plain histories indexed by call number (no rings).
struct ReferencePath {
    std::vector<double> x, a, b;  // inputs, half-sample and on-sample outputs, by call
    CellChannelState state;
    double peak = 1.0;

    double step(const Velmora& e, const double* taps, double input) {
        x.push_back(input);
        const int64_t n = static_cast<int64_t>(x.size()) - 1;
        auto past = [](const std::vector<double>& h, int64_t i) { return i < 0 ? 0.0 : h[size_t(i)]; };
        const double half = foldedReference(taps, [&](int j) { return past(x, n - j); });
        a.push_back(shadowInstant(e, state, half + half));
        if (peak < state.cellDenominator) peak = state.cellDenominator;
        b.push_back(shadowInstant(e, state, past(x, n - 15)));
        if (peak < state.cellDenominator) peak = state.cellDenominator;
        const double s = foldedReference(taps, [&](int j) { return past(a, n - j); });
        return std::fma(past(b, n - 16), 0.5, s);
    }
};

}  // namespace

TEST_CASE("ring indices after a reset") {
    enginetest::EngineFixture f;
    HalfbandOversampler& o = f->oversampler[0];
    std::vector<int32_t> forward, backward, centre, downForward, downBackward;
    for (int call = 0; call < 33; ++call) {
        o.processSample(0.0, *f, 0);
        forward.push_back(o.upForwardIndex);
        backward.push_back(o.upBackwardIndex);
        centre.push_back(o.centreDelayIndex);
        downForward.push_back(o.downForwardIndex);
        downBackward.push_back(o.downBackwardIndex);
    }
    for (int call = 0; call < 33; ++call) {
        CAPTURE(call);
        // Rising: 1, 2, .., 31, 0, 1 after the calls; falling: 31, 30, .., 0, 31, 30.
        CHECK(forward[size_t(call)] == (call + 1) % 32);
        CHECK(downForward[size_t(call)] == (call + 1) % 32);
        const int32_t falling = (31 - call % 32 + 32) % 32;
        CHECK(backward[size_t(call)] == falling);
        CHECK(downBackward[size_t(call)] == falling);
        CHECK(centre[size_t(call)] == falling);
    }
}

TEST_CASE("first call after a reset with input 1") {
    enginetest::EngineFixture f;
    Velmora& e = *f;
    e.detectorDrive = 2.4192603837681745;
    HalfbandOversampler& o = e.oversampler[0];
    CellChannelState shadow = e.channelState[0];

    const double y = o.processSample(1.0, e, 0);

    // Only the newest input is non-zero: h = 2 taps[0], the on-sample value x[n-15] is 0.
    const double h = 2.0 * o.taps[0];
    CHECK(h == -4.803050172715958e-05);
    const double a = shadowInstant(e, shadow, h);
    shadowInstant(e, shadow, 0.0);
    CHECK(std::memcmp(&shadow, &e.channelState[0], sizeof shadow) == 0);
    // The centre term is 0; the only half-sample output so far has taps[0].
    CHECK(y == o.taps[0] * a);
    // Mirrored writes: position 31 and 63 of the falling rings, 0 and 32 of the rising.
    CHECK(o.upBackward[31] == 1.0);
    CHECK(o.upBackward[63] == 1.0);
    CHECK(o.upForward[0] == 1.0);
    CHECK(o.upForward[32] == 1.0);
    CHECK(o.downBackward[31] == a);
    CHECK(o.downBackward[63] == a);
    CHECK(o.downForward[0] == a);
    CHECK(o.downForward[32] == a);
    // The other channel is untouched.
    CHECK(e.oversampler[1].upBackward[31] == 0.0);
    CHECK(e.channelState[1].inCore == 0.0);
}

TEST_CASE("an impulse reaches the cell at the 16th call and leaves 31 calls later") {
    enginetest::EngineFixture f;
    Velmora& e = *f;
    e.detectorDrive = 2.4192603837681745;
    HalfbandOversampler& o = e.oversampler[0];
    CellChannelState shadow = e.channelState[0];
    std::vector<double> onSampleOutputs;
    for (int call = 1; call <= 40; ++call) {
        CAPTURE(call);
        e.oversampler[0].processSample(call == 1 ? 1.0 : 0.0, e, 0);
        // Half-sample instant: the impulse under taps[call - 1] (mirrored after the centre).
        const double h = call <= 32 ? 2.0 * o.taps[call - 1] : 0.0;
        shadowInstant(e, shadow, h);
        // On-sample instant: x[n - 15] is the impulse at the 16th call only.
        onSampleOutputs.push_back(shadowInstant(e, shadow, call == 16 ? 1.0 : 0.0));
        REQUIRE(std::memcmp(&shadow, &e.channelState[0], sizeof shadow) == 0);
        // The centre term that the next call reads is b of 15 calls ago.
        const double nextCentre = o.centreDelay[o.centreDelayIndex + 15];
        CHECK(nextCentre == (call >= 16 ? onSampleOutputs[size_t(call - 16)] : 0.0));
    }
    // b of the 16th call, with the impulse, is the centre term of the 32nd call's output.
    CHECK(onSampleOutputs[15] != 0.0);
}

TEST_CASE("mirrored rings match a plain history, and the peak tracks the cell denominator") {
    enginetest::EngineFixture f;
    Velmora& e = *f;
    e.detectorDrive = 2.4192603837681745 * 10.0;
    HalfbandOversampler& o = e.oversampler[1];
    ReferencePath reference;
    reference.state = e.channelState[1];
    uint32_t seed = 12345u;
    for (int call = 0; call < 300; ++call) {
        seed = seed * 1664525u + 1013904223u;
        const double burst = (call / 50) % 2 == 0 ? 1.5 : 0.05;
        const double input = burst * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
        const double expected = reference.step(e, o.taps, input);
        const double y = o.processSample(input, e, 1);
        CAPTURE(call);
        REQUIRE(y == expected);
    }
    CHECK(std::memcmp(&reference.state, &e.channelState[1], sizeof reference.state) == 0);
    CHECK(e.gainPeak == reference.peak);
}

TEST_CASE("a large input saturates the input coupling stage") {
    enginetest::EngineFixture f;
    Velmora& e = *f;
    e.detectorDrive = 2.4192603837681745;
    for (int call = 0; call < 20000; ++call) e.oversampler[0].processSample(16.0, e, 0);
    const auto& s = e.channelState[0];
    const double r = e.cellModel.coefficients.inputCoreRate;
    REQUIRE(r > 0.0);
    CHECK(std::fabs(s.inCore) > 4.0);
    CHECK(s.inSat == 0.16);
    CHECK(s.inNorm == doctest::Approx(1.0 / (1.0 + 0.5 * r * 1.48)).epsilon(1e-15));
}
