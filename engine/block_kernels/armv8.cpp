// The block kernel of 64-bit ARM for out-of-order cores: the hardware fma, both
// channels interleaved, the halfband filters' folded sums two lanes at a time in NEON
// registers.
#include "engine/block_kernels/armv8_arithmetic.h"

namespace velmora::kernel_armv8 {

void render(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    renderBlock<Armv8Arithmetic, InterleavedPair>(e, ctx, t, peak);
}

}  // namespace velmora::kernel_armv8
