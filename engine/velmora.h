// The product: a stereo compressor with a switchable limit mode around the modelled
// gain cell. Its identity and parameters, sample-rate setup and reset, block
// processing, the oversampled channel path and the control-rate metering.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/block_kernel.h"
#include "engine/halfband_oversampler.h"
#include "framework/plugin.h"
#include "model/cell_model.h"

namespace velmora {

// Host parameter indices.
enum VelmoraParameter : int32_t {
    kInput = 0,
    kThreshold = 1,
    kOutput = 2,
    kMode = 3,
    kGainReduction = 4,
    kInputClip = 5,
    kOutputClip = 6,
    kVelmoraParameterCount = 7,
};
// The controls come first (Input, Threshold, Output, Mode), the meters after them.
constexpr int32_t kControlCount = kGainReduction;

// Limit mode when trunc(2 * mode + 0.0001) >= 1 in float, that is from a stored value of
// about 0.49995 up. Written as the comparison the truncation implies, without the
// conversion, so that any cell content is defined (NaN: Compress).
inline bool limitModeSelected(float storedMode) { return std::fma(storedMode, 2.0f, 0.0001f) >= 1.0f; }

class Velmora final : public Plugin {
public:
    Velmora();

    void prepare(int32_t maxBlockSize, double sampleRate) override;
    void reset() override;
    void process(ProcessContext& context) override;
    bool parameterTextOverride(int32_t index, std::string& text, float plainValue) override;
    // The name of the block kernel chosen for this processor.
    const char* processingKernel() const override;

    // Turns the peak cell denominator and the clip countdowns into the meter
    // parameters and reports changes to the host.
    void updateMeters();

    // Engine state, in this order.
    CellModel cellModel{};
    CellChannelState channelState[2]{};
    HalfbandOversampler oversampler[2]{};
    double detectorDrive = 0.0;
    double inputGain = 1.0;
    double outputGain = 1.0;
    double gainPeak = 1.0;
    double meterFast = 0.0;
    double meterSlow = 0.0;
    int32_t meterCounter = 0;
    int32_t meterPeriod = 735;
    int32_t clipHoldLength = 66150;
    int32_t inputClipHold = 0;
    int32_t outputClipHold = 0;
    bool snapSmoothing = true;
    bool announcePending = false;
    float bypassSnapshot[kVelmoraParameterCount] = {};
    int64_t silentRun = 0;
    int32_t silenceLength = 8192;
    bool bypassed = false;
    // The compilation of the frame loop that renders the blocks, chosen at construction
    // from what the processor has (engine/block_kernel.h); tests may set any other entry
    // of the table that runs here.
    const BlockKernelVariant* blockKernel = &chooseBlockKernel();
};

}  // namespace velmora
