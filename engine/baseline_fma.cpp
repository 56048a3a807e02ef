// The fused multiply-add of the code outside the block kernels on targets whose baseline
// has none (x86_64, armhf): the instruction, from the kernel compiled for it, where the
// processor has one; else the exact software one. Chosen on the first call, like a
// kernel, from the same processor features; a call costs one indirect jump after that.
#if defined(__x86_64__) || defined(__arm__)

#include <atomic>

#include "model/fused_arithmetic.h"
#include "platform/exact_fma.h"
#include "platform/processor_features.h"

namespace velmora {

#if defined(__x86_64__)
namespace kernel_x86_64_fma {
double fusedMultiplyAdd(double a, double b, double c) noexcept;
}
#else
namespace kernel_armv7_vfpv4 {
double fusedMultiplyAdd(double a, double b, double c) noexcept;
}
#endif

namespace {

using FusedStep = double (*)(double, double, double) noexcept;

double exactStep(double a, double b, double c) noexcept { return exactFma(a, b, c); }

double firstStep(double a, double b, double c) noexcept;

// Every thread that finds firstStep stores the same choice, so a race between two first
// calls is harmless; the pointer is lock-free, so no call ever waits.
std::atomic<FusedStep> chosenStep{firstStep};
static_assert(std::atomic<FusedStep>::is_always_lock_free);

double firstStep(double a, double b, double c) noexcept {
#if defined(__x86_64__)
    const FusedStep step = processor::hasFma() ? kernel_x86_64_fma::fusedMultiplyAdd : exactStep;
#else
    const FusedStep step = processor::hasVfpv4Neon() ? kernel_armv7_vfpv4::fusedMultiplyAdd : exactStep;
#endif
    chosenStep.store(step, std::memory_order_relaxed);
    return step(a, b, c);
}

}  // namespace

double baselineFma(double a, double b, double c) noexcept { return chosenStep.load(std::memory_order_relaxed)(a, b, c); }

}  // namespace velmora

#endif
