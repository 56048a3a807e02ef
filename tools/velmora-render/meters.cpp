/*
 * Turns the reports a plug-in sends about its meters into a stepped record over time and works out
 * figures from it. The meters' parameter indices are looked up first and given to the trace; one
 * call lays the row for time 0, then each block of reports appends to the rows. The readers take a
 * row as holding until the next one begins, so blocks must be added in time order: nothing here
 * sorts them.
 */
#include "meters.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace render {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Clamped before scaling, so 0.5 gives 15 dB and 1.2 gives 30 dB, not 36.
double toDb(float normalised) { return std::clamp(double(normalised), 0.0, 1.0) * kGainReductionRangeDb; }

}  // namespace

MeterIndices findMeters(PluginInstance& plugin) {
    MeterIndices found;
    for (int32_t i = 0; i < plugin.numParams(); ++i) {
        const std::string name = lower(plugin.parameterName(i));
        // The "< 0" test keeps the first parameter that bears a name; a later one with the same
        // name is passed over. A meter that is not found stays at -1.
        if (found.gainReduction < 0 && (name == "gain red." || name == "gain reduction")) found.gainReduction = i;
        if (found.inputClip < 0 && name == "input clip") found.inputClip = i;
        if (found.outputClip < 0 && name == "output clip") found.outputClip = i;
    }
    return found;
}

void MeterTrace::start(float gainReduction, float inputClip, float outputClip) {
    rows_.clear();
    rows_.push_back({0.0, toDb(gainReduction), inputClip >= 0.5f, outputClip >= 0.5f});
}

void MeterTrace::addBlock(std::span<const ParameterReport> reports) {
    bool open = false;  // a row for this block is being filled
    bool seen[3] = {false, false, false};
    for (const ParameterReport& report : reports) {
        int which;
        if (report.index == indices_.gainReduction)
            which = 0;
        else if (report.index == indices_.inputClip)
            which = 1;
        else if (report.index == indices_.outputClip)
            which = 2;
        else
            continue;
        ++reportCount_;
        // Gain, input clip, gain again in one block make two rows with the same time: the first
        // holds the first two reports, the second starts as its copy and takes the new gain.
        if (!open || seen[which]) {
            // Copying the last row carries over the meters that are not reported this time.
            MeterRow row = rows_.empty() ? MeterRow{0.0, 0.0, false, false} : rows_.back();
            row.time = double(report.blockStart) / sampleRate_;
            rows_.push_back(row);
            open = true;
            seen[0] = seen[1] = seen[2] = false;
        }
        seen[which] = true;
        MeterRow& row = rows_.back();
        if (which == 0) row.gainReductionDb = toDb(report.value);
        if (which == 1) row.inputClip = report.value >= 0.5f;
        if (which == 2) row.outputClip = report.value >= 0.5f;
    }
}

double MeterTrace::largestGainReductionDb(double duration) const {
    double largest = 0.0;
    for (const MeterRow& row : rows_)
        if (row.time <= duration) largest = std::max(largest, row.gainReductionDb);
    return largest;
}

double MeterTrace::averageGainReductionDb(double duration) const {
    if (duration <= 0.0 || rows_.empty()) return 0.0;
    double area = 0.0;
    for (size_t i = 0; i < rows_.size(); ++i) {
        // Both ends are cut at the duration, so rows past it add no area. With 0 dB from 0 s, 6 dB
        // from 1 s and a duration of 3 s, the result is (1 * 0 + 2 * 6) / 3 = 4 dB.
        const double from = std::min(rows_[i].time, duration);
        const double to = i + 1 < rows_.size() ? std::min(rows_[i + 1].time, duration) : duration;
        if (to > from) area += (to - from) * rows_[i].gainReductionDb;
    }
    return area / duration;
}

int MeterTrace::inputClipEvents() const {
    int events = 0;
    for (size_t i = 1; i < rows_.size(); ++i)
        if (rows_[i].inputClip && !rows_[i - 1].inputClip) ++events;
    // Row 0 has no row before it to compare with, so an indicator already on there counts as one
    // event.
    if (!rows_.empty() && rows_[0].inputClip) ++events;
    return events;
}

int MeterTrace::outputClipEvents() const {
    int events = 0;
    for (size_t i = 1; i < rows_.size(); ++i)
        if (rows_[i].outputClip && !rows_[i - 1].outputClip) ++events;
    if (!rows_.empty() && rows_[0].outputClip) ++events;
    return events;
}

std::string MeterTrace::csv() const {
    std::string out = "time_s,gain_reduction_db,input_clip,output_clip\n";
    char line[128];
    for (const MeterRow& row : rows_) {
        std::snprintf(line, sizeof line, "%.6f,%.4f,%d,%d\n", row.time, row.gainReductionDb, row.inputClip ? 1 : 0,
                      row.outputClip ? 1 : 0);
        out += line;
    }
    return out;
}

}  // namespace render
