// How the audio path's fused multiply-adds are computed. Every step of the model, the
// oversampler and the frame loop is written once, as a template over one of these
// arithmetic types, and each compilation of the block kernel instantiates them with its
// own (see engine/block_kernel.h). All of them round a*b + c once, so every variant
// computes the same bits; they differ only in the instructions they take.
//
// Each block kernel's source passes a tag type of its own, declared in an unnamed
// namespace: every function instantiated for it then has internal linkage, so code
// compiled for one instruction set can never stand in for another's copy of the same
// inline function at link time.
#pragma once

#include <cmath>

namespace velmora {

// Two lanes of doubles for the halfband filters' folded sums, computed lane by lane.
struct DoublePair {
    double lo;
    double hi;
};

// The two-lane steps of an arithmetic A, one lane after the other with A's own fma.
template <class A>
struct LaneByLanePairs {
    using Pair = DoublePair;
    static Pair load(const double* p) { return {p[0], p[1]}; }
    static Pair add(Pair x, Pair y) { return {x.lo + y.lo, x.hi + y.hi}; }
    // Lane-wise fma(a, b, c), and fma(a, b, +0).
    static Pair fma(Pair a, Pair b, Pair c) { return {A::fma(a.lo, b.lo, c.lo), A::fma(a.hi, b.hi, c.hi)}; }
    static Pair product(Pair a, Pair b) { return {A::product(a.lo, b.lo), A::product(a.hi, b.hi)}; }
    static double sum(Pair x) { return x.lo + x.hi; }
};

// An arithmetic provides, each rounded once exactly as a fused multiply-add:
//   fma(a, b, c)              a*b + c
//   fmaPowerOfTwo(a, k, c)    a*k + c for a constant k that is a power of two
//   product(a, b)             a*b + (+0): a*b rounded, a zero product +0
// and Pairs, the same lane-wise on two lanes (the folded sums of the halfband filters).
// The last two are the general fma where the fused instruction exists; an emulation can
// make them far cheaper than its general fma.

// std::fma as the compilation has it: the instruction where the compiler may use one,
// else the C library's (correctly rounded, and slow).
template <class Tag>
struct CompiledFma {
    static double fma(double a, double b, double c) { return std::fma(a, b, c); }
    static double fmaPowerOfTwo(double a, double k, double c) { return std::fma(a, k, c); }
    static double product(double a, double b) { return std::fma(a, b, 0.0); }
    using Pairs = LaneByLanePairs<CompiledFma>;
};

#if defined(__x86_64__) || defined(__arm__)
// Where the target's baseline has no fused multiply-add instruction (x86_64 before FMA3,
// ARMv7 before VFPv4) the C library's fma is a generic software one that switches the
// rounding mode on every call: hundreds of cycles each, and most of the time it takes to
// prepare an instance (its tables take about half a million fused steps). Code outside
// the block kernels takes this one instead: the processor's instruction where it has one,
// else the exact software fma. Every form rounds a*b + c once, so the bits are the same.
// Chosen on the first call (engine/baseline_fma.cpp); takes no lock and allocates nothing.
double baselineFma(double a, double b, double c) noexcept;

struct BaselineFma {
    static double fma(double a, double b, double c) { return baselineFma(a, b, c); }
    static double fmaPowerOfTwo(double a, double k, double c) { return baselineFma(a, k, c); }
    static double product(double a, double b) { return baselineFma(a, b, 0.0); }
    using Pairs = LaneByLanePairs<BaselineFma>;
};

// The arithmetic of everything outside the block kernels: the tables and coefficients
// an instance is prepared with, the single-sample model steps, the oversampler's
// single-sample path, the tests' references. The same type in every translation unit,
// whatever instruction set it is compiled for.
using StandardFma = BaselineFma;
#else
// arm64: the instruction is always there.
struct StandardTag;
using StandardFma = CompiledFma<StandardTag>;
#endif

}  // namespace velmora
