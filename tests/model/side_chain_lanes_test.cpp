// The side chain with both channels in one register (the lanes of the in-order arm64
// and the portable x86_64 block kernels), and the drive stages of both channels
// interleaved with their range tests on the index, against the same steps channel by
// channel.
// There the table range tests and the knee's cases are selects: every way is computed
// for both lanes and each lane keeps its own, so a lane in one situation must not be
// disturbed by its partner in any other. For every pair of situations, and over a
// long hot signal, each channel must end with exactly the bits of its own scalar step.
// The register is a compiler vector of two doubles, so this runs on every target.
#include <doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "model/cell_step.h"
#include "model_support.h"

namespace {

using namespace velmora;
using namespace modeltest;

struct LanesTag;

typedef double TwoDoubles __attribute__((vector_size(16)));
struct VectorPairs {
    using Pair = TwoDoubles;
    static Pair fma(Pair a, Pair b, Pair c) { return Pair{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1])}; }
};
struct VectorArithmetic : CompiledFma<LanesTag> {
    using Pairs = VectorPairs;
};
using VectorLanes = SimdChannels<VectorArithmetic>;
using Scalar = OneChannel<StandardFma>;

// Both channels interleaved with the table range tests on the index, as the kernels for
// the out-of-order 64-bit ARM cores, for x86_64 with fma and for 32-bit ARM with VFPv4
// take them (on x86_64, where a NaN's index lies beyond every table, and on 32-bit ARM,
// where NaN reads the table's first entry, the drive stages test both lanes' indices at
// once).
struct IndexedFma : StandardFma {
    static constexpr bool rangeTestsOnIndex = true;
};
using IndexedPair = InterleavedChannels<IndexedFma>;

constexpr double kRate = 88200.0;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool sameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

bool sameBits(const CellChannelState& x, const CellChannelState& y) {
    const StateFields a = fields(x), b = fields(y);
    return std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// A drive stage's table position: inside, at and beyond both ends, and not finite.
struct Position {
    const char* what;
    double pos;
};

const Position kPositions[] = {
    {"centre", 4096.0},
    {"inside, fractional", 5000.37},
    {"just above -1 (index 0)", std::nextafter(-1.0, 0.0)},
    {"-1 (below the table)", -1.0},
    {"first entry", 0.0},
    {"last entry's segment", std::nextafter(8192.0, 0.0)},
    {"8192 (beyond the table)", 8192.0},
    {"just beyond the table", 8192.5},
    {"beyond the table, index 12000", 12000.25},
    {"far above", 1.0e9},
    {"far below", -3.0e12},
    {"+inf", kInf},
    {"-inf", -kInf},
    {"not a number", kNan},
    {"not a number, negative", -kNan},
    {"2^32 (an index that would wrap to 0)", 4294967296.0},
    {"2^32 + 5 (an index that would wrap into the table)", 4294967301.5},
};

// One channel's knee sample: the detector, and its previous value and antiderivative.
struct KneeSample {
    const char* what;
    double detector;
    double prevIn;
    double prevInt;
};

const KneeSample kKneeSamples[] = {
    {"closed, staying closed, rising", 0.3, 0.2, 0.0},
    {"closed, staying closed, falling (the slope would be -0)", 0.2, 0.4, 0.0},
    {"closing", 0.3, 0.8, 1.7e-3},
    {"opening", 0.9, 0.5, 0.0},
    {"open, negative", -2.5, -2.4, -1.2},
    {"open at the dead zone's edge", 0.55, 0.5, 0.0},
    {"just open", 0.55000000000000015, 0.5, 0.0},
    {"open, barely moved", 1.0, 1.0 + 5e-7, 0.0061},
    {"open, negative, barely moved", -1.3, -1.3 - 4e-7, -0.02},
    {"closed, barely moved", 0.1, 0.1 + 1e-7, 0.0},
    {"closing at the dead zone's edge, barely moved (midpoint inside it)", 0.5499996, 0.5500003, 1e-12},
    {"closed, unchanged", 0.1, 0.1, 0.0},
    {"zero after zero of the other sign", -0.0, 0.0, 0.0},
    {"last knee segment", 0.55 + std::nextafter(64.0, 0.0), 60.0, 2000.0},
    {"beyond the knee table", 80.0, 70.0, 5000.0},
    {"beyond the knee table, negative", -90.0, -80.0, -5000.0},
    {"not a number, after a closed knee", kNan, 0.3, 0.0},
    {"not a number, after an open knee", kNan, 2.0, 0.4},
};

CellChannelState withKnee(const CellModel& m, const KneeSample& k) {
    CellChannelState s = restingState(m);
    s.drivePrevIn = k.prevIn;
    s.drivePrevInt = k.prevInt;
    s.drive = 0.25;  // any earlier drive: every way must overwrite it
    return s;
}

}  // namespace

// Both channels in one register, and interleaved with the range tests on the index.
TEST_CASE_TEMPLATE("both channels' drive stages: every pair of positions gives each channel's scalar bits", L,
                   VectorLanes, IndexedPair) {
    const CellModel& m = preparedModel(kRate);
    for (const DriveStage* stage : {&m.stage1, &m.stage2}) {
        CAPTURE(stage->scale);
        for (const Position& a : kPositions) {
            for (const Position& b : kPositions) {
                const std::string first = a.what, second = b.what;
                CAPTURE(first);
                CAPTURE(second);
                const double both[2] = {a.pos, b.pos};
                const auto got = driveStageIntegral<L>(*stage, L::fromLanes(both));
                CHECK(sameBits(L::lane(got, 0), driveStageIntegral<Scalar>(*stage, a.pos)));
                CHECK(sameBits(L::lane(got, 1), driveStageIntegral<Scalar>(*stage, b.pos)));
            }
        }
    }
}

TEST_CASE("side chain in one register: every pair of knee situations gives each channel's scalar bits") {
    const CellModel& m = preparedModel(kRate);
    for (const KneeSample& a : kKneeSamples) {
        for (const KneeSample& b : kKneeSamples) {
            const std::string first = a.what, second = b.what;
            CAPTURE(first);
            CAPTURE(second);
            CellChannelState scalar[2] = {withKnee(m, a), withKnee(m, b)};
            const double expected[2] = {kneeDriveStep<Scalar>(m, &scalar[0], a.detector),
                                        kneeDriveStep<Scalar>(m, &scalar[1], b.detector)};
            CellChannelState lanes[2] = {withKnee(m, a), withKnee(m, b)};
            VectorLanes::Held held = VectorLanes::Held::from(lanes);
            const TwoDoubles drive = kneeDriveLanes<VectorLanes>(m, held.states(), TwoDoubles{a.detector, b.detector});
            held.store(lanes);
            CHECK(sameBits(drive[0], expected[0]));
            CHECK(sameBits(drive[1], expected[1]));
            CHECK(sameBits(lanes[0], scalar[0]));
            CHECK(sameBits(lanes[1], scalar[1]));
        }
    }
}

// Hot noise whose level swings independently in the two channels, through the knee's
// dead zone and the drive stages' whole tables and beyond their ends, with stretches of
// silence (positions that stay put, knees that stay closed).
TEST_CASE("side chain in one register: both channels together end every sample in each channel's own state") {
    const CellModel& m = preparedModel(kRate);
    CellChannelState together[2] = {restingState(m), restingState(m)};
    CellChannelState alone[2] = {together[0], together[1]};
    VectorLanes::Held held = VectorLanes::Held::from(together);
    Noise noise[2] = {Noise(5), Noise(12)};
    int beyondStage = 0, oneKneeOpen = 0, bothKneesOpen = 0, bothClosed = 0;
    for (int n = 0; n < 24000; ++n) {
        double x[2];
        for (int k = 0; k < 2; ++k) {
            const double swing = 0.5 + 0.5 * std::sin(n * (k == 0 ? 0.0017 : 0.0029));
            const double level = (n / 3000) % 4 == 3 ? 0.0 : 0.002 + 40.0 * swing * swing * swing * swing;
            x[k] = level * noise[k].next();
            sideChainStep<Scalar>(m, &alone[k], x[k], 1.5);
        }
        sideChainStep<VectorLanes>(m, held.states(), TwoDoubles{x[0], x[1]}, 1.5);
        held.store(together);
        CAPTURE(n);
        REQUIRE(sameBits(together[0], alone[0]));
        REQUIRE(sameBits(together[1], alone[1]));
        int open = 0;
        for (const CellChannelState& s : alone) {
            open += s.drivePrevInt != 0.0;
            for (double p : {s.stage1PrevPos, s.stage2PrevPos}) beyondStage += !truncatesInto(p, 8192);
        }
        ++(open == 0 ? bothClosed : open == 1 ? oneKneeOpen : bothKneesOpen);
    }
    CAPTURE(beyondStage);
    CAPTURE(oneKneeOpen);
    CAPTURE(bothKneesOpen);
    CAPTURE(bothClosed);
    CHECK(beyondStage > 500);
    CHECK(oneKneeOpen > 500);
    CHECK(bothKneesOpen > 500);
    CHECK(bothClosed > 500);
}
