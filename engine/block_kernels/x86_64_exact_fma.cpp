// The block kernel of x86_64 processors without fused multiply-add (the baseline
// instruction set): the exact software fma, both channels in the lanes of SSE2 registers.
#include "engine/block_kernels/exact_arithmetic.h"
#include "engine/frame_loop.h"

namespace velmora::kernel_x86_64_exact_fma {

namespace {
struct Tag;
}  // namespace

void render(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    renderBlock<ExactFma<Tag>, SimdPair>(e, ctx, t, peak);
}

}  // namespace velmora::kernel_x86_64_exact_fma
