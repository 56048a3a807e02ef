// The block kernels: compilations of the engine's frame loop (engine/frame_loop.h) for
// the processors of each target, one source file each in engine/block_kernels/, each
// compiled with its own instruction-set flags. An instance takes the first one in the
// table that its processor can run; every kernel computes the same bits.
#pragma once

#include <cstdint>
#include <span>

#include "framework/plugin.h"

namespace velmora {

class Velmora;

// The gain targets of a block, which the per-sample smoothing approaches.
struct BlockTargets {
    double output;
    double drive;
    double input;
};

// Renders a block's frames from the targets; raises peak to the block's largest output
// magnitude.
using RenderBlock = void(Velmora& engine, const ProcessContext& context, const BlockTargets& targets,
                         float& peak);

struct BlockKernelVariant {
    const char* name;
    bool (*runsHere)();  // whether this processor has every instruction the kernel uses
    RenderBlock* render;
    // Where kernels differ only in speed: whether this one suits the processor (none:
    // always). The choice skips a kernel that does not; the tests run every kernel
    // that runs here.
    bool (*suitsHere)() = nullptr;
};

// This target's kernels, the most preferred first; the last one runs on every
// processor of the target.
std::span<const BlockKernelVariant> blockKernelVariants();

// The first kernel of the table that runs on this processor.
const BlockKernelVariant& chooseBlockKernel();

// The channel pointer when the host supplied it; a null array or pointer is a missing
// channel. Inlined into every caller, so that no kernel compiled for another
// instruction set shares a copy.
[[gnu::always_inline]] inline const float* inputChannel(const ProcessContext& ctx, int32_t c) {
    if (!ctx.inputs || c >= ctx.numInputs) return nullptr;
    return ctx.inputs[c];
}

}  // namespace velmora
