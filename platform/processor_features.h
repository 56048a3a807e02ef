// What the processor this runs on offers beyond its target's baseline, for choosing a
// block kernel. Compiled for the baseline only (never include this in a source built
// with extra instruction-set flags).
#pragma once

#if defined(__arm__) || defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#include <cstdint>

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

#if defined(__aarch64__)
// Whether this is one of Arm's in-order arm64 cores (Cortex-A35, A53, A55, A510, A520),
// from the main ID register, which Linux lets a program read where it reports
// HWCAP_CPUID. On a system of mixed cores it names the core the calling thread runs on.
inline bool issuesInOrder() {
    if (!(getauxval(AT_HWCAP) & HWCAP_CPUID)) return false;
    uint64_t midr;
    asm volatile("mrs %0, midr_el1" : "=r"(midr));
    const unsigned implementer = (midr >> 24) & 0xff;
    const unsigned part = (midr >> 4) & 0xfff;
    if (implementer != 0x41) return false;  // Arm
    switch (part) {
        case 0xd03:  // Cortex-A53
        case 0xd04:  // Cortex-A35
        case 0xd05:  // Cortex-A55
        case 0xd46:  // Cortex-A510
        case 0xd80:  // Cortex-A520
            return true;
        default:
            return false;
    }
}
#endif

}  // namespace velmora::processor
