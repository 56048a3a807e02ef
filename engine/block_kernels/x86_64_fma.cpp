// The block kernel of x86_64 processors with the fused multiply-add instructions
// (compiled with -mfma): the hardware fma, both channels interleaved, the halfband
// filters' folded sums two lanes at a time in SSE registers.
#include <immintrin.h>

#include "engine/frame_loop.h"

#if !defined(__FMA__)
#error "this kernel is compiled with -mfma"
#endif

namespace velmora::kernel_x86_64_fma {

namespace {

struct Tag;

// Two lanes of the halfband filters' partial sums in one SSE register, each lane making
// exactly the scalar additions and fused steps: a fold's pair of newest and oldest
// inputs is one packed addition and its two taps one packed vfmadd, instead of two of
// each plus their loads.
struct FmaPairs {
    using Pair = __m128d;
    static Pair load(const double* p) { return _mm_loadu_pd(p); }
    // {x, p[1]} where x was stored to p[0] just before (loadNewest).
    static Pair loadAboveStored(double x, const double* p) { return _mm_loadh_pd(_mm_set_sd(x), p + 1); }
    static Pair add(Pair x, Pair y) { return _mm_add_pd(x, y); }
    static Pair fma(Pair a, Pair b, Pair c) { return _mm_fmadd_pd(a, b, c); }
    // fma(a, b, +0): a zero product is +0 in each lane, as the scalar step gives it.
    static Pair product(Pair a, Pair b) { return _mm_fmadd_pd(a, b, _mm_setzero_pd()); }
    static double sum(Pair x) { return _mm_cvtsd_f64(x) + _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }
};

// The table reads' range tests on the index of the 64-bit conversion (cvttsd2si), which
// every double has: fewer instructions and branches, the same bits (model/transfer_tables.h
// kIndexRangeTests).
struct FmaArithmetic : CompiledFma<Tag> {
    using Pairs = FmaPairs;
    static constexpr bool rangeTestsOnIndex = true;
};

}  // namespace

void render(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    renderBlock<FmaArithmetic, InterleavedPair>(e, ctx, t, peak);
}

// The fused step of the code outside the kernels on this processor (engine/baseline_fma.cpp):
// the instruction itself.
double fusedMultiplyAdd(double a, double b, double c) noexcept { return std::fma(a, b, c); }

}  // namespace velmora::kernel_x86_64_fma
