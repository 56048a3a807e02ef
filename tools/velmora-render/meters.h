// The meter trace: the plug-in's reports of its gain-reduction and clip-indicator
// parameters ("Gain Red.", "Input Clip", "Output Clip"), found by name. Gain reduction
// is a 0..30 dB meter: the reported normalised value times 30.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vst_host.h"

namespace render {

constexpr double kGainReductionRangeDb = 30.0;

struct MeterIndices {
    int32_t gainReduction = -1;
    int32_t inputClip = -1;
    int32_t outputClip = -1;
    bool any() const { return gainReduction >= 0 || inputClip >= 0 || outputClip >= 0; }
};

MeterIndices findMeters(PluginInstance& plugin);

// One row: the meter state after a group of reports.
struct MeterRow {
    double time;  // seconds: start of the block in which the reports came
    double gainReductionDb;
    bool inputClip;
    bool outputClip;
};

class MeterTrace {
public:
    MeterTrace(MeterIndices indices, double sampleRate) : indices_(indices), sampleRate_(sampleRate) {}

    // The values before the first block (read from the plug-in).
    void start(float gainReduction, float inputClip, float outputClip);
    // The reports of one block. Reports of distinct meters in a block make one row; a
    // meter reported again in the same block starts another row.
    void addBlock(std::span<const ParameterReport> reports);

    const MeterIndices& indices() const { return indices_; }
    const std::vector<MeterRow>& rows() const { return rows_; }
    int64_t reportCount() const { return reportCount_; }

    // Over [0, duration]: the largest reading and the time-weighted average.
    double largestGainReductionDb(double duration) const;
    double averageGainReductionDb(double duration) const;
    // Times an indicator went from off to on.
    int inputClipEvents() const;
    int outputClipEvents() const;

    std::string csv() const;

private:
    MeterIndices indices_;
    double sampleRate_;
    std::vector<MeterRow> rows_;
    int64_t reportCount_ = 0;
};

}  // namespace render
