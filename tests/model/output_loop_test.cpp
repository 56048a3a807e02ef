// The output loop: rest behaviour, the choice between the fast and the slow solver at
// its boundaries, the solvers' pass limits and stop tests, agreement of the two
// solvers, and the saturating coupling stage. Written against properties that hold for
// any monotone transfer tables.
#include <doctest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "model/cell_model.h"
#include "model/coupling_stage.h"
#include "model/output_loop_step.h"
#include "model/transfer_tables.h"
#include "model_support.h"

using modeltest::preparedModel;
using modeltest::restingState;
using velmora::CellChannelState;
using velmora::CellModel;
using velmora::LoopTrace;

namespace {

constexpr double kRate = 88200.0;
constexpr double kFastTolerance = 4e-5;
constexpr double kSlowTolerance = 1e-9;

double up(double v) { return std::nextafter(v, std::numeric_limits<double>::infinity()); }
double down(double v) { return std::nextafter(v, -std::numeric_limits<double>::infinity()); }

// The loop's history terms of the sample about to run: d from the integrator state,
// g from the node's tone filter, h = x - d.
struct History {
    double d, g, h;
};

History historyOf(const CellModel& m, const CellChannelState& s, double x) {
    const velmora::CellCoefficients& c = m.coefficients;
    const double d = std::fma(c.loopPole, s.loopState, c.loopGain * s.nodeDiff);
    const double g = std::fma(c.tonePole, s.node, c.toneGain * s.lastC);
    return {d, g, x - d};
}

// What every traced sample must show, whatever the tables: 1 to 5 passes, every pass
// but the last above the stop tolerance, the last one within it unless the limit was
// reached, and the state consistent with the last step having been applied.
struct LoopAudit {
    const CellModel& m;
    int samples = 0, slow = 0, limitFast = 0, limitSlow = 0, correctedFast = 0;

    void check(const CellChannelState& before, double x, const CellChannelState& after, const LoopTrace& trace) {
        ++samples;
        const double tolerance = trace.slowPath ? kSlowTolerance : kFastTolerance;
        REQUIRE(trace.passes >= 1);
        REQUIRE(trace.passes <= 5);
        for (int k = 0; k + 1 < trace.passes; ++k) REQUIRE(std::fabs(trace.steps[k]) > tolerance);
        const double last = trace.steps[trace.passes - 1];
        if (trace.passes < 5) REQUIRE(std::fabs(last) <= tolerance);
        const bool atLimit = trace.passes == 5 && std::fabs(last) > tolerance;

        const velmora::CellCoefficients& c = m.coefficients;
        const History hist = historyOf(m, before, x);
        const double scale = 1.0 + std::fabs(after.node) + std::fabs(hist.h) + std::fabs(after.lastC);
        if (trace.slowPath) {
            ++slow;
            limitSlow += atLimit;
            // Newton on t: t' = t + (g + T*Hc - t) / f, lastC = Hc, loopSlope = 1/f, so
            // t' - (g + T*lastC) = step * (1 - f).
            const double f = 1.0 / after.loopSlope;
            const double residual = after.node - (hist.g + c.toneGain * after.lastC);
            REQUIRE(std::fabs(residual - last * (1.0 - f)) <= 1e-6 * std::fabs(last) + 1e-12 * scale);
            REQUIRE(std::fabs(after.loopPrevW - (hist.h - c.loopGain * after.node)) <= 1e-13 * scale);
        } else {
            limitFast += atLimit;
            // Newton on w with the linear correction: the corrected lastC puts the final
            // w exactly on l - G*T*lastC, and the node on g + T*lastC.
            REQUIRE(after.node == std::fma(c.toneGain, after.lastC, hist.g));
            const double onLine = after.loopPrevL - c.loopGain * c.toneGain * after.lastC;
            REQUIRE(std::fabs(after.loopPrevW - onLine) <= 1e-12 * scale);
            // The first curve's output, carried along with the last step, is the solved
            // transferA at the final w (recovered from levelA's step, to about 1e-11).
            const double p = std::fma(after.loopPrevW, 4096.0, 8192.0);
            if (p >= 0.0 && p < 16384.0 && std::fabs(last) > 1e-7) {
                const int i = int(p);
                const double solved =
                    m.solvedTransferA[i] + (p - i) * (m.solvedTransferA[i + 1] - m.solvedTransferA[i]);
                const double v = before.levelA + (after.levelA - before.levelA) / c.levelRateA;
                REQUIRE(std::fabs(v - solved) <= 1e-6 + 0.02 * std::fabs(last));
                ++correctedFast;
            }
        }
    }
};

LoopTrace tracedStep(const CellModel& m, CellChannelState& s, double x, LoopAudit& audit) {
    const CellChannelState before = s;
    LoopTrace trace;
    m.transferStepTraced(s, x, trace);
    audit.check(before, x, s, trace);
    return trace;
}

}  // namespace

TEST_CASE("output loop: input 0 from rest gives exactly 0 and leaves the loop at rest") {
    const CellModel& m = preparedModel(kRate);
    CellChannelState s = restingState(m);
    const modeltest::StateFields rest = modeltest::fields(s);
    bool zero = true, fastOnePass = true;
    for (int n = 0; n < 1000; ++n) {
        LoopTrace trace;
        zero = zero && m.transferStepTraced(s, 0.0, trace) == 0.0;
        fastOnePass = fastOnePass && !trace.slowPath && trace.passes == 1 && trace.steps[0] == 0.0;
    }
    CHECK(zero);
    CHECK(fastOnePass);
    const modeltest::StateFields after = modeltest::fields(s);
    for (int i = 0; i < 38; ++i) {
        CAPTURE(i);
        CHECK(after[i] == rest[i]);
    }
    // loopSlope is the F of that pass: 1 / (1 + G*T*ea*I*Gs) with the slopes at 0, where
    // transferA and transferB fall and transferC rises.
    CHECK(s.loopSlope > 0.0);
    CHECK(s.loopSlope < 1.0);
    CHECK(m.transferStep(s, 0.0) == 0.0);
}

TEST_CASE("output loop: the fast path is taken up to |node| 45, |h - G*node| 0.06 and |lastC| 55") {
    const CellModel& m = preparedModel(kRate);
    const double G = m.coefficients.loopGain;
    struct Case {
        const char* what;
        double node, lastC, x;
        bool slow;
    };
    // From rest (loopState = nodeDiff = 0, so h = x); x = G*node keeps h - G*node near 0.
    const Case cases[] = {
        {"node 45", 45.0, 0.0, G * 45.0, false},
        {"node above 45", up(45.0), 0.0, G * up(45.0), true},
        {"node -45", -45.0, 0.0, G * -45.0, false},
        {"node below -45", down(-45.0), 0.0, G * down(-45.0), true},
        {"lastC 55", 0.0, 55.0, 0.0, false},
        {"lastC above 55", 0.0, up(55.0), 0.0, true},
        {"lastC -55", 0.0, -55.0, 0.0, false},
        {"lastC below -55", 0.0, down(-55.0), 0.0, true},
        {"h 0.06", 0.0, 0.0, 0.06, false},
        {"h above 0.06", 0.0, 0.0, up(0.06), true},
        {"h -0.06", 0.0, 0.0, -0.06, false},
        {"h below -0.06", 0.0, 0.0, down(-0.06), true},
        {"h - G*node 0.059 with node 30", 30.0, 0.0, 0.059 + G * 30.0, false},
        {"h - G*node 0.061 with node -30", -30.0, 0.0, 0.061 - G * 30.0, true},
    };
    LoopAudit audit{m};
    for (const Case& c : cases) {
        CellChannelState s = restingState(m);
        s.node = c.node;
        s.lastC = c.lastC;
        s.loopPrevL = c.x;  // first fast guess w = loopPrevW + loopSlope*(l - loopPrevL)
        CAPTURE(c.what);
        const LoopTrace trace = tracedStep(m, s, c.x, audit);
        CHECK(trace.slowPath == c.slow);
    }
}

TEST_CASE("output loop: a fast-path w outside -2..2 is solved on transferA instead of the table") {
    const CellModel& m = preparedModel(kRate);
    struct Case {
        double w;
        int misses;  // expected passes outside solvedTransferA
    };
    // Table position 8192 + 4096 w, truncated toward zero: entry 16384 and above, or -1
    // and below, are outside; a position between -1 and 0 reads entry 0.
    const Case cases[] = {
        {2.0, 1}, {2.0 - 0x1p-30, 0}, {-2.0, 0}, {-2.0 - 1.0 / 4096.0, 1}, {-2.0002, 0}, {3.5, 1}, {-7.0, 1},
    };
    const double x = 0.01;
    CellChannelState reference = restingState(m);
    m.transferStep(reference, x);
    LoopAudit audit{m};
    for (const Case& c : cases) {
        CellChannelState s = restingState(m);
        s.loopPrevW = c.w;  // with l = loopPrevL the first guess is exactly w
        s.loopPrevL = x;
        CAPTURE(c.w);
        const LoopTrace trace = tracedStep(m, s, x, audit);
        CHECK_FALSE(trace.slowPath);
        CHECK(trace.tableMisses == c.misses);
        // Wherever it started, a converged fast solve lands on the same node.
        if (std::fabs(trace.steps[trace.passes - 1]) <= kFastTolerance)
            CHECK(std::fabs(s.node - reference.node) <= 1e-6);
    }
}

TEST_CASE("output loop: both solvers stop at their tolerance or after five passes") {
    const CellModel& m = preparedModel(kRate);
    LoopAudit audit{m};

    // Fast path from poor first guesses, with the couplings' followers far from the
    // signal so that the curves are read on their bends, flats and beyond their ends
    // (where the value is pinned but the returned slope is the end segment's), which
    // is where Newton's passes stop shrinking quadratically.
    for (double levelA : {0.0, 30.0, -30.0, 60.0, -60.0})
        for (double levelB : {0.0, 50.0, -50.0, 100.0, -100.0, 300.0, -300.0})
            for (double x : {0.0, 0.05, -0.05})
                for (double w : {1.99, -1.99, 1.0, -1.0, 0.5, -0.5, 0.2, -0.2, 3.0, -3.0}) {
                    CellChannelState s = restingState(m);
                    s.levelA = levelA;
                    s.levelB = levelB;
                    s.loopPrevW = w;
                    s.loopPrevL = x;
                    tracedStep(m, s, x, audit);
                }
    // Slow path from rest after steps of the input far beyond the operating range.
    for (double levelB : {0.0, 300.0})
        for (double x : {0.07, -0.2, 0.5, 5.0, -5.0, 50.0, -50.0, 500.0, -500.0}) {
            CellChannelState s = restingState(m);
            s.levelB = levelB;
            for (int n = 0; n < 4; ++n) tracedStep(m, s, x, audit);
        }
    // A loud noise burst with jumps, as an input sequence.
    CellChannelState s = restingState(m);
    modeltest::Noise noise(11);
    for (int n = 0; n < 6000; ++n) {
        double x = 0.02 * noise.next();
        if (n % 1000 > 600) {
            const double burst = noise.next();
            x = 40.0 * burst;
        }
        tracedStep(m, s, x, audit);
    }
    CAPTURE(audit.samples);
    CAPTURE(audit.slow);
    CHECK(audit.slow > 0);
    CHECK(audit.slow < audit.samples);
    // The pass limit is actually reached, on each path, with the step still above the
    // tolerance (and applied, as the audit checks).
    CHECK(audit.limitFast > 0);
    CHECK(audit.limitSlow > 0);
    CHECK(audit.correctedFast > 0);
}

TEST_CASE("output loop: the fast and the slow solver find the same node") {
    const CellModel& m = preparedModel(kRate);
    CellChannelState s = restingState(m);
    LoopAudit audit{m};
    // A 1.3 kHz tone rising to the edge of the operating range, with some noise.
    modeltest::Noise noise(5);
    double c = 1.0, q = 0.0;
    const double cw = 0.99574414443572, sw = 0.0921622252214;  // cos, sin of 2 pi 1300 / 88200
    int compared = 0;
    double worstW = 0.0, worstT = 0.0;
    for (int n = 0; n < 8000; ++n) {
        const double nc = c * cw - q * sw;
        q = c * sw + q * cw;
        c = nc;
        const double jitter = noise.next();
        const double x = (n / 8000.0) * 0.05 * c + 0.001 * jitter;
        const History hist = historyOf(m, s, x);
        CellChannelState slow = s;
        const velmora::LoopSolution solved = m.solveLoop(slow, hist.h, hist.g);
        const LoopTrace trace = tracedStep(m, s, x, audit);
        if (!trace.slowPath && std::fabs(trace.steps[trace.passes - 1]) <= kFastTolerance) {
            ++compared;
            // Compared on the loop input w = h - G*t, where the fast solver's tolerance lives.
            worstW = std::fmax(worstW, std::fabs((hist.h - m.coefficients.loopGain * solved.t) - s.loopPrevW));
            worstT = std::fmax(worstT, std::fabs(solved.t - s.node));
        }
    }
    CAPTURE(worstT);
    CHECK(compared > 7000);
    // The fast solver stops at a w step of 4e-5 and corrects linearly; what is left is
    // far below its tolerance.
    CHECK(worstW < 1e-3 * kFastTolerance);
}

// The block kernels run both channels' loops together (model/lanes.h), the slow solves
// pass by pass with a finished channel's further passes discarded. Each channel must
// still end every sample exactly where it ends alone: the whole state, bit for bit,
// wherever the two channels' paths or pass counts differ.
TEST_CASE("output loop: two channels together end every sample in each channel's own state") {
    using Pair = velmora::InterleavedChannels<velmora::StandardFma>;
    const CellModel& m = preparedModel(kRate);
    CellChannelState together[2] = {restingState(m), restingState(m)};
    CellChannelState alone[2] = {together[0], together[1]};
    modeltest::Noise noise[2] = {modeltest::Noise(3), modeltest::Noise(8)};
    int bothSlowApart = 0, bothSlowEven = 0, oneSlow = 0, bothFastOnce = 0, bothFastMore = 0;
    for (int n = 0; n < 12000; ++n) {
        // Loud noise whose level swings independently in the two channels, through the
        // operating range and far beyond it.
        double x[2];
        LoopTrace trace[2];
        for (int k = 0; k < 2; ++k) {
            const double swing = 0.5 + 0.5 * std::sin(n * (k == 0 ? 0.0021 : 0.0033));
            x[k] = (0.01 + 3.0 * swing * swing * swing) * noise[k].next();
            m.transferStepTraced(alone[k], x[k], trace[k]);
        }
        velmora::TraceSink<false> sink(nullptr);
        const velmora::LanePair<velmora::StandardFma> out =
            velmora::loopSteps<Pair>(m, together, Pair::fromLanes(x), sink);
        CAPTURE(n);
        REQUIRE(std::memcmp(together, alone, sizeof together) == 0);
        for (int k = 0; k < 2; ++k) REQUIRE(std::memcmp(&out.v[k], &alone[k].outLevel, sizeof(double)) == 0);
        if (trace[0].slowPath && trace[1].slowPath)
            ++(trace[0].passes != trace[1].passes ? bothSlowApart : bothSlowEven);
        else if (trace[0].slowPath || trace[1].slowPath)
            ++oneSlow;
        else
            ++(trace[0].passes + trace[1].passes == 2 ? bothFastOnce : bothFastMore);
    }
    CAPTURE(bothSlowEven);
    CAPTURE(bothFastOnce);
    CAPTURE(bothFastMore);
    CHECK(bothSlowApart > 500);
    CHECK(oneSlow > 500);
    // Both fast: one pass each (the first pass of both in one stretch), and further
    // passes after that first pass.
    CHECK(bothFastOnce > 500);
    CHECK(bothFastMore > 100);
}

// An arithmetic that asks for the range tests on the table indices, as the kernels for
// the out-of-order 64-bit ARM cores and for x86_64 with fma do (model/transfer_tables.h
// kIndexRangeTests).
namespace {
struct IndexedFma : velmora::StandardFma {
    static constexpr bool rangeTestsOnIndex = true;
};
}  // namespace

template <class A>
void firstPassBeyondTables() {
    using Pair = velmora::InterleavedChannels<A>;
    const CellModel& m = preparedModel(kRate);
    struct Case {
        double w[2];       // first guesses (beyond -2..2: outside the solved table)
        double levelA[2];  // far from 0: transferB read beyond its ends
        bool miss[2];      // expected: the solved table missed in the channel
    };
    const Case cases[] = {
        {{3.5, 0.0}, {0.0, 0.0}, {true, false}},
        {{0.0, -2.0 - 1.0 / 4096.0}, {0.0, 0.0}, {false, true}},
        {{2.0, -7.0}, {0.0, 0.0}, {true, true}},
        {{0.0, 0.0}, {-200.0, 0.0}, {false, false}},
        {{0.0, 0.001}, {0.0, 300.0}, {false, false}},
        {{0.0, 3.0}, {-200.0, 0.0}, {false, true}},
        // Positions with no index in the int64 range (the integer indefinite on x86_64).
        {{std::nan(""), 0.0}, {0.0, 0.0}, {true, false}},
        {{0.0, -std::numeric_limits<double>::infinity()}, {0.0, 0.0}, {false, true}},
        {{1e300, 0.0}, {0.0, 0.0}, {true, false}},
    };
    const double x[2] = {0.01, -0.02};
    for (const Case& c : cases) {
        CellChannelState together[2], alone[2];
        for (int k = 0; k < 2; ++k) {
            together[k] = restingState(m);
            together[k].loopPrevW = c.w[k];  // with l = loopPrevL the first guess is exactly w
            together[k].loopPrevL = x[k];
            together[k].levelA = c.levelA[k];
            alone[k] = together[k];
        }
        CAPTURE(c.w[0]);
        CAPTURE(c.w[1]);
        CAPTURE(c.levelA[0]);
        CAPTURE(c.levelA[1]);
        velmora::TraceSink<false> sink(nullptr);
        const velmora::LanePair<A> out =
            velmora::loopSteps<Pair>(m, together, Pair::fromLanes(x), sink);
        for (int k = 0; k < 2; ++k) {
            LoopTrace trace;
            m.transferStepTraced(alone[k], x[k], trace);
            CHECK_FALSE(trace.slowPath);
            CHECK((trace.tableMisses > 0) == c.miss[k]);
            CHECK(std::memcmp(&together[k], &alone[k], sizeof alone[k]) == 0);
            CHECK(std::memcmp(&out.v[k], &alone[k].outLevel, sizeof(double)) == 0);
        }
    }
}

TEST_CASE("output loop: two fast channels whose first pass reads beyond a table end in each channel's own state") {
    SUBCASE("range tests on the positions") { firstPassBeyondTables<velmora::StandardFma>(); }
    SUBCASE("range tests on the indices") { firstPassBeyondTables<IndexedFma>(); }
}

TEST_CASE("coupling stage: saturation term, normaliser and settling") {
    const double r = preparedModel(kRate).coefficients.outputCoreRate;
    const double q = preparedModel(kRate).coefficients.coreSmoothing;

    SUBCASE("the saturation term is 0.01 core^2, capped at 0.16 once core^2 exceeds 16") {
        struct Case {
            double core, sat;
        };
        const Case cases[] = {
            {0.0, 0.0}, {1.0, 0.01}, {3.9, 3.9 * 3.9 * 0.01}, {-3.9, 3.9 * 3.9 * 0.01},
            {4.0, 0.16}, {4.1, 0.16}, {-4.1, 0.16}, {50.0, 0.16},
        };
        for (const Case& c : cases) {
            // Input core * (1 + sat) leaves the core where it is.
            double core = c.core, level = 0.0, sat = c.sat, norm = 1.0;
            velmora::couplingStageStep(c.core * (1.0 + c.sat), r, q, core, level, sat, norm);
            CAPTURE(c.core);
            CHECK(core == doctest::Approx(c.core).epsilon(1e-15));
            CHECK(sat == doctest::Approx(c.sat).epsilon(1e-15));
            CHECK(norm == doctest::Approx(1.0 / (1.0 + 0.5 * r * (1.0 + 3.0 * c.sat))).epsilon(1e-15));
        }
        double core = std::nan(""), level = 0.0, sat = 0.0, norm = 1.0;
        velmora::couplingStageStep(0.0, r, q, core, level, sat, norm);
        CHECK(sat == 0.16);
    }
    SUBCASE("a constant input settles where core * (1 + sat) equals it, and the output decays to 0") {
        for (double v : {0.5, -2.0, 10.0, -10.0}) {
            double core = 0.0, level = 0.0, sat = 0.0, norm = 1.0 / (1.0 + 0.5 * r);
            double first = 0.0;
            for (int n = 0; n < int(kRate * 2); ++n) {
                const double out = velmora::couplingStageStep(v, r, q, core, level, sat, norm);
                if (n == 0) first = out;
            }
            CAPTURE(v);
            CHECK(first == doctest::Approx(v * q / (1.0 + 0.5 * r)).epsilon(1e-12));
            CHECK(core * (1.0 + sat) == doctest::Approx(v).epsilon(1e-9));
            CHECK(std::fabs(level) < 1e-9 * std::fabs(v));
            if (std::fabs(v) > 5.0) CHECK(sat == 0.16);
        }
    }
}

TEST_CASE("output loop: the tail updates followers, integrator, DC follower and output stage in order") {
    const CellModel& m = preparedModel(kRate);
    const velmora::CellCoefficients& c = m.coefficients;
    CellChannelState s = restingState(m);
    s.levelA = 5.0;
    s.levelB = 40.0;
    s.levelC = -3.0;
    s.dcLevel = 2.0;
    s.loopState = 0.01;
    s.nodeDiff = 0.2;
    s.node = 1.5;
    s.lastC = 2.0;
    s.outCore = 0.3;
    s.outLevel = 0.1;
    s.outSat = 0.3 * 0.3 * 0.01;
    s.outNorm = 1.0 / (1.0 + 0.5 * c.outputCoreRate * (1.0 + 3.0 * s.outSat));
    const CellChannelState before = s;
    const double out = m.transferStep(s, 0.02);

    // The curves' outputs v and u of this sample, recovered from their followers' steps
    // (to about 1e-12 and 4e-11).
    const double v = before.levelA + (s.levelA - before.levelA) / c.levelRateA;
    const double u = before.levelB + (s.levelB - before.levelB) / c.levelRateB;

    // levelC follows what is left after the old levelB.
    const double withOld = before.levelC + c.levelRateC * ((u - before.levelB) - before.levelC);
    const double withNew = before.levelC + c.levelRateC * ((u - s.levelB) - before.levelC);
    REQUIRE(std::fabs(withOld - withNew) > 1e-9);
    CHECK(std::fabs(s.levelC - withOld) < 1e-12);

    // Trapezoidal integrator on nd = t - 0.0144.. v.
    CHECK(std::fabs(s.nodeDiff - (s.node - velmora::kTransferALocalFeedback * v)) < 1e-12);
    const double d = std::fma(c.loopPole, before.loopState, c.loopGain * before.nodeDiff);
    CHECK(s.loopState == std::fma(c.loopGain, s.nodeDiff, d));

    // The output stage hears the node minus the old DC level; then the DC level moves.
    double core = before.outCore, level = before.outLevel, sat = before.outSat, norm = before.outNorm;
    const double expected = velmora::couplingStageStep((s.node - before.dcLevel) * velmora::kNodeToOutputScale,
                                                       c.outputCoreRate, c.coreSmoothing, core, level, sat, norm);
    CHECK(out == expected);
    CHECK(s.outLevel == expected);
    CHECK(s.outCore == core);
    CHECK(s.outSat == sat);
    CHECK(s.outNorm == norm);
    CHECK(s.dcLevel == std::fma(c.dcRate, s.node - before.dcLevel, before.dcLevel));
}
