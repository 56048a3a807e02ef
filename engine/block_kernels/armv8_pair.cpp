// The block kernel of 64-bit ARM for in-order cores: the hardware fma, both channels in
// the two lanes of one NEON register through every step (model/lanes.h), so that each
// instruction of the symmetric work serves both.
#include "engine/block_kernels/armv8_arithmetic.h"

namespace velmora::kernel_armv8_pair {

void render(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    renderBlock<Armv8Arithmetic, SimdPair>(e, ctx, t, peak);
}

}  // namespace velmora::kernel_armv8_pair
