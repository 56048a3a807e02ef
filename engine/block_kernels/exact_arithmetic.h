// The arithmetic of the block kernels for processors without a fused multiply-add
// instruction: the exact software one, which gives the instruction's bits.
#pragma once

#include "model/fused_arithmetic.h"
#if __has_include("platform/exact_fma.h")
#include "platform/exact_fma.h"
#else
#include "engine/block_kernels/interim_exact_fma.h"
#endif

namespace velmora {

template <class Tag>
struct ExactFma {
    static double fma(double a, double b, double c) { return exactFma(a, b, c); }
    using Pairs = LaneByLanePairs<ExactFma>;
};

}  // namespace velmora
