// The block kernel of 64-bit ARM for out-of-order cores: the hardware fma, both
// channels interleaved, the halfband filters' folded sums two lanes at a time in NEON
// registers.
#include "engine/block_kernels/armv8_arithmetic.h"

namespace velmora::kernel_armv8 {

namespace {
// The out-of-order cores take the frame's range tests on the table indices and the
// input clamp as minimum and maximum: fewer instructions and branches, the same bits
// (model/transfer_tables.h kIndexRangeTests, engine/frame_loop.h inputStage); and each
// instant's output-loop solve before its side chain, the last output coupling norm
// after the frame's output stages, so that the divider waits less (engine/channel_path.h
// runInstantLoopFirst, engine/frame_loop.h kOutputNormLast).
struct OutOfOrderArithmetic : Armv8Arithmetic {
    static constexpr bool rangeTestsOnIndex = true;
    static constexpr bool clampByMinMax = true;
    static constexpr bool loopSolveFirst = true;
    static constexpr bool outputNormLast = true;
};
}  // namespace

void render(Velmora& e, const ProcessContext& ctx, const BlockTargets& t, float& peak) {
    renderBlock<OutOfOrderArithmetic, InterleavedPair>(e, ctx, t, peak);
}

}  // namespace velmora::kernel_armv8
