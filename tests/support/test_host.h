// A small VST 2 host for the tests: loads the built plug-in with dlopen, creates
// instances through VSTPluginMain with a recording host callback, and drives them
// through the effect record. Recording uses fixed storage, so that nothing the host
// does allocates while a block runs.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/fp_mode.h"
#include "platform/vst2.h"

namespace testhost {

struct HostCall {
    AEffect* effect;
    int32_t opcode;
    int32_t index;
    intptr_t value;
    void* ptr;
    float opt;
    bool flushToZero;  // the processor's flush-to-zero mode during the call
};

struct Host {
    static constexpr int kMaxCalls = 1 << 16;
    HostCall calls[kMaxCalls];
    std::atomic<int> callCount{0};
    intptr_t versionAnswer = 2400;
    VstTimeInfo* timeInfo = nullptr;  // answered to audioMasterGetTime
    intptr_t (*extra)(Host&, AEffect*, int32_t, int32_t, intptr_t, void*, float) = nullptr;

    void clear() { callCount.store(0); }
    int count(int32_t opcode) const {
        int n = 0;
        for (int i = 0; i < callCount.load(); ++i)
            if (calls[i].opcode == opcode) ++n;
        return n;
    }
    // The calls with one opcode, in order.
    std::vector<HostCall> callsOf(int32_t opcode) const {
        std::vector<HostCall> out;
        for (int i = 0; i < callCount.load(); ++i)
            if (calls[i].opcode == opcode) out.push_back(calls[i]);
        return out;
    }
};

inline Host*& activeHost() {
    static Host* host = nullptr;
    return host;
}

inline intptr_t hostCallback(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                             float opt) {
    Host* host = activeHost();
    if (!host) return 0;
    const int slot = host->callCount.fetch_add(1);
    if (slot < Host::kMaxCalls)
        host->calls[slot] = {effect, opcode, index, value, ptr, opt, velmora::fp::flushToZeroEnabled()};
    if (host->extra) return host->extra(*host, effect, opcode, index, value, ptr, opt);
    switch (opcode) {
        case audioMasterVersion:
            return host->versionAnswer;
        case audioMasterGetTime:
            return reinterpret_cast<intptr_t>(host->timeInfo);
        default:
            return 0;
    }
}

// The plug-in library, loaded once per test process.
inline VstPluginMainProc pluginMain() {
    static VstPluginMainProc entry = [] {
        void* library = dlopen(VELMORA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "cannot load %s: %s\n", VELMORA_PLUGIN_PATH, dlerror());
            std::abort();
        }
        auto main = reinterpret_cast<VstPluginMainProc>(dlsym(library, "VSTPluginMain"));
        if (!main) {
            std::fprintf(stderr, "no VSTPluginMain in %s\n", VELMORA_PLUGIN_PATH);
            std::abort();
        }
        return main;
    }();
    return entry;
}

// One plug-in instance driven through its record; closes it when done.
class Instance {
public:
    explicit Instance(Host& host) : host_(host) {
        activeHost() = &host;
        effect_ = pluginMain()(&hostCallback);
    }
    ~Instance() { close(); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    AEffect* effect() const { return effect_; }
    explicit operator bool() const { return effect_ != nullptr; }

    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                      float opt = 0.0f) {
        return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
    }
    void set(int32_t index, float value) { effect_->setParameter(effect_, index, value); }
    float get(int32_t index) { return effect_->getParameter(effect_, index); }
    void process(float** inputs, float** outputs, int32_t frames) {
        effect_->processReplacing(effect_, inputs, outputs, frames);
    }
    // Sample rate, block size and switch-on, as hosts do before the first block.
    void start(float sampleRate = 44100.0f, intptr_t blockSize = 512) {
        dispatch(effSetSampleRate, 0, 0, nullptr, sampleRate);
        dispatch(effSetBlockSize, 0, blockSize);
        dispatch(effMainsChanged, 0, 1);
    }
    void close() {
        if (effect_) {
            dispatch(effClose);
            effect_ = nullptr;
        }
    }

private:
    Host& host_;
    AEffect* effect_ = nullptr;
};

// Stereo buffers for one block.
struct StereoBlock {
    explicit StereoBlock(int32_t frames)
        : frames(frames), in0(frames), in1(frames), out0(frames), out1(frames) {
        inputs[0] = in0.data();
        inputs[1] = in1.data();
        outputs[0] = out0.data();
        outputs[1] = out1.data();
    }
    int32_t frames;
    std::vector<float> in0, in1, out0, out1;
    float* inputs[2];
    float* outputs[2];
};

}  // namespace testhost
