// An in-process plug-in for what the product's engine does not show at the boundary:
// it records the framework's calls into its hooks (prepare, reset, parameter changes,
// extra state), can be told to fail for lack of memory, and lets a test give it
// programs, MIDI flags and parameters of any shape. It is opened and driven through
// the same record and dispatcher as the built plug-in, linked from velmora_core.
#pragma once

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vst2/host_interface.h"

namespace testplugin {

using velmora::Parameter;
using velmora::ParameterKind;

struct ParameterChange {
    int32_t index;
    float plain;
};

class RecordingPlugin final : public velmora::Plugin {
public:
    // "input" and "output" as the product has them (dB, one decimal), and "mode".
    RecordingPlugin() {
        effectName = "Recorder";
        vendorName = "Tests";
        numInputs = 2;
        numOutputs = 2;
        addParameter(decibel("input", "Input", -24.0f, 24.0f));
        addParameter(decibel("output", "Output", -30.0f, 18.0f));
        std::vector<std::string> modes{"Compress", "Limit"};
        addParameter(velmora::makeChoiceParameter("mode", "Mode", modes, 0));
    }
    ~RecordingPlugin() override {
        if (destroyed) *destroyed = true;
    }

    static Parameter decibel(const char* id, const char* name, float minValue, float maxValue) {
        Parameter p;
        p.id = id;
        p.name = name;
        p.unit = "dB";
        p.minValue = minValue;
        p.maxValue = maxValue;
        p.decimals = 1;
        return p;
    }

    void prepare(int32_t maxBlockSize, double rate) override {
        log.push_back("prepare " + std::to_string(maxBlockSize) + " " + std::to_string(static_cast<long>(rate)));
    }
    void reset() override { log.push_back("reset"); }
    void process(velmora::ProcessContext& context) override {
        log.push_back("process");
        blockMidi.assign(context.midiEvents, context.midiEvents + context.numMidiEvents);
    }
    void parameterChanged(int32_t index, float plain) override { changes.push_back({index, plain}); }
    void saveExtraState(std::vector<uint8_t>& bytes) override {
        if (failSave) throw std::bad_alloc();
        bytes.insert(bytes.end(), extraToSave.begin(), extraToSave.end());
    }
    void loadExtraState(const uint8_t* bytes, uint32_t byteCount) override {
        loadedExtra.emplace_back(bytes, bytes + byteCount);
    }
    void stateRestored(uint32_t byteCount) override { restored.push_back(byteCount); }
    bool parameterTextOverride(int32_t index, std::string& text, float plain) override {
        if (failText) throw std::bad_alloc();
        if (index != overrideIndex) return false;
        overrideTextOnEntry = text;
        overridePlain = plain;
        text = "custom";
        return true;
    }

    bool* destroyed = nullptr;
    bool failSave = false;
    bool failText = false;
    int32_t overrideIndex = -1;
    std::string overrideTextOnEntry = "not called";
    float overridePlain = -1.0f;
    std::vector<uint8_t> extraToSave;
    std::vector<std::string> log;
    std::vector<ParameterChange> changes;
    std::vector<std::vector<uint8_t>> loadedExtra;
    std::vector<uint32_t> restored;
    std::vector<velmora::MidiMessage> blockMidi;
};

// One RecordingPlugin opened through the framework's record, without a host callback.
class Opened {
public:
    Opened() : effect_(velmora::host::openInstance(nullptr, [] {
                   return static_cast<velmora::Plugin*>(new RecordingPlugin());
               })) {}
    ~Opened() { close(); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    RecordingPlugin& plugin() const { return *static_cast<RecordingPlugin*>(effect_->object); }
    AEffect* effect() const { return effect_; }
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                      float opt = 0.0f) {
        return velmora::host::dispatcher(effect_, opcode, index, value, ptr, opt);
    }
    void process(int32_t frames) {
        std::vector<float> a(static_cast<size_t>(frames)), b(static_cast<size_t>(frames));
        float* io[2] = {a.data(), b.data()};
        velmora::host::processReplacing(effect_, io, io, frames);
    }
    void close() {
        if (effect_) {
            dispatch(effClose);
            effect_ = nullptr;
        }
    }

private:
    AEffect* effect_;
};

}  // namespace testplugin
