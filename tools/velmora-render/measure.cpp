/*
 * Feeds generated sines through newly created plug-in instances and turns what comes out into
 * levels and CSV text. Both measurements take the same path: a sine with a level per period goes
 * through one render, which drops the plug-in's latency, so an index into the output is also an
 * index into the input. Mean squares over whole periods then become dBFS. Renders share no
 * instance, which lets the curve run its levels on several threads.
 */
#include "measure.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "failure.h"

namespace render {

namespace {

constexpr double kPi = 3.14159265358979323846;

double dbToAmplitude(double db) { return std::pow(10.0, db / 20.0); }

// The level of a sine with the given mean square, in dBFS.
double sineLevelDb(double meanSquare) { return meanSquare > 0 ? 10.0 * std::log10(2.0 * meanSquare) : -200.0; }

// Both channels end up as long as the input signal, since the render runs longer by exactly the
// latency it drops.
struct Rendered {
    std::vector<float> left, right;  // lined up with the input (latency removed)
    MeterTrace meters{{}, kMeasureRate};
    double finalGainReductionDb = 0.0;
    bool hasMeter = false;
};

// The signal into both inputs of a new instance, in blocks, the plug-in's reported
// latency removed from the front and flushed with zeros at the end.
Rendered renderThrough(const PluginLibrary& library, int32_t blockSize, const Configure& configure,
                       const std::vector<float>& signal) {
    PluginInstance plugin(library, kMeasureRate, blockSize);
    // Settings go in before the pins are counted and the latency is read, so both describe the
    // configured plug-in.
    configure(plugin);
    if (plugin.numInputs() < 2 || plugin.numOutputs() < 2)
        throw Failure("measuring needs a plug-in with two inputs and two outputs");
    Rendered out;
    out.meters = MeterTrace(findMeters(plugin), kMeasureRate);
    out.hasMeter = out.meters.indices().gainReduction >= 0;
    const int32_t gr = out.meters.indices().gainReduction;
    plugin.start();
    const int64_t latency = std::max<int32_t>(0, plugin.latency());
    out.meters.start(gr >= 0 ? plugin.parameter(gr) : 0.0f, 0.0f, 0.0f);
    // Both pointer lists cover the larger pin count; inputs past the first two are never filled
    // with signal.
    const auto pins = size_t(std::max(plugin.numInputs(), plugin.numOutputs()));
    std::vector<std::vector<float>> in(pins, std::vector<float>(size_t(blockSize))), outBuffers = in;
    std::vector<float*> inPointers, outPointers;
    for (size_t i = 0; i < pins; ++i) inPointers.push_back(in[i].data()), outPointers.push_back(outBuffers[i].data());
    // With 48000 samples, a latency of 100 and blocks of 512, 48100 samples are run: 93 full
    // blocks and a last one of 484.
    const int64_t total = int64_t(signal.size()) + latency;
    for (int64_t start = 0; start < total; start += blockSize) {
        const int32_t n = int32_t(std::min<int64_t>(blockSize, total - start));
        for (int32_t i = 0; i < n; ++i)
            in[0][size_t(i)] = in[1][size_t(i)] = start + i < int64_t(signal.size()) ? signal[size_t(start + i)] : 0.0f;
        plugin.process(inPointers.data(), outPointers.data(), n);
        out.meters.addBlock(plugin.blockReports());
        for (int32_t i = 0; i < n; ++i) {
            // The latency may end inside a block: at 100 samples and blocks of 48, two blocks are
            // dropped whole, then four samples of the third.
            if (start + i < latency) continue;
            out.left.push_back(outBuffers[0][size_t(i)]);
            out.right.push_back(outBuffers[1][size_t(i)]);
        }
    }
    plugin.stop();
    if (gr >= 0) out.finalGainReductionDb = std::clamp(double(plugin.parameter(gr)), 0.0, 1.0) * kGainReductionRangeDb;
    return out;
}

// Mean square of both channels over [from, to).
double meanSquare(const Rendered& r, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += double(r.left[i]) * r.left[i] + double(r.right[i]) * r.right[i];
    // Divides by two values per frame; an empty range gives 0, which sineLevelDb turns into its
    // floor of -200.
    return to > from ? sum / double(2 * (to - from)) : 0.0;
}

// A sine whose level changes only at whole periods, so that every sample of a period
// has the same amplitude.
std::vector<float> sine(size_t frames, const std::function<double(size_t period)>& levelDb) {
    std::vector<float> out(frames);
    // The phase comes from the position within the period, so it does not drift over long signals
    // and each period starts at zero.
    for (size_t i = 0; i < frames; ++i)
        out[i] = float(dbToAmplitude(levelDb(i / kPeriod)) * std::sin(2.0 * kPi * double(i % kPeriod) / kPeriod));
    return out;
}

// Rounds to whole periods: 0.25 s gives 250 periods, 12000 samples.
size_t framesOf(double seconds) { return size_t(std::lround(seconds * kMeasureRate / kPeriod)) * kPeriod; }

// Quotes a field only when it needs it: a,"b" becomes "a,""b""".
std::string csvText(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

CurvePoint measureLevel(const PluginLibrary& library, int32_t blockSize, const Configure& configure, double inputDb) {
    const size_t settle = framesOf(kSettleSeconds), window = framesOf(kMeasureSeconds);
    const Rendered r = renderThrough(library, blockSize, configure, sine(settle + window, [&](size_t) { return inputDb; }));
    return {inputDb, sineLevelDb(meanSquare(r, settle, settle + window)), r.finalGainReductionDb, r.hasMeter};
}

// Calls configure from several threads at once, so it must tolerate that.
Curve measureCurve(const PluginLibrary& library, int32_t blockSize, const Configure& configure, std::string label) {
    Curve curve;
    curve.label = std::move(label);
    // From -60 to 12 in steps of 2 is 36 steps, hence 37 points. The vector gets its full size
    // before the threads start, so each level writes its own slot without a lock.
    const int count = int(std::lround((kCurveHighestDb - kCurveLowestDb) / kCurveStepDb)) + 1;
    curve.points.resize(size_t(count));
    // Each level in an instance of its own, so several run at once.
    std::atomic<int> next{0};
    std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
    auto work = [&] {
        for (int k; (k = next++) < count;) {
            try {
                curve.points[size_t(k)] = measureLevel(library, blockSize, configure, kCurveLowestDb + k * kCurveStepDb);
            } catch (...) {
                // An exception leaving a thread would end the program, so it is kept by level; the
                // remaining levels still run.
                failures[size_t(k)] = std::current_exception();
            }
        }
    };
    // hardware_concurrency may return 0. The calling thread is one of the workers, so the pool
    // holds one fewer.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    // Only after every thread has joined; the failure at the lowest level wins.
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    curve.hasMeter = curve.points.front().meter;
    return curve;
}

StepResponse measureStep(const PluginLibrary& library, const Configure& configure, StepLevels levels) {
    StepResponse step;
    step.levels = levels;
    // In periods: 1000 and 3000 with the default times. The high level includes the first and
    // excludes the second.
    const size_t up = framesOf(step.upAt) / kPeriod, down = framesOf(step.downAt) / kPeriod;
    auto levelAt = [&](size_t period) { return period >= up && period < down ? levels.highDb : levels.lowDb; };
    const Rendered r = renderThrough(library, kPeriod, configure, sine(framesOf(step.duration), levelAt));
    step.meters = r.meters;
    for (size_t p = 0; (p + 1) * kPeriod <= r.left.size(); ++p)
        step.windows.push_back({double(p * kPeriod) / kMeasureRate, levelAt(p),
                                sineLevelDb(meanSquare(r, p * kPeriod, (p + 1) * kPeriod))});
    // 0.95 s to 1 s is 50 periods, ending just before the step; an output of -26 for an input of
    // -24 gives -2.
    const size_t restFrom = framesOf(step.upAt - 0.05);
    step.restingGainDb = sineLevelDb(meanSquare(r, restFrom, up * kPeriod)) - levels.lowDb;
    return step;
}

std::string curveCsv(const std::vector<Curve>& curves) {
    std::string out = "mode,input_dbfs,output_dbfs,gain_db,gain_reduction_db\n";
    char line[160];
    for (const Curve& curve : curves)
        for (const CurvePoint& p : curve.points) {
            // The label is added outside the fixed buffer, as its length is not bounded.
            std::snprintf(line, sizeof line, ",%.1f,%.4f,%.4f,%.4f\n", p.inputDb, p.outputDb, p.outputDb - p.inputDb,
                          p.gainReductionDb);
            out += csvText(curve.label) + line;
        }
    return out;
}

std::string stepCsv(const StepResponse& step) {
    // One row per period; the meter column holds the reading in effect at that time.
    std::string out = "time_s,input_dbfs,output_dbfs,gain_db,gain_reduction_db\n";
    const std::vector<MeterRow>& rows = step.meters.rows();
    // Carried over between windows, so both lists are walked once; this relies on times that
    // ascend. With rows at 0, 0.010 and 0.020, a window at 0.015 takes the one at 0.010.
    size_t row = 0;
    char line[160];
    for (const StepWindow& w : step.windows) {
        while (row + 1 < rows.size() && rows[row + 1].time <= w.time) ++row;
        const double meter = rows.empty() ? 0.0 : rows[row].gainReductionDb;
        std::snprintf(line, sizeof line, "%.6f,%.1f,%.4f,%.4f,%.4f\n", w.time, w.inputDb, w.outputDb,
                      w.outputDb - w.inputDb, meter);
        out += line;
    }
    return out;
}

}  // namespace render
