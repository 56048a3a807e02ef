// Verifies the software fused multiply-add (platform/exact_fma.h) against this
// processor's fused multiply-add instruction, in every form (plain, split constant,
// two-lane, two-lane constant pair), in the default mode and under flush-to-zero
// (FTZ+DAZ): the named hard cases, every combination of edge values, and random triples
// of each hard family (tests/support/fma_cases.h), spread over threads.
//
//   velmora-fma-verify [--triples N] [--threads T] [--seed S]
//
// N random triples per mode (default 10^9, divided evenly among the families). Needs an
// x86_64 processor with FMA. Prints counts, mismatches (the first few with their bits)
// and the time taken; exits 1 on any mismatch.
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/exact_fma.h"
#include "platform/fp_mode.h"
#include "tests/support/fma_cases.h"

namespace {

using fmacases::bitsOf;
using fmacases::Triple;

// The target attribute turns on FMA code generation for this function alone, so the builtin
// compiles to the processor's instruction here whatever the build's baseline is. It must not run
// before main has checked that the processor has FMA.
__attribute__((target("fma"))) void reference(const Triple* t, double* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = __builtin_fma(t[i].a, t[i].b, t[i].c);
}

// Number of columns in each result row. The names below must stay in the order in which software()
// fills the columns, since check() uses one index for both.
constexpr int kForms = 4;
const char* const kFormNames[kForms] = {"exactFma", "FmaConstant", "exactFma2", "FmaConstantPair"};

// Fills row i of out with the four results for triple i. The two-lane forms take neighbouring
// triples together: with n = 5 the pairs are (0,1) and (2,3), and triple 4 goes through the
// odd-count branch.
void software(const Triple* t, double (*out)[kForms], size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i][0] = velmora::exactFma(t[i].a, t[i].b, t[i].c);
        out[i][1] = velmora::exactFma(velmora::splitFmaConstant(t[i].a), t[i].b, t[i].c);
    }
    // Writing the bound as i + 1 < n keeps it right for n = 0, where an unsigned n - 1 would wrap.
    for (size_t i = 0; i + 1 < n; i += 2) {
        // _mm_set_pd takes the high lane first, so triple i lands in lane 0 and triple i + 1 in
        // lane 1.
        const __m128d b = _mm_set_pd(t[i + 1].b, t[i].b), c = _mm_set_pd(t[i + 1].c, t[i].c);
        double lanes[2];
        _mm_storeu_pd(lanes, velmora::exactFma2(_mm_set_pd(t[i + 1].a, t[i].a), b, c));
        out[i][2] = lanes[0];
        out[i + 1][2] = lanes[1];
        // splitFmaConstantPair takes the low lane's constant first, the reverse of _mm_set_pd.
        _mm_storeu_pd(lanes, velmora::exactFma2(velmora::splitFmaConstantPair(t[i].a, t[i + 1].a), b, c));
        out[i][3] = lanes[0];
        out[i + 1][3] = lanes[1];
    }
    if (n % 2 != 0) {  // the last one alone: both lanes the same triple
        const Triple& u = t[n - 1];
        const __m128d b = _mm_set1_pd(u.b), c = _mm_set1_pd(u.c);
        out[n - 1][2] = _mm_cvtsd_f64(velmora::exactFma2(_mm_set1_pd(u.a), b, c));
        out[n - 1][3] = _mm_cvtsd_f64(velmora::exactFma2(velmora::splitFmaConstantPair(u.a, u.a), b, c));
    }
}

// Counts results, not triples: each triple adds kForms to checked, which is why the printed triple
// counts divide by kForms.
struct Tally {
    uint64_t checked = 0;
    uint64_t mismatches = 0;
};

// Shared by all workers, so the print limit holds for the whole run and not for each call of
// check().
std::mutex printLock;
std::atomic<int> printed{0};
constexpr int kPrintLimit = 12;

// Checks n triples in the current mode; adds to the tally, prints the first mismatches.
void check(const Triple* t, size_t n, const char* what, bool flush, Tally& tally) {
    std::vector<double> want(n);
    std::vector<double> got(n * kForms);
    // Views the flat array as rows of kForms doubles: form f of triple i is element i * 4 + f.
    auto* gotForms = reinterpret_cast<double(*)[kForms]>(got.data());
    // The flush mode belongs to the calling thread, and both sides are computed on it, so
    // instruction and software see the same mode.
    reference(t, want.data(), n);
    software(t, gotForms, n);
    for (size_t i = 0; i < n; ++i) {
        for (int f = 0; f < kForms; ++f) {
            ++tally.checked;
            if (fmacases::sameResult(gotForms[i][f], want[i])) continue;
            ++tally.mismatches;
            // fetch_add returns the count before the increment, so values 0 to 11 print and later
            // mismatches are only tallied.
            if (printed.fetch_add(1) < kPrintLimit) {
                std::lock_guard<std::mutex> lock(printLock);
                std::printf("MISMATCH %s %s (%s): a=0x%016" PRIx64 " b=0x%016" PRIx64 " c=0x%016" PRIx64
                            " gave 0x%016" PRIx64 " hardware 0x%016" PRIx64 "\n",
                            what, kFormNames[f], flush ? "FTZ+DAZ" : "default", bitsOf(t[i].a), bitsOf(t[i].b),
                            bitsOf(t[i].c), bitsOf(gotForms[i][f]), bitsOf(want[i]));
            }
        }
    }
}

// The triple count is per mode, and both modes run, so the default draws about twice this number.
struct Options {
    uint64_t triples = 1000000000;
    unsigned threads = 4;
    uint64_t seed = 0x243F6A8885A308D3u;
};

// Every option needs a value, so a lone last argument fails. Base 0 lets numbers be given in
// decimal or as 0x hex.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--triples")
            o.triples = std::strtoull(value, nullptr, 0);
        else if (arg == "--threads")
            o.threads = static_cast<unsigned>(std::strtoul(value, nullptr, 0));
        else if (arg == "--seed")
            o.seed = std::strtoull(value, nullptr, 0);
        else
            return false;
    }
    // At least one thread is required because the share of each worker is computed by dividing by
    // this count.
    return o.threads >= 1 && o.threads <= 64;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--triples N] [--threads T] [--seed S]\n", argv[0]);
        return 2;
    }
    // Has to come before the first check(), whose reference loop would otherwise stop the program
    // with an illegal instruction.
    if (!__builtin_cpu_supports("fma")) {
        std::fprintf(stderr, "this processor has no fused multiply-add instruction to compare with\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    uint64_t totalChecked = 0, totalMismatches = 0;

    // Structured cases, on one thread.
    std::vector<Triple> named, edges;
    for (const fmacases::NamedCase& k : fmacases::kHardCases)
        named.push_back({fmacases::fromBits(k.a), fmacases::fromBits(k.b), fmacases::fromBits(k.c)});
    const std::vector<double> edgeValues = fmacases::edgeValues();
    // Grows with the cube of the edge value count, and all the triples are held in memory at once.
    for (double a : edgeValues)
        for (double b : edgeValues)
            for (double c : edgeValues) edges.push_back({a, b, c});
    for (const bool flush : {false, true}) {
        Tally n, e;
        {
            // The optional lets one loop body serve both modes; the inner braces end the guard's
            // lifetime before the results are printed.
            std::optional<velmora::fp::ScopedFlushToZero> mode;
            if (flush) mode.emplace();
            check(named.data(), named.size(), "hard cases", flush, n);
            check(edges.data(), edges.size(), "edge values", flush, e);
        }
        std::printf("%-9s %-16s %14" PRIu64 " triples %14" PRIu64 " results %6" PRIu64 " mismatches\n",
                    flush ? "FTZ+DAZ" : "default", "hard cases", uint64_t(named.size()), n.checked, n.mismatches);
        std::printf("%-9s %-16s %14" PRIu64 " triples %14" PRIu64 " results %6" PRIu64 " mismatches\n",
                    flush ? "FTZ+DAZ" : "default", "edge values", uint64_t(edges.size()), e.checked, e.mismatches);
        totalChecked += n.checked + e.checked;
        totalMismatches += n.mismatches + e.mismatches;
    }

    // Random families: each thread draws its own share of every family in both modes.
    const uint64_t perFamily = options.triples / fmacases::kFamilyCount;
    // One slot per mode, family and worker, so workers count without a lock. With 4 threads, mode
    // 0, family 2, worker 3 uses slot (0 + 2) * 4 + 3 = 11.
    std::vector<Tally> tallies(2 * fmacases::kFamilyCount * options.threads);
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < options.threads; ++w) {
        // w is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the workers, which are joined below.
        workers.emplace_back([&, w] {
            constexpr size_t kBatch = 4096;
            std::vector<Triple> batch(kBatch);
            for (int mode = 0; mode < 2; ++mode) {
                // Each worker sets the mode for itself, since the floating-point control state is
                // per thread.
                std::optional<velmora::fp::ScopedFlushToZero> flush;
                if (mode == 1) flush.emplace();
                for (int f = 0; f < fmacases::kFamilyCount; ++f) {
                    const auto family = static_cast<fmacases::Family>(f);
                    // Worker, family and mode enter the seed at different bit positions, giving
                    // each combination its own stream. A run repeats exactly only with the same
                    // seed, triple count and thread count.
                    fmacases::Random random(options.seed ^ (uint64_t(w) << 40) ^ (uint64_t(f) << 32) ^ uint64_t(mode));
                    // The first workers take the remainder: 10 triples over 4 threads give 3, 3, 2
                    // and 2.
                    const uint64_t share = perFamily / options.threads + (w < perFamily % options.threads ? 1 : 0);
                    Tally& tally = tallies[(mode * fmacases::kFamilyCount + f) * options.threads + w];
                    for (uint64_t done = 0; done < share;) {
                        // The last batch is cut to what is left: a share of 10000 runs as 4096,
                        // 4096 and 1808.
                        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, share - done));
                        for (size_t i = 0; i < n; ++i) batch[i] = fmacases::draw(random, family);
                        check(batch.data(), n, fmacases::familyName(family), mode == 1, tally);
                        done += n;
                    }
                }
            }
        });
    }
    // The tallies may be read only after every worker has finished.
    for (auto& worker : workers) worker.join();
    for (int mode = 0; mode < 2; ++mode) {
        for (int f = 0; f < fmacases::kFamilyCount; ++f) {
            Tally sum;
            for (unsigned w = 0; w < options.threads; ++w) {
                const Tally& t = tallies[(mode * fmacases::kFamilyCount + f) * options.threads + w];
                sum.checked += t.checked;
                sum.mismatches += t.mismatches;
            }
            std::printf("%-9s %-16s %14" PRIu64 " triples %14" PRIu64 " results %6" PRIu64 " mismatches\n",
                        mode == 1 ? "FTZ+DAZ" : "default", fmacases::familyName(static_cast<fmacases::Family>(f)),
                        sum.checked / kForms, sum.checked, sum.mismatches);
            totalChecked += sum.checked;
            totalMismatches += sum.mismatches;
        }
    }
    // Wall-clock time, including the structured cases.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("total: %" PRIu64 " triples (%" PRIu64 " results of %d forms), %" PRIu64
                " mismatches, %.1f s on %u threads\n",
                totalChecked / kForms, totalChecked, kForms, totalMismatches, seconds, options.threads);
    return totalMismatches == 0 ? 0 : 1;
}
