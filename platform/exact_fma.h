// A correctly rounded fused multiply-add from ordinary double additions, subtractions
// and multiplications, for the block kernels of processors that have no fused
// multiply-add instruction (x86_64 before FMA3, ARMv7 cores with VFPv3 only). It returns
// exactly the bits the hardware instruction returns, in the default mode and under
// flush-to-zero, so that a kernel built on it renders the same bits as the hardware one.
//
//   exactFma(a, b, c)                  a*b + c rounded once to nearest-even
//   splitFmaConstant(a), exactFma(k, b, c)
//                                      the same for a multiplicand known before the audio
//                                      path (a coefficient): its split is made once
//   exactFma2(a, b, c) (x86_64)        two lanes at once, each exactly exactFma
//
// NaN: any NaN operand, inf*0 and inf - inf give a NaN; which NaN (payload, sign) is not
// specified, as it differs between processors anyway. Everything else (signed zeros,
// infinities, overflow, gradual underflow) is bit for bit.
//
// The fast path: error-free transformations (Dekker 1971, Knuth; the final rounding by
// Boldo and Melquiond, "Emulation of FMA and correctly rounded sums: proved algorithms
// using rounding to odd", IEEE Trans. Computers 57(4), 2008):
//
//   1. Veltkamp split: t = C*x, xh = t - (t - x), xl = x - xh with C = 2^27 + 1 gives
//      x = xh + xl exactly, xh and xl of at most 26 significant bits each (the sign of xl
//      absorbs the 53rd bit). Needs: C*x does not overflow, and no step underflows.
//   2. Dekker's product: ph = RN(a*b), pl = (((ah*bh - ph) + ah*bl) + al*bh) + al*bl
//      gives a*b = ph + pl exactly. Needs: each partial product fits 53 bits (it does,
//      26 + 26 bits), nothing overflows, nothing underflows.
//   3. TwoSum: sh = RN(c + ph), sl = c + ph - sh exactly (six operations, no ordering of
//      the operands needed). Needs: no overflow (TwoSum is exact even with subnormals,
//      but under flush-to-zero a subnormal sl would be lost).
//   4. v = RO(sl + pl), the sum rounded to odd: the nearest of the two neighbours of the
//      exact sum whose last significand bit is 1, or the sum itself when representable.
//      Emulated without touching the rounding mode: s = RN(sl + pl) and its exact error
//      e by TwoSum; when e != 0 the sum lies strictly between s and its neighbour on e's
//      side. Rounded toward zero that is s, or the next value below s in magnitude when
//      e points toward zero (significand bits minus one); setting the last bit then
//      gives the odd one of the two neighbours.
//   4a. Most of the time step 4 is not needed and z = RN(sh + s) with s = RN(sl + pl)
//      is already right. Let x = sl + pl exactly and u = ulp(sh). If sl = 0, x = pl is
//      a double and s = x. Otherwise c + ph was inexact, which (Sterbenz) rules out
//      heavy cancellation: |ph| <= 2|sh|, so |pl| <= u and |x|, |s| <= 1.5u. A
//      rounding boundary of the final sum near sh is a midpoint M with M - sh a small
//      multiple of u/4 (u/4 below a power of two), itself a double. RN(sh + s) and
//      RN(sh + x) can then differ only if sh + s = M exactly (had M - sh lain strictly
//      between x and s, it would be a double nearer to x than s). So s = M - sh: a
//      multiple of u/4 of at most 1.5u, at most 3 significant bits, its 50 low fraction
//      bits zero. Only for such an s (rare: about 2^-50 of random data, but also every
//      s = 0) is step 4 taken; the test is one shift of the bit pattern.
//   5. z = RN(sh + v) = RN(a*b + c): the theorem of Boldo and Melquiond for this exact
//      sequence (ExactMult, TwoSum, odd-rounded sum of the errors, rounded sum), for
//      precision p >= 5 and no underflow. Rounding to odd keeps the information a
//      second rounding needs: v is never on a rounding boundary of z unless the exact
//      sum is, so the double rounding cannot tie wrongly. Signed zeros: no operand is
//      zero here, so sh is -0 never, and sh is +0 only when c = -ph exactly; then
//      z = +0 + pl is the exact result, and +0 when that is zero.
//
// Why the range test guarantees the preconditions. The fast path runs only when a, b
// and c are in [2^-970, 2^54) in magnitude (normal, nonzero, finite) and the factors'
// exponents sum to at least -918 (x in [2^ex, 2^(ex + 1))). Write x = Mx * 2^(ex - 52)
// with Mx an integer of 53 bits. Every value computed above is an integer multiple of
// g = 2^min(ea - 52, eb - 52, ea + eb - 104, ec - 52) (sums, differences and
// round-to-nearest results of multiples of 2^k are multiples of 2^k; the split parts of
// x are multiples of 2^(ex - 52)), so every nonzero intermediate has magnitude at least
// 2^min(-970 - 52, -918 - 104) = 2^-1022: nothing is subnormal, neither an operand nor
// an exact result before rounding. Underflow cannot happen, and the floating-point mode
// (flush-to-zero, denormals-are-zero, tininess before or after rounding) cannot change
// a single bit of the fast path. At the top, C*x < 2^82, |ph| < 2^108 and |c| < 2^54:
// nothing comes near overflow. The ranges are sufficient, not the widest possible; they
// make the test one subtraction per operand, one addition of exponents and one sign
// test. A state fading out under flush-to-zero stays on the fast path until it is
// within about a hundred binades of the subnormal range, in either factor.
//
// Everything else (a zero, subnormal, tiny, huge or non-finite operand) goes to the slow
// path, which is exact for every input and follows the floating-point mode as the
// hardware does: zero products, zero addends and non-finite operands are answered with
// one or two hardware operations whose rounding is the instruction's own (and whose
// comparisons read subnormals as zero exactly when the mode does); small operands whose
// result is normal are scaled by a power of two onto the fast path and back; the rest is
// computed in integers: the 106-bit product and the addend aligned with a sticky bit, rounded
// once to nearest-even, with gradual underflow, or under flush-to-zero with the
// processor's rule: x86_64 (MXCSR FTZ) detects a tiny result after rounding, so an
// exact result just below 2^-1022 that rounds up to 2^-1022 is kept; ARM (FPSCR/FPCR
// FZ) decides before rounding and flushes it. The rule of the processor compiled for is
// followed, so on armhf and arm64 the function matches vfma and fmadd under FZ too.
//
// Every function here has internal linkage: a translation unit compiled for a wider
// instruction set (FMA, AVX, NEON+VFPv4) that includes this header keeps its own copy,
// and the linker cannot hand that copy to code built for the baseline.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/fp_mode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

// A multiplicand known in advance, split once: value = high + low, each of at most 26
// significant bits, or high = value and low = 0 when value lies outside the fast path's
// range (the calls then take the slow path, which reads only value).
struct FmaConstant {
    double value, high, low;
};

namespace exact_fma_detail {

constexpr double kSplitter = 134217729.0;  // 2^27 + 1

// The fast path's operand range [2^-970, 2^54) as a window of 1024 binades on the bit
// pattern shifted left by one (the sign dropped): (bits(x) << 1) - kWindowLow < 2^63;
// and the factors' biased exponents must sum to at least kLowestExponentSum
// (ea + eb >= -918).
constexpr uint64_t kWindowLow = uint64_t{1023 - 970} << 53;
constexpr uint64_t kLowestExponentSum = 2 * 1023 - 918;

static inline uint64_t toBits(double x) noexcept {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

static inline double fromBits(uint64_t u) noexcept {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Offsets into the window, and of the factors' exponent sum from its lowest value:
// ORed together, bit 63 is set when an operand lies outside the window (zero,
// subnormal, too small, too large, infinite or NaN) or the product is too small.
static inline uint64_t windowOffset(double x) noexcept { return (toBits(x) << 1) - kWindowLow; }
static inline uint64_t exponentField(double x) noexcept { return (toBits(x) << 1) >> 53; }
static inline bool anyOutside(uint64_t offsets) noexcept { return (offsets >> 63) != 0; }
#if UINTPTR_MAX > 0xFFFFFFFFu
static inline bool outsideRanges(double a, double b, double c) noexcept {
    const uint64_t productOffset = exponentField(a) + exponentField(b) - kLowestExponentSum;
    return anyOutside(windowOffset(a) | windowOffset(b) | windowOffset(c) | productOffset);
}
#else
// The same test on 32-bit registers, from the high word of each pattern alone (one
// move out of the floating-point register each). Both parts only read bits above the
// low word: the exponent field is bits 20 to 30 of the high word, and kWindowLow's low
// word is zero, so the window offset's low word never borrows from its high word; the
// one bit the 64-bit shift brings into the high word (the low word's top bit) lands
// on bit 0 of an even difference, where it carries nowhere. Bit 31 of the high words'
// results is bit 63 of the 64-bit ones, and the exponent sum is below 2^12 either way.
static inline uint32_t highWord(double x) noexcept { return static_cast<uint32_t>(toBits(x) >> 32); }
static inline uint32_t windowOffsetHigh(double x) noexcept {
    return (highWord(x) << 1) - static_cast<uint32_t>(kWindowLow >> 32);
}
static inline uint32_t exponentFieldHigh(double x) noexcept { return (highWord(x) << 1) >> 21; }
static inline bool outsideRanges(double a, double b, double c) noexcept {
    const uint32_t productOffset =
        exponentFieldHigh(a) + exponentFieldHigh(b) - static_cast<uint32_t>(kLowestExponentSum);
    return ((windowOffsetHigh(a) | windowOffsetHigh(b) | windowOffsetHigh(c) | productOffset) >> 31) != 0;
}
#endif

// x = high + low exactly (Veltkamp); x within the window.
static inline void split(double x, double& high, double& low) noexcept {
    const double t = kSplitter * x;
    high = t - (t - x);
    low = x - high;
}

// Rounded to odd from its nearest rounding s and the exact error e (step 4 above).
static inline double roundedToOdd(double s, double e) noexcept {
    const uint64_t sb = toBits(s);
    const uint64_t eb = toBits(e);
    const uint64_t inexact = (eb << 1) != 0;
    const uint64_t towardZero = ((sb ^ eb) >> 63) & inexact;
    return fromBits((sb - towardZero) | inexact);
}

// Can RN(sh + s) differ from RN(sh + sl + pl)? Only when s has at most 3 significant
// bits (step 4a above): its 50 low fraction bits are all zero (s = 0 included).
static inline bool mayNeedOddRounding(double s) noexcept { return (toBits(s) << 14) == 0; }

#if UINTPTR_MAX <= 0xFFFFFFFFu
// The low 32 bits of x's pattern, read alone (one move out of the register pair).
static inline uint32_t lowWord(double x) noexcept {
    uint32_t words[2];
    std::memcpy(words, &x, sizeof words);
    return words[std::endian::native == std::endian::little ? 0 : 1];
}
#endif

// Steps 4 and 5 in full: RN(sh + RO(sl + pl)).
static inline double oddRoundedSum(double sh, double sl, double pl, double s) noexcept {
    const double eb = s - sl;
    const double e = (sl - (s - eb)) + (pl - eb);
    return sh + roundedToOdd(s, e);
}

// Steps 2 to 5 with a already split; a, b, c and the product within range.
static inline double fastPath(double a, double ah, double al, double b, double c) noexcept {
    double bh, bl;
    split(b, bh, bl);
    const double ph = a * b;
    const double pl = (((ah * bh - ph) + ah * bl) + al * bh) + al * bl;
    const double sh = c + ph;
    const double sb = sh - c;
    const double sl = (c - (sh - sb)) + (ph - sb);
    const double s = sl + pl;
#if UINTPTR_MAX <= 0xFFFFFFFFu
    // On 32-bit registers: a nonzero low word (nearly every s) alone rules step 4 out,
    // one move and one test where the full test takes both words.
    if (lowWord(s) != 0) [[likely]]
        return sh + s;
#endif
    if (mayNeedOddRounding(s)) [[unlikely]]
        return oddRoundedSum(sh, sl, pl, s);
    return sh + s;
}

// --- The exact slow path ------------------------------------------------------------

// An unsigned 128-bit integer, written out so that the 32-bit target runs the same code.
struct Wide {
    uint64_t hi, lo;
};

static inline Wide wideShiftLeft(Wide x, int n) noexcept {
    if (n == 0) return x;
    if (n >= 64) return {x.lo << (n - 64), 0};
    return {(x.hi << n) | (x.lo >> (64 - n)), x.lo << n};
}

static inline Wide wideShiftRight(Wide x, int n) noexcept {
    if (n == 0) return x;
    if (n >= 128) return {0, 0};
    if (n >= 64) return {0, x.hi >> (n - 64)};
    return {x.hi >> n, (x.lo >> n) | (x.hi << (64 - n))};
}

static inline bool wideLess(Wide x, Wide y) noexcept { return x.hi < y.hi || (x.hi == y.hi && x.lo < y.lo); }
static inline bool wideEqual(Wide x, Wide y) noexcept { return x.hi == y.hi && x.lo == y.lo; }

static inline Wide wideAdd(Wide x, Wide y) noexcept {
    const uint64_t lo = x.lo + y.lo;
    return {x.hi + y.hi + (lo < x.lo), lo};
}

static inline Wide wideSubtract(Wide x, Wide y) noexcept {  // x >= y
    return {x.hi - y.hi - (x.lo < y.lo), x.lo - y.lo};
}

// Index of the highest set bit; x != 0.
static inline int wideTopBit(Wide x) noexcept {
    return x.hi != 0 ? 127 - __builtin_clzll(x.hi) : 63 - __builtin_clzll(x.lo);
}

// x >> n with the bits shifted out ORed into bit 0 (n < 128 or not, x != 0).
static inline Wide wideShiftRightSticky(Wide x, int n) noexcept {
    if (n >= 128) return {0, 1};
    const Wide kept = wideShiftRight(x, n);
    const bool lost = !wideEqual(wideShiftLeft(kept, n), x);
    return {kept.hi, kept.lo | (lost ? 1u : 0u)};
}

// The full product of two significands of at most 53 bits, from 32-bit halves.
static inline Wide wideProduct(uint64_t x, uint64_t y) noexcept {
    const uint64_t x0 = x & 0xFFFFFFFFu, x1 = x >> 32;
    const uint64_t y0 = y & 0xFFFFFFFFu, y1 = y >> 32;
    const uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xFFFFFFFFu)};
}

// A finite nonzero double as significand * 2^exponent.
struct Unpacked {
    uint64_t significand;
    int exponent;
    bool negative;
};

static inline Unpacked unpack(double x) noexcept {
    const uint64_t u = toBits(x);
    const int biased = static_cast<int>((u >> 52) & 0x7FF);
    const uint64_t fraction = u & ((uint64_t{1} << 52) - 1);
    if (biased == 0) return {fraction, -1074, (u >> 63) != 0};
    return {fraction | (uint64_t{1} << 52), biased - 1075, (u >> 63) != 0};
}

static inline bool isFinite(double x) noexcept { return (toBits(x) << 1) < (uint64_t{0x7FF} << 53); }

// Does the processor flush tiny results to zero right now? x86_64: MXCSR FTZ (bit 15;
// DAZ, the operand side, is honoured by the hardware comparisons of the slow path).
// ARM: FZ, which does both.
static inline bool flushingResults() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return (fp::readControl() & 0x8000u) != 0;
#else
    return (fp::readControl() & fp::kFlushToZeroBits) != 0;
#endif
}

#if defined(__x86_64__) || defined(__i386__)
constexpr bool kTininessAfterRounding = true;
#else
constexpr bool kTininessAfterRounding = false;
#endif

// a*b + c for finite a, b, c with a*b != 0 and c != 0 (under flush-to-zero none of
// them subnormal: the caller's comparisons have sent those to the zero cases), rounded
// once to nearest-even in integers.
[[gnu::noinline]] static inline double exactFmaIntegers(double a, double b, double c) noexcept {
    const Unpacked ua = unpack(a), ub = unpack(b), uc = unpack(c);
    // Both terms as 128-bit integers with their top bit at 125 (room for a carry), each
    // times 2^exponent: the product has at least 20 zero bits below, the addend 72.
    Wide product = wideProduct(ua.significand, ub.significand);
    int productShift = 125 - wideTopBit(product);
    product = wideShiftLeft(product, productShift);
    int productExponent = ua.exponent + ub.exponent - productShift;
    Wide addend{0, uc.significand};
    int addendShift = 125 - wideTopBit(addend);
    addend = wideShiftLeft(addend, addendShift);
    int addendExponent = uc.exponent - addendShift;
    const bool productNegative = ua.negative != ub.negative;

    // x: the term of the larger exponent; y aligned to it. A sticky bit appears only for
    // shifts beyond the low zero bits of y (at least 20), when the sum keeps its top bit
    // at 124 or above and is rounded at bit 71 or above; x has zeros below bit 20, so
    // the sticky bit stands correctly for "strictly between" in either direction.
    const bool productFirst = productExponent >= addendExponent;
    Wide x = productFirst ? product : addend;
    Wide y = productFirst ? addend : product;
    const int exponent = productFirst ? productExponent : addendExponent;
    const bool xNegative = productFirst ? productNegative : uc.negative;
    const bool yNegative = productFirst ? uc.negative : productNegative;
    y = wideShiftRightSticky(y, exponent - (productFirst ? addendExponent : productExponent));

    Wide sum;
    bool negative = xNegative;
    if (xNegative == yNegative) {
        sum = wideAdd(x, y);
    } else if (wideLess(x, y)) {
        sum = wideSubtract(y, x);
        negative = yNegative;
    } else {
        sum = wideSubtract(x, y);
    }
    if (sum.hi == 0 && sum.lo == 0) return 0.0;  // exact cancellation: +0 when rounding to nearest
    const uint64_t sign = negative ? uint64_t{1} << 63 : 0;

    // The value is sum * 2^exponent, in [2^top, 2^(top + 1)) with top = its binade.
    const int topBit = wideTopBit(sum);
    const int top = topBit + exponent;
    if (top > 1023) return fromBits(sign | (uint64_t{0x7FF} << 52));
    const bool tiny = top < -1022;
    const bool flush = tiny && flushingResults();
    if (flush && !kTininessAfterRounding) return fromBits(sign);
    // Bits to drop: down to 53 significant bits, or (gradual underflow) to the 2^-1074
    // unit; with flush-to-zero the rounding is to 53 bits as if the range were unbounded.
    int drop = topBit - 52;
    if (tiny && !flush) drop = -1074 - exponent;
    uint64_t rounded;
    if (drop <= 0) {
        rounded = sum.lo << -drop;
    } else if (drop >= 128) {
        rounded = 0;  // below half of the smallest subnormal
    } else {
        const Wide kept = wideShiftRight(sum, drop);
        const Wide rest = wideSubtract(sum, wideShiftLeft(kept, drop));
        const Wide half = wideShiftLeft(Wide{0, 1}, drop - 1);
        rounded = kept.lo;
        if (wideLess(half, rest) || (wideEqual(rest, half) && (rounded & 1) != 0)) ++rounded;
    }
    int unitExponent = exponent + drop;  // of the last kept bit
    if (rounded >> 53 != 0) {                // rounded up into the next binade
        rounded >>= 1;
        ++unitExponent;
    }
    if (flush && unitExponent + 52 < -1022) return fromBits(sign);
    if (rounded == 0) return fromBits(sign);
    // Normal: rounded in [2^52, 2^53) and the exponent field is the unit's exponent
    // counted from 2^-1074, plus one from the leading bit (up to infinity, field 2047).
    // Subnormal: unit 2^-1074, field zero, rounded < 2^52 (or exactly 2^52, which is the
    // smallest normal).
    return fromBits(sign | ((static_cast<uint64_t>(unitExponent + 1074) << 52) + rounded));
}

[[gnu::noinline, gnu::cold]] static inline double slowPath(double a, double b, double c) noexcept {
    // The comparisons with zero read subnormals as zero exactly when the mode makes the
    // arithmetic do so (DAZ, FZ), and the product or sum below then rounds as the fused
    // instruction would.
    if (a == 0.0 || b == 0.0) return a * b + c;        // an exact zero product
    if (!isFinite(a) || !isFinite(b)) return a * b + c;  // infinite or NaN product
    if (!isFinite(c)) return c;                          // finite product
    if (c == 0.0) return a * b;                          // the product rounded once, sign kept
    // Small operands (a state fading out): the smaller factor and the addend scaled by
    // 2^500 (exact: no overflow, and a subnormal scales exactly when the mode keeps it)
    // onto the fast path, which then computes 2^500 * RN(a*b + c). Scaling back is exact
    // when that is at least 2^-521: the result is then at least 2^-1021, normal, and not
    // tiny by either processor's rule.
    const bool aSmaller = (toBits(a) << 1) < (toBits(b) << 1);
    const double factor = aSmaller ? b : a;
    const double scaledFactor = (aSmaller ? a : b) * 0x1p500;
    const double scaledAddend = c * 0x1p500;
    if (!outsideRanges(factor, scaledFactor, scaledAddend)) {
        double high, low;
        split(factor, high, low);
        const double scaled = fastPath(factor, high, low, scaledFactor, scaledAddend);
        if ((toBits(scaled) << 1) >= (toBits(0x1p-521) << 1)) return scaled * 0x1p-500;
    }
    return exactFmaIntegers(a, b, c);
}

}  // namespace exact_fma_detail

// a*b + c rounded once to nearest-even, as a fused multiply-add instruction computes it
// (in the current flush-to-zero mode), from ordinary arithmetic.
[[gnu::always_inline]] static inline double exactFma(double a, double b, double c) noexcept {
    using namespace exact_fma_detail;
    if (outsideRanges(a, b, c)) return slowPath(a, b, c);
    double ah, al;
    split(a, ah, al);
    return fastPath(a, ah, al, b, c);
}

// A coefficient split once at preparation (not on the audio path).
static inline FmaConstant splitFmaConstant(double a) noexcept {
    using namespace exact_fma_detail;
    FmaConstant k{a, a, 0.0};
    if (!anyOutside(windowOffset(a))) split(a, k.high, k.low);
    return k;
}

// exactFma(a.value, b, c), without splitting a again.
[[gnu::always_inline]] static inline double exactFma(const FmaConstant& a, double b, double c) noexcept {
    using namespace exact_fma_detail;
    if (outsideRanges(a.value, b, c)) return slowPath(a.value, b, c);
    return fastPath(a.value, a.high, a.low, b, c);
}

#if defined(__SSE2__)
// Two lanes at once (two channels' steps): each lane exactly exactFma. A lane outside the
// fast path's range sends both lanes through the scalar function.
namespace exact_fma_detail {

static inline __m128i doubled(__m128d x) noexcept {
    const __m128i u = _mm_castpd_si128(x);
    return _mm_add_epi64(u, u);
}

static inline __m128i windowOffset2(__m128d x) noexcept {
    return _mm_sub_epi64(doubled(x), _mm_set1_epi64x(static_cast<long long>(kWindowLow)));
}

// The factor a's part of the test: its window offset, and its exponent field less the
// lowest exponent sum.
struct RangeOffsets2 {
    __m128i window, exponent;
};

static inline RangeOffsets2 rangeOffsets2(__m128d a) noexcept {
    return {windowOffset2(a), _mm_sub_epi64(_mm_srli_epi64(doubled(a), 53),
                                            _mm_set1_epi64x(static_cast<long long>(kLowestExponentSum)))};
}

static inline bool anyOutside2(RangeOffsets2 a, __m128d b, __m128d c) noexcept {
    const __m128i product = _mm_add_epi64(a.exponent, _mm_srli_epi64(doubled(b), 53));
    const __m128i offsets =
        _mm_or_si128(_mm_or_si128(a.window, product), _mm_or_si128(windowOffset2(b), windowOffset2(c)));
    return _mm_movemask_pd(_mm_castsi128_pd(offsets)) != 0;
}

static inline void split2(__m128d x, __m128d& high, __m128d& low) noexcept {
    const __m128d t = _mm_mul_pd(_mm_set1_pd(kSplitter), x);
    high = _mm_sub_pd(t, _mm_sub_pd(t, x));
    low = _mm_sub_pd(x, high);
}

static inline __m128d roundedToOdd2(__m128d s, __m128d e) noexcept {
    const __m128i sb = _mm_castpd_si128(s);
    const __m128i eb = _mm_castpd_si128(e);
    const __m128i inexact = _mm_and_si128(_mm_castpd_si128(_mm_cmpneq_pd(e, _mm_setzero_pd())), _mm_set1_epi64x(1));
    const __m128i towardZero = _mm_and_si128(_mm_srli_epi64(_mm_xor_si128(sb, eb), 63), inexact);
    return _mm_castsi128_pd(_mm_or_si128(_mm_sub_epi64(sb, towardZero), inexact));
}

// Does either lane's s have its 50 low fraction bits all zero? Those bits shifted to
// the top of the lane are compared as a double with zero, one instruction where a
// 64-bit integer compare takes three: a zero pattern compares equal, and so do a few
// others (a lone top bit, -0; under DAZ an exponent field of zero), which send their
// lane through steps 4 and 5, exact for every s, for nothing but a little time.
static inline bool mayNeedOddRounding2(__m128d s) noexcept {
    const __m128d low = _mm_castsi128_pd(_mm_slli_epi64(_mm_castpd_si128(s), 14));
    return _mm_movemask_pd(_mm_cmpeq_pd(low, _mm_setzero_pd())) != 0;
}

static inline __m128d fastPath2(__m128d a, __m128d ah, __m128d al, __m128d b, __m128d c) noexcept {
    __m128d bh, bl;
    split2(b, bh, bl);
    const __m128d ph = _mm_mul_pd(a, b);
    const __m128d pl = _mm_add_pd(
        _mm_add_pd(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(ah, bh), ph), _mm_mul_pd(ah, bl)), _mm_mul_pd(al, bh)),
        _mm_mul_pd(al, bl));
    const __m128d sh = _mm_add_pd(c, ph);
    const __m128d sb = _mm_sub_pd(sh, c);
    const __m128d sl = _mm_add_pd(_mm_sub_pd(c, _mm_sub_pd(sh, sb)), _mm_sub_pd(ph, sb));
    const __m128d s = _mm_add_pd(sl, pl);
    if (mayNeedOddRounding2(s)) [[unlikely]] {
        const __m128d eb = _mm_sub_pd(s, sl);
        const __m128d e = _mm_add_pd(_mm_sub_pd(sl, _mm_sub_pd(s, eb)), _mm_sub_pd(pl, eb));
        return _mm_add_pd(sh, roundedToOdd2(s, e));
    }
    return _mm_add_pd(sh, s);
}

[[gnu::noinline, gnu::cold]] static inline __m128d slowPath2(__m128d a, __m128d b, __m128d c) noexcept {
    // A zero factor in both lanes (both channels' knees closed, say): slowPath's first
    // case for the two at once, a*b + c, the exact zero product rounded once with c.
    const __m128d zero = _mm_setzero_pd();
    if (_mm_movemask_pd(_mm_or_pd(_mm_cmpeq_pd(a, zero), _mm_cmpeq_pd(b, zero))) == 3)
        return _mm_add_pd(_mm_mul_pd(a, b), c);
    const double lane0 = exactFma(_mm_cvtsd_f64(a), _mm_cvtsd_f64(b), _mm_cvtsd_f64(c));
    const double lane1 = exactFma(_mm_cvtsd_f64(_mm_unpackhi_pd(a, a)), _mm_cvtsd_f64(_mm_unpackhi_pd(b, b)),
                                  _mm_cvtsd_f64(_mm_unpackhi_pd(c, c)));
    return _mm_set_pd(lane1, lane0);
}

}  // namespace exact_fma_detail

// Lane-wise exactFma(a, b, c).
[[gnu::always_inline]] static inline __m128d exactFma2(__m128d a, __m128d b, __m128d c) noexcept {
    using namespace exact_fma_detail;
    if (anyOutside2(rangeOffsets2(a), b, c)) return slowPath2(a, b, c);
    __m128d ah, al;
    split2(a, ah, al);
    return fastPath2(a, ah, al, b, c);
}

// Two coefficients (one per lane, often the same) split once at preparation, with their
// part of the range test made then too.
struct FmaConstantPair {
    __m128d value, high, low;
    exact_fma_detail::RangeOffsets2 offsets;
};

static inline FmaConstantPair splitFmaConstantPair(double lane0, double lane1) noexcept {
    using namespace exact_fma_detail;
    const FmaConstant k0 = splitFmaConstant(lane0), k1 = splitFmaConstant(lane1);
    const __m128d value = _mm_set_pd(k1.value, k0.value);
    return {value, _mm_set_pd(k1.high, k0.high), _mm_set_pd(k1.low, k0.low), rangeOffsets2(value)};
}

// Lane-wise exactFma(a.value, b, c).
[[gnu::always_inline]] static inline __m128d exactFma2(const FmaConstantPair& a, __m128d b, __m128d c) noexcept {
    using namespace exact_fma_detail;
    if (anyOutside2(a.offsets, b, c)) return slowPath2(a.value, b, c);
    return fastPath2(a.value, a.high, a.low, b, c);
}

#endif

}  // namespace velmora
