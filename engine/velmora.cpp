// The product's identity, audio configuration and parameter set.
#include "engine/velmora.h"

#include "engine/identity.h"

namespace velmora {

namespace {

Parameter decibelParameter(const char* id, const char* name, float minValue, float maxValue) {
    Parameter p;
    p.id = id;
    p.name = name;
    p.unit = "dB";
    p.minValue = minValue;
    p.maxValue = maxValue;
    p.defaultValue = 0.0f;
    p.decimals = 1;
    return p;
}

Parameter indicatorParameter(const char* id, const char* name) {
    Parameter p;
    p.kind = ParameterKind::Toggle;
    p.id = id;
    p.name = name;
    return p;
}

}  // namespace

Velmora::Velmora() {
    effectName = identity::kEffectName;
    vendorName = identity::kVendorName;
    uniqueId = identity::kUniqueId;
    version = identity::kVersion;
    isSynth = false;
    numInputs = 2;
    numOutputs = 2;
    receivesMidi = false;
    sendsMidi = false;
    latency = 31;  // the oversampled path's delay, at every sample rate
    tailSize = 1;

    addParameter(decibelParameter("input", "Input", -24.0f, 24.0f));
    addParameter(decibelParameter("threshold", "Threshold", -40.0f, 0.0f));
    addParameter(decibelParameter("output", "Output", -30.0f, 18.0f));
    std::vector<std::string> modes{"Compress", "Limit"};
    addParameter(makeChoiceParameter("mode", "Mode", modes, 0));
    addParameter(decibelParameter("gr", "Gain Red.", 0.0f, 30.0f));
    addParameter(indicatorParameter("inclip", "Input Clip"));
    addParameter(indicatorParameter("outclip", "Output Clip"));
}

// The mode text names the mode the engine is in, by the engine's own test on the stored
// value (Limit from about 0.49995 up), not by the choice mapping.
bool Velmora::parameterTextOverride(int32_t index, std::string& text, float) {
    if (index != kMode) return false;
    text = limitModeSelected(parameterValue(kMode)) ? "Limit" : "Compress";
    return true;
}

// The block kernel's name, as our tools show it.
const char* Velmora::processingKernel() const { return blockKernel->name; }

Plugin* createPluginInstance() { return new Velmora(); }

}  // namespace velmora
