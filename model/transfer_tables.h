// The three static transfer curves of the output loop, as constant tables of 65537
// entries shared by all instances, and their clamped linear lookup.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "model/lanes.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace velmora {

constexpr int32_t kTransferEntries = 65537;
constexpr double kTransferScaleA = 4096.0;   // positions per input unit, transferA
constexpr double kTransferScaleBC = 409.6;   // transferB and transferC

// Weight of transferA's output fed back into its own input (the inner local feedback
// of the first loop curve), relative to the loop gain.
constexpr double kTransferALocalFeedback = 0.014402404575372584;

// solvedTransferA covers loop inputs -2..2 at 4096 entries per unit.
constexpr int32_t kSolvedEntries = 16385;

extern const double transferA[kTransferEntries];  // input -8..8
extern const double transferB[kTransferEntries];  // input -80..80
extern const double transferC[kTransferEntries];  // input -80..80

struct TransferLookup {
    double value;
    double diff;  // difference of the two entries used; times the scale gives the slope
};

// Truncation toward zero to a 32-bit index, saturating (so any double, NaN included,
// gives a defined index). This and truncatesInto are inlined into every caller, so that
// no block kernel compiled for another instruction set shares a copy of them.
[[gnu::always_inline]] inline int32_t truncateIndex(double p) {
    if (!(p > -2147483648.0)) return INT32_MIN;  // also NaN
    if (p >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(p);
}

// Whether truncateIndex(p) lies in 0..n-1: exactly when p lies in (-1, n), which NaN
// does not. Inside, the plain conversion gives that same index; the table readers test
// this instead of the saturated index, with the same branches for every input
// (p >= n exactly when truncateIndex(p) >= n, and the rest, NaN included, is below 0).
[[gnu::always_inline]] inline bool truncatesInto(double p, int32_t n) { return p > -1.0 && p < static_cast<double>(n); }

// The whole part of a table position p for which truncatesInto holds, as a double, with
// i = p truncated toward zero: p - wholePart(p, i) is then the exact fraction p - i.
// Where the processor rounds toward zero in a floating-point register (frintz, roundsd)
// that is trunc(p), so that the fraction does not wait for the index's conversion
// there and back; trunc gives -0 for p in (-1, 0), and p - (-0) = p - (+0) for p != 0.
// Its body depends on the instruction set the including file is compiled for, so each
// file has a copy of its own (static): no kernel can end up with another one's.
template <class Index>
[[gnu::always_inline]] static inline double wholePart(double p, Index i) {
#if defined(__aarch64__) || defined(__SSE4_1__)
    (void)i;
    return std::trunc(p);
#else
    (void)p;
    return static_cast<double>(i);
#endif
}

// A table position truncated toward zero once, for one read's range test, index and
// fraction. On 32-bit ARM a floating-point comparison reaches a branch only through the
// status register (vcmpe, vmrs), so the conversion the read needs anyway answers the
// range test first: its index in 1..n-1 comes from a position inside, and index 0 (p in
// (-1, 1), or NaN) and those outside take the comparisons. The conversion (vcvt.s32.f64:
// toward zero, saturating, NaN giving 0) is written out, defined for every double (the
// C++ conversion is not beyond int32), and its result stays in the floating-point
// register for the whole part. Its body depends on the instruction set the including
// file is compiled for (wholePart): a type of each file's own.
namespace {
struct TruncatedPosition {
    double p;
#if defined(__arm__)
    using Index = int32_t;
    float bits;  // the int32 index in a single-precision register

    TruncatedPosition() = default;
    explicit TruncatedPosition(double x) : p(x), bits(convert(x)) {}
    static float convert(double x) {
        float b;
        asm("vcvt.s32.f64 %0, %P1" : "=t"(b) : "w"(x));
        return b;
    }
    bool into(int32_t n) const {
        const auto i = std::bit_cast<int32_t>(bits);
        if (static_cast<uint32_t>(i) - 1u < static_cast<uint32_t>(n) - 1u) return true;
        return truncatesInto(p, n);
    }
    // static_cast<int32_t>(p) where into() holds; any position gives a defined index.
    int32_t index() const { return std::bit_cast<int32_t>(bits); }
    // The index as a double.
    double whole() const {
        double w;
        asm("vcvt.f64.s32 %P0, %1" : "=w"(w) : "t"(bits));
        return w;
    }
    // truncatesInto(p, n) for a position p > 0.
    bool positiveInto(int32_t n) const { return static_cast<uint32_t>(index()) < static_cast<uint32_t>(n); }
#else
    // On 64-bit ARM the index is converted to a 64-bit register (fcvtzs x), which the
    // table address takes as it is; the same value wherever into() holds. x86_64 keeps
    // the 32-bit conversion, with which its kernels' frames are allocated better.
#if defined(__aarch64__)
    using Index = int64_t;
#else
    using Index = int32_t;
#endif

    TruncatedPosition() = default;
    explicit TruncatedPosition(double x) : p(x) {}
    bool into(int32_t n) const { return truncatesInto(p, n); }
    bool positiveInto(int32_t n) const { return p < static_cast<double>(n); }
    Index index() const { return static_cast<Index>(p); }
    double whole() const { return static_cast<double>(index()); }
#endif
    // The index readInside reads: index() where inside, else the first entry's. An
    // integer select on 32-bit ARM, where the index is defined for every position.
    Index indexOrFirst(bool inside) const {
#if defined(__arm__)
        return inside ? index() : 0;
#else
        return static_cast<Index>(inside ? p : 0.0);
#endif
    }
    // p - index() exactly, where into() holds (wholePart).
    double fraction() const {
#if defined(__aarch64__) || defined(__SSE4_1__)
        return p - std::trunc(p);
#else
        return p - whole();
#endif
    }
    // The fraction of readInside's read at i = indexOrFirst(inside): fraction() where
    // inside; outside, a value the read discards.
    double fractionAt(Index i) const {
#if defined(__arm__)
        (void)i;
        return fraction();
#else
        return p - wholePart(p, i);
#endif
    }
};
}  // namespace

// Where the table reads of lanes in scalar registers answer their range tests from the
// position's index: on 64-bit ARM, whose conversion to a 64-bit integer (fcvtzs) is
// defined for every double (toward zero, saturating, NaN giving 0), and on x86_64,
// whose conversion (cvttsd2si to a 64-bit register) is too (toward zero; NaN and
// every value beyond the int64 range giving 0x8000000000000000, the "integer
// indefinite"), so that one integer instruction per read replaces two floating-point
// compares, their branches and the limits' constants; for the arithmetic of a kernel
// that asks for it (A::rangeTestsOnIndex: the out-of-order ARM cores' kernel and the
// x86_64 kernel with fma, where it saves instructions and cycles; the in-order cores'
// kernel keeps its code). The SIMD lanes test their ranges as vector masks.
template <class L>
constexpr bool kIndexRangeTests = [] {
#if defined(__aarch64__) || defined(__x86_64__)
    if constexpr (!InOneRegister<L>::value)
        return requires { requires L::Arithmetic::rangeTestsOnIndex; };
#elif defined(__arm__)
    // On 32-bit ARM the position's own conversion (TruncatedPosition: vcvt.s32.f64,
    // saturating to the int32 range, NaN giving 0) gives the index, as 32 bits.
    if constexpr (!InOneRegister<L>::value)
        return requires { requires L::Arithmetic::rangeTestsOnIndex; };
#endif
    return false;
}();

// Whether saturatedIndex gives a NaN position an index beyond every table (x86_64's
// integer indefinite, 2^63 as unsigned) rather than 0 (ARM). Either way every
// position outside (-1, n) has an index outside 0..n-1, for any table of n <= 2^62
// entries: on x86_64 a position of -1 or below gives a negative index (the indefinite
// among them), one of n or more an index of n or more, or the indefinite.
constexpr bool kNanIndexBeyond =
#if defined(__x86_64__)
    true;
#else
    false;
#endif

// A position truncated toward zero to a 64-bit integer: on 64-bit ARM and x86_64 by the
// instruction itself, whose value every double has (the C++ conversion is defined only
// in range); elsewhere, where kIndexRangeTests does not hold, truncateIndex's.
[[gnu::always_inline]] inline uint64_t saturatedIndex(double p) {
#if defined(__aarch64__)
    int64_t i;
    asm("fcvtzs %x0, %d1" : "=r"(i) : "w"(p));
    return static_cast<uint64_t>(i);
#elif defined(__x86_64__)
    return static_cast<uint64_t>(_mm_cvttsd_si64(_mm_set_sd(p)));
#else
    return static_cast<uint64_t>(static_cast<int64_t>(truncateIndex(p)));
#endif
}

// The saturated index of a truncated position, for kIndexRangeTests: on 32-bit ARM its
// own conversion's, as an unsigned 32-bit value (no second conversion), where a negative
// index (a position at -1 or below) has bit 31 set and NaN gives 0, as on 64-bit ARM: for
// a table of 2^bits entries (bits < 31) it lies in 0..2^bits-1 exactly where the position
// lies in (-1, 2^bits) or is NaN, and is the index there.
[[gnu::always_inline]] inline auto saturatedIndex(const TruncatedPosition& t) {
#if defined(__arm__)
    return static_cast<uint32_t>(t.index());
#else
    return saturatedIndex(t.p);
#endif
}

// The lookups of the channels of L (model/lanes.h) at v: clamped linear interpolation
// at position v*scale + 32768, and the difference of the two entries used.
template <class L>
struct TransferLookups {
    typename L::V value;
    typename L::V diff;  // times the scale gives the slope
};

template <class L, class V = typename L::V>
inline TransferLookups<L> lookupTransfers(const double* table, V v, double scale) {
    const V p = L::fma(v, L::splat(scale), L::splat(32768.0));
    double fr[L::count], first[L::count], second[L::count];
    if constexpr (kRangeTestsTogether<L>) {
        // Both lanes' range tests as one vector compare and one branch, and their
        // fractions p - trunc(p) in the register.
        const auto inside = (p > L::splat(-1.0)) & (p < L::splat(65536.0));
        if ((inside[0] & inside[1]) != 0) [[likely]] {
#pragma GCC unroll 2
            for (int k = 0; k < L::count; ++k) {
                const double* entry = table + static_cast<int32_t>(L::lane(p, k));
                first[k] = entry[0];
                second[k] = entry[1];
            }
            const V f = p - L::Arithmetic::Pairs::truncated(p);
            const V diff = L::fromLanes(second) - L::fromLanes(first);
            return {L::fma(f, diff, L::fromLanes(first)), diff};
        }
    }
#pragma GCC unroll 2
    for (int k = 0; k < L::count; ++k) {
        const double pk = L::lane(p, k);
        const TruncatedPosition t(pk);
        const double* entry;  // the first of the two entries interpolated
        bool inside;
        [[maybe_unused]] decltype(saturatedIndex(t)) i;
        if constexpr (kIndexRangeTests<L>) {
            // An index in 1..65535 comes from a position inside (NaN gives 0 on ARM and
            // 2^63 on x86_64, each outside 1..65535: i - 1 wraps for index 0 and for
            // negative indices); the rest (a position in (-1, 1), outside, or NaN)
            // takes the comparisons, which give each its read as before.
            i = saturatedIndex(t);
            inside = i - 1 < 65535 || t.into(65536);
        } else {
            inside = t.into(65536);
        }
        if (inside) [[likely]] {
            if constexpr (kIndexRangeTests<L>)
                entry = table + i;
            else
                entry = table + t.index();
            fr[k] = t.fraction();
        } else if (pk >= 65536.0) {
            entry = table + 65535;
            fr[k] = 0.999999;
        } else {
            entry = table;
            fr[k] = 0.0;
        }
        first[k] = entry[0];
        second[k] = entry[1];
    }
    const V diff = L::fromLanes(second) - L::fromLanes(first);
    return {L::fma(L::fromLanes(fr), diff, L::fromLanes(first)), diff};
}

// The read of the channels of L at table positions p for a caller that tests the
// positions in range afterwards: inside[k] says whether lane k's position lies in range
// (truncatesInto(p, n), n the entries less one), where the value and difference are
// exactly lookupTransfers' (or the solved table's), from the index i = p truncated and
// the fraction p - i. A lane outside reads the first two entries instead, so every
// read stays inside the table whatever the position, NaN included; the caller
// discards what it computes.
template <class L, class V = typename L::V>
inline TransferLookups<L> readInside(const double* table, V p, int32_t n, bool* inside) {
    double fr[L::count], first[L::count], second[L::count];
#pragma GCC unroll 2
    for (int k = 0; k < L::count; ++k) {
        const double pk = L::lane(p, k);
        const TruncatedPosition t(pk);
        inside[k] = t.into(n);
        const auto i = t.indexOrFirst(inside[k]);
        fr[k] = t.fractionAt(i);
        const double* entry = table + i;  // the first of the two entries interpolated
        first[k] = entry[0];
        second[k] = entry[1];
    }
    const V diff = L::fromLanes(second) - L::fromLanes(first);
    return {L::fma(L::fromLanes(fr), diff, L::fromLanes(first)), diff};
}

// readInside for kIndexRangeTests, for a table of n = 2^bits entries less one: each
// lane's index (saturatedIndex) lies in 0..n-1 exactly when its position lies in
// (-1, n), or is NaN where !kNanIndexBeyond; its bits from `bits` up are or-ed into
// beyond, which stays zero where every lane's does. There the caller tells NaN apart
// (a NaN position makes its lane's Newton step NaN); on x86_64 NaN's index (2^63) sets
// beyond, so that beyond stays zero exactly where readInside finds every lane inside.
// Each lane reads at its index's low bits: inside the table whatever the position
// (NaN's 2^63 reads the first entry), and where beyond stays zero exactly readInside's
// read.
template <class L, class V = typename L::V>
inline TransferLookups<L> readIndexed(const double* table, V p, int bits, uint64_t& beyond) {
    double fr[L::count], first[L::count], second[L::count];
#pragma GCC unroll 2
    for (int k = 0; k < L::count; ++k) {
        const TruncatedPosition t(L::lane(p, k));
        const auto i = saturatedIndex(t);
        beyond |= i >> bits;
        const double* entry = table + (i & ((decltype(i){1} << bits) - 1));
        // p - trunc(p), defined for every position; on 32-bit ARM, which has no
        // instruction for trunc, the truncated position's own fraction, which the
        // conversion it keeps defines for every position too.
#if defined(__arm__)
        fr[k] = t.fraction();
#else
        fr[k] = t.p - std::trunc(t.p);
#endif
        first[k] = entry[0];
        second[k] = entry[1];
    }
    const V diff = L::fromLanes(second) - L::fromLanes(first);
    return {L::fma(L::fromLanes(fr), diff, L::fromLanes(first)), diff};
}

// readInside for both lanes in one SIMD register (kRangeTestsTogether): the range tests
// as vector compares, left as the mask inside for the caller to test with its others,
// and no branch; each lane's index its position truncated (saturating), a lane outside
// reading the first entry instead, and the fractions p - trunc(p) in the register.
template <class L, class V = typename L::V>
inline TransferLookups<L> readInsideLanes(const double* table, V p, int32_t n, decltype(p < p)& inside) {
    using P = typename L::Arithmetic::Pairs;
    inside = (p > L::splat(-1.0)) & (p < L::splat(static_cast<double>(n)));
    const auto truncated = P::truncate(p);
    double first[L::count], second[L::count];
#pragma GCC unroll 2
    for (int k = 0; k < L::count; ++k) {
        const uint64_t i = static_cast<uint64_t>(truncated[k]);
        const double* entry = table + (i < static_cast<uint64_t>(n) ? i : 0);
        first[k] = entry[0];
        second[k] = entry[1];
    }
    const V diff = L::fromLanes(second) - L::fromLanes(first);
    return {L::fma(p - P::truncated(p), diff, L::fromLanes(first)), diff};
}

template <class A = StandardFma>
inline TransferLookup lookupTransfer(const double* table, double v, double scale) {
    const TransferLookups<OneChannel<A>> r = lookupTransfers<OneChannel<A>>(table, v, scale);
    return {r.value, r.diff};
}

// Fills solved[j], j = 0..16384, with the y that solves y = transferA(x + k*y) for
// x = (j - 8192) / 4096 and k = loopGain * kTransferALocalFeedback: five fixed-point
// passes from y = 0. Called by CellModel::prepare once the loop gain is known.
void buildSolvedTransferA(double loopGain, double* solved);

}  // namespace velmora
