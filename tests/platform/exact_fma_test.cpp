// The software fused multiply-add against the processor's own: every form (plain, split
// constant, on x86_64 the two-lane forms, and on x86_64 and armhf the fused step of the
// code outside the kernels, which takes the instruction or the software one by the
// processor) must give the reference's bits, in the default mode and under flush-to-zero.
#include <doctest.h>

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "model/fused_arithmetic.h"
#include "platform/exact_fma.h"
#include "platform/fp_mode.h"
#include "support/fma_cases.h"

#if defined(__arm__)
#include <sys/auxv.h>
#ifndef HWCAP_VFPv4
#define HWCAP_VFPv4 (1 << 16)
#endif
#endif

namespace {

using fmacases::bitsOf;
using fmacases::fromBits;
using fmacases::Triple;

// --- References ------------------------------------------------------------------------

double libraryFma(double a, double b, double c) { return std::fma(a, b, c); }

#if defined(__x86_64__)
__attribute__((target("fma"), noinline)) double instructionFma(double a, double b, double c) {
    return __builtin_fma(a, b, c);
}
bool instructionAvailable() { return __builtin_cpu_supports("fma"); }
#elif defined(__arm__)
__attribute__((target("fpu=neon-vfpv4"), noinline)) double instructionFma(double a, double b, double c) {
    return __builtin_fma(a, b, c);
}
bool instructionAvailable() { return (getauxval(AT_HWCAP) & HWCAP_VFPv4) != 0; }
#endif

struct Reference {
    const char* name;
    double (*fma)(double, double, double);
    bool followsFlushMode;  // computes under flush-to-zero as the instruction does
};

std::vector<Reference> references() {
    std::vector<Reference> list;
#if defined(__aarch64__)
    list.push_back({"fmadd", libraryFma, true});  // std::fma is the instruction here
#elif defined(__x86_64__)
    if (instructionAvailable())
        list.push_back({"vfmadd", instructionFma, true});
    else
        list.push_back({"C library fma", libraryFma, false});
#elif defined(__arm__)
    list.push_back({"C library fma", libraryFma, false});
    if (instructionAvailable()) list.push_back({"vfma", instructionFma, true});
#endif
    return list;
}

bool isSubnormal(double x) { return x != 0 && std::fabs(x) < 0x1p-1022; }

// A reference that ignores the flush mode still predicts the flushed result when no
// operand is subnormal and the result is far from the subnormal range.
bool flushCannotMatter(const Triple& t, double expected) {
    if (isSubnormal(t.a) || isSubnormal(t.b) || isSubnormal(t.c)) return false;
    return expected != expected || std::fabs(expected) >= 0x1p-1000;
}

// --- The forms under test ----------------------------------------------------------------

#if defined(__SSE2__)
constexpr int kForms = 5;
const char* const kFormNames[kForms] = {"exactFma", "FmaConstant", "baselineFma", "exactFma2", "FmaConstantPair"};
#elif defined(__arm__)
constexpr int kForms = 3;
const char* const kFormNames[kForms] = {"exactFma", "FmaConstant", "baselineFma"};
#else
constexpr int kForms = 2;
const char* const kFormNames[kForms] = {"exactFma", "FmaConstant"};
#endif
using Results = std::array<double, kForms>;

std::vector<Results> softwareResults(const std::vector<Triple>& triples) {
    std::vector<Results> out(triples.size());
    for (size_t i = 0; i < triples.size(); ++i) {
        const Triple& t = triples[i];
        out[i][0] = velmora::exactFma(t.a, t.b, t.c);
        out[i][1] = velmora::exactFma(velmora::splitFmaConstant(t.a), t.b, t.c);
#if defined(__x86_64__) || defined(__arm__)
        out[i][2] = velmora::baselineFma(t.a, t.b, t.c);
#endif
    }
#if defined(__SSE2__)
    // lanes: triples i and i + 1 (the last one paired with itself)
    for (size_t i = 0; i < triples.size(); i += 2) {
        const Triple& t0 = triples[i];
        const Triple& t1 = triples[i + 1 < triples.size() ? i + 1 : i];
        const __m128d b = _mm_set_pd(t1.b, t0.b), c = _mm_set_pd(t1.c, t0.c);
        double lanes[2];
        _mm_storeu_pd(lanes, velmora::exactFma2(_mm_set_pd(t1.a, t0.a), b, c));
        out[i][3] = lanes[0];
        if (i + 1 < triples.size()) out[i + 1][3] = lanes[1];
        _mm_storeu_pd(lanes, velmora::exactFma2(velmora::splitFmaConstantPair(t0.a, t1.a), b, c));
        out[i][4] = lanes[0];
        if (i + 1 < triples.size()) out[i + 1][4] = lanes[1];
    }
#endif
    return out;
}

std::vector<double> evaluate(const Reference& ref, const std::vector<Triple>& triples) {
    std::vector<double> out(triples.size());
    for (size_t i = 0; i < triples.size(); ++i) out[i] = ref.fma(triples[i].a, triples[i].b, triples[i].c);
    return out;
}

std::string hex(double x) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, bitsOf(x));
    return text;
}

// Compares every form with every reference, in both modes; returns the first few
// differences as text (empty when there are none).
std::string differences(const std::vector<Triple>& triples, const std::vector<std::string>& labels) {
    const std::vector<Reference> refs = references();
    REQUIRE(!refs.empty());
    std::string report;
    size_t mismatches = 0;
    for (const bool flush : {false, true}) {
        std::vector<std::vector<double>> expected(refs.size());
        for (size_t r = 0; r < refs.size(); ++r)
            if (!refs[r].followsFlushMode) expected[r] = evaluate(refs[r], triples);
        std::vector<Results> got;
        {
            std::optional<velmora::fp::ScopedFlushToZero> mode;
            if (flush) mode.emplace();
            for (size_t r = 0; r < refs.size(); ++r)
                if (refs[r].followsFlushMode) expected[r] = evaluate(refs[r], triples);
            got = softwareResults(triples);
        }
        for (size_t r = 0; r < refs.size(); ++r) {
            for (size_t i = 0; i < triples.size(); ++i) {
                const double want = expected[r][i];
                if (flush && !refs[r].followsFlushMode && !flushCannotMatter(triples[i], want)) continue;
                for (int f = 0; f < kForms; ++f) {
                    if (fmacases::sameResult(got[i][f], want)) continue;
                    if (++mismatches <= 6) {
                        report += (labels.empty() ? std::string("triple") : labels[i]) + ": a=" + hex(triples[i].a) +
                                  " b=" + hex(triples[i].b) + " c=" + hex(triples[i].c) + " " + kFormNames[f] +
                                  (flush ? " (flush-to-zero)" : " (default mode)") + " gave " + hex(got[i][f]) +
                                  ", " + refs[r].name + " " + hex(want) + "\n";
                    }
                }
            }
        }
    }
    if (mismatches > 6) report += std::to_string(mismatches - 6) + " more\n";
    return report;
}

void checkTriples(const std::vector<Triple>& triples, const std::vector<std::string>& labels = {}) {
    const std::string report = differences(triples, labels);
    INFO(report);
    CHECK(report.empty());
}

}  // namespace

TEST_CASE("exact fused multiply-add: hard cases give the processor's bits") {
    std::vector<Triple> triples;
    std::vector<std::string> labels;
    for (const fmacases::NamedCase& k : fmacases::kHardCases) {
        triples.push_back({fromBits(k.a), fromBits(k.b), fromBits(k.c)});
        labels.push_back(k.name);
    }
    checkTriples(triples, labels);
}

TEST_CASE("exact fused multiply-add: every combination of edge values") {
    const std::vector<double> edges = fmacases::edgeValues();
    std::vector<Triple> triples;
    for (double a : edges)
        for (double b : edges)
            for (double c : edges) triples.push_back({a, b, c});
    checkTriples(triples);
}

TEST_CASE("exact fused multiply-add: random triples of each hard family") {
    // About a million triples in all, each checked in both modes (a few seconds under
    // qemu).
    constexpr size_t kPerFamily = 125000;
    fmacases::Random random(0x5EED0F0F0F0F0F0Fu);
    for (int f = 0; f < fmacases::kFamilyCount; ++f) {
        const auto family = static_cast<fmacases::Family>(f);
        CAPTURE(fmacases::familyName(family));
        std::vector<Triple> triples(kPerFamily);
        for (Triple& t : triples) t = fmacases::draw(random, family);
        checkTriples(triples);
    }
}
