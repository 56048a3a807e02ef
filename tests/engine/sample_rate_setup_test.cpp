// Rate-derived values, the halfband taps and the reset state of the engine.
#include <doctest.h>

#include <cmath>
#include <initializer_list>
#include <cstring>
#include <memory>

#include "engine_support.h"

using velmora::Velmora;

// Checks the counts and coefficients that prepare derives from the sample rate, the filter design
// on its own, and the two starting points of an engine: freshly constructed and reset. The tests
// share no engine: the rate and construction tests build their own on the heap, and the reset test
// takes one from the fixture. That last test first uses dirty to fill the engine with values
// unlike the reset state, then calls reset and tells apart what is cleared, what is computed again
// and what is kept.
TEST_CASE("rate-derived values") {
    struct Case {
        double rate;
        int32_t meterPeriod, clipHoldLength, silenceLength;
        double smoothingRate;  // 0: not listed
    };
    // The expected counts follow rate / 60 and rate * 1.5, both rounded to nearest, and 4 * rate
    // (at least 8161) plus 31. For 44100 that is 735, 66150 and 176400 + 31 = 176431; for 2040.5
    // the clip hold is 3060.75, so 3061.
    const Case cases[] = {
        {44100.0, 735, 66150, 176431, 0.0028304538110135447},
        {48000.0, 800, 72000, 192031, 0.0026007787661767034},
        {96000.0, 1600, 144000, 384031, 0.0},
        {2000.0, 33, 3000, 8192, 0.0},
        {2040.0, 34, 3060, 8192, 0.0},     // 4 * fs = 8160, raised to the floor 8161
        {2040.5, 34, 3061, 8193, 0.0},     // 8162 + 31
        {22050.0, 368, 33075, 88231, 0.0}, // 367.5 + 0.5 truncates to 368
    };
    for (const Case& c : cases) {
        CAPTURE(c.rate);
        auto engine = std::make_unique<Velmora>();
        engine->prepare(64, c.rate);
        CHECK(engine->meterPeriod == c.meterPeriod);
        CHECK(engine->clipHoldLength == c.clipHoldLength);
        CHECK(engine->silenceLength == c.silenceLength);
        // prepare leaves the counter a whole period below zero, whereas a constructed engine has
        // it at 0.
        CHECK(engine->meterCounter == -c.meterPeriod);
        // The listed values are compared exactly, to the last bit; the other rates rely on the
        // formula below.
        if (c.smoothingRate != 0.0) CHECK(engine->cellModel.coefficients.smoothingRate == c.smoothingRate);
        // 8 ms at the host rate, not the cell's doubled rate.
        CHECK(engine->cellModel.coefficients.smoothingRate ==
              doctest::Approx(1.0 - std::exp(-1.0 / (c.rate * 0.008))).epsilon(1e-15));
    }
}

TEST_CASE("rates a host should not send give defined counts") {
    // Zero and the negative rate fall under the floor, while 4 * 1e12 is far beyond what an
    // int32_t can hold.
    for (double rate : {0.0, -44100.0, 1e12}) {
        CAPTURE(rate);
        auto engine = std::make_unique<Velmora>();
        engine->prepare(64, rate);
        // 8192 is the floor 8161 plus 31, the least value the formula gives.
        CHECK(engine->silenceLength >= 8192);
        CHECK(engine->meterCounter == -engine->meterPeriod);
    }
}

TEST_CASE("halfband taps") {
    double taps[32];
    // The returned sum is the one before scaling: it is about 6.6e-8 above 0.5, while the stored
    // taps add up to 0.5 within rounding, as checked at the end.
    const double rawSum = velmora::designHalfbandTaps(taps);
    CHECK(rawSum == 0.5000000655096812);
    CHECK(taps[15] == 0.3170728513295941);
    CHECK(taps[16] == 0.3170728513295941);
    CHECK(taps[14] == -0.10244250207056765);
    CHECK(taps[17] == -0.10244250207056765);
    CHECK(taps[0] == -2.401525086357979e-05);
    CHECK(taps[31] == -2.401525086357979e-05);
    double sum = 0.0;
    for (int i = 0; i < 32; ++i) {
        CAPTURE(i);
        CHECK(taps[i] == taps[31 - i]);
        // Offsets +-1 positive, +-3 negative, ..: the sign alternates outwards.
        const int distance = i < 16 ? 15 - i : i - 16;
        // Distance counts from the middle pair, taps 15 and 16, which are at 0 and positive. Taps
        // 14 and 17 are at 1, hence negative.
        CHECK((taps[i] > 0.0) == (distance % 2 == 0));
        sum += taps[i];
    }
    CHECK(sum == doctest::Approx(0.5).epsilon(1e-15));
}

TEST_CASE("construction state") {
    auto engine = std::make_unique<Velmora>();
    CHECK(engine->detectorDrive == 0.0);
    CHECK(engine->inputGain == 1.0);
    CHECK(engine->outputGain == 1.0);
    CHECK(engine->gainPeak == 1.0);
    CHECK(engine->meterCounter == 0);
    // The period and the clip hold start at their 44100 Hz values, but the silence length starts
    // at its floor, not at 176431.
    CHECK(engine->meterPeriod == 735);
    CHECK(engine->clipHoldLength == 66150);
    CHECK(engine->silenceLength == 8192);
    CHECK(engine->snapSmoothing);
    CHECK_FALSE(engine->announcePending);
    CHECK_FALSE(engine->bypassed);
    for (const auto& s : engine->channelState) {
        CHECK(s.inNorm == 1.0);
        CHECK(s.outNorm == 1.0);
        CHECK(s.cellDenominator == 1.0);
        CHECK(s.gain == 1.0);
        CHECK(s.stage1PrevPos == 4096.0);
    }
    for (const auto& o : engine->oversampler) {
        // Construction does not design the filter; the taps are there only after a later setup
        // step such as reset.
        CHECK(o.taps[15] == 0.0);
        CHECK(o.upBackwardIndex == 0);
    }
}

namespace {

// Puts audio history, counters and meter state into the engine, as processing would.
void dirty(Velmora& e) {
    for (int c = 0; c < 2; ++c) {
        auto& s = e.channelState[c];
        s.inCore = 0.25;
        s.gain = 0.5;
        s.cellDenominator = 3.0;
        s.stage2PrevPos = 17.0;
        s.loopSlope = -2.0;
        s.outNorm = 7.0;
        auto& o = e.oversampler[c];
        o.upBackward[40] = 1.0;
        o.downForward[3] = -1.0;
        o.centreDelay[63] = 0.5;
        // A wrong tap shows whether reset designs the taps again or only clears the histories.
        o.taps[2] = 9.0;
        o.upBackwardIndex = 7;
        o.upForwardIndex = 9;
        o.downBackwardIndex = 11;
        o.downForwardIndex = 13;
        o.centreDelayIndex = 5;
    }
    // The flags get the opposite of their reset values, so a flag that reset forgets fails its
    // check.
    e.snapSmoothing = false;
    e.silentRun = 12345;
    e.bypassed = true;
    e.inputClipHold = 3;
    e.outputClipHold = 4;
    e.meterFast = 2.0;
    e.meterSlow = 1.0;
    e.gainPeak = 8.0;
    e.meterCounter = 100;
    e.announcePending = false;
    // These differ from the constructed 0, 1 and 1, so keeping them can be told from restoring the
    // defaults.
    e.detectorDrive = 3.5;
    e.inputGain = 0.25;
    e.outputGain = 4.0;
    // Multiples of 0.125 are exact in float, so the later comparison can use ==.
    for (int k = 0; k < 7; ++k) e.bypassSnapshot[k] = 0.125f * k;
}

}  // namespace

TEST_CASE("reset") {
    enginetest::EngineFixture f;
    Velmora& e = *f;
    dirty(e);
    e.reset();

    const auto& k = e.cellModel.coefficients;
    for (int c = 0; c < 2; ++c) {
        CAPTURE(c);
        // Starts from the type's own defaults; only the two norms depend on the prepared
        // coefficients, so they are filled in with the values reset must reach.
        velmora::CellChannelState expected{};
        expected.inNorm = 1.0 / (0.5 * k.inputCoreRate + 1.0);
        expected.outNorm = 1.0 / (0.5 * k.outputCoreRate + 1.0);
        // Comparing bytes covers the whole channel state, including fields that dirty leaves
        // alone, and would even tell -0.0 from 0.0.
        CHECK(std::memcmp(&e.channelState[c], &expected, sizeof expected) == 0);
        const auto& o = e.oversampler[c];
        double taps[32];
        velmora::designHalfbandTaps(taps);
        CHECK(std::memcmp(o.taps, taps, sizeof taps) == 0);
        for (int i = 0; i < 64; ++i) {
            CHECK(o.upBackward[i] == 0.0);
            CHECK(o.upForward[i] == 0.0);
            CHECK(o.downBackward[i] == 0.0);
            CHECK(o.downForward[i] == 0.0);
            CHECK(o.centreDelay[i] == 0.0);
        }
        CHECK(o.upBackwardIndex == 0);
        CHECK(o.upForwardIndex == 0);
        CHECK(o.downBackwardIndex == 0);
        CHECK(o.downForwardIndex == 0);
        CHECK(o.centreDelayIndex == 0);
    }
    CHECK(e.snapSmoothing);
    CHECK(e.silentRun == 0);
    CHECK_FALSE(e.bypassed);
    CHECK(e.inputClipHold == 0);
    CHECK(e.outputClipHold == 0);
    CHECK(e.meterFast == 0.0);
    CHECK(e.meterSlow == 0.0);
    CHECK(e.gainPeak == 1.0);
    // Minus the meter period of 735, not the 0 of a constructed engine.
    CHECK(e.meterCounter == -735);
    CHECK(e.announcePending);
    // Kept: the smoothed gains (the next block snaps them) and the snapshot.
    CHECK(e.detectorDrive == 3.5);
    CHECK(e.inputGain == 0.25);
    CHECK(e.outputGain == 4.0);
    for (int k2 = 0; k2 < 7; ++k2) CHECK(e.bypassSnapshot[k2] == 0.125f * k2);

    // A second reset changes nothing.
    auto once = std::make_unique<unsigned char[]>(sizeof(Velmora));
    // The copy is raw bytes, not a second engine, so the comparison also reaches members that no
    // check above names.
    std::memcpy(once.get(), static_cast<void*>(&e), sizeof(Velmora));
    e.reset();
    CHECK(std::memcmp(once.get(), static_cast<void*>(&e), sizeof(Velmora)) == 0);
}
