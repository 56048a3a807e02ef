// The block kernel of 32-bit ARM processors with VFPv4 and NEON (Cortex-A7, A15 and
// later; compiled with -mfpu=neon-vfpv4): the hardware fma, both channels interleaved.
#include "engine/frame_loop.h"

#if !defined(__ARM_FEATURE_FMA) || !defined(__ARM_NEON)
#error "this kernel is compiled with -mfpu=neon-vfpv4"
#endif

namespace velmora::kernel_armv7_vfpv4 {

namespace {
struct Tag;
// The first fast pass's table reads tested on their indices, the bits beyond each table
// gathered into one word (model/transfer_tables.h kIndexRangeTests): an or and a bit
// field per read instead of a compare and a branch, the same bits.
struct IndexedArithmetic : CompiledFma<Tag> {
    static constexpr bool rangeTestsOnIndex = true;
};
}  // namespace

void render(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    renderBlock<IndexedArithmetic, InterleavedPair>(e, ctx, t, peak);
}

// The fused step of the code outside the kernels on this processor (engine/baseline_fma.cpp):
// the instruction itself.
double fusedMultiplyAdd(double a, double b, double c) noexcept { return std::fma(a, b, c); }

}  // namespace velmora::kernel_armv7_vfpv4
