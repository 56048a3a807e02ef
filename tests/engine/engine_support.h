// In-process helpers for the engine tests: an engine with a recording host callback,
// and blocks of audio driven straight into Velmora::process.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/velmora.h"

namespace enginetest {

struct Report {
    int32_t index;
    float value;
};

// The automate reports an in-process engine sent, in order.
struct Recorder {
    std::vector<Report> reports;
    int32_t otherCalls = 0;
};

inline Recorder*& activeRecorder() {
    static Recorder* recorder = nullptr;
    return recorder;
}

inline intptr_t recordingCallback(AEffect*, int32_t opcode, int32_t index, intptr_t, void*, float opt) {
    Recorder* r = activeRecorder();
    if (!r) return 0;
    if (opcode == audioMasterAutomate)
        r->reports.push_back({index, opt});
    else
        ++r->otherCalls;
    return 0;
}

// An engine linked to a recording host, prepared at a rate. Heap-allocated: the engine
// is large.
struct EngineFixture {
    explicit EngineFixture(double rate = 44100.0) : engine(new velmora::Velmora()) {
        activeRecorder() = &recorder;
        engine->effect = &record;
        engine->hostCallback = &recordingCallback;
        engine->prepare(512, rate);
        engine->sampleRate = rate;
        engine->prepared = true;
    }
    ~EngineFixture() {
        if (activeRecorder() == &recorder) activeRecorder() = nullptr;
        delete engine;
    }
    EngineFixture(const EngineFixture&) = delete;
    EngineFixture& operator=(const EngineFixture&) = delete;

    velmora::Velmora& operator*() { return *engine; }
    velmora::Velmora* operator->() { return engine; }

    // One block straight into process (no flush-to-zero wrapper), stereo by default.
    void run(std::vector<float>& in0, std::vector<float>& in1, std::vector<float>& out0,
             std::vector<float>& out1) {
        float* inputs[2] = {in0.data(), in1.data()};
        float* outputs[2] = {out0.data(), out1.data()};
        velmora::ProcessContext ctx;
        ctx.inputs = inputs;
        ctx.outputs = outputs;
        ctx.numInputs = 2;
        ctx.numOutputs = 2;
        ctx.numFrames = static_cast<int32_t>(in0.size());
        engine->process(ctx);
    }
    void runSilence(int32_t frames) {
        std::vector<float> a(frames), b(frames), c(frames), d(frames);
        run(a, b, c, d);
    }

    velmora::Velmora* engine;
    AEffect record{};
    Recorder recorder;
};

}  // namespace enginetest
