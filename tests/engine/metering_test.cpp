// Control-rate metering: the two smoothing stages, 1/8 dB quantisation, the cap, the
// change test and the reports to the host.
#include <doctest.h>

#include <cmath>
#include <initializer_list>

#include "engine_support.h"

using enginetest::EngineFixture;

TEST_CASE("a constant 6 dB from a reset") {
    EngineFixture f;
    f->gainPeak = 1.9952623149688795;  // 10^0.3: a cell denominator of 6 dB
    f->updateMeters();
    // glibc's log10 here is one unit in the last place below 0.3, so not exactly 1.92
    // and 0.4992; the quantised reading 3.9936 -> 4 eighths is exact.
    CHECK(f->meterFast == 1.9199999999999995);
    CHECK(f->meterSlow == 0.49919999999999987);
    CHECK(f->parameterValue(4) == static_cast<float>(4.0 / 240.0));
    REQUIRE(f.recorder.reports.size() == 1);
    CHECK(f.recorder.reports[0].index == 4);
    CHECK(f.recorder.reports[0].value == static_cast<float>(4.0 / 240.0));
    CHECK(f->gainPeak == 1.0);
    CHECK(f->meterCounter == 0);
}

TEST_CASE("the gain-reduction reading is capped at 30 dB and converges to 1") {
    for (double peak : {1000.0, 31.622776601683793 * 1.001, double(INFINITY), double(NAN)}) {
        CAPTURE(peak);
        EngineFixture f;
        for (int update = 0; update < 200; ++update) {
            f->gainPeak = peak;
            f->updateMeters();
            CHECK(f->meterFast <= 30.0);
        }
        CHECK(f->meterSlow == doctest::Approx(30.0));
        CHECK(f->parameterValue(4) == 1.0f);
        CHECK(f.recorder.reports.back().value == 1.0f);
        // Every report is a whole number of eighths of a decibel.
        for (const auto& r : f.recorder.reports) {
            CHECK(r.index == 4);
            const double eighths = static_cast<double>(r.value) * 240.0;
            CHECK(std::fabs(eighths - std::round(eighths)) < 1e-3);
        }
    }
}

TEST_CASE("the reading decays to 0 without gain reduction") {
    EngineFixture f;
    f->meterFast = 3.0;
    f->meterSlow = 3.0;
    f->storeParameterValue(4, 0.1f);
    int updates = 0;
    while (f->parameterValue(4) != 0.0f && updates < 1000) {
        f->updateMeters();
        ++updates;
    }
    CHECK(f->parameterValue(4) == 0.0f);
    // The last reading sent is 0, and it went out once meterSlow fell below 1/16 dB.
    CHECK(f->meterSlow < 1.0 / 16.0);
    CHECK(f.recorder.reports.back().value == 0.0f);
    const size_t sent = f.recorder.reports.size();
    f->updateMeters();  // unchanged reading: nothing sent
    CHECK(f.recorder.reports.size() == sent);
}

TEST_CASE("host writes to the meters are overwritten only when they differ") {
    EngineFixture f;
    SUBCASE("gr set to 0.5 while the engine reads 0") {
        f->storeParameterValue(4, 0.5f);
        f->updateMeters();
        CHECK(f->parameterValue(4) == 0.0f);
        REQUIRE(f.recorder.reports.size() == 1);
        CHECK(f.recorder.reports[0].index == 4);
        CHECK(f.recorder.reports[0].value == 0.0f);
    }
    SUBCASE("a difference of 0.00001 or less is no change") {
        f->storeParameterValue(4, 0.00001f);
        f->updateMeters();
        CHECK(f->parameterValue(4) == 0.00001f);
        CHECK(f.recorder.reports.empty());
    }
}

TEST_CASE("clip indicators") {
    EngineFixture f;
    f->inputClipHold = 10;
    f->updateMeters();
    REQUIRE(f.recorder.reports.size() == 1);
    CHECK(f.recorder.reports[0].index == 5);
    CHECK(f.recorder.reports[0].value == 1.0f);
    CHECK(f->parameterValue(5) == 1.0f);

    // Already On with the countdown still running: nothing for index 5.
    f->outputClipHold = 1;
    f->updateMeters();
    REQUIRE(f.recorder.reports.size() == 2);
    CHECK(f.recorder.reports[1].index == 6);
    CHECK(f.recorder.reports[1].value == 1.0f);

    // Both countdowns ran out: both turn Off, gain reduction first, then 5, then 6.
    f->inputClipHold = 0;
    f->outputClipHold = 0;
    f->storeParameterValue(4, 0.25f);
    f->updateMeters();
    REQUIRE(f.recorder.reports.size() == 5);
    CHECK(f.recorder.reports[2].index == 4);
    CHECK(f.recorder.reports[3].index == 5);
    CHECK(f.recorder.reports[3].value == 0.0f);
    CHECK(f.recorder.reports[4].index == 6);
    CHECK(f.recorder.reports[4].value == 0.0f);
    CHECK(f->parameterValue(5) == 0.0f);
    CHECK(f->parameterValue(6) == 0.0f);
}

TEST_CASE("without a host callback the values still change") {
    EngineFixture f;
    f->hostCallback = nullptr;
    f->inputClipHold = 1;
    f->gainPeak = 100.0;
    f->updateMeters();
    CHECK(f->parameterValue(5) == 1.0f);
    CHECK(f->parameterValue(4) > 0.0f);
    CHECK(f.recorder.reports.empty());
}
