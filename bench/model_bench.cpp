// Cost per oversampled sample of the gain cell (cellStep) and of the output loop
// (transferStep), on a programme-like signal at the model rate 88200 Hz, with the share
// of samples on each of the loop's solvers. Also the cost of prepare per rate change,
// and of the oversampler's two filter steps per host-rate sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/halfband_oversampler.h"
#include "model/cell_model.h"
#include "model/coupling_stage.h"

namespace {

using velmora::CellChannelState;
using velmora::CellModel;

constexpr double kModelRate = 88200.0;
constexpr int kLength = 2 * 88200;                      // two seconds at the model rate

// Detector drive of the engine at a threshold in dB (Compress mode): 0 dB gives
// 2.4192603837681745, each -20 dB a factor of 10.
double driveAt(double thresholdDb) { return 2.4192603837681745 * std::pow(10.0, -thresholdDb / 20.0); }

const CellModel& model() {
    static const std::unique_ptr<CellModel> m = [] {
        auto p = std::make_unique<CellModel>();
        p->prepare(kModelRate);
        return p;
    }();
    return *m;
}

// A bass line, a chord and a bright partial under a slow swell, with noise; peaks near
// the given level (linear, full scale 1).
std::vector<double> programme(double level) {
    std::vector<double> x(kLength);
    uint64_t seed = 12345;
    for (int n = 0; n < kLength; ++n) {
        const double t = n / kModelRate;
        const double swell = 0.55 + 0.45 * std::sin(2.0 * M_PI * 0.7 * t);
        double v = 0.45 * std::sin(2.0 * M_PI * 55.0 * t) + 0.2 * std::sin(2.0 * M_PI * 220.0 * t) +
                   0.15 * std::sin(2.0 * M_PI * 277.2 * t) + 0.1 * std::sin(2.0 * M_PI * 3300.0 * t);
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const double noise = static_cast<double>(seed >> 11) * (1.0 / 9007199254740992.0) - 0.5;
        v = swell * v + 0.05 * noise;
        x[n] = level * v;
    }
    return x;
}

// The signal as the engine hands it to the model: through the input coupling stage,
// then the cell (whose outputs, scaled, are the loop's inputs).
struct Prepared {
    std::vector<double> cellInput;
    std::vector<double> loopInput;
    double fastShare = 0, slowShare = 0, meanPasses = 0, tableMisses = 0, limitShare = 0, meanGain = 0;
};

Prepared prepareSignal(double level, double thresholdDb) {
    const CellModel& m = model();
    const velmora::CellCoefficients& c = m.coefficients;
    const std::vector<double> x = programme(level);
    Prepared p;
    p.cellInput.resize(kLength);
    p.loopInput.resize(kLength);
    CellChannelState s;
    m.resetChannel(s);
    const double drive = driveAt(thresholdDb);
    long slow = 0, passes = 0, misses = 0, atLimit = 0;
    double gain = 0;
    for (int n = 0; n < kLength; ++n) {
        p.cellInput[n] = velmora::couplingStageStep(x[n], c.inputCoreRate, c.coreSmoothing, s.inCore, s.inLevel,
                                                    s.inSat, s.inNorm);
        p.loopInput[n] = m.cellStep(s, p.cellInput[n], drive) * velmora::kCellToLoopScale;
        gain += s.gain;
        velmora::LoopTrace trace;
        m.transferStepTraced(s, p.loopInput[n], trace);
        slow += trace.slowPath;
        passes += trace.passes;
        misses += trace.tableMisses;
        atLimit += trace.passes == 5;
    }
    p.slowShare = double(slow) / kLength;
    p.fastShare = 1.0 - p.slowShare;
    p.meanPasses = double(passes) / kLength;
    p.tableMisses = double(misses) / kLength;
    p.limitShare = double(atLimit) / kLength;
    p.meanGain = gain / kLength;
    return p;
}

void report(benchmark::State& state, const Prepared& p) {
    state.counters["fast_share"] = p.fastShare;
    state.counters["slow_share"] = p.slowShare;
    state.counters["passes"] = p.meanPasses;
    state.counters["five_pass_share"] = p.limitShare;
    state.counters["w_beyond_2"] = p.tableMisses;
    state.counters["mean_gain"] = p.meanGain;
    state.SetItemsProcessed(state.iterations());
}

// Arguments: peak level in percent of full scale, threshold in dB.
void BM_CellStep(benchmark::State& state) {
    const Prepared p = prepareSignal(state.range(0) / 100.0, -double(state.range(1)));
    const CellModel& m = model();
    CellChannelState s;
    m.resetChannel(s);
    const double drive = driveAt(-double(state.range(1)));
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.cellStep(s, p.cellInput[n], drive));
        if (++n == kLength) n = 0;
    }
    report(state, p);
}

void BM_TransferStep(benchmark::State& state) {
    const Prepared p = prepareSignal(state.range(0) / 100.0, -double(state.range(1)));
    const CellModel& m = model();
    CellChannelState s;
    m.resetChannel(s);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.transferStep(s, p.loopInput[n]));
        if (++n == kLength) n = 0;
    }
    report(state, p);
}

void BM_Prepare(benchmark::State& state) {
    auto m = std::make_unique<CellModel>();
    for (auto _ : state) {
        m->prepare(double(state.range(0)));
        benchmark::DoNotOptimize(m->solvedTransferA[0]);
    }
}

// The oversampler's halfband filters for one host-rate sample: interpolate gives the
// two instants, decimate takes them back (scaled, standing in for the model between).
void BM_OversamplerFilters(benchmark::State& state) {
    const std::vector<double> x = programme(0.5);
    auto o = std::make_unique<velmora::HalfbandOversampler>();
    *o = velmora::HalfbandOversampler{};
    velmora::designHalfbandTaps(o->taps);
    int n = 0;
    for (auto _ : state) {
        const velmora::HalfbandOversampler::Instants i = o->interpolate(x[n]);
        benchmark::DoNotOptimize(o->decimate(0.5 * i.half, 0.5 * i.onSample));
        if (++n == kLength) n = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Levels: -20 dBFS, -6 dBFS and full scale peaks; thresholds 0, -20 and -40 dB.
void signalArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"level_pct", "threshold_dB"});
    for (int level : {10, 50, 100})
        for (int threshold : {0, 20, 40}) b->Args({level, threshold});
}

}  // namespace

BENCHMARK(BM_CellStep)->Apply(signalArgs);
BENCHMARK(BM_TransferStep)->Apply(signalArgs);
BENCHMARK(BM_OversamplerFilters);
BENCHMARK(BM_Prepare)->Arg(88200)->Arg(96000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
