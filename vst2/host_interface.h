// The functions the effect record carries, and the creation of an instance around a
// plug-in object. Nothing here lets an exception out towards the host.
#pragma once

#include <cstdint>

#include "framework/plugin.h"
#include "platform/vst2.h"

namespace velmora::host {

using PluginFactory = Plugin* (*)();

// Creates the object with `factory`, allocates and fills its record, links the two.
// Null when the host refuses the version query or memory cannot be had.
AEffect* openInstance(audioMasterCallback hostCallback, PluginFactory factory) noexcept;

intptr_t dispatcher(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                    float opt) noexcept;
void setParameter(AEffect* effect, int32_t index, float value) noexcept;
float getParameter(AEffect* effect, int32_t index) noexcept;
void processReplacing(AEffect* effect, float** inputs, float** outputs, int32_t numFrames) noexcept;

inline Plugin* pluginOf(AEffect* effect) noexcept {
    return effect ? static_cast<Plugin*>(effect->object) : nullptr;
}

}  // namespace velmora::host
