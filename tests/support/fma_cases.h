// Operand triples for checking a fused multiply-add against a reference: edge values to
// combine exhaustively, and random families drawn to hit the hard cases (results at and
// next to rounding boundaries, cancellation, the limits of the exponent range, and the
// fast path's own range limits). Shared by the test suite and bench/fma_verify.cpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace fmacases {

inline uint64_t bitsOf(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double fromBits(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Same bits, or both NaN (which NaN a fused multiply-add returns is not specified).
inline bool sameResult(double x, double y) { return bitsOf(x) == bitsOf(y) || (x != x && y != y); }

// sign, biased exponent (0..2047) and fraction
inline double make(bool negative, int biasedExponent, uint64_t fraction) {
    return fromBits((negative ? uint64_t{1} << 63 : 0) | (uint64_t(biasedExponent & 0x7FF) << 52) |
                    (fraction & ((uint64_t{1} << 52) - 1)));
}

// xoshiro256** seeded through splitmix64: fast, and the same sequence on every target.
class Random {
public:
    explicit Random(uint64_t seed) {
        for (auto& word : s_) {
            seed += 0x9E3779B97F4A7C15u;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            word = z ^ (z >> 31);
        }
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // uniform in [lo, hi] (by a multiplication: no 64-bit division on 32-bit ARM)
    int range(int lo, int hi) {
        const uint64_t span = static_cast<uint64_t>(hi - lo + 1);
        return lo + static_cast<int>(((next() >> 32) * span) >> 32);
    }
    bool coin() { return (next() >> 63) != 0; }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

struct Triple {
    double a, b, c;
};

// Values at the edges: zeros, subnormals, the smallest normals, one and its neighbours,
// the fast path's limits 2^-970 and 2^54, factors whose products meet its lowest
// product 2^-918 (2^-459 * 2^-459, 2^-64 * 2^-854), and the values just below them, the
// largest finite, infinities and NaN, each with both signs.
inline std::vector<double> edgeValues() {
    const uint64_t magnitudes[] = {
        0,                      // zero
        1,                      // smallest subnormal
        0x000FFFFFFFFFFFFFu,    // largest subnormal
        0x0010000000000000u,    // smallest normal
        0x0010000000000001u,
        0x034FFFFFFFFFFFFFu,    // just below 2^-970
        0x0350000000000000u,    // 2^-970
        0x0A8FFFFFFFFFFFFFu,    // just below 2^-854
        0x0A90000000000000u,    // 2^-854
        0x233FFFFFFFFFFFFFu,    // just below 2^-459
        0x2340000000000000u,    // 2^-459
        0x3BEFFFFFFFFFFFFFu,    // just below 2^-64
        0x3BF0000000000000u,    // 2^-64
        0x3FF0000000000000u,    // 1
        0x3FF0000000000001u,    // 1 + 2^-52
        0x3FFFFFFFFFFFFFFFu,    // 2 - 2^-52
        0x4008000000000000u,    // 3
        0x434FFFFFFFFFFFFFu,    // 2^54 - 2
        0x4350000000000000u,    // 2^54
        0x7FEFFFFFFFFFFFFFu,    // largest finite
        0x7FF0000000000000u,    // infinity
        0x7FF8000000000000u,    // NaN
    };
    std::vector<double> values;
    for (uint64_t m : magnitudes) {
        values.push_back(fromBits(m));
        values.push_back(fromBits(m | uint64_t{1} << 63));
    }
    return values;
}

struct NamedCase {
    const char* name;
    uint64_t a, b, c;
};

// Cases where a naive or slightly wrong construction fails, each on its own line.
inline const NamedCase kHardCases[] = {
    // (1 + 2^-52)^2 + 2^-53 = 1 + 2^-51 + 2^-53 + 2^-104: just above a midpoint that the
    // rounded product alone would make an exact tie (and round down to even)
    {"tie broken by the product's low bits", 0x3FF0000000000001, 0x3FF0000000000001, 0x3CA0000000000000},
    {"tie broken by the product's low bits, negated", 0xBFF0000000000001, 0x3FF0000000000001, 0xBCA0000000000000},
    // 1 + 2^-53 exactly: a tie, to even (down); 1 + 2^-52 + 2^-53: a tie, to even (up)
    {"exact tie to even, down", 0x3FF0000000000000, 0x3CA0000000000000, 0x3FF0000000000000},
    {"exact tie to even, up", 0x3FF0000000000000, 0x3CA0000000000000, 0x3FF0000000000001},
    // the addend's error and the product's error together decide: 1 + 2^-53 - 2^-106
    {"just below a tie", 0x3FF0000000000001, 0x3FEFFFFFFFFFFFFE, 0x3CA0000000000000},
    // RN(0.1 * 10) = 1: the result is the product's rounding error alone
    {"total cancellation leaves the product's error", 0x3FB999999999999A, 0x4024000000000000, 0xBFF0000000000000},
    {"total cancellation to +0", 0x4000000000000000, 0x4008000000000000, 0xC018000000000000},
    {"total cancellation to +0, negative product", 0xC000000000000000, 0x4008000000000000, 0x4018000000000000},
    {"partial cancellation across a binade", 0x3FF0000000000001, 0x3FF0000000000001, 0xBFF0000000000000},
    {"zero product and -0 addend", 0x0000000000000000, 0xBFF0000000000000, 0x8000000000000000},
    {"-0 product and -0 addend", 0x8000000000000000, 0x3FF0000000000000, 0x8000000000000000},
    {"-0 product and +0 addend", 0x8000000000000000, 0x3FF0000000000000, 0x0000000000000000},
    {"tiny negative product and +0 addend (underflows to -0)", 0xA000000000000000, 0xA000000000000000, 0x0000000000000000},
    // 2^-1022 - 2^-1077: rounds up to the smallest normal at 53 bits (kept by x86's
    // flush-to-zero, which decides after rounding), but is tiny before rounding (flushed
    // by ARM's)
    {"just below the smallest normal", 0xBDE0000000000000, 0x3E60000000000000, 0x0010000000000000},
    {"subnormal result, rounded at 2^-1074", 0x3FF8000000000000, 0x0000000000000003, 0x0000000000000001},
    {"subnormal operand and large factor", 0x0000000000000001, 0x7FE0000000000000, 0x3FF0000000000000},
    {"subnormal addend", 0x3FF0000000000000, 0x3CB0000000000000, 0x000FFFFFFFFFFFFF},
    {"sum of subnormals reaches the smallest normal", 0x000FFFFFFFFFFFFF, 0x3FF0000000000000, 0x0000000000000001},
    {"product below the subnormal range, addend sticky", 0x2000000000000000, 0x2000000000000000, 0x0000000000000001},
    // DBL_MAX*2 - DBL_MAX = DBL_MAX: the rounded product alone overflows
    {"product beyond the range, sum inside it", 0x7FEFFFFFFFFFFFFF, 0x4000000000000000, 0xFFEFFFFFFFFFFFFF},
    // DBL_MAX + 2^970 is the midpoint towards 2^1024: rounds to even, i.e. overflows
    {"overflow by rounding a midpoint", 0x7FEFFFFFFFFFFFFF, 0x3FF0000000000000, 0x7C90000000000000},
    {"just below the overflow midpoint", 0x7FEFFFFFFFFFFFFF, 0x3FF0000000000000, 0x7C8FFFFFFFFFFFFF},
    {"finite product with an infinite addend", 0x7FE0000000000000, 0x7FE0000000000000, 0xFFF0000000000000},
    {"infinity times zero", 0x7FF0000000000000, 0x0000000000000000, 0x3FF0000000000000},
    {"infinite product against an infinite addend", 0x7FF0000000000000, 0x3FF0000000000000, 0xFFF0000000000000},
    {"NaN operand", 0x7FF8000000000000, 0x3FF0000000000000, 0x3FF0000000000000},
    // at and across the fast path's lowest product: 2^-916 + 2^-969 + 2^-1022, a midpoint
    // plus the product's low part 2^-1022 (a = 2^-64(1 + 2^-52), b = 2^-854(1 + 2^-52),
    // c = 3 * 2^-918); and the same with either factor one binade lower, where the low
    // part 2^-1023 is subnormal (lost if computed under flush-to-zero)
    {"tie decided by a low part of 2^-1022", 0x3BF0000000000001, 0x0A90000000000001, 0x06A8000000000000},
    {"tie decided by a subnormal low part", 0x3BF0000000000001, 0x0A80000000000001, 0x0698000000000000},
    {"tie decided by a subnormal low part, factors swapped", 0x0A80000000000001, 0x3BF0000000000001, 0x0698000000000000},
    {"tie decided by a subnormal low part, a lower", 0x3BE0000000000001, 0x0A90000000000001, 0x0698000000000000},
    {"operands just inside the upper limit", 0x434FFFFFFFFFFFFF, 0x434FFFFFFFFFFFFF, 0xC34FFFFFFFFFFFFF},
    {"operand just outside the upper limit", 0x4350000000000000, 0x3CA0000000000001, 0xBFF0000000000000},
};

enum Family {
    kUniformBits,    // any bit pattern, NaN and subnormals included
    kAllExponents,   // exponents uniform over the whole range, significands full or short
    kRangeLimits,    // exponents clustered at the fast path's limits and the range's ends
    kCancellation,   // c close to -(a*b): total and partial cancellation
    kNearHalfway,    // exact sums within a few units of 2^-106 of a rounding midpoint
    kShortOperands,  // few significant bits: exact ties
    kTinyResults,    // products and sums at the subnormal threshold
    kHugeResults,    // products and sums at the overflow threshold
    kFamilyCount
};

inline const char* familyName(Family f) {
    static const char* const names[] = {"uniform bits", "all exponents", "range limits",  "cancellation",
                                        "near halfway", "short operands", "tiny results", "huge results"};
    return names[f];
}

namespace detail {

// A significand of 1..53 significant bits (the leading one implicit).
inline uint64_t fraction(Random& r) {
    const uint64_t bits = r.next();
    if (r.range(0, 3) != 0) return bits;
    const int kept = r.range(0, 11);  // fraction bits kept, from the top
    return kept == 0 ? 0 : (bits >> (64 - kept)) << (52 - kept);
}

inline double value(Random& r, int biasedExponent) {
    const bool negative = r.coin();
    const uint64_t f = fraction(r);
    if (biasedExponent < 0) biasedExponent = 0;
    if (biasedExponent > 2046) biasedExponent = 2046;
    return make(negative, biasedExponent, f);
}

// x moved by a few units in the last place, toward or away from zero (finite x).
inline double nudge(Random& r, double x) {
    const int steps = r.range(-3, 3);
    return fromBits(bitsOf(x) + static_cast<uint64_t>(static_cast<int64_t>(steps)));
}

inline int biasedExponentOf(double x) { return static_cast<int>((bitsOf(x) >> 52) & 0x7FF); }

// The unit in the last place of a finite normal x, as a double (a power of two).
inline double ulpOf(double x) {
    const int e = biasedExponentOf(x);
    return e > 52 ? make(false, e - 52, 0) : fromBits(1);
}

}  // namespace detail

inline Triple draw(Random& r, Family family) {
    using namespace detail;
    switch (family) {
    case kUniformBits: {
        const double a = fromBits(r.next());
        const double b = fromBits(r.next());
        return {a, b, fromBits(r.next())};
    }
    case kAllExponents: {
        const double a = value(r, r.range(0, 2047));
        const double b = value(r, r.range(0, 2047));
        return {a, b, value(r, r.range(0, 2047))};
    }
    case kRangeLimits: {
        // the fast path's limits (biased 53 and 1077; factors meeting the lowest product
        // at 169 + 959 and 564 + 564), 1 and 2046 the ends of the range
        static const int centres[] = {0, 1, 53, 169, 564, 959, 1023, 1077, 2046};
        const double a = value(r, centres[r.range(0, 8)] + r.range(-3, 3));
        const double b = value(r, centres[r.range(0, 8)] + r.range(-3, 3));
        const int product = biasedExponentOf(a) + biasedExponentOf(b) - 1023;
        const int c = r.coin() ? centres[r.range(0, 8)] + r.range(-3, 3) : product + r.range(-110, 110);
        return {a, b, value(r, c)};
    }
    case kCancellation: {
        const int spread = r.coin() ? 60 : 500;
        const double a = value(r, 1023 + r.range(-spread, spread));
        const double b = value(r, 1023 + r.range(-spread, spread));
        const double p = a * b;
        switch (r.range(0, 3)) {
        case 0: return {a, b, -p};
        case 1: return {a, b, nudge(r, -p)};
        case 2: return {a, b, -p * (r.coin() ? 0.5 : 2.0)};
        default: return {a, b, nudge(r, -p * (r.coin() ? 0.5 : 2.0))};
        }
    }
    case kNearHalfway: {
        // c, and a*b close to (j + 1/2) units of c's last place: the exact sum sits next to
        // a midpoint, within the product's own rounding error (about 2^-53 of it), so the
        // low bits of the product decide the rounding. Or the other way round: c about half
        // a unit of a*b's last place.
        const double c = value(r, 1023 + r.range(-300, 300));
        const double a = value(r, 1023 + r.range(-100, 100));
        if (r.coin()) {
            const double target = detail::ulpOf(c) * (0.5 + r.range(-2, 2)) * (r.coin() ? 1.0 : -1.0);
            return {a, nudge(r, target / a), c};
        }
        const double b = value(r, 1023 + r.range(-100, 100));
        const double half = detail::ulpOf(a * b) * 0.5 * (r.coin() ? 1.0 : -1.0);
        return {a, b, nudge(r, half)};
    }
    case kShortOperands: {
        auto shortValue = [&r](int spread) {
            const int kept = r.range(0, 8);
            const uint64_t f = kept == 0 ? 0 : (r.next() >> (64 - kept)) << (52 - kept);
            const bool negative = r.coin();
            return make(negative, 1023 + r.range(-spread, spread), f);
        };
        const double a = shortValue(20);
        const double b = shortValue(20);
        const int product = biasedExponentOf(a) + biasedExponentOf(b) - 1023;
        const bool negative = r.coin();
        const int kept = r.range(0, 8);
        const uint64_t f = kept == 0 ? 0 : (r.next() >> (64 - kept)) << (52 - kept);
        return {a, b, make(negative, product + r.range(-56, 56), f)};
    }
    case kTinyResults: {
        // a*b around 2^-1022 (biased exponent sum about 1023 + 1 - 1023), c near it or
        // subnormal; often c close to -(a*b) so that the sum falls below 2^-1022.
        const int ea = r.range(1, 1023);
        const double a = value(r, ea);
        const double b = value(r, 1 + 1023 - ea + r.range(-56, 4));
        const double p = a * b;
        if (r.coin() && p != 0) return {a, b, nudge(r, -p * (r.coin() ? 1.0 : 0.5))};
        return {a, b, value(r, r.range(0, 58))};
    }
    case kHugeResults:
    default: {
        const int ea = r.range(1023, 2046);
        const double a = value(r, ea);
        const double b = value(r, 2046 + 1023 - ea + r.range(-2, 1));
        if (r.coin()) return {a, b, value(r, r.range(2040, 2046))};
        return {a, b, nudge(r, -(a * b) * (r.coin() ? 1.0 : 0.5))};
    }
    }
}

}  // namespace fmacases
