/*
 * Streams an audio file through a plug-in block by block and measures both sides on the way.
 * renderFile sets up the plug-in, starts it, reads its latency and then loops: read, split into
 * channels, process, drop the latency, measure, write. When the latency is removed, silence is fed
 * in after the input to push out the tail, so the output is as long as the input. The output is
 * committed as the very last step, so a Failure or an interrupt before that leaves it uncommitted.
 * The signal handler shares just one flag with the loop.
 */
#include "render.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>

#include "audio_files.h"
#include "failure.h"

namespace render {

namespace {

// The handler does nothing but set this flag, and renderFile looks at it once per block. It is
// never reset, so after a signal any later render in the same process stops at its first block
// too.
volatile std::sig_atomic_t interrupted = 0;

void onSignal(int) { interrupted = 1; }

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Draws over a single terminal line. It stays silent when standard error is redirected, and when
// the total is zero, which would otherwise be divided by. The destructor wipes the line, so a
// Failure leaving renderFile does not leave half a bar behind.
class ProgressBar {
public:
    ProgressBar(bool enabled, int64_t total, int sampleRate)
        : enabled_(enabled && isatty(STDERR_FILENO) && total > 0), total_(total), rate_(sampleRate) {}
    ~ProgressBar() { clear(); }
    void update(int64_t done) {
        if (!enabled_) return;
        const auto now = Clock::now();
        // Redraws at most ten times a second; the first call always draws because drawn_ is still
        // false.
        if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        drawn_ = true;
        // Capped at 1 so that the bar stays within its width if more frames arrive than announced.
        // 30 of 120 frames give 0.25, which is 10 of the 40 marks.
        const double fraction = std::min(1.0, double(done) / double(total_));
        constexpr int kWidth = 40;
        char bar[kWidth + 1];
        const int full = int(fraction * kWidth);
        for (int i = 0; i < kWidth; ++i) bar[i] = i < full ? '#' : '.';
        bar[kWidth] = 0;
        std::fprintf(stderr, "\r[%s] %3d%%  %.1f / %.1f s", bar, int(fraction * 100.0), double(done) / rate_,
                     double(total_) / rate_);
        std::fflush(stderr);
    }
    void clear() {
        if (enabled_ && drawn_) std::fprintf(stderr, "\r%*s\r", 72, "");
        drawn_ = false;
    }

private:
    bool enabled_;
    int64_t total_;
    int rate_;
    bool drawn_ = false;
    Clock::time_point last_{};
};

}  // namespace

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Frames must arrive in ascending order, since a closed window is not reopened. A jump ahead
// closes every window in between, the skipped ones as zeros: with 441 frames per window, frame
// 1000 belongs to window 2, so windows 0 and 1 are closed first.
void LevelTrack::add(int64_t frame, float magnitudeSquared, float magnitude) {
    const int64_t index = frame / windowFrames;
    while (index > windowIndex_) finish();
    windowSum_ += magnitudeSquared;
    windowPeak_ = std::max(windowPeak_, magnitude);
    ++windowCount_;
}

// Besides add, the end of the render calls this once to close the last, usually partial, window.
// Its RMS divides by the frames actually seen, so a short window is not understated. An empty
// track ends up with one zero window.
void LevelTrack::finish() {
    peak.push_back(windowPeak_);
    rms.push_back(windowCount_ ? float(std::sqrt(windowSum_ / double(windowCount_))) : 0.0f);
    windowSum_ = 0.0;
    windowPeak_ = 0.0f;
    windowCount_ = 0;
    ++windowIndex_;
}

RenderResult renderFile(const PluginLibrary& library, const RenderSettings& settings,
                        const std::function<void(PluginInstance&)>& configure) {
    if (sameFile(settings.input, settings.output))
        throw Failure("the output " + settings.output + " is the input file; choose another name");
    InputFile input(settings.input);
    const int channels = input.channels();
    const int rate = input.sampleRate();

    PluginInstance plugin(library, double(rate), settings.blockSize);
    RenderResult result;
    result.pluginName = plugin.effectName();
    if (result.pluginName.empty()) result.pluginName = plugin.productName();
    // Runs before the pin counts, meters and latency are read, so these reflect the configured
    // plug-in.
    configure(plugin);

    const int32_t pluginIn = plugin.numInputs();
    const int32_t pluginOut = plugin.numOutputs();
    if (pluginOut < 1) throw Failure("the plug-in has no audio outputs");
    if (channels == 2 && (pluginIn < 2 || pluginOut < 2))
        throw Failure("the plug-in has " + std::to_string(pluginIn) + " inputs and " + std::to_string(pluginOut) +
                      " outputs; a stereo file needs two of each");

    result.sampleRate = rate;
    result.channels = channels;
    result.inputFormat = input.info().format;
    result.outputFormat = outputFormatFor(result.inputFormat, channels, rate);
    result.aligned = !settings.keepLatency;
    result.meters = MeterTrace(findMeters(plugin), double(rate));
    // Windows of 10 ms, 441 frames at 44100 Hz. The minimum of 1 matters because LevelTrack::add
    // divides by it.
    const int64_t window = std::max<int64_t>(1, std::lround(rate * 0.01));
    result.inputTrack.windowFrames = window;
    result.outputTrack.windowFrames = window;

    OutputFile output(settings.output, result.outputFormat, channels, rate);
    if (const std::string other = otherContainerByExtension(settings.output, result.outputFormat); !other.empty())
        std::fprintf(stderr, "velmora-render: note: %s is written as %s (the input's container), not %s\n",
                     settings.output.c_str(), describeFormat(result.outputFormat).c_str(), other.c_str());

    // Buffers: one per plug-in pin; a mono file feeds the first two inputs alike.
    const int32_t block = settings.blockSize;
    // At least two, because the loop fills the second input buffer even for a mono file and a
    // one-input plug-in. Inputs past the second stay silent.
    const size_t pins = size_t(std::max({pluginIn, pluginOut, 2}));
    std::vector<std::vector<float>> inBuffers(pins, std::vector<float>(size_t(block), 0.0f));
    std::vector<std::vector<float>> outBuffers(pins, std::vector<float>(size_t(block), 0.0f));
    std::vector<float*> inPointers(pins), outPointers(pins);
    for (size_t i = 0; i < pins; ++i) {
        inPointers[i] = inBuffers[i].data();
        outPointers[i] = outBuffers[i].data();
    }
    std::vector<float> interleaved(size_t(block) * size_t(channels));
    std::vector<float> written(size_t(block) * size_t(channels));

    plugin.start();
    const int32_t reportedLatency = plugin.latency();
    if (reportedLatency < 0 || reportedLatency > 100 * rate)
        throw Failure("the plug-in reports an unusable latency of " + std::to_string(reportedLatency) + " samples");
    result.latency = reportedLatency;
    // Frames still to discard at the start and frames of silence still to feed at the end. With
    // latency 600, blocks of 512 and 1000 input frames, the plug-in gets 512, 488, 512 and 88
    // frames; the first 600 are dropped and 1000 remain.
    int64_t toDrop = result.aligned ? reportedLatency : 0;
    int64_t toFlush = toDrop;
    {
        const MeterIndices& m = result.meters.indices();
        // A negative index means the plug-in has no such meter, and the trace then starts from 0.
        result.meters.start(m.gainReduction >= 0 ? plugin.parameter(m.gainReduction) : 0.0f,
                            m.inputClip >= 0 ? plugin.parameter(m.inputClip) : 0.0f,
                            m.outputClip >= 0 ? plugin.parameter(m.outputClip) : 0.0f);
    }

    ProgressBar progress(settings.progress, input.frames(), rate);
    const auto started = Clock::now();
    double pluginSeconds = 0.0;
    int64_t inputFrames = 0, outputFrames = 0;
    bool inputDone = false;
    while (true) {
        if (interrupted) throw Failure("interrupted; nothing written");
        int64_t n = 0;
        bool flushing = false;
        if (!inputDone) {
            n = input.read(interleaved.data(), block);
            // A short read marks the end. If the length is a multiple of the block size, the last
            // read returns 0 and the same pass goes straight on to flushing.
            if (n < block) inputDone = true;
        }
        if (n == 0) {
            if (toFlush == 0) break;
            n = std::min<int64_t>(block, toFlush);
            toFlush -= n;
            flushing = true;
            std::fill(interleaved.begin(), interleaved.end(), 0.0f);
        }
        for (int64_t i = 0; i < n; ++i) {
            if (channels == 1) {
                const float x = interleaved[size_t(i)];
                inBuffers[0][size_t(i)] = x;
                inBuffers[1][size_t(i)] = x;
                // Flushed silence is left out of the input levels, which would otherwise show a
                // lower RMS than the file has.
                if (!flushing) {
                    result.input.add(x);
                    result.inputTrack.add(inputFrames + i, x * x, std::fabs(x));
                }
            } else {
                const float l = interleaved[size_t(2 * i)], r = interleaved[size_t(2 * i + 1)];
                inBuffers[0][size_t(i)] = l;
                inBuffers[1][size_t(i)] = r;
                if (!flushing) {
                    result.input.add(l);
                    result.input.add(r);
                    // The mean of both channels' squares but the larger of their peaks: 0.6 and
                    // 0.2 give 0.2 and 0.6.
                    result.inputTrack.add(inputFrames + i, 0.5f * (l * l + r * r), std::max(std::fabs(l), std::fabs(r)));
                }
            }
        }
        if (!flushing) inputFrames += n;

        const auto before = Clock::now();
        plugin.process(inPointers.data(), outPointers.data(), int32_t(n));
        pluginSeconds += secondsSince(before);
        result.meters.addBlock(plugin.blockReports());

        // A block that lies wholly within the latency is skipped entirely and writes 0 frames.
        // Dropped frames are neither measured nor checked for NaN.
        const int64_t skip = std::min(toDrop, n);
        toDrop -= skip;
        int64_t count = 0;
        for (int64_t i = skip; i < n; ++i, ++count) {
            float l = outBuffers[0][size_t(i)];
            float r = pluginOut >= 2 ? outBuffers[1][size_t(i)] : l;
            if (!std::isfinite(l) || !std::isfinite(r)) {
                char at[32];
                // position() is taken as already past this block, hence the - n. The time counts
                // from the start of the plug-in's stream, so it includes the latency.
                std::snprintf(at, sizeof at, "%.3f", double(plugin.position() - n + i) / rate);
                throw Failure("the plug-in produced a non-finite sample (NaN or infinity) at " + std::string(at) +
                              " s at " + std::to_string(rate) + " Hz; nothing written");
            }
            if (channels == 1) {
                // Averaging keeps the level when both outputs carry the same signal: 0.5 and 0.5
                // give 0.5.
                const float m = pluginOut >= 2 ? 0.5f * (l + r) : l;
                written[size_t(count)] = m;
                result.output.add(m);
                result.outputTrack.add(outputFrames + count, m * m, std::fabs(m));
            } else {
                written[size_t(2 * count)] = l;
                written[size_t(2 * count + 1)] = r;
                result.output.add(l);
                result.output.add(r);
                result.outputTrack.add(outputFrames + count, 0.5f * (l * l + r * r), std::max(std::fabs(l), std::fabs(r)));
            }
        }
        output.write(written.data(), count);
        outputFrames += count;
        progress.update(inputFrames);
    }
    // Taken before stop and commit, so neither counts towards the render time.
    result.wallSeconds = secondsSince(started);
    result.pluginSeconds = pluginSeconds;
    progress.clear();
    plugin.stop();
    result.frames = inputFrames;
    result.droppedReports = plugin.droppedReports();
    // Without these calls the last window of each track would be missing.
    result.inputTrack.finish();
    result.outputTrack.finish();
    output.commit();
    return result;
}

}  // namespace render
