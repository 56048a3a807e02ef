// The processor's floating-point control register and a scoped flush-to-zero mode.
// arm64: FPCR bit 24 (FZ). armhf: FPSCR bit 24 (FZ), read and written with vmrs/vmsr.
// x86_64: MXCSR FTZ (bit 15) and DAZ (bit 6), which together behave like the ARM mode
// (denormal results and denormal operands both become zero).
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace velmora::fp {

#if defined(__aarch64__)
using ControlWord = uint64_t;
constexpr ControlWord kFlushToZeroBits = ControlWord{1} << 24;
// Bits that belong to the mode (as opposed to status flags).
constexpr ControlWord kControlMask = ~ControlWord{0};
inline ControlWord readControl() noexcept {
    ControlWord value;
    asm volatile("mrs %0, fpcr" : "=r"(value));
    return value;
}
inline void writeControl(ControlWord value) noexcept { asm volatile("msr fpcr, %0" : : "r"(value)); }
#elif defined(__arm__)
using ControlWord = uint32_t;
constexpr ControlWord kFlushToZeroBits = ControlWord{1} << 24;
// FPSCR also carries the comparison flags (bits 31..28) and the cumulative exception
// flags (bits 7 and 4..0), which ordinary arithmetic rewrites; the rest is the mode.
constexpr ControlWord kControlMask = 0x0FFFFF00u & ~ControlWord{0x80u};
inline ControlWord readControl() noexcept {
    ControlWord value;
    asm volatile("vmrs %0, fpscr" : "=r"(value));
    return value;
}
inline void writeControl(ControlWord value) noexcept { asm volatile("vmsr fpscr, %0" : : "r"(value)); }
#elif defined(__x86_64__) || defined(__i386__)
using ControlWord = uint32_t;
constexpr ControlWord kFlushToZeroBits = 0x8000u | 0x0040u;  // FTZ | DAZ
// MXCSR bits 5..0 are sticky exception flags; the rest is the mode.
constexpr ControlWord kControlMask = ~ControlWord{0x3Fu};
inline ControlWord readControl() noexcept { return _mm_getcsr(); }
inline void writeControl(ControlWord value) noexcept { _mm_setcsr(value); }
#else
#error "unsupported processor: the floating-point mode guard needs its control register"
#endif

inline bool flushToZeroEnabled() noexcept {
    return (readControl() & kFlushToZeroBits) == kFlushToZeroBits;
}

// Switches flush-to-zero on for its lifetime and puts the saved register back on every
// way out of the scope, exceptions included.
class ScopedFlushToZero {
public:
    ScopedFlushToZero() noexcept : saved_(readControl()) { writeControl(saved_ | kFlushToZeroBits); }
    ~ScopedFlushToZero() { writeControl(saved_); }
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

private:
    ControlWord saved_;
};

}  // namespace velmora::fp
