// A small LV2 host for the tests: loads the built bundle's library with dlopen, takes
// its descriptor through lv2_descriptor and drives instances through the descriptor's
// functions, every port connected to storage of its own unless a test says otherwise.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <lv2/core/lv2.h>

namespace lv2host {

// Port indices of the published layout.
enum Port : uint32_t {
    kInL = 0, kInR, kOutL, kOutR,
    kInput, kThreshold, kOutput, kMode,
    kGainReduction, kInputClip, kOutputClip,
    kLatency,
    kPortCount,
};

inline const char* const kPluginUri = "urn:fallowmere:velmora";

using DescriptorFunction = const LV2_Descriptor* (*)(uint32_t);

// The library's entry, loaded once per test process.
inline DescriptorFunction descriptorFunction() {
    static DescriptorFunction entry = [] {
        void* library = dlopen(VELMORA_LV2_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "cannot load %s: %s\n", VELMORA_LV2_PLUGIN_PATH, dlerror());
            std::abort();
        }
        auto function = reinterpret_cast<DescriptorFunction>(dlsym(library, "lv2_descriptor"));
        if (!function) {
            std::fprintf(stderr, "no lv2_descriptor in %s\n", VELMORA_LV2_PLUGIN_PATH);
            std::abort();
        }
        return function;
    }();
    return entry;
}

inline const LV2_Descriptor* descriptor() { return descriptorFunction()(0); }

// One instance with its control ports (the inputs at their published defaults).
class Instance {
public:
    explicit Instance(double rate = 44100.0) {
        handle_ = descriptor()->instantiate(descriptor(), rate, VELMORA_LV2_BUNDLE_PATH, features_);
        if (!handle_) return;
        for (uint32_t p = kInput; p < kPortCount; ++p) connect(p, &controls[p]);
    }
    ~Instance() {
        if (handle_) descriptor()->cleanup(handle_);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    explicit operator bool() const { return handle_ != nullptr; }

    void connect(uint32_t port, float* data) { descriptor()->connect_port(handle_, port, data); }
    void connectAudio(float* inL, float* inR, float* outL, float* outR) {
        connect(kInL, inL);
        connect(kInR, inR);
        connect(kOutL, outL);
        connect(kOutR, outR);
    }
    void activate() { descriptor()->activate(handle_); }
    void run(uint32_t frames) { descriptor()->run(handle_, frames); }
    void deactivate() { descriptor()->deactivate(handle_); }

    // Port storage, by index; the audio entries are unused.
    float controls[kPortCount] = {0, 0, 0, 0, /* input */ 0, /* threshold */ 0, /* output */ 0,
                                  /* mode */ 0, -1, -1, -1, -1};

private:
    const LV2_Feature* const features_[1] = {nullptr};
    LV2_Handle handle_ = nullptr;
};

// Renders a stereo signal in blocks of `block` frames through separate buffers and
// gives the output; after each run `afterRun` sees the instance (meter ports).
template <typename AfterRun>
std::vector<float> render(Instance& instance, const std::vector<float>& left, const std::vector<float>& right,
                          uint32_t block, AfterRun afterRun, std::vector<float>* rightOut = nullptr) {
    const size_t frames = left.size();
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    std::vector<float> out(frames), outRight(frames);
    instance.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    for (size_t start = 0; start < frames; start += block) {
        const auto n = static_cast<uint32_t>(frames - start < block ? frames - start : block);
        for (uint32_t i = 0; i < n; ++i) {
            inL[i] = left[start + i];
            inR[i] = right[start + i];
        }
        instance.run(n);
        for (uint32_t i = 0; i < n; ++i) {
            out[start + i] = outL[i];
            outRight[start + i] = outR[i];
        }
        afterRun(instance);
    }
    if (rightOut) *rightOut = outRight;
    return out;
}

inline std::vector<float> render(Instance& instance, const std::vector<float>& left,
                                 const std::vector<float>& right, uint32_t block,
                                 std::vector<float>* rightOut = nullptr) {
    return render(instance, left, right, block, [](Instance&) {}, rightOut);
}

}  // namespace lv2host
