// Rendering one file through one plug-in instance: the file is read in blocks,
// processed, and written through a temporary file; levels, meter reports and timing
// are gathered on the way.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "meters.h"
#include "vst_host.h"

namespace render {

struct RenderSettings {
    std::string input;
    std::string output;
    int32_t blockSize = 512;
    bool keepLatency = false;  // write the raw stream instead of the aligned one
    bool progress = false;     // a progress bar on standard error
};

// Peak and mean square over every sample of every channel.
struct Level {
    double peak = 0.0;
    double sumSquares = 0.0;
    int64_t samples = 0;
    void add(float x) {
        const double v = x;
        const double a = v < 0 ? -v : v;
        if (a > peak) peak = a;
        sumSquares += v * v;
        ++samples;
    }
    double rms() const { return samples ? std::sqrt(sumSquares / double(samples)) : 0.0; }
};

// Levels in windows of windowFrames frames, for the plot.
struct LevelTrack {
    int64_t windowFrames = 1;
    std::vector<float> peak;
    std::vector<float> rms;
    void add(int64_t frame, float magnitudeSquared, float magnitude);
    void finish();

private:
    double windowSum_ = 0.0;
    float windowPeak_ = 0.0f;
    int64_t windowCount_ = 0;
    int64_t windowIndex_ = 0;
};

struct RenderResult {
    std::string pluginName;
    int sampleRate = 0;
    int channels = 0;
    int64_t frames = 0;  // input frames (the output has as many)
    int inputFormat = 0;
    int outputFormat = 0;
    int32_t latency = 0;
    bool aligned = true;
    Level input, output;
    LevelTrack inputTrack, outputTrack;
    MeterTrace meters{{}, 1.0};
    double wallSeconds = 0.0;
    double pluginSeconds = 0.0;
    int64_t droppedReports = 0;
    double duration() const { return sampleRate ? double(frames) / sampleRate : 0.0; }
};

// configure runs on the new instance before it is switched on (presets, settings);
// it may throw Failure, and then nothing is written.
RenderResult renderFile(const PluginLibrary& library, const RenderSettings& settings,
                        const std::function<void(PluginInstance&)>& configure);

// Set by SIGINT and SIGTERM: the render stops and removes its temporary file.
void installInterruptHandlers();

}  // namespace render
