// Per-rate set-up of the cell model: coefficient block, drive-stage curves, knee
// tables, the pre-solved loop curve and the channel's rest state.
#include <doctest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/cell_model.h"
#include "model/transfer_tables.h"
#include "model_support.h"
#include "support/artefact.h"

using modeltest::preparedModel;
using modeltest::ulpDistance;
using velmora::CellModel;
using velmora::DriveStage;

namespace {

// Figures given "to within rounding" are compared to within 2 units in the last place.
constexpr uint64_t kRoundingUlps = 2;

// One named value to compare with its stated figure. The name serves only to identify the entry in
// a failure message.
struct Figure {
    const char* name;
    double value;
    double expected;
};

// Uses CHECK, so a wrong figure does not hide the ones after it. ulpDistance returns its maximum
// for operands of opposite sign, so a flipped sign fails however small the values are.
void checkFigures(const Figure* figures, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        CAPTURE(figures[i].name);
        CAPTURE(figures[i].value);
        CAPTURE(figures[i].expected);
        CHECK(ulpDistance(figures[i].value, figures[i].expected) <= kRoundingUlps);
    }
}

// The limits are compared with == further down, so they stay written as subtractions: the rounded
// difference has to be the very double held in the tables. Stage 1 gives about 0.00018182, stage 2
// about 0.0056014.
const double kStage1Limit = 0.0009318181818181818 - 0.00075;
const double kStage2Limit = 0.0125 - 0.006898574777937543;

}  // namespace

TEST_CASE("cell coefficients: the stated values at a model rate of 88200 Hz") {
    const CellModel& m = preparedModel(88200.0);
    const velmora::CellCoefficients& c = m.coefficients;
    const Figure figures[] = {
        {"fastRate", c.fastRate, 0.027714060498193138},
        {"cellAttack", c.cellAttack, 0.0010301843118516452},
        {"cellRelease", c.cellRelease, 0.00032748061588738775},
        {"memoryAttack", c.memoryAttack, 1.2883858457768405e-05},
        {"memoryRelease", c.memoryRelease, 7.267600307847566e-05},
        {"couplingLowpass", c.couplingLowpass, 0.00025491064496698657},
        {"shelfLowpass", c.shelfLowpass, 0.7043500356591746},
        {"bandGain", c.bandGain, 0.06465732480228702},
        {"bandFeedback1", c.bandFeedback1, 1.8177245074509405},
        {"bandFeedback2", c.bandFeedback2, -0.8177911507459336},
        {"loopGain", c.loopGain, 0.0033394695766740218},
        {"loopPole", c.loopPole, -0.6757130367040938},
        {"toneGain", c.toneGain, 0.33273969433486694},
        {"tonePole", c.tonePole, 0.3345206113302661},
        {"inputCoreRate", c.inputCoreRate, 0.0008153417112364281},
        {"coreSmoothing", c.coreSmoothing, 0.9753843359811157},
        {"outputCoreRate", c.outputCoreRate, 0.0005055902016841696},
        {"stage1 companion", c.stage1Params.companion, 190.93655237837464},
        {"stage1 pole", c.stage1Params.pole, 0.6181268952432507},
        {"stage2 companion", c.stage2Params.companion, 0.10007043737599927},
        {"stage2 pole", c.stage2Params.pole, 0.999799859125248},
    };
    checkFigures(figures, sizeof figures / sizeof figures[0]);

    // What the stages took from their parameters.
    CHECK(m.stage1.scale == 1536.0);
    CHECK(m.stage2.scale == 320.0);
    CHECK(m.stage1.pole == c.stage1Params.pole);
    CHECK(m.stage1.outGain == -180405.27311548777);
    CHECK(m.stage2.outGain == -19922.89877086848);
    CHECK(m.stage1.feedback == 1.01);
    CHECK(m.stage2.feedback == 1.0);
    // Exact equality, so the order of operations counts as well as the formula: 190.93655 *
    // (0.61812690 + 1) is about 308.96.
    CHECK(m.stage1.poleGain == c.stage1Params.companion * (c.stage1Params.pole + 1.0));
    CHECK(m.detectorInvNorm == 1.0 / 10.67351863279537);
    // Rewritten by the engine with its host rate; at the model rate here.
    CHECK(c.smoothingRate == doctest::Approx(1.0 - std::exp(-1.0 / (88200.0 * 0.008))).epsilon(1e-15));
}

// At 44100 Hz the exponent applied to each per-sample decay is 1, so the rate is exactly one minus
// the base and == is justified. At 88200 Hz the exponent is 0.5: 1 - sqrt(0.94533995) is about
// 0.027714, the fastRate stated in the test above.
TEST_CASE("cell coefficients: at a model rate of 44100 Hz the follower rates are one minus their bases") {
    const CellModel& m = preparedModel(44100.0);
    const velmora::CellCoefficients& c = m.coefficients;
    CHECK(c.fastRate == 1.0 - 0.9453399481529113);
    CHECK(c.cellAttack == 1.0 - 0.997940692656013);
    CHECK(c.cellRelease == 1.0 - 0.9993451460117789);
    CHECK(c.memoryAttack == 1.0 - 0.9999742324490783);
    CHECK(c.memoryRelease == 1.0 - 0.9998546532756444);
    CHECK(c.stage1Params.companion == 320.64941158630563);
    CHECK(c.stage1Params.pole == 0.3587011768273888);
}

TEST_CASE("cell coefficients: follower rates keep their time constants in seconds at every rate") {
    // The pow coefficients are given as per-sample decays at 44100 Hz; at any other rate
    // they must describe the same time constants.
    struct Rate {
        const char* name;
        double tau;  // seconds
        // A pointer to member, so one loop can read a different coefficient for each row through
        // c.*r.field.
        double velmora::CellCoefficients::*field;
    };
    const Rate rates[] = {
        {"fastRate", 0.000403406, &velmora::CellCoefficients::fastRate},
        {"cellAttack", 0.011, &velmora::CellCoefficients::cellAttack},
        {"cellRelease", 0.0346158, &velmora::CellCoefficients::cellRelease},
        {"memoryAttack", 0.88, &velmora::CellCoefficients::memoryAttack},
        {"memoryRelease", 0.156, &velmora::CellCoefficients::memoryRelease},
    };
    for (double rate : {44100.0, 88200.0, 96000.0, 192000.0}) {
        const velmora::CellCoefficients& c = preparedModel(rate).coefficients;
        for (const Rate& r : rates) {
            CAPTURE(rate);
            CAPTURE(r.name);
            // Inverts rate = 1 - exp(-1 / (fs * tau)). For cellAttack at 88200 Hz,
            // log1p(-0.00103018) is about -0.00103072, which gives 1 / 90.909 = 0.011 s. log1p
            // keeps the digits that forming 1 - x first would lose for rates as small as
            // memoryAttack's 1.3e-5.
            const double tau = -1.0 / (rate * std::log1p(-(c.*r.field)));
            CHECK(tau == doctest::Approx(r.tau).epsilon(2e-6));
        }
    }
}

// Entry k of a stage's table stands for the input (k - 4096) / scale, so the last entry, 8192, is
// an input of about 2.67 for stage 1 and 12.8 for stage 2.
TEST_CASE("drive stages: companions, poles, limits and the solved current law at 88200 Hz") {
    const CellModel& m = preparedModel(88200.0);
    struct StageFigures {
        const DriveStage* stage;
        const velmora::DriveStageParams* params;
        double lf, kg, limit;
        // Index of the first entry equal to the limit. Stage 1's 4778 is an input of 682 / 1536,
        // about 0.444; stage 2's 5690 is 1594 / 320, about 4.98.
        int firstAtLimit;
    };
    const StageFigures stages[] = {
        {&m.stage1, &m.coefficients.stage1Params, 1996.898649057036, 1.9302525273563778, 0.00018181818181818175,
         4778},
        {&m.stage2, &m.coefficients.stage2Params, 0.10007043737599927, 0.09763803233898254, 0.005601425222062458,
         5690},
    };
    for (const StageFigures& f : stages) {
        const DriveStage& s = *f.stage;
        const velmora::DriveStageParams& p = *f.params;
        CAPTURE(s.scale);
        CHECK(ulpDistance(s.curve[8192], f.limit) <= kRoundingUlps);

        // The limit plateau: reached at the stated entry and held to the end.
        CHECK(s.curve[f.firstAtLimit - 1] < s.curve[8192]);
        bool plateau = true;
        for (int k = f.firstAtLimit; k <= 8192; ++k) plateau = plateau && s.curve[k] == s.curve[8192];
        CHECK(plateau);
        double highest = s.curve[0];
        for (int k = 0; k <= 8192; ++k) highest = std::fmax(highest, s.curve[k]);
        CHECK(highest == s.curve[8192]);

        // Between cut-off and limit the entries solve N = bias*((1 + kg*(e - Lf*N))^1.5 - 1)
        // with the stated Lf and kg.
        double worst = 0.0;
        // Entry 3600 lies well above cut-off in both stages, which keeps the base of the 1.5 power
        // positive. The step of 7 samples 169 entries of stage 1 and 299 of stage 2.
        for (int k = 3600; k < f.firstAtLimit; k += 7) {
            const double e = (k - 4096) / s.scale;
            const double n = s.curve[k];
            // The current stands on both sides of the law, so nothing is solved here: the table's
            // own n goes into the right-hand side and must come back out.
            const double law = p.bias * (std::pow(1.0 + f.kg * (e - f.lf * n), 1.5) - 1.0);
            worst = std::fmax(worst, std::fabs(law - n));
        }
        CHECK(worst < 1e-15);
    }
}

TEST_CASE("drive stages: the stated rows of curve and curveIntegral at 88200 Hz") {
    const CellModel& m = preparedModel(88200.0);
    struct Row {
        int stage, k;
        double curve, integral;
    };
    // The rows are given to 12 significant digits.
    const Row rows[] = {
        {1, 1024, -0.000747658765849, 1.20263885522}, {1, 3072, -0.000267701036425, 0.137725958337},
        {1, 4192, 2.54599522656e-05, 0.00122165496422}, {1, 4608, 0.000136362271218, 0.0348494627983},
        {2, 2048, -0.00531332047717, 5.86345202931},  {2, 4192, 0.000305281019377, 0.0146182468724},
        {2, 5120, 0.00347342654565, 1.73826933},
    };
    for (const Row& r : rows) {
        const DriveStage& s = r.stage == 1 ? m.stage1 : m.stage2;
        CAPTURE(r.stage);
        CAPTURE(r.k);
        CHECK(s.curve[r.k] == doctest::Approx(r.curve).epsilon(1e-11));
        // The integral runs outward from entry 4096 and is counted in entries, not in input units.
        // Stage 1 at 4192 is nearly a triangle 96 entries wide: 96 * 2.546e-5 / 2 is about
        // 0.001222. Below 4096 both the curve and the direction are negative, so the integral is
        // positive there too.
        CHECK(s.curveIntegral[r.k] == doctest::Approx(r.integral).epsilon(1e-11));
    }
    // Ends: no current below cut-off, the limit above.
    CHECK(m.stage1.curve[0] == doctest::Approx(-0.00075).epsilon(1e-6));
    CHECK(m.stage2.curve[0] == doctest::Approx(-0.006898574777937543).epsilon(1e-6));
}

TEST_CASE("drive stages: four Newton steps leave stage 1 dipping just below -bias near cut-off") {
    // Not converged there, and that is intended: about 2.2e-8 below -bias
    // at 88200 Hz, with one tiny step backwards.
    const DriveStage& s = preparedModel(88200.0).stage1;
    double lowest = 0.0;
    int backwards = 0;
    for (int k = 0; k <= 8192; ++k) {
        lowest = std::fmin(lowest, s.curve[k]);
        // The comparison is strict, so equal neighbours on the limit plateau do not count as steps
        // backwards. The k > 0 test keeps k - 1 inside the table.
        if (k > 0 && s.curve[k] < s.curve[k - 1]) ++backwards;
    }
    CHECK(lowest + 0.00075 == doctest::Approx(-2.2e-8).epsilon(0.05));
    CHECK(backwards > 0);
}

// Entry 4096 of the stage tables and entry 8192 of solvedTransferA stand for input 0. They are
// compared without tolerance because a channel at rest must stay there: the output loop's tests
// expect exactly 0 out for 0 in.
TEST_CASE("drive stages and knee: the entries at input 0 are exactly 0 at every rate") {
    for (double rate : {22050.0, 44100.0, 88200.0, 96000.0, 176400.0, 384000.0}) {
        const CellModel& m = preparedModel(rate);
        CAPTURE(rate);
        CHECK(m.stage1.curve[4096] == 0.0);
        CHECK(m.stage2.curve[4096] == 0.0);
        CHECK(m.stage1.curveIntegral[4096] == 0.0);
        CHECK(m.stage2.curveIntegral[4096] == 0.0);
        CHECK(m.solvedTransferA[8192] == 0.0);
        // Limits are rate-independent and held from the first entry that reaches them.
        for (const DriveStage* s : {&m.stage1, &m.stage2}) {
            const double limit = s == &m.stage1 ? kStage1Limit : kStage2Limit;
            // 8193 is one past the last index and means the limit was not reached.
            int first = 8193;
            bool above = false;
            for (int k = 0; k <= 8192; ++k) {
                above = above || s->curve[k] > limit;
                if (first == 8193 && s->curve[k] == limit) first = k;
            }
            CHECK_FALSE(above);
            // Has to stop the test: with first still at 8193 the loop below would run no passes
            // and held would stay true.
            REQUIRE(first <= 8192);
            bool held = true;
            for (int k = first; k <= 8192; ++k) held = held && s->curve[k] == limit;
            CHECK(held);
        }
    }
}

TEST_CASE("knee tables: entries, end value and the integral of the knee") {
    const CellModel& m = preparedModel(88200.0);
    CHECK(m.kneeCurve[0] == 0.0);
    CHECK(m.kneeIntegral[0] == 0.0);
    // Entry 4096 is w = 4096 / 64 = 64, and 64^2 / (1 + 0.04 * 64^2) = 4096 / 164.84, about
    // 24.8483.
    CHECK(m.kneeCurve[4096] == 24.848337782091726);
    // kneeIntegral[j] / 64 approximates the integral of w^2 / (1 + 0.04 w^2) from 0 to
    // j/64, which is 25 w - 125 atan(0.2 w); trapezoids of width 1/64 on a curve whose
    // second derivative stays within +-2 are off by at most w / (6 * 64^2).
    for (int j : {32, 64, 640, 4096}) {
        const double w = j / 64.0;
        CAPTURE(j);
        // For j = 64, w is 1: the integral is about 0.32556 and the allowed error 1 / 24576, about
        // 4.1e-5.
        CHECK(std::fabs(m.kneeIntegral[j] / 64.0 - (25.0 * w - 125.0 * std::atan(0.2 * w))) <=
              w / (6.0 * 64.0 * 64.0));
    }
}

TEST_CASE("solvedTransferA: every entry solves y = transferA(x + k*y) for this rate's loop gain") {
    for (double rate : {44100.0, 88200.0, 192000.0}) {
        const CellModel& m = preparedModel(rate);
        // The local feedback folded into the table depends on the rate through loopGain, so each
        // rate needs its own table. At 88200 Hz k is about 4.8e-5.
        const double k = m.coefficients.loopGain * velmora::kTransferALocalFeedback;
        CAPTURE(rate);
        CHECK(k < 5.8e-5);
        double worst = 0.0;
        for (int j = 0; j < velmora::kSolvedEntries; ++j) {
            // 4096 entries per unit with input 0 at entry 8192, so the table starts at x = -2.
            const double x = (j - 8192) / 4096.0;
            const double y = m.solvedTransferA[j];
            const double again = velmora::lookupTransfer(velmora::transferA, x + k * y, 4096.0).value;
            // Dividing by 1 + |y| makes the error absolute near y = 0, where a relative one would
            // divide by zero, and relative for large y.
            worst = std::fmax(worst, std::fabs(again - y) / (1.0 + std::fabs(y)));
        }
        CHECK(worst < 1e-12);
    }
}

// memcmp covers every byte of the model, so any table entry or coefficient left over from 44100 or
// 96000 Hz shows up. A member added to CellModel must therefore be rewritten by prepare whatever
// it held before.
TEST_CASE("cell model: prepare gives the same contents whatever was prepared before") {
    auto fresh = std::make_unique<CellModel>();
    auto reused = std::make_unique<CellModel>();
    fresh->prepare(88200.0);
    reused->prepare(44100.0);
    reused->prepare(96000.0);
    reused->prepare(88200.0);
    CHECK(std::memcmp(fresh.get(), reused.get(), sizeof(CellModel)) == 0);
    // Preparing again at the rate already in place must change nothing either.
    fresh->prepare(88200.0);
    CHECK(std::memcmp(fresh.get(), reused.get(), sizeof(CellModel)) == 0);
}

TEST_CASE("cell model: a channel's rest state") {
    const CellModel& m = preparedModel(88200.0);
    velmora::CellChannelState s;
    // Values unlike the rest state, so that the checks below prove resetChannel writes these
    // fields and does not rely on a newly constructed state.
    s.node = 3.0;
    s.gain = 0.25;
    s.stage2PrevPos = 17.0;
    m.resetChannel(s);
    // The numbers are positions in the state's memory, read as 39 doubles. Adding or moving a
    // member of CellChannelState shifts them, and the indices here have to follow.
    const modeltest::StateFields f = modeltest::fields(s);
    // Field numbers (0-based) with a value other than 0 at rest.
    CHECK(f[3] == 1.0 / (0.5 * m.coefficients.inputCoreRate + 1.0));
    // The coupling stage's normaliser, 1 / (1 + 0.5 * r * (1 + 3 * sat)), with the saturation term
    // at 0: about 0.999747 for the output stage.
    CHECK(f[7] == 1.0 / (0.5 * m.coefficients.outputCoreRate + 1.0));
    CHECK(f[8] == 1.0);    // cellDenominator
    // 4096 is the table position of input 0. A previous position of 0 would mean the far negative
    // end of the curve.
    CHECK(f[29] == 4096.0);  // stage1PrevPos
    CHECK(f[31] == 4096.0);  // stage2PrevPos
    CHECK(f[35] == 1.0);   // gain
    CHECK(f[38] == 1.0);   // loopSlope
    // These 32 fields and the seven checked above make up all 39.
    for (int i : {0, 1, 2, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                  30, 32, 33, 34, 36, 37}) {
        CAPTURE(i);
        CHECK(f[i] == 0.0);
    }
    // At construction both normalisers are 1.
    const modeltest::StateFields start = modeltest::fields(velmora::CellChannelState{});
    CHECK(start[3] == 1.0);
    CHECK(start[7] == 1.0);
}

TEST_CASE("cell model: prepared tables written for the cross-target comparison") {
    // The whole model at the model rates of the common host rates; the coefficient block
    // (exp and pow of the C library) at twice every host rate a host may choose.
    for (double rate : {88200.0, 96000.0, 176400.0, 192000.0}) {
        const CellModel& m = preparedModel(rate);
        // The cast keeps the name to "88200"; to_string of a double would append six decimals.
        const std::string name = "model_prepared_" + std::to_string(static_cast<int>(rate)) + ".bin";
        CAPTURE(name);
        CHECK(testhost::writeArtefact(name, &m, sizeof m));
    }
    std::vector<velmora::CellCoefficients> blocks;
    // One model is prepared again for each rate, so 13 more full models do not stay in
    // preparedModel's cache. This relies on prepare leaving nothing behind from the previous rate.
    auto model = std::make_unique<CellModel>();
    for (double host : {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0,
                        192000.0, 352800.0, 384000.0}) {
        // The model runs at twice the host rate: 44100 Hz becomes 88200 Hz.
        model->prepare(2.0 * host);
        // Copied at once, because the next prepare overwrites the block. The file holds the blocks
        // in the order of the host rates above, so reordering that list changes its contents.
        blocks.push_back(model->coefficients);
    }
    CHECK(testhost::writeArtefact("model_coefficients_by_rate.bin", blocks));
}
