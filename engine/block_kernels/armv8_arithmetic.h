// The arithmetic of the 64-bit ARM kernels (ARMv8-A, where fused multiply-add and NEON
// are baseline): the hardware fma, and pairs of lanes in one float64x2_t, each lane
// making exactly the scalar additions and fused steps. Included by each kernel's own
// source only: the types are in an unnamed namespace, so every kernel instantiates the
// frame loop with types of its own.
#pragma once

#include <arm_neon.h>

#include "engine/frame_loop.h"

namespace velmora {

namespace {

struct Tag;

struct NeonPairs {
    using Pair = float64x2_t;
    static Pair load(const double* p) { return vld1q_f64(p); }
    static Pair add(Pair x, Pair y) { return vaddq_f64(x, y); }
    static Pair fma(Pair a, Pair b, Pair c) { return vfmaq_f64(c, a, b); }
    // a*k + c for a power of two k: the general fma, the instruction being one.
    static Pair fmaPowerOfTwo(Pair a, double k, double c) { return vfmaq_f64(vdupq_n_f64(c), a, vdupq_n_f64(k)); }
    static Pair product(Pair a, Pair b) { return vfmaq_f64(vdupq_n_f64(0.0), a, b); }
    static double sum(Pair x) { return vaddvq_f64(x); }
    // {x[0] + x[1], y[0] + y[1]}: sum of each, two at once (faddp).
    static Pair pairwiseSums(Pair x, Pair y) { return vpaddq_f64(x, y); }
    // The output stages' floats: each lane rounded to a float (fcvtn), their magnitudes,
    // whether either is at least 1, and the larger magnitude passing over a NaN (fmaxnmv).
    using Floats = float32x2_t;
    static Floats narrowed(Pair x) { return vcvt_f32_f64(x); }
    static Floats magnitudes(Floats x) { return vabs_f32(x); }
    static bool eitherAtLeastOne(Floats x) {
        return vget_lane_u64(vreinterpret_u64_u32(vcge_f32(x, vdup_n_f32(1.0f))), 0) != 0;
    }
    static float largest(Floats x) { return vmaxnmv_f32(x); }
    static Pair maxNumber(Pair x, Pair y) { return vmaxnmq_f64(x, y); }
    static Pair magnitude(Pair x) { return vabsq_f64(x); }
    // Each lane rounded toward zero (frintz); and converted to an integer toward zero
    // (fcvtzs), saturating, NaN giving 0: the table reads' whole parts and indices.
    static Pair truncated(Pair x) { return vrndq_f64(x); }
    using Indices = int64x2_t;
    static Indices truncate(Pair x) { return vcvtq_s64_f64(x); }
};

struct Armv8Arithmetic : CompiledFma<Tag> {
    using Pairs = NeonPairs;
};

}  // namespace

}  // namespace velmora
