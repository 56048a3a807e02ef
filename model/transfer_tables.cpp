// The pre-solved first loop curve: transferA with its inner local feedback folded in,
// per model rate (the feedback weight scales with the loop gain).
#include "model/transfer_tables.h"
#include "model/fused_arithmetic.h"

namespace velmora {

void buildSolvedTransferA(double loopGain, double* solved) {
    const double k = loopGain * kTransferALocalFeedback;
    for (int32_t j = 0; j < kSolvedEntries; ++j) {
        // Position of x = (j - 8192) / 4096 in transferA.
        const double t = 24576.0 + j;
        double y = 0.0;
        // Fixed-point passes on y = transferA(x + k*y). k*y*4096 stays within 25
        // entries for |y| <= 105 and k < 5.8e-5 at every real rate; the index is still
        // held inside the table, so that a loop gain that is not a number (a rate no
        // host can send) cannot read outside it.
        for (int pass = 0; pass < 5; ++pass) {
            const double p = StandardFma::fma(y * k, 4096.0, t);
            int32_t i = truncateIndex(p);
            if (i < 0) i = 0;
            if (i > kTransferEntries - 2) i = kTransferEntries - 2;
            y = StandardFma::fma(p - i, transferA[i + 1] - transferA[i], transferA[i]);
        }
        solved[j] = y;
    }
}

}  // namespace velmora
