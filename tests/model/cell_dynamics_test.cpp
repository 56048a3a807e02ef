// The gain cell: drive stages with anti-aliasing, the dead-zone knee, the followers,
// and the cell's gain as its side chain hears the gained signal.
#include <doctest.h>

#include <cmath>
#include <vector>

#include "model/cell_model.h"
#include "model_support.h"

using modeltest::preparedModel;
using modeltest::restingState;
using modeltest::ulpDistance;
using velmora::CellChannelState;
using velmora::CellModel;
using velmora::DriveStage;

namespace {

constexpr double kRate = 88200.0;

// One step of a drive stage from rest, the pole state cleared, so the table position
// is 4096 + scale * x.
struct StageProbe {
    const DriveStage& stage;
    double pole = 0.0, prevPos = 4096.0, prevInt = 0.0;

    double at(double x) {
        pole = 0.0;
        return stage.process(x, pole, prevPos, prevInt);
    }
    // Stage input that puts the position at pos (to within rounding).
    double input(double pos) const { return (pos - 4096.0) / stage.scale; }
};

// A cell step whose detector sees about the value a: the cell at rest with its input 0
// (both stages at their centre, so the band-pass hears 0) and the band-pass's last
// output set so that its recursion yields a * detectorNorm.
void detectorStep(const CellModel& m, CellChannelState& s, double a) {
    s.bandIn1 = s.bandIn2 = s.bandOut2 = 0.0;
    s.bandOut1 = a * m.coefficients.detectorNorm / m.coefficients.bandFeedback1;
    s.stage1Pole = s.stage2Pole = 0.0;
    s.stage1PrevPos = s.stage2PrevPos = 4096.0;
    s.stage1PrevInt = s.stage2PrevInt = 0.0;
    m.cellStep(s, 0.0, 1.0);
}

// Knee antiderivative 25 v - 125 atan(0.2 v) for v = |a| - 0.55, odd in a.
double kneeIntegralOf(double a) {
    const double v = std::fabs(a) - 0.55;
    if (v <= 0.0) return 0.0;
    const double d = 25.0 * v - 125.0 * std::atan(0.2 * v);
    return a > 0 ? d : -d;
}

}  // namespace

TEST_CASE("cell step: input 0 from rest returns 0 and leaves the cell at rest") {
    const CellModel& m = preparedModel(kRate);
    CellChannelState s = restingState(m);
    const modeltest::StateFields rest = modeltest::fields(s);
    bool allZero = true;
    for (int n = 0; n < 2000; ++n) allZero = allZero && m.cellStep(s, 0.0, 2.4192603837681745) == 0.0;
    CHECK(allZero);
    const modeltest::StateFields after = modeltest::fields(s);
    for (int i = 0; i < 39; ++i) {
        CAPTURE(i);
        CHECK(after[i] == rest[i]);
    }
    CHECK(s.gain == 1.0);
}

TEST_CASE("cell step: returns the input times the gain found on entry, and touches only its fields") {
    const CellModel& m = preparedModel(kRate);
    CellChannelState s = restingState(m);
    // Markers in the fields that belong to the coupling stages and the output loop.
    const int others[] = {0, 1, 2, 3, 4, 5, 6, 7, 21, 22, 23, 24, 25, 26, 27, 28, 36, 37, 38};
    double* raw = reinterpret_cast<double*>(&s);
    for (int i : others) raw[i] = 100.0 + i;

    modeltest::Noise noise(7);
    const velmora::CellCoefficients& c = m.coefficients;
    bool exact = true, bandPass = true;
    int gainChanges = 0;
    for (int n = 0; n < 20000; ++n) {
        const double x = 0.8 * noise.next();
        const double before = s.gain;
        const CellChannelState old = s;
        const double out = m.cellStep(s, x, 24.0);
        exact = exact && out == x * before;
        if (s.gain != before) ++gainChanges;
        // Detector band-pass: b[n] = bandGain (y[n] - y[n-2]) + f1 b[n-1] + f2 b[n-2],
        // with y the second stage's output (bandIn1 after the step).
        const double b = c.bandGain * (s.bandIn1 - old.bandIn2) + c.bandFeedback1 * old.bandOut1 +
                         c.bandFeedback2 * old.bandOut2;
        bandPass = bandPass && std::fabs(s.bandOut1 - b) <= 1e-12 * (1.0 + std::fabs(b)) &&
                   s.bandIn2 == old.bandIn1 && s.bandOut2 == old.bandOut1;
    }
    CHECK(exact);
    CHECK(bandPass);
    CHECK(gainChanges > 10000);
    for (int i : others) {
        CAPTURE(i);
        CHECK(raw[i] == 100.0 + i);
    }
}

TEST_CASE("cell step: a sustained loud signal lowers the gain, and louder lowers it more") {
    const CellModel& m = preparedModel(kRate);
    // A 1 kHz square wave, half a second, drive of a -20 dB threshold.
    auto settle = [&](double amplitude) {
        CellChannelState s = restingState(m);
        double lowestGain = 1.0;
        for (int n = 0; n < int(kRate / 2); ++n) {
            const double x = (n / 44) % 2 ? amplitude : -amplitude;
            m.cellStep(s, x, 24.0);
            lowestGain = std::fmin(lowestGain, s.gain);
            REQUIRE(std::isfinite(s.cellDenominator));
        }
        CHECK(s.gain * s.cellDenominator == doctest::Approx(1.0).epsilon(1e-15));
        return s;
    };
    const CellChannelState quiet = settle(0.005);
    const CellChannelState loud = settle(0.5);
    const CellChannelState louder = settle(1.0);
    CHECK(quiet.gain == 1.0);  // detector inside the knee's dead zone
    CHECK(quiet.cellDenominator == 1.0);
    CHECK(loud.gain < 0.6);
    CHECK(loud.cellDenominator > 1.6);
    CHECK(louder.gain < loud.gain);
    CHECK(louder.cellDenominator > loud.cellDenominator);
    CHECK(loud.memoryFollower > 0.0);
    CHECK(loud.memoryFollower < 1.0 / m.coefficients.memorySaturation);
}

TEST_CASE("cell step: followers release with their time constants once the signal stops") {
    for (double rate : {88200.0, 44100.0}) {
        const CellModel& m = preparedModel(rate);
        CellChannelState s = restingState(m);
        for (int n = 0; n < int(rate / 2); ++n) m.cellStep(s, (n / int(rate / 2000)) % 2 ? 0.5 : -0.5, 600.0);
        REQUIRE(s.cellFollower > 1.0);

        // After the signal: the knee's drive drops to exactly 0 within a few samples.
        const int length = int(rate * 1.2);
        std::vector<double> fast(length), cell(length), memory(length), drive(length), gain(length);
        for (int n = 0; n < length; ++n) {
            m.cellStep(s, 0.0, 600.0);
            fast[n] = s.fastFollower;
            cell[n] = s.cellFollower;
            memory[n] = s.memoryFollower;
            drive[n] = s.drive;
            gain[n] = s.gain;
        }
        int quiet = length;
        while (quiet > 0 && drive[quiet - 1] == 0.0) --quiet;
        CAPTURE(rate);
        REQUIRE(quiet < int(0.01 * rate));

        // tau = elapsed / ln(ratio) over a window where the follower's target has gone.
        auto tau = [&](const std::vector<double>& f, double from, double to) {
            const int a = quiet + int(from * rate), b = quiet + int(to * rate);
            return (b - a) / rate / std::log(f[a] / f[b]);
        };
        CHECK(tau(fast, 0.0, 0.001) == doctest::Approx(0.000403406).epsilon(0.01));
        CHECK(tau(cell, 0.01, 0.1) == doctest::Approx(0.0346158).epsilon(0.01));
        CHECK(tau(memory, 0.5, 1.0) == doctest::Approx(0.156).epsilon(0.01));
        // With the drive at 0 the gain is 1 / (1 + cell + memoryWeight * memory +
        // fastWeight * fast) and recovers toward 1 without overshoot.
        const velmora::CellCoefficients& c = m.coefficients;
        bool relation = true, rising = true;
        for (int n = quiet; n < length; ++n) {
            const double h = 1.0 + cell[n] + c.memoryWeight * memory[n] + c.fastWeight * fast[n];
            relation = relation && ulpDistance(gain[n], 1.0 / h) <= 2;
            rising = rising && (n == quiet || gain[n] >= gain[n - 1]);
        }
        CHECK(relation);
        CHECK(rising);
        CHECK(s.gain < 1.0);
        CHECK(s.gain > 0.9);
    }
}

TEST_CASE("cell step: followers attack with their time constants") {
    // Each follower's per-sample rate measured from its input and output during a loud
    // onset, by least squares on new - old = r * (target - old): tau = -1 / (rate ln(1 - r)).
    for (double rate : {88200.0, 44100.0}) {
        const CellModel& m = preparedModel(rate);
        CellChannelState s = restingState(m);
        double fastNum = 0, fastDen = 0, cellNum = 0, cellDen = 0, memNum = 0, memDen = 0;
        for (int n = 0; n < int(rate * 0.3); ++n) {
            const CellChannelState old = s;
            m.cellStep(s, (n / int(rate / 2000)) % 2 ? 0.5 : -0.5, 600.0);
            const double fastTarget = s.drive - old.fastFollower;
            fastNum += (s.fastFollower - old.fastFollower) * fastTarget;
            fastDen += fastTarget * fastTarget;
            const double cellTarget = s.fastFollower - old.cellFollower;
            if (cellTarget > 0) {
                cellNum += (s.cellFollower - old.cellFollower) * cellTarget;
                cellDen += cellTarget * cellTarget;
            }
            const double saturated = s.cellFollower / (1.0 + m.coefficients.memorySaturation * s.cellFollower);
            const double memTarget = saturated - old.memoryFollower;
            if (memTarget > 0) {
                memNum += (s.memoryFollower - old.memoryFollower) * memTarget;
                memDen += memTarget * memTarget;
            }
        }
        auto tau = [&](double num, double den) { return -1.0 / (rate * std::log1p(-num / den)); };
        CAPTURE(rate);
        REQUIRE(cellDen > 0);
        REQUIRE(memDen > 0);
        CHECK(tau(fastNum, fastDen) == doctest::Approx(0.000403406).epsilon(0.01));
        CHECK(tau(cellNum, cellDen) == doctest::Approx(0.011).epsilon(0.01));
        CHECK(tau(memNum, memDen) == doctest::Approx(0.88).epsilon(0.01));
    }
}

TEST_CASE("drive stage: positions beyond the table ends clip to the end values") {
    const CellModel& m = preparedModel(kRate);
    for (const DriveStage* stage : {&m.stage1, &m.stage2}) {
        CAPTURE(stage->scale);
        struct End {
            double first, second;  // two positions beyond the same end
            double expected;
        };
        const End ends[] = {
            {9000.0, 9500.0, stage->curve[8192]},
            {8192.5, 20000.0, stage->curve[8192]},
            {-300.0, -50.0, stage->curve[0]},
            {-5000.0, -1.5, stage->curve[0]},
        };
        for (const End& e : ends) {
            StageProbe probe{*stage};
            probe.at(probe.input(e.first));
            const double firstPos = probe.prevPos, firstInt = probe.prevInt;
            const double y = probe.at(probe.input(e.second));
            CAPTURE(e.first);
            CAPTURE(e.second);
            // Equal to the end value to within the roundings of the two fused integrals
            // (half a unit of each, magnified by their cancellation) and of the division
            // and the output gain: a few units in the last place when the positions are
            // far apart, more when they are close.
            const double integrals = std::ldexp(std::fabs(firstInt) + std::fabs(probe.prevInt), -53);
            const double allowed = std::fabs(stage->outGain) * integrals / std::fabs(probe.prevPos - firstPos) +
                                   std::ldexp(std::fabs(y), -50);
            CAPTURE(modeltest::ulpDistance(y, e.expected * stage->outGain));
            CHECK(std::fabs(y - e.expected * stage->outGain) <= allowed);
            // The integral carries on linearly with the end value.
            const double end = e.expected == stage->curve[0] ? 0.0 : 8192.0;
            const double endIntegral = end == 0.0 ? stage->curveIntegral[0] : stage->curveIntegral[8192];
            CHECK(probe.prevInt == doctest::Approx(endIntegral + e.expected * (probe.prevPos - end)).epsilon(1e-14));
        }
    }
}

TEST_CASE("drive stage: anti-aliasing quotient and its midpoint fallback") {
    const CellModel& m = preparedModel(kRate);
    const DriveStage& stage = m.stage1;
    auto lerp = [&](double p) {
        const int j = int(p);
        return stage.curve[j] + (p - j) * (stage.curve[j + 1] - stage.curve[j]);
    };

    SUBCASE("positions within 0.001 give the interpolated curve at their midpoint") {
        StageProbe probe{stage};
        probe.at(probe.input(4500.3));
        const double q = probe.prevPos;
        const double y = probe.at(probe.input(4500.3009)) / stage.outGain;
        REQUIRE(std::fabs(probe.prevPos - q) <= 0.001);
        CHECK(y == doctest::Approx(lerp((probe.prevPos + q) * 0.5)).epsilon(1e-14));
    }
    SUBCASE("a midpoint at or beyond the last entry reads the last segment at 0.999999") {
        StageProbe probe{stage};
        probe.at(probe.input(8192.0003));
        const double y = probe.at(probe.input(8192.0006));
        CHECK(y == (stage.curve[8191] + 0.999999 * (stage.curve[8192] - stage.curve[8191])) * stage.outGain);
    }
    SUBCASE("a midpoint below the first entry gives curve[0]") {
        StageProbe probe{stage};
        probe.at(probe.input(-20.0));
        CHECK(probe.at(probe.input(-20.0005)) == stage.curve[0] * stage.outGain);
    }
    SUBCASE("farther apart: the mean of the curve between the two positions") {
        // Exact integral of the interpolated curve between two positions, divided by the
        // distance, against a fine midpoint sum of the same interpolant.
        StageProbe probe{stage};
        probe.at(probe.input(4100.25));
        const double q = probe.prevPos;
        const double y = probe.at(probe.input(4700.75)) / stage.outGain;
        const double p = probe.prevPos;
        double sum = 0.0;
        const int steps = 200000;
        for (int i = 0; i < steps; ++i) sum += lerp(q + (p - q) * (i + 0.5) / steps);
        CHECK(y == doctest::Approx(sum / steps).epsilon(1e-9));
    }
    SUBCASE("the pole state follows pole * p + poleGain * y and feeds back into the position") {
        double pole = 0.0, prevPos = 4096.0, prevInt = 0.0;
        const double x = 0.05;
        const double y = stage.process(x, pole, prevPos, prevInt) / stage.outGain;
        CHECK(pole == doctest::Approx(y * stage.poleGain).epsilon(1e-15));
        const double held = pole;
        stage.process(x, pole, prevPos, prevInt);
        CHECK(prevPos == doctest::Approx(4096.0 + stage.scale * (x - stage.feedback * held)).epsilon(1e-15));
    }
}

TEST_CASE("knee: dead zone, odd integral, midpoint and a sign change across the dead zone") {
    const CellModel& m = preparedModel(kRate);

    SUBCASE("inside +-0.55 the drive stays exactly 0") {
        CellChannelState s = restingState(m);
        bool zero = true;
        for (double a : {0.1, -0.3, 0.5499, -0.5499, 0.2}) {
            detectorStep(m, s, a);
            zero = zero && s.drive == 0.0 && s.drivePrevInt == 0.0;
        }
        CHECK(zero);
        CHECK(s.gain == 1.0);
        CHECK(s.fastFollower == 0.0);
    }
    SUBCASE("the integral is the odd antiderivative of the knee") {
        for (double a : {0.6, 1.0, 3.0, -3.0, 20.0, 60.0, -60.0}) {
            CellChannelState s = restingState(m);
            detectorStep(m, s, a);
            CAPTURE(a);
            REQUIRE(s.drivePrevIn == doctest::Approx(a).epsilon(1e-12));
            // Integral of the knee's linear interpolant at 1/64 per entry: within
            // v / (6 * 64^2) of the true integral, as |knee''| <= 2.
            const double v = std::fabs(s.drivePrevIn) - 0.55;
            const double error = s.drivePrevInt - kneeIntegralOf(s.drivePrevIn);
            CHECK((s.drivePrevInt > 0) == (a > 0));
            CHECK(std::fabs(error) <= v / (6.0 * 64.0 * 64.0) + 1e-12);
        }
    }
    SUBCASE("beyond the knee table the integral carries on with the table's end value") {
        CellChannelState s = restingState(m);
        detectorStep(m, s, 70.0);
        const double a1 = s.drivePrevIn, d1 = s.drivePrevInt;
        detectorStep(m, s, 90.0);
        CHECK(s.drive == (s.drivePrevInt - d1) / (s.drivePrevIn - a1));
        CHECK(s.drive == doctest::Approx(m.kneeCurve[4096]).epsilon(1e-12));
        detectorStep(m, s, -1e300);
        CHECK(std::isfinite(s.drivePrevInt));
        CHECK(s.drivePrevInt < 0.0);
    }
    SUBCASE("an unchanged detector gives the knee itself at the midpoint") {
        CellChannelState s = restingState(m);
        detectorStep(m, s, 1.0);
        const double previous = s.drivePrevIn;
        detectorStep(m, s, 1.0);
        REQUIRE(std::fabs(s.drivePrevIn - previous) <= 1e-6);
        const double v = std::fabs((s.drivePrevIn + previous) * 0.5) - 0.55;
        CHECK(s.drive == doctest::Approx(v * v / (1.0 + 0.04 * v * v)).epsilon(1e-15));
    }
    SUBCASE("the midpoint is taken only for detector moves up to 1e-6") {
        // Half-way between two knee entries, where the table's interpolant is farthest
        // from the knee itself (by about 6e-5 here): a move of 2e-6 reads the tables, a
        // move of 5e-7 evaluates the knee at the midpoint.
        const double a = 0.55 + 10.5 / 64.0;
        for (double move : {2e-6, 5e-7}) {
            CellChannelState s = restingState(m);
            detectorStep(m, s, a);
            const double previous = s.drivePrevIn;
            detectorStep(m, s, a + move);
            const double mid = (s.drivePrevIn + previous) * 0.5;
            const double v = mid - 0.55;
            const double knee = v * v / (1.0 + 0.04 * v * v);
            const double kp = v * 64.0;
            const int i = int(kp);
            const double table = m.kneeCurve[i] + (kp - i) * (m.kneeCurve[i + 1] - m.kneeCurve[i]);
            CAPTURE(move);
            REQUIRE(std::fabs(table - knee) > 1e-3 * knee);
            if (move > 1e-6)
                CHECK(s.drive == doctest::Approx(table).epsilon(1e-7));
            else
                CHECK(s.drive == doctest::Approx(knee).epsilon(1e-15));
        }
    }
    SUBCASE("from +0.6 to -0.6 the drive is the small quotient, not the knee at either end") {
        CellChannelState s = restingState(m);
        detectorStep(m, s, 0.6);
        const double a1 = s.drivePrevIn, d1 = s.drivePrevInt;
        detectorStep(m, s, -0.6);
        const double a2 = s.drivePrevIn, d2 = s.drivePrevInt;
        CHECK(d2 == -d1);
        CHECK(s.drive == (d2 - d1) / (a2 - a1));
        CHECK(s.drive > 0.0);
        CHECK(s.drive == doctest::Approx(d1 / a1).epsilon(1e-12));
        CHECK(s.drive == doctest::Approx(0.05 * 0.05 * 0.05 / 3.0 / 0.6).epsilon(0.1));
        CHECK(s.drive < 0.1 * (0.05 * 0.05));  // the knee at |A| = 0.6
    }
}
