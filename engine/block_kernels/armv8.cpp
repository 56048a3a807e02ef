// The block kernel of 64-bit ARM (ARMv8-A, where fused multiply-add and NEON are
// baseline): the hardware fma, both channels interleaved, the halfband filters' folded
// sums two lanes at a time in NEON registers.
#include <arm_neon.h>

#include "engine/frame_loop.h"

namespace velmora::kernel_armv8 {

namespace {

struct Tag;

// The folded sums' two lanes in one float64x2_t: each lane makes exactly the scalar
// additions and fused steps.
struct NeonPairs {
    using Pair = float64x2_t;
    static Pair load(const double* p) { return vld1q_f64(p); }
    static Pair add(Pair x, Pair y) { return vaddq_f64(x, y); }
    static Pair fma(Pair a, Pair b, Pair c) { return vfmaq_f64(c, a, b); }
    static Pair product(Pair a, Pair b) { return vfmaq_f64(vdupq_n_f64(0.0), a, b); }
    static double sum(Pair x) { return vaddvq_f64(x); }
};

struct Arithmetic : CompiledFma<Tag> {
    using Pairs = NeonPairs;
};

}  // namespace

void render(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    renderBlock<Arithmetic, InterleavedPair>(e, ctx, t, peak);
}

}  // namespace velmora::kernel_armv8
