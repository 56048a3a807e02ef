// The block kernel of every 32-bit ARM processor of the baseline (ARMv7-A, VFPv3-D16:
// Cortex-A8, A9 and the rest): the exact software fma, both channels interleaved.
#include "engine/block_kernels/exact_arithmetic.h"
#include "engine/frame_loop.h"

namespace velmora::kernel_armv7_exact_fma {

namespace {
struct Tag;
}  // namespace

void render(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    renderBlock<ExactFma<Tag>, InterleavedPair>(e, ctx, t, peak);
}

}  // namespace velmora::kernel_armv7_exact_fma
