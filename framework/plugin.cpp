#include "framework/plugin.h"

#include <cmath>

namespace velmora {

// The lists own every descriptor, cell and program; releasing them is all there is.
Plugin::~Plugin() = default;

void Plugin::prepare(int32_t, double) {}
void Plugin::reset() {}
void Plugin::parameterChanged(int32_t, float) {}
void Plugin::saveExtraState(std::vector<uint8_t>&) {}
void Plugin::loadExtraState(const uint8_t*, uint32_t) {}
void Plugin::stateRestored(uint32_t) {}
bool Plugin::parameterTextOverride(int32_t, std::string&, float) { return false; }
const char* Plugin::processingKernel() const { return ""; }

int32_t Plugin::addParameter(const Parameter& parameter) {
    // Make room first, so that a failure leaves both lists as they were.
    parameters.reserve(parameters.size() + 1);
    parameterValues.reserve(parameterValues.size() + 1);
    auto cell = std::make_unique<std::atomic<float>>(parameter.toNormalised(parameter.defaultValue));
    parameters.push_back(parameter);
    parameterValues.push_back(std::move(cell));
    return static_cast<int32_t>(parameters.size()) - 1;
}

void Plugin::resume() {
    if (!prepared) {
        prepare(blockSize, sampleRate);
        prepared = true;
    }
    reset();
    midiInCount = 0;
}

void Plugin::setParameterPlain(int32_t index, float plainValue) {
    if (index < 0 || index >= parameterCount()) return;
    const Parameter& p = parameters[static_cast<size_t>(index)];
    const float n = clampNormalised(p.toNormalised(plainValue));
    if (std::isnan(n)) return;  // never stored
    storeParameterValue(index, n);
    parameterChanged(index, p.toPlain(n));
}

}  // namespace velmora
