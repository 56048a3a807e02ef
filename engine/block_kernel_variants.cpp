// This target's block kernels, in order of preference, and the choice of one for a new
// instance. Each kernel's source (engine/block_kernels/) is compiled with its own
// instruction-set flags; this file, like the rest of the library, for the baseline.
#include <iterator>

#include "engine/block_kernel.h"
#include "platform/processor_features.h"

#if defined(__arm__) && (defined(__ARM_NEON) || defined(__ARM_FEATURE_FMA))
// The armhf library is built for the baseline (VFPv3-D16); only its VFPv4 kernel has
// more. A build tree configured with an older toolchain file keeps that file's flags in
// its cache: configure it anew.
#error "the armhf library is compiled for VFPv4 or NEON outside its VFPv4 kernel"
#endif

namespace velmora {

namespace {

bool anyProcessor() { return true; }

}  // namespace

#if defined(__x86_64__)
namespace kernel_x86_64_fma {
RenderBlock render;
}
namespace kernel_x86_64_exact_fma {
RenderBlock render;
}
constexpr BlockKernelVariant kVariants[] = {
    {"x86_64-fma", processor::hasFma, kernel_x86_64_fma::render},
    {"x86_64-exact-fma", anyProcessor, kernel_x86_64_exact_fma::render},
};
#elif defined(__arm__)
namespace kernel_armv7_vfpv4 {
RenderBlock render;
}
namespace kernel_armv7_exact_fma {
RenderBlock render;
}
constexpr BlockKernelVariant kVariants[] = {
    {"armv7-vfpv4", processor::hasVfpv4Neon, kernel_armv7_vfpv4::render},
    {"armv7-exact-fma", anyProcessor, kernel_armv7_exact_fma::render},
};
#elif defined(__aarch64__)
namespace kernel_armv8_pair {
RenderBlock render;
}
namespace kernel_armv8 {
RenderBlock render;
}
// Both channels in one NEON register issue half the instructions of the symmetric
// work, which is what binds an in-order core; an out-of-order core that splits each
// 128-bit operation in two gains nothing from it and pays for the lane moves.
constexpr BlockKernelVariant kVariants[] = {
    {"armv8-pair", anyProcessor, kernel_armv8_pair::render, processor::issuesInOrder},
    {"armv8", anyProcessor, kernel_armv8::render},
};
#else
#error "no block kernel for this processor"
#endif

std::span<const BlockKernelVariant> blockKernelVariants() { return kVariants; }

const BlockKernelVariant& chooseBlockKernel() {
    for (const BlockKernelVariant& v : kVariants)
        if (v.runsHere() && (!v.suitsHere || v.suitsHere())) return v;
    return kVariants[std::size(kVariants) - 1];
}

}  // namespace velmora
