// A loop of fused multiply-adds over audio-range operands, for counting the instructions
// one call of each form executes (valgrind --tool=callgrind, or qemu-user with
// bench/qemu_insn_count.c): run it with two call counts and divide the difference.
//
//   velmora-fma-cost FORM CALLS
//
// FORM: exactFma | constant | exactFma2 | constantPair (two lanes a call, x86_64) |
// library (the C library's fma) | instruction (the processor's own, where it has one)
// | loop (the same loop with one addition: the loop's own share) | outsideRange (exactFma
// with b and c scaled below the fast path's range, the exact slow path, and the results
// scaled back: count the loop twice).
// Prints a checksum of the results so that nothing is optimised away.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/exact_fma.h"
#include "tests/support/fma_cases.h"

namespace {

constexpr size_t kLength = 1024;

#if defined(__x86_64__)
__attribute__((target("fma"), noinline)) void instructionLoop(const double* a, const double* b, const double* c,
                                                              double* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = __builtin_fma(a[i], b[i], c[i]);
}
#elif defined(__aarch64__)
__attribute__((noinline)) void instructionLoop(const double* a, const double* b, const double* c, double* out,
                                               size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = __builtin_fma(a[i], b[i], c[i]);
}
#elif defined(__arm__)
__attribute__((target("fpu=neon-vfpv4"), noinline)) void instructionLoop(const double* a, const double* b,
                                                                       const double* c, double* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = __builtin_fma(a[i], b[i], c[i]);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FORM CALLS\n", argv[0]);
        return 2;
    }
    const char* form = argv[1];
    const uint64_t calls = std::strtoull(argv[2], nullptr, 0);
    // coefficients in [2^-12, 2), signals in (-1, 1): the fast path throughout
    fmacases::Random random(7);
    std::vector<double> a(kLength), b(kLength), c(kLength), out(kLength);
    std::vector<velmora::FmaConstant> k(kLength);
    for (size_t i = 0; i < kLength; ++i) {
        a[i] = std::ldexp(1.0 + static_cast<double>(random.next() >> 12) * 0x1p-52, random.range(-12, 0));
        b[i] = static_cast<double>(static_cast<int64_t>(random.next())) * 0x1p-63;
        c[i] = static_cast<double>(static_cast<int64_t>(random.next())) * 0x1p-63;
        k[i] = velmora::splitFmaConstant(a[i]);
    }
#if defined(__SSE2__)
    std::vector<velmora::FmaConstantPair> pairs(kLength / 2);
    for (size_t i = 0; i < kLength / 2; ++i) pairs[i] = velmora::splitFmaConstantPair(a[2 * i], a[2 * i + 1]);
#endif
    const uint64_t rounds = calls / kLength;
    for (uint64_t r = 0; r < rounds; ++r) {
        if (std::strcmp(form, "exactFma") == 0) {
            for (size_t i = 0; i < kLength; ++i) out[i] = velmora::exactFma(a[i], b[i], c[i]);
        } else if (std::strcmp(form, "constant") == 0) {
            for (size_t i = 0; i < kLength; ++i) out[i] = velmora::exactFma(k[i], b[i], c[i]);
#if defined(__SSE2__)
        } else if (std::strcmp(form, "exactFma2") == 0) {
            for (size_t i = 0; i < kLength; i += 2)
                _mm_storeu_pd(&out[i], velmora::exactFma2(_mm_loadu_pd(&a[i]), _mm_loadu_pd(&b[i]), _mm_loadu_pd(&c[i])));
        } else if (std::strcmp(form, "constantPair") == 0) {
            for (size_t i = 0; i < kLength; i += 2)
                _mm_storeu_pd(&out[i], velmora::exactFma2(pairs[i / 2], _mm_loadu_pd(&b[i]), _mm_loadu_pd(&c[i])));
#endif
        } else if (std::strcmp(form, "outsideRange") == 0) {
            for (size_t i = 0; i < kLength; ++i) out[i] = velmora::exactFma(a[i], b[i] * 0x1p-990, c[i] * 0x1p-1000);
            for (size_t i = 0; i < kLength; ++i) out[i] *= 0x1p1000;
        } else if (std::strcmp(form, "library") == 0) {
            for (size_t i = 0; i < kLength; ++i) out[i] = std::fma(a[i], b[i], c[i]);
        } else if (std::strcmp(form, "instruction") == 0) {
            instructionLoop(a.data(), b.data(), c.data(), out.data(), kLength);
        } else if (std::strcmp(form, "loop") == 0) {
            for (size_t i = 0; i < kLength; ++i) out[i] = b[i] + c[i];
        } else {
            std::fprintf(stderr, "unknown form %s\n", form);
            return 2;
        }
        // the next round's addends depend on this round's results
        c.swap(out);
    }
    double sum = 0;
    for (double x : c) sum += x;
    std::printf("%s: %llu calls, checksum %.17g\n", form, static_cast<unsigned long long>(rounds * kLength), sum);
    return 0;
}
