// The arithmetic of the block kernels for processors without a fused multiply-add
// instruction: the exact software one (platform/exact_fma.h), which gives the
// instruction's bits, and cheaper forms where the fused step's product is exact.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "model/fused_arithmetic.h"
#include "platform/exact_fma.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

template <class Tag>
struct ExactFma {
    static double fma(double a, double b, double c) { return exactFma(a, b, c); }

    // a*k + c for k = 2^n. When a and a*k are both normal the product is exact, so the
    // one rounding of the sum is the fused step's, also in flush-to-zero modes: no
    // operand or product is subnormal, and the sum is flushed (or not) by the same rule
    // as the fused result, being the same exact value rounded once. Zeros, subnormals,
    // infinities, NaN and scalings beyond the normal range take the exact function.
    static double fmaPowerOfTwo(double a, double k, double c) {
        const int n = static_cast<int>((std::bit_cast<uint64_t>(k) >> 52) & 0x7FF) - 1023;
        const int lowest = n < 0 ? 1 - n : 1;      // biased exponents of a for which a and
        const int highest = n > 0 ? 2046 - n : 2046;  // a*k are both normal
        const auto e = static_cast<uint32_t>((std::bit_cast<uint64_t>(a) >> 52) & 0x7FF);
        if (e - static_cast<uint32_t>(lowest) <= static_cast<uint32_t>(highest - lowest)) [[likely]]
            return a * k + c;
        return exactFma(a, k, c);
    }

    // a*b + (+0). A normal rounded product p (or an infinite one) is the fused result, and
    // p + 0 is p; below the normal range (a zero, subnormal or flushed product, whose
    // sign the fused step decides against +0) the exact function answers.
    static double product(double a, double b) {
        const double p = a * b;
        if (!(std::fabs(p) < DBL_MIN)) [[likely]]
            return p;
        return exactFma(a, b, 0.0);
    }

#if defined(__SSE2__)
    // Both lanes in one SSE2 register.
    struct Pairs {
        using Pair = __m128d;
        static Pair load(const double* p) { return _mm_loadu_pd(p); }
        static Pair add(Pair x, Pair y) { return _mm_add_pd(x, y); }
        static Pair fma(Pair a, Pair b, Pair c) { return exactFma2(a, b, c); }
        static Pair product(Pair a, Pair b) {
            const Pair p = _mm_mul_pd(a, b);
            const Pair magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), p);
            if (_mm_movemask_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(DBL_MIN))) == 0) [[likely]]
                return p;
            return exactFma2(a, b, _mm_setzero_pd());
        }
        static double sum(Pair x) { return _mm_cvtsd_f64(x) + _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }
    };
#else
    using Pairs = LaneByLanePairs<ExactFma>;
#endif
};

}  // namespace velmora
