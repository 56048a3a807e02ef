// The three static transfer curves of the output loop, as constant tables of 65537
// entries shared by all instances, and their clamped linear lookup.
#pragma once

#include <cmath>
#include <cstdint>

#include "model/fused_arithmetic.h"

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

template <class A = StandardFma>
inline TransferLookup lookupTransfer(const double* table, double v, double scale) {
    const double p = A::fma(v, scale, 32768.0);
    const double* entry;  // the first of the two entries interpolated
    double fr;
    if (truncatesInto(p, 65536)) [[likely]] {
        const auto i = static_cast<int32_t>(p);
        entry = table + i;
        fr = p - i;
    } else if (p >= 65536.0) {
        entry = table + 65535;
        fr = 0.999999;
    } else {
        entry = table;
        fr = 0.0;
    }
    const double diff = entry[1] - entry[0];
    return {A::fma(fr, diff, entry[0]), diff};
}

// Fills solved[j], j = 0..16384, with the y that solves y = transferA(x + k*y) for
// x = (j - 8192) / 4096 and k = loopGain * kTransferALocalFeedback: five fixed-point
// passes from y = 0. Called by CellModel::prepare once the loop gain is known.
void buildSolvedTransferA(double loopGain, double* solved);

}  // namespace velmora
