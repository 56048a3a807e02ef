// One LV2 instance around the engine object. run() drives the same Plugin the VST 2
// boundary drives, through the framework's own entry points: control-port values are
// set as plain values (the mapping a typed value takes), the block goes through the
// framework's block wrapper, and afterwards the meter cells are copied into the meter
// ports as plain values. There is no host callback: the engine's host reports are
// skipped.
#include "lv2/descriptor.h"

#include <cmath>
#include <memory>

#include "lv2/ports.h"

namespace velmora::lv2 {

namespace {

struct Instance {
    std::unique_ptr<Plugin> plugin;
    float* audio[kAudioPortCount] = {};
    float* parameterPorts[kParameterPortCount] = {};
    float* latencyPort = nullptr;
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const*) {
    // Every rate-derived coefficient would be non-finite.
    if (!(std::isfinite(rate) && rate > 0.0)) return nullptr;
    try {
        auto instance = std::make_unique<Instance>();
        instance->plugin.reset(createPluginInstance());
        if (!instance->plugin) return nullptr;
        instance->plugin->sampleRate = rate;
        return instance.release();
    } catch (...) {
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto* instance = static_cast<Instance*>(handle);
    if (!instance) return;
    auto* buffer = static_cast<float*>(data);
    if (port < kAudioPortCount)
        instance->audio[port] = buffer;
    else if (port < kLatencyPort)
        instance->parameterPorts[port - kFirstParameterPort] = buffer;
    else if (port == kLatencyPort)
        instance->latencyPort = buffer;
}

void activate(LV2_Handle handle) {
    auto* instance = static_cast<Instance*>(handle);
    if (!instance) return;
    try {
        instance->plugin->resume();
    } catch (...) {
    }
}

void run(LV2_Handle handle, uint32_t sampleCount) {
    auto* instance = static_cast<Instance*>(handle);
    if (!instance) return;
    Plugin& plugin = *instance->plugin;
    try {
        // The moment a VST 2 host sets its parameters before the block.
        for (int32_t k = 0; k < kFirstMeterParameter; ++k)
            if (const float* port = instance->parameterPorts[k]) plugin.setParameterPlain(k, *port);

        if (sampleCount > 0) {
            float* inputs[2] = {instance->audio[kInputLeft], instance->audio[kInputRight]};
            float* outputs[2] = {instance->audio[kOutputLeft], instance->audio[kOutputRight]};
            // The block wrapper takes a signed count; a longer run goes in pieces.
            uint32_t done = 0;
            while (done < sampleCount) {
                const uint32_t left = sampleCount - done;
                const auto frames = static_cast<int32_t>(left < 0x40000000u ? left : 0x40000000u);
                float* in[2] = {inputs[0] ? inputs[0] + done : nullptr, inputs[1] ? inputs[1] + done : nullptr};
                float* out[2] = {outputs[0] ? outputs[0] + done : nullptr, outputs[1] ? outputs[1] + done : nullptr};
                plugin.processBlock(in, out, frames);
                done += static_cast<uint32_t>(frames);
            }
        }
    } catch (...) {
        // The engine's audio path does not throw; should anything, the block is lost,
        // not the host.
    }

    for (int32_t k = kFirstMeterParameter; k < kParameterPortCount; ++k)
        if (float* port = instance->parameterPorts[k])
            *port = plugin.parameters[static_cast<size_t>(k)].toPlain(plugin.parameterValue(k));
    if (instance->latencyPort) *instance->latencyPort = static_cast<float>(plugin.latency);
}

void deactivate(LV2_Handle) {
    // Switching off keeps the state; the next activate resets it.
}

void cleanup(LV2_Handle handle) { delete static_cast<Instance*>(handle); }

const void* extensionData(const char*) { return nullptr; }

const LV2_Descriptor kDescriptor = {
    kPluginUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData,
};

}  // namespace

const LV2_Descriptor* descriptor() noexcept { return &kDescriptor; }

}  // namespace velmora::lv2
