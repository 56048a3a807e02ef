// The pre-solved first loop curve: transferA with its inner local feedback folded in,
// per model rate (the feedback weight scales with the loop gain).
#include "model/transfer_tables.h"

namespace velmora {

void buildSolvedTransferA(double loopGain, double* solved) {
    const double k = loopGain * kTransferALocalFeedback;
    for (int32_t j = 0; j < kSolvedEntries; ++j) {
        // Position of x = (j - 8192) / 4096 in transferA.
        const double t = 24576.0 + j;
        double y = 0.0;
        // Fixed-point passes on y = transferA(x + k*y). k*y*4096 stays within 25
        // entries for |y| <= 105 and k < 5.8e-5, so the index needs no clamping.
        for (int pass = 0; pass < 5; ++pass) {
            const double p = std::fma(y * k, 4096.0, t);
            const int32_t i = truncateIndex(p);
            y = std::fma(p - i, transferA[i + 1] - transferA[i], transferA[i]);
        }
        solved[j] = y;
    }
}

}  // namespace velmora
