/*
 * Builds the record a host drives from a freshly made plug-in object. Counts, latency and identity
 * are copied once, so later changes to the object do not reach the record by themselves.
 */
#include <cstdlib>

#include "vst2/host_interface.h"

namespace velmora::host {

AEffect* openInstance(audioMasterCallback hostCallback, PluginFactory factory) noexcept {
    // Asked before the factory runs, so a refusal leaves nothing to free; a null callback skips
    // the query.
    if (hostCallback && hostCallback(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;

    Plugin* plugin = nullptr;
    try {
        plugin = factory();
    } catch (...) {
        return nullptr;  // the new-expression has released the partly built object
    }
    if (!plugin) return nullptr;

    // Zeroed memory leaves every field not assigned below at zero.
    auto* effect = static_cast<AEffect*>(std::calloc(1, sizeof(AEffect)));
    if (!effect) {
        delete plugin;
        return nullptr;
    }
    effect->magic = kEffectMagic;
    effect->dispatcher = &dispatcher;
    effect->setParameter = &setParameter;
    effect->getParameter = &getParameter;
    effect->processReplacing = &processReplacing;
    // An empty program list is still reported as one program.
    effect->numPrograms = plugin->programs.empty() ? 1 : static_cast<int32_t>(plugin->programs.size());
    effect->numParams = plugin->parameterCount();
    effect->numInputs = plugin->numInputs;
    effect->numOutputs = plugin->numOutputs;
    effect->flags = effFlagsCanReplacing | effFlagsProgramChunks | (plugin->isSynth ? effFlagsIsSynth : 0);
    effect->initialDelay = plugin->latency;
    effect->ioRatio = 1.0f;
    effect->object = plugin;
    effect->uniqueID = plugin->uniqueId;
    effect->version = plugin->version;

    // The factory and parameterCount() have already run without these links.
    plugin->effect = effect;
    plugin->hostCallback = hostCallback;
    return effect;
}

}  // namespace velmora::host
