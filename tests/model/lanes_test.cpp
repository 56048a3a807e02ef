// The lanes' own layouts of both channels' states: the two channels through the gain
// cell and the output loop together, held as each lanes type holds them, end every
// sample in exactly the state and output each channel reaches alone, also where the
// channels part ways (one channel's knee active, one channel on the slow solve).
#include <doctest.h>

#include <cmath>
#include <cstring>

#include "model/cell_model.h"
#include "model/cell_step.h"
#include "model/lanes.h"
#include "model/output_loop_step.h"
#include "model_support.h"

using modeltest::preparedModel;
using modeltest::restingState;
using velmora::CellChannelState;
using velmora::CellModel;
using velmora::LoopTrace;

namespace {

constexpr double kRate = 88200.0;
constexpr double kDriveFactor = 1.7;

// Two lanes in one compiler vector, each with the scalar fma: the SIMD lanes' state
// layout on any target.
struct VectorPairs {
    using Pair = double __attribute__((vector_size(16)));
    static Pair fma(Pair a, Pair b, Pair c) {
        return Pair{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1])};
    }
};

struct VectorArithmetic : velmora::StandardFma {
    using Pairs = VectorPairs;
};

// The same with the lane-wise magnitude, truncation and conversion to integers that let
// the SIMD lanes test both channels' table ranges and fast-path conditions as vector masks
// (velmora::kRangeTestsTogether, kNearTestsTogether), as the NEON pair kernel does.
struct MaskedVectorPairs : VectorPairs {
    using Indices = long long __attribute__((vector_size(16)));
    static Pair magnitude(Pair x) { return Pair{std::fabs(x[0]), std::fabs(x[1])}; }
    static Pair truncated(Pair x) { return Pair{std::trunc(x[0]), std::trunc(x[1])}; }
    // Toward zero, and defined for every double (as the processor's conversion is).
    static long long toInteger(double x) { return x > -9.0e18 && x < 9.0e18 ? static_cast<long long>(x) : 0; }
    static Indices truncate(Pair x) { return Indices{toInteger(x[0]), toInteger(x[1])}; }
};

struct MaskedVectorArithmetic : velmora::StandardFma {
    using Pairs = MaskedVectorPairs;
};

using Interleaved = velmora::InterleavedChannels<velmora::StandardFma>;
using Simd = velmora::SimdChannels<VectorArithmetic>;
using MaskedSimd = velmora::SimdChannels<MaskedVectorArithmetic>;
static_assert(velmora::kRangeTestsTogether<MaskedSimd> && velmora::kNearTestsTogether<MaskedSimd>);
static_assert(!velmora::kRangeTestsTogether<Simd>);

}  // namespace

TEST_CASE_TEMPLATE("lanes: both channels in the lanes' state layout end every sample in each channel's own state", L,
                   Interleaved, Simd, MaskedSimd) {
    using S = CellChannelState;
    const CellModel& m = preparedModel(kRate);
    CellChannelState alone[2] = {restingState(m), restingState(m)};
    // Apart from rest, so that a lane or field mixed up in the layout shows at once.
    alone[1].loopSlope = 0.75;
    alone[1].dcLevel = -0.0;
    alone[0].inCore = 1e-3;
    typename L::Held together = L::Held::from(alone);
    modeltest::Noise noise[2] = {modeltest::Noise(5), modeltest::Noise(12)};
    int kneeInOne = 0, slowInOne = 0, bothSlow = 0;
    for (int n = 0; n < 12000; ++n) {
        // Loud noise whose level swings independently in the two channels, from quiet
        // into the output loop's slow range.
        double x[2], out[2];
        LoopTrace trace[2];
        for (int k = 0; k < 2; ++k) {
            const double swing = 0.5 + 0.5 * std::sin(n * (k == 0 ? 0.0023 : 0.0031));
            x[k] = (0.02 + 6.0 * swing * swing * swing) * noise[k].next();
            const double gained = m.cellStep(alone[k], x[k], kDriveFactor);
            out[k] = m.transferStepTraced(alone[k], gained * velmora::kCellToLoopScale, trace[k]);
        }
        const typename L::States s = together.states();
        const typename L::V gained = L::fromLanes(x) * L::get(s, &S::gain);
        velmora::sideChainStep<L>(m, s, gained, kDriveFactor);
        velmora::TraceSink<false> sink(nullptr);
        const typename L::V level = velmora::loopSteps<L>(m, s, gained * velmora::kCellToLoopScale, sink);

        CAPTURE(n);
        CellChannelState stored[2];
        together.store(stored);
        REQUIRE(std::memcmp(stored, alone, sizeof stored) == 0);
        for (int k = 0; k < 2; ++k) {
            const double lane = L::lane(level, k);
            REQUIRE(std::memcmp(&lane, &out[k], sizeof lane) == 0);
        }
        if ((alone[0].drive != 0.0) != (alone[1].drive != 0.0)) ++kneeInOne;
        if (trace[0].slowPath != trace[1].slowPath) ++slowInOne;
        if (trace[0].slowPath && trace[1].slowPath) ++bothSlow;
    }
    // The signal reaches the per-channel paths of both steps.
    CHECK(kneeInOne > 500);
    CHECK(slowInOne > 500);
    CHECK(bothSlow > 500);
}
