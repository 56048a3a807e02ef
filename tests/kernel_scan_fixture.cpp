// A library for the instruction scan to reject: compiled for the extended instruction
// set, with one fused multiply-add inside a function named as a kernel (allowed) and
// one in a function that is not (the scan must name it).
#include <cmath>

namespace kernel_fixture {
__attribute__((visibility("default"))) double render(double a, double b, double c) { return std::fma(a, b, c); }
}  // namespace kernel_fixture

extern "C" __attribute__((visibility("default"))) double leakedFusedStep(double a, double b, double c) {
    return std::fma(a, b, c);
}
