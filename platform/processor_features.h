// What the processor this runs on offers beyond its target's baseline, for choosing a
// block kernel. Compiled for the baseline only (never include this in a source built
// with extra instruction-set flags).
#pragma once

#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace velmora::processor {

#if defined(__x86_64__)
// The fused multiply-add instructions (FMA3), usable by the system (the check includes
// the operating system's support of the AVX register state).
inline bool hasFma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
}
#endif

#if defined(__arm__)
// VFPv4 (fused multiply-add) together with NEON, which also brings d16-d31. Cortex-A7,
// A15 and later 32-bit cores have both; Cortex-A8 and A9 have no VFPv4 (and some A9
// parts no NEON).
inline bool hasVfpv4Neon() {
    const unsigned long hwcap = getauxval(AT_HWCAP);
    const unsigned long wanted = HWCAP_VFPv4 | HWCAP_NEON;
    return (hwcap & wanted) == wanted;
}
#endif

}  // namespace velmora::processor
