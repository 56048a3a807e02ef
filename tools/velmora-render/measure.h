// Measurements through the loaded plug-in, each from renders of generated 1 kHz sines
// at 48 kHz (48 samples to a period, so that whole periods make the windows):
// - the static transfer curve: one fresh instance per input level, a steady sine for
//   kSettleSeconds, then the output level over the last kMeasureSeconds and the
//   plug-in's gain-reduction meter as it stands at the end;
// - the step response: a sine at a low level, a step up to a high level and back down,
//   the output level in windows of one period and the meter's reports over time.
// Levels are those of sines: 0 dBFS is a full-scale sine (RMS times the square root
// of 2), for the input and the output alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "meters.h"
#include "vst_host.h"

namespace render {

constexpr double kMeasureRate = 48000.0;
constexpr double kSineHz = 1000.0;
constexpr int kPeriod = 48;  // samples of one sine period at kMeasureRate
constexpr double kSettleSeconds = 4.0;
constexpr double kMeasureSeconds = 0.25;
constexpr double kCurveLowestDb = -60.0, kCurveHighestDb = 12.0, kCurveStepDb = 2.0;

// Runs on each new instance before it is switched on: presets and settings.
using Configure = std::function<void(PluginInstance&)>;

struct CurvePoint {
    double inputDb;
    double outputDb;
    double gainReductionDb;  // the plug-in's meter; 0 without one
    bool meter;              // whether the plug-in has one
};

struct Curve {
    std::string label;  // the mode it was measured in ("Limit"); empty for the settings as given
    bool hasMeter = false;
    std::vector<CurvePoint> points;
};

// The output level of a steady sine at the given input level.
CurvePoint measureLevel(const PluginLibrary& library, int32_t blockSize, const Configure& configure, double inputDb);
// Every level from kCurveLowestDb to kCurveHighestDb, several instances at a time.
Curve measureCurve(const PluginLibrary& library, int32_t blockSize, const Configure& configure, std::string label);

struct StepLevels {
    double lowDb = -24.0, highDb = 6.0;
};

struct StepWindow {
    double time;      // seconds from the start: the window's first sample
    double inputDb;
    double outputDb;  // over one period
};

struct StepResponse {
    StepLevels levels;
    double upAt = 1.0, downAt = 3.0, duration = 5.0;  // seconds
    std::vector<StepWindow> windows;
    MeterTrace meters{{}, kMeasureRate};
    // The gain (output over input level) over the last 50 ms before the step up.
    double restingGainDb = 0.0;
};

// In blocks of one period, so that the meter's reports are placed to within 1 ms.
StepResponse measureStep(const PluginLibrary& library, const Configure& configure, StepLevels levels);

std::string curveCsv(const std::vector<Curve>& curves);
std::string stepCsv(const StepResponse& step);

}  // namespace render
