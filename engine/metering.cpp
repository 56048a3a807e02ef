// Control-rate metering: the gain-reduction reading and the two clip indicators, as
// output parameters reported to the host about 60 times a second.
#include <cmath>

#include "engine/velmora.h"

namespace velmora {

namespace {

// Normalised values that differ by more than this are a change worth reporting.
constexpr float kReportStep = 0.00001f;

}  // namespace

void Velmora::updateMeters() {
    const int32_t count = parameterCount();

    // Gain reduction in dB from the largest cell denominator, capped at the 30 dB range
    // (a NaN reads as 30).
    double g = 20.0 * std::log10(gainPeak);
    if (!(g < 30.0)) g = 30.0;
    // Two one-pole stages per update (factors 0.32 and 0.26).
    meterFast = std::fma(g - meterFast, 0.32, meterFast);
    meterSlow = std::fma(meterFast - meterSlow, 0.26, meterSlow);
    // Steps of 1/8 dB over the 30 dB range of "gr".
    const double reading = std::round(meterSlow * 8.0) / 240.0;

    // A reading that moved is stored (clamped to 0..1, when the parameter exists) and
    // reported to the host; an unchanged one sends nothing.
    auto report = [&](int32_t index, float value) {
        const float stored = index < count ? parameterValue(index) : 0.0f;
        if (!(std::fabs(stored - value) > kReportStep)) return;
        const float normalised = clampNormalised(value);
        if (index < count) {
            storeParameterValue(index, normalised);
            parameterChanged(index, parameters[static_cast<size_t>(index)].toPlain(normalised));
        }
        if (hostCallback && effect) hostCallback(effect, audioMasterAutomate, index, 0, nullptr, normalised);
    };
    report(kGainReduction, static_cast<float>(reading));
    report(kInputClip, inputClipHold != 0 ? 1.0f : 0.0f);
    report(kOutputClip, outputClipHold != 0 ? 1.0f : 0.0f);

    meterCounter = 0;
    gainPeak = 1.0;
}

}  // namespace velmora
