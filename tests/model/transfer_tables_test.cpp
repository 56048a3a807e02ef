// The three static transfer tables as compiled into the library: their listed rows,
// shape, floors, plateau, slopes, smoothness and the clamped lookup at its edges.
#include <doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "model/transfer_tables.h"
#include "support/artefact.h"

namespace {

using velmora::kTransferEntries;
using velmora::lookupTransfer;
using velmora::transferA;
using velmora::transferB;
using velmora::transferC;

constexpr int kZero = 32768;
constexpr double kScaleA = velmora::kTransferScaleA;
constexpr double kScaleBC = velmora::kTransferScaleBC;

constexpr double kFloorA = -104.99999992666939;
constexpr int kFloorEntryA = 43664;
constexpr double kFloorB = -104.99999994488931;
constexpr int kFloorEntryB = 34225;
constexpr double kPlateauB = 57.89855077974837;
constexpr int kPlateauLastB = 22818;
constexpr int kCreepLastB = 28185;

struct Row {
    int entry;
    double value;
};

const Row kRowsA[] = {
    {0, 62.6666666013639},        {4096, 62.66666350459175},     {8192, 62.666591199486184},
    {12288, 62.66490414514787},   {16384, 62.62591361609538},    {18432, 62.47498071659133},
    {20480, 61.82132010696437},   {22528, 59.528049326869656},   {24576, 53.94889707425259},
    {26624, 44.52358392990275},   {28672, 31.890653887840312},   {30720, 16.851255946213342},
    {32768, 0.0},                 {34816, -18.238487413506096},  {36864, -37.51563863192845},
    {38912, -57.49109051708844},  {40960, -77.84865160628962},   {41984, -88.10854823735052},
    {43008, -98.41117090380027},  {43520, -103.57744752149937},  {43663, -104.99985131032226},
    {43664, -104.99999992666939}, {65536, -104.99999992666939},
};

const Row kRowsB[] = {
    {0, 57.89855077974837},       {22818, 57.89855077974837},    {28672, 57.89855077861555},
    {29491, 57.89855025904073},   {30310, 57.89828908473967},    {30720, 57.89267179842475},
    {31130, 57.76982656499822},   {31539, 55.77381360522082},    {31744, 51.830240450762815},
    {31949, 45.01878340801102},   {32154, 35.854101443132144},   {32358, 25.05377739827577},
    {32563, 12.983275672055044},  {32768, 0.0},                  {32973, -13.688285389395123},
    {33178, -27.928127216526054}, {33382, -42.519193242137845},  {33587, -57.486532965482496},
    {33792, -72.65007094911228},  {33997, -87.92795339199242},   {34202, -103.28266321134339},
    {34224, -104.93449880662926}, {34225, -104.99999994488931},  {65536, -104.99999994488931},
};

// Positive half; the negative inputs mirror these.
const Row kRowsC[] = {
    {32768, 0.0},                {33178, 0.8355311400158214}, {34816, 4.173567042066207},
    {36864, 8.347053201420918},  {40960, 16.693450837309047}, {45056, 25.0384896675744},
    {49152, 33.38135871100494},  {53248, 41.721046789393796}, {57344, 50.056172633943845},
    {61440, 58.38460687118918},  {63488, 62.54521262079967},  {65536, 66.70235018169681},
};

double step(const double* t, int i) { return t[i + 1] - t[i]; }

double ulpOf(double x) {
    const double a = std::fabs(x);
    return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// Rounding of three neighbouring entries moves their second difference by at most two
// units in the last place of the largest of them.
double roundingOfSecondDifference(const double* t, int i) {
    return 2.0 * ulpOf(std::max({std::fabs(t[i]), std::fabs(t[i + 1]), std::fabs(t[i + 2])}));
}

}  // namespace

TEST_CASE("transfer tables hold every listed row exactly") {
    for (const Row& r : kRowsA) {
        CAPTURE(r.entry);
        CHECK(transferA[r.entry] == r.value);
    }
    for (const Row& r : kRowsB) {
        CAPTURE(r.entry);
        CHECK(transferB[r.entry] == r.value);
    }
    for (const Row& r : kRowsC) {
        CAPTURE(r.entry);
        CHECK(transferC[r.entry] == r.value);
        CHECK(transferC[2 * kZero - r.entry] == -r.value);
    }
}

TEST_CASE("transfer tables are monotone and transferC is odd") {
    int risesA = 0, risesB = 0, notRisingC = 0, notOddC = 0;
    for (int i = 0; i + 1 < kTransferEntries; ++i) {
        risesA += transferA[i + 1] > transferA[i];
        risesB += transferB[i + 1] > transferB[i];
        notRisingC += !(transferC[i + 1] > transferC[i]);
    }
    for (int n = 0; n <= kZero; ++n) {
        notOddC += !(std::fabs(transferC[kZero + n] + transferC[kZero - n]) <= 1e-14);
    }
    CHECK(risesA == 0);
    CHECK(risesB == 0);
    CHECK(notRisingC == 0);
    CHECK(notOddC == 0);
}

TEST_CASE("transfer table floors and the plateau of transferB") {
    SUBCASE("transferA reaches its floor at entry 43664 and holds it") {
        CHECK(transferA[kFloorEntryA - 1] > kFloorA);
        int off = 0;
        for (int i = kFloorEntryA; i < kTransferEntries; ++i) off += transferA[i] != kFloorA;
        CHECK(off == 0);
    }
    SUBCASE("transferB reaches its floor at entry 34225 and holds it") {
        CHECK(transferB[kFloorEntryB - 1] > kFloorB);
        int off = 0;
        for (int i = kFloorEntryB; i < kTransferEntries; ++i) off += transferB[i] != kFloorB;
        CHECK(off == 0);
    }
    SUBCASE("transferB holds its plateau to 22818, creeps by single ulps to 28185, then falls") {
        const double ulp = ulpOf(kPlateauB);
        int off = 0;
        for (int i = 0; i <= kPlateauLastB; ++i) off += transferB[i] != kPlateauB;
        CHECK(off == 0);
        CHECK(transferB[kPlateauLastB + 1] == kPlateauB - ulp);
        int wrongSteps = 0, ulpSteps = 0;
        for (int i = kPlateauLastB + 1; i <= kCreepLastB; ++i) {
            const double drop = transferB[i - 1] - transferB[i];
            wrongSteps += !(drop == 0.0 || drop == ulp);
            ulpSteps += drop == ulp;
        }
        CHECK(wrongSteps == 0);
        CHECK(ulpSteps > 1);
        CHECK(transferB[kCreepLastB] - transferB[kCreepLastB + 1] >= 2.0 * ulp);
        // From there on it falls geometrically: by thousands of ulps per entry at -10.
        CHECK(transferB[28672] - transferB[28673] > 1000.0 * ulp);
    }
}

TEST_CASE("transfer table slopes at 0, at their steepest and at the ends") {
    // Each figure to its stated digits (half a unit of the last digit). The slope at 0 is
    // the curve's derivative, the central difference of entries 32767 and 32769; the
    // steepest and end slopes are single entry steps times the scale.
    const auto slopeAtZero = [](const double* t, double scale) {
        return (t[kZero + 1] - t[kZero - 1]) * (0.5 * scale);
    };
    CHECK(std::fabs(slopeAtZero(transferA, kScaleA) - -35.2126) <= 5e-5);
    CHECK(std::fabs(slopeAtZero(transferB, kScaleBC) - -26.7033) <= 5e-5);
    CHECK(std::fabs(slopeAtZero(transferC, kScaleBC) - 0.834716) <= 5e-7);
    // The step that the lookup returns at 0 is one-sided: steeper for the bending A and
    // B, the same for the odd C.
    CHECK(step(transferA, kZero) < step(transferA, kZero - 1));
    CHECK(step(transferB, kZero) < step(transferB, kZero - 1));
    CHECK(step(transferC, kZero) == step(transferC, kZero - 1));

    SUBCASE("transferA is steepest just before its floor") {
        int at = 0;
        for (int i = 1; i + 1 < kTransferEntries; ++i)
            if (step(transferA, i) < step(transferA, at)) at = i;
        CHECK(std::fabs(step(transferA, at) * kScaleA - -41.389) <= 5e-4);
        CHECK(at >= kFloorEntryA - 10);
        CHECK(at < kFloorEntryA - 4);
    }
    SUBCASE("transferB is steepest just before its floor") {
        int at = 0;
        for (int i = 1; i + 1 < kTransferEntries; ++i)
            if (step(transferB, i) < step(transferB, at)) at = i;
        CHECK(std::fabs(step(transferB, at) * kScaleBC - -30.761) <= 5e-4);
        CHECK(at == kFloorEntryB - 2);
    }
    SUBCASE("transferC's slope falls from 0.834716 at 0 to 0.830996 at both ends") {
        CHECK(std::fabs(step(transferC, kTransferEntries - 2) * kScaleBC - 0.830996) <= 5e-7);
        CHECK(std::fabs(step(transferC, 0) * kScaleBC - 0.830996) <= 5e-7);
        double lo = 1.0, hi = 0.0;
        for (int i = 0; i + 1 < kTransferEntries; ++i) {
            lo = std::min(lo, step(transferC, i) * kScaleBC);
            hi = std::max(hi, step(transferC, i) * kScaleBC);
        }
        CHECK(lo >= 0.830996 - 5e-7);
        CHECK(hi <= 0.834716 + 5e-7);
    }
    SUBCASE("transferA changes by about 1.1e-10 per entry at -8") {
        CHECK(-step(transferA, 0) >= 1.05e-10);
        CHECK(-step(transferA, 0) < 1.15e-10);
        CHECK(-step(transferA, 1) >= 1.05e-10);
    }
}

TEST_CASE("transfer table A bends into its floor with four shrinking steps") {
    // Entries 43660..43663 bend: each step into them is smaller than the one before,
    // starting below the steepest step of the smooth part, and the last one is small.
    const double steepest = step(transferA, kFloorEntryA - 6);
    double previous = steepest;
    for (int i = kFloorEntryA - 5; i < kFloorEntryA; ++i) {
        CAPTURE(i);
        CHECK(step(transferA, i) < 0.0);
        CHECK(step(transferA, i) > previous);
        previous = step(transferA, i);
    }
    CHECK(step(transferA, kFloorEntryA - 5) > 0.95 * steepest);  // the bend is sharp
    CHECK(step(transferA, kFloorEntryA - 1) > 0.05 * steepest);
    CHECK(step(transferA, kFloorEntryA) == 0.0);
}

TEST_CASE("transfer table C keeps near the tanh curve") {
    double worst = 0.0;
    for (int i = 0; i < kTransferEntries; ++i) {
        const double v = (i - kZero) / kScaleBC;
        worst = std::max(worst, std::fabs(transferC[i] - 1177.23 * std::tanh(v / 1410.336)));
    }
    CHECK(worst <= 0.0035);
}

// No kink outside the two floor bends. Where the slope changes continuously, the
// per-entry step d changes between neighbouring segments by T''h, relatively by
// h|T''/T'|, h times the rate at which ln|slope| changes; a kink shows as one jump of
// the step. The bound is h times a rate R some three to five times the largest rate
// the rows force in the region (h = 1/4096 or 1/409.6), plus the rounding of three
// entries:
//   A below 0: R = 4.1 per unit; the rows fall geometrically at 3.15 per unit.
//   A above 0: R = 0.82; |A''| is at most 6 per unit^2 (at 0, where |A'| = 35.2).
//   B below 0: R = 8.2; the run-out must steepen from one ulp per entry at entry 28185
//     to 5e-9 per unit at -10, an average rate of 6 per unit.
//   B above 0: R = 0.41; |B''| is at most 3 per unit^2 (at 0, where |B'| = 26.7).
//   C: R = 8.2e-4; |C''/C'| reaches 2.4e-4 at the ends, where the slope falls fastest.
// So a slope jump of more than 0.1% (A below 0), 0.02% (A above 0), 2% (B below 0),
// 0.1% (B above 0) or 2e-6 relative (C) fails.
TEST_CASE("transfer tables have no kink outside the floor bends") {
    struct Region {
        const char* name;
        const double* table;
        int first, last;  // compares the steps i..i+1 for i in first..last
        double rho;
    };
    const Region regions[] = {
        {"A below 0", transferA, 0, kZero - 2, 1e-3},
        {"A above 0 up to the bend", transferA, kZero - 1, kFloorEntryA - 7, 2e-4},
        {"A floor", transferA, kFloorEntryA, kTransferEntries - 3, 0.0},
        {"B plateau, creep, run-out, fall", transferB, 0, kZero - 2, 2e-2},
        {"B above 0 up to the floor", transferB, kZero - 1, kFloorEntryB - 3, 1e-3},
        {"B floor", transferB, kFloorEntryB, kTransferEntries - 3, 0.0},
        {"C", transferC, 0, kTransferEntries - 3, 2e-6},
    };
    for (const Region& r : regions) {
        CAPTURE(r.name);
        double worst = 0.0;
        int worstAt = -1;
        for (int i = r.first; i <= r.last; ++i) {
            const double d0 = step(r.table, i), d1 = step(r.table, i + 1);
            const double allowed = r.rho * std::max(std::fabs(d0), std::fabs(d1)) +
                                   roundingOfSecondDifference(r.table, i);
            const double excess = std::fabs(d1 - d0) / allowed;
            if (excess > worst) worst = excess, worstAt = i;
        }
        CAPTURE(worstAt);
        CHECK(worst <= 1.0);
    }
}

TEST_CASE("transfer table slopes change monotonically (no overshoot between rows)") {
    // transferA and transferB steepen all the way from their upper level to the bend
    // into the floor, and transferC's slope falls away from 0 on both sides; checked on
    // second differences, to within the rounding of three entries.
    struct Span {
        const char* name;
        const double* table;
        int first, last;
        double sign;  // sign of the second differences
    };
    const Span spans[] = {
        {"A", transferA, 0, kFloorEntryA - 7, -1.0},
        {"B", transferB, kPlateauLastB, kFloorEntryB - 3, -1.0},
        {"C above 0", transferC, kZero, kTransferEntries - 3, -1.0},
        {"C below 0", transferC, 0, kZero - 2, 1.0},
    };
    for (const Span& s : spans) {
        CAPTURE(s.name);
        int wrong = 0;
        for (int i = s.first; i <= s.last; ++i) {
            const double second = step(s.table, i + 1) - step(s.table, i);
            wrong += s.sign * second < -roundingOfSecondDifference(s.table, i);
        }
        CHECK(wrong == 0);
    }
}

TEST_CASE("transfer table lookup at the edges") {
    struct Table {
        const char* name;
        const double* t;
        double scale;
    };
    const Table tables[] = {
        {"A", transferA, kScaleA}, {"B", transferB, kScaleBC}, {"C", transferC, kScaleBC}};
    const double inf = std::numeric_limits<double>::infinity();

    SUBCASE("0 gives exactly 0 with the step of entries 32768 and 32769") {
        for (const Table& tb : tables) {
            CAPTURE(tb.name);
            const auto r = lookupTransfer(tb.t, 0.0, tb.scale);
            CHECK(r.value == 0.0);
            CHECK(r.diff == tb.t[kZero + 1] - tb.t[kZero]);
        }
    }
    SUBCASE("transferA from 2.66015625 on gives the floor with difference 0") {
        for (double v : {2.66015625, 2.7, 5.0, 7.9999, 8.0, 8.5, 1e6, inf}) {
            CAPTURE(v);
            const auto r = lookupTransfer(transferA, v, kScaleA);
            CHECK(r.value == kFloorA);
            CHECK(r.diff == 0.0);
        }
        // Just below, the last bend step is still interpolated.
        const auto r = lookupTransfer(transferA, 2.66015625 - 0.5 / kScaleA, kScaleA);
        CHECK(r.value < transferA[kFloorEntryA - 1]);
        CHECK(r.value > kFloorA);
    }
    SUBCASE("transferB from 3.55712890625 on gives the floor") {
        for (double v : {3.55712890625, 3.6, 50.0, 80.0, 81.0, inf}) {
            CAPTURE(v);
            const auto r = lookupTransfer(transferB, v, kScaleBC);
            CHECK(r.value == kFloorB);
            CHECK(r.diff == 0.0);
        }
    }
    SUBCASE("transferB at or below -24.2920 gives the plateau with difference 0") {
        for (double v : {-24.2920, -24.5, -50.0, -80.0, -80.5, -1e9, -inf}) {
            CAPTURE(v);
            const auto r = lookupTransfer(transferB, v, kScaleBC);
            CHECK(r.value == kPlateauB);
            CHECK(r.diff == 0.0);
        }
        // Just above, the creep's first ulp step is seen.
        CHECK(lookupTransfer(transferB, -24.2915, kScaleBC).diff < 0.0);
    }
    SUBCASE("beyond the top the value is pinned to 0.999999 of the last segment") {
        for (const Table& tb : tables) {
            const double last = tb.t[kTransferEntries - 1] - tb.t[kTransferEntries - 2];
            const double pinned = std::fma(0.999999, last, tb.t[kTransferEntries - 2]);
            for (double v : {32768.0 / tb.scale, 32768.5 / tb.scale, 1e3, 1e300, inf}) {
                CAPTURE(tb.name);
                CAPTURE(v);
                REQUIRE(std::fma(v, tb.scale, 32768.0) >= 65536.0);
                const auto r = lookupTransfer(tb.t, v, tb.scale);
                CHECK(r.value == pinned);
                CHECK(r.diff == last);
            }
        }
        // transferC keeps its end slope beyond the table.
        const double beyond = lookupTransfer(transferC, 200.0, kScaleBC).diff * kScaleBC;
        CHECK(std::fabs(beyond - 0.830996) <= 5e-7);
    }
    SUBCASE("a position between -1 and 0 interpolates the first segment, negative fraction") {
        for (const Table& tb : tables) {
            for (double p : {-0.25, -0.5, -0.999}) {
                const double v = (p - 32768.0) / tb.scale;
                const double pos = std::fma(v, tb.scale, 32768.0);
                CAPTURE(tb.name);
                CAPTURE(p);
                REQUIRE(pos < 0.0);
                REQUIRE(pos > -1.0);
                const double first = tb.t[1] - tb.t[0];
                const auto r = lookupTransfer(tb.t, v, tb.scale);
                CHECK(r.value == std::fma(pos, first, tb.t[0]));
                CHECK(r.diff == first);
            }
        }
        // On transferA the first segment is not flat: the value lies above the first entry.
        CHECK(lookupTransfer(transferA, (-0.5 - 32768.0) / kScaleA, kScaleA).value > transferA[0]);
    }
    SUBCASE("a position of -1 or below gives the first entry") {
        for (const Table& tb : tables) {
            for (double v : {-32769.0 / tb.scale, -32770.5 / tb.scale, -1e6, -inf,
                             std::numeric_limits<double>::quiet_NaN()}) {
                CAPTURE(tb.name);
                CAPTURE(v);
                const auto r = lookupTransfer(tb.t, v, tb.scale);
                CHECK(r.value == tb.t[0]);
                CHECK(r.diff == tb.t[1] - tb.t[0]);
            }
        }
    }
}

// The table readers test truncatesInto(p, n) where they once tested the saturated
// index: the two must agree for every position, at the edges, NaN and infinities
// included, for each table length the model reads; so must the readers' own test on
// the truncated position (TruncatedPosition, an integer test first on 32-bit ARM), whose
// index, whole part and fraction inside are the plain conversion's.
TEST_CASE("table range test agrees with the saturated index") {
    const double inf = std::numeric_limits<double>::infinity();
    const double below = std::nextafter(-1.0, 0.0);
    const double positions[] = {std::nan(""), -std::nan(""), inf, -inf, -1.0, below, -0.5, -0.0, 0.0,
                                1e-300, 0.5, std::nextafter(1.0, 0.0), 1.0, 1.5, 4095.999, 4096.0, 8191.5,
                                8192.0, 16383.9999, 16384.0, 65535.5, 65536.0, 65537.0, 2147483647.5,
                                -2147483649.0, 1e300, -1e300};
    for (int32_t n : {4096, 8192, 16384, 65536}) {
        CAPTURE(n);
        const double last = std::nextafter(static_cast<double>(n), 0.0);
        for (double p : positions) {
            CAPTURE(p);
            const int32_t i = velmora::truncateIndex(p);
            CHECK(velmora::truncatesInto(p, n) == (i >= 0 && i < n));
            const velmora::TruncatedPosition t(p);
            CHECK(t.into(n) == velmora::truncatesInto(p, n));
            if (p > 0.0) CHECK(t.positiveInto(n) == velmora::truncatesInto(p, n));
            if (velmora::truncatesInto(p, n)) {
                CHECK(static_cast<int32_t>(p) == i);
                CHECK(t.index() == i);
                CHECK(t.whole() == static_cast<double>(i));
                CHECK(t.fraction() == p - i);
                CHECK(t.indexOrFirst(true) == i);
                CHECK(t.fractionAt(t.indexOrFirst(true)) == p - i);
            }
            // Above the range exactly where the saturated index is.
            CHECK((p >= static_cast<double>(n)) == (i >= n));
        }
        CHECK(velmora::truncatesInto(last, n));
        CHECK(static_cast<int32_t>(last) == n - 1);
    }
}

// The reads of lanes in scalar registers on ARM and x86_64 (kIndexRangeTests) test their
// ranges on the position's index, 64 bits on 64-bit ARM and x86_64 and the truncated
// position's own 32 bits on 32-bit ARM: its bits beyond a table of n = 2^bits entries
// less one are zero exactly where truncatesInto holds, or the position is NaN on ARM
// (whose conversions give NaN 0, where x86_64's gives it the integer indefinite 2^63),
// and the read there is readInside's, bit for bit. Every target checks the index test
// where it is defined alike (NaN aside); the conversion's own values and the reads run
// where the kernels use them. Positions beyond the int32 range, 2^32 and its neighbours
// among them, show a 32-bit index that wraps instead of saturating.
// An arithmetic that asks for the range tests on the index, as the kernels for the
// out-of-order 64-bit ARM cores, for x86_64 with fma and for 32-bit ARM with VFPv4 do.
namespace {
struct IndexedFma : velmora::StandardFma {
    static constexpr bool rangeTestsOnIndex = true;
};
}  // namespace

TEST_CASE("table reads tested on the index agree with the reads tested on the position") {
    using Lane = velmora::OneChannel<IndexedFma>;
    const double inf = std::numeric_limits<double>::infinity();
    const double positions[] = {std::nan(""), -std::nan(""), inf, -inf, -1.0, std::nextafter(-1.0, 0.0), -0.5,
                                -0.0, 0.0, 1e-300, 0.5, std::nextafter(1.0, 0.0), 1.0, 1.5, 8191.5, 8192.0,
                                16383.9999, 16384.0, 16385.0, 32768.25, 65535.5, 65536.0, 65537.0,
                                2147483647.5, 2147483648.0, -2147483649.0, 4294967296.0, 4294967296.5,
                                4294967297.5, 4294983680.5, -4294967296.0, -4294967295.5, -4294967297.0,
                                std::nextafter(0x1p63, 0.0), 0x1p63, -0x1p63, std::nextafter(-0x1p63, -inf),
                                9.3e18, -9.3e18, 1e300, -1e300};
    // The 64-bit conversion toward zero where the int64 range holds the position; beyond
    // it and for NaN the integer indefinite on x86_64, the saturated value on 64-bit ARM
    // (NaN 0).
    [[maybe_unused]] const auto converted = [](double p) -> uint64_t {
        if (p >= -0x1p63 && p < 0x1p63) return static_cast<uint64_t>(static_cast<int64_t>(p));
        if (velmora::kNanIndexBeyond) return uint64_t{1} << 63;
        if (std::isnan(p)) return 0;
        return static_cast<uint64_t>(p > 0.0 ? std::numeric_limits<int64_t>::max()
                                             : std::numeric_limits<int64_t>::min());
    };
    // 32-bit ARM's conversion of the truncated position: toward zero where the int32
    // range holds the position, else saturated, NaN 0; as an unsigned 32-bit value.
    [[maybe_unused]] const auto converted32 = [](double p) -> uint64_t {
        if (p > -2147483649.0 && p < 2147483648.0) return static_cast<uint32_t>(static_cast<int32_t>(p));
        if (std::isnan(p)) return 0;
        return static_cast<uint32_t>(p > 0.0 ? std::numeric_limits<int32_t>::max()
                                             : std::numeric_limits<int32_t>::min());
    };
    struct Table {
        const double* t;
        int bits;
    };
    const Table tables[] = {{transferA, 13}, {transferA, 14}, {transferB, 16}, {transferC, 16}};
    for (const Table& tb : tables) {
        const int32_t n = int32_t{1} << tb.bits;
        CAPTURE(n);
        for (double p : positions) {
            CAPTURE(p);
            const bool inside = velmora::truncatesInto(p, n);
            const uint64_t i = velmora::saturatedIndex(p);
            if (!std::isnan(p)) CHECK(((i >> tb.bits) == 0) == inside);
            if (inside) CHECK(i == static_cast<uint64_t>(velmora::truncateIndex(p)));
            // The truncated position's index, which the reads take.
            const uint64_t j = velmora::saturatedIndex(velmora::TruncatedPosition(p));
            if (!std::isnan(p)) CHECK(((j >> tb.bits) == 0) == inside);
            if (inside) CHECK(j == static_cast<uint64_t>(velmora::truncateIndex(p)));
            if constexpr (velmora::kIndexRangeTests<Lane>) {
#if defined(__arm__)
                CHECK(j == converted32(p));
#else
                CHECK(i == converted(p));
                CHECK(j == i);
#endif
                const bool nanInside = std::isnan(p) && !velmora::kNanIndexBeyond;
                CHECK(((j >> tb.bits) == 0) == (inside || nanInside));
                uint64_t beyond = 0;
                bool expected = false;
                const auto indexed = velmora::readIndexed<Lane>(tb.t, p, tb.bits, beyond);
                const auto tested = velmora::readInside<Lane>(tb.t, p, n, &expected);
                CHECK((beyond == 0) == (expected || nanInside));
                // Beyond a table the read stays in it, at the index's low bits.
                const uint64_t low = j & ((uint64_t{1} << tb.bits) - 1);
                const double lowDiff = tb.t[low + 1] - tb.t[low];
                CHECK(std::memcmp(&indexed.diff, &lowDiff, sizeof(double)) == 0);
                if (expected) {
                    CHECK(std::memcmp(&indexed.value, &tested.value, sizeof(double)) == 0);
                    CHECK(std::memcmp(&indexed.diff, &tested.diff, sizeof(double)) == 0);
                }
                // The clamped lookup at the input that lands on p (index 0, beyond
                // either end, NaN) gives lookupTransfer's bits.
                const double scale = tb.bits == 16 ? kScaleBC : kScaleA;
                const double v = (p - 32768.0) / scale;
                const auto r = velmora::lookupTransfers<Lane>(tb.t, v, scale);
                const auto plain = lookupTransfer(tb.t, v, scale);
                CHECK(std::memcmp(&r.value, &plain.value, sizeof(double)) == 0);
                CHECK(std::memcmp(&r.diff, &plain.diff, sizeof(double)) == 0);
            }
        }
    }
}

TEST_CASE("transfer tables written for the cross-target comparison") {
    std::vector<double> bytes;
    bytes.reserve(3 * kTransferEntries);
    for (const double* t : {transferA, transferB, transferC})
        bytes.insert(bytes.end(), t, t + kTransferEntries);
    CHECK(testhost::writeArtefact("transfer_tables.bin", bytes));
}
