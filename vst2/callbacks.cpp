// The record's parameter and audio callbacks.
#include <cmath>

#include "vst2/host_interface.h"

namespace velmora {
namespace host {

void setParameter(AEffect* effect, int32_t index, float value) noexcept {
    Plugin* plugin = pluginOf(effect);
    if (index < 0 || !plugin || index >= plugin->parameterCount()) return;
    // A value that is not a number never reaches a cell: the engine's gains would turn
    // into NaN until the parameter moved again.
    if (std::isnan(value)) return;
    value = clampNormalised(value);
    plugin->storeParameterValue(index, value);
    try {
        plugin->parameterChanged(index, plugin->parameters[static_cast<size_t>(index)].toPlain(value));
    } catch (...) {
    }
}

float getParameter(AEffect* effect, int32_t index) noexcept {
    Plugin* plugin = pluginOf(effect);
    if (index < 0 || !plugin || index >= plugin->parameterCount()) return 0.0f;
    return plugin->parameterValue(index);
}

void processReplacing(AEffect* effect, float** inputs, float** outputs, int32_t numFrames) noexcept {
    Plugin* plugin = pluginOf(effect);
    if (numFrames < 1 || !plugin) return;
    try {
        plugin->processBlock(inputs, outputs, numFrames);
    } catch (...) {
        // The engine's audio path does not throw; should anything, the block is lost,
        // not the host.
    }
}

}  // namespace host
}  // namespace velmora
