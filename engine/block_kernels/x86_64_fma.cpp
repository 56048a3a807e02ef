// The block kernel of x86_64 processors with the fused multiply-add instructions
// (compiled with -mfma): the hardware fma, both channels interleaved.
#include "engine/frame_loop.h"

#if !defined(__FMA__)
#error "this kernel is compiled with -mfma"
#endif

namespace velmora::kernel_x86_64_fma {

namespace {
struct Tag;
}  // namespace

void render(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    renderBlock<CompiledFma<Tag>, InterleavedPair>(e, ctx, t, peak);
}

// The fused step of the code outside the kernels on this processor (engine/baseline_fma.cpp):
// the instruction itself.
double fusedMultiplyAdd(double a, double b, double c) noexcept { return std::fma(a, b, c); }

}  // namespace velmora::kernel_x86_64_fma
