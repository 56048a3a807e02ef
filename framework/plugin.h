// The framework base of every instance: host links, identity, parameters and their
// value cells, sample rate and block size, the pending-reset flag, the chunk buffer
// and the MIDI queues, and the engine hooks as virtual operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/parameter.h"
#include "platform/vst2.h"

namespace velmora {

// One short MIDI message with its frame offset inside the block.
struct MidiMessage {
    int32_t deltaFrames = 0;  // never negative
    uint8_t data[3] = {0, 0, 0};
    uint8_t size = 0;  // meaningful bytes of data, 1..3
};

// A stored preset: a name and the plain value of each parameter by index.
struct Program {
    std::string name;
    std::vector<float> values;
};

// What one process call receives; valid only during that call.
struct ProcessContext {
    float** inputs = nullptr;   // the host's array, as it came (may be null)
    float** outputs = nullptr;  // likewise
    int32_t numInputs = 0;      // the object's counts, not the host's
    int32_t numOutputs = 0;
    int32_t numFrames = 0;
    const MidiMessage* midiEvents = nullptr;
    int32_t numMidiEvents = 0;
    double sampleRate = 44100.0;
    bool hasTransport = false;
    bool isPlaying = false;
    bool isRecording = false;
    bool isLooping = false;
    bool tempoValid = false;
    bool ppqValid = false;
    double tempo = 120.0;          // beats per minute
    double ppqPosition = 0.0;      // quarter notes
    double barStartPosition = 0.0;  // quarter notes
    double loopStart = 0.0;
    double loopEnd = 0.0;
    double samplePosition = 0.0;   // samples
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
};

constexpr int32_t kMidiQueueSize = 1024;

// Room for kMidiQueueSize event pointers behind the published two-entry header.
struct HostEventBlock {
    int32_t numEvents;
    intptr_t reserved;
    VstEvent* events[kMidiQueueSize];
};

class Plugin {
public:
    Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Engine hooks, in slot order.
    virtual ~Plugin();
    virtual void prepare(int32_t maxBlockSize, double sampleRate);
    virtual void reset();
    virtual void process(ProcessContext& context) = 0;
    virtual void parameterChanged(int32_t index, float plainValue);
    virtual void saveExtraState(std::vector<uint8_t>& bytes);
    virtual void loadExtraState(const uint8_t* bytes, uint32_t byteCount);
    virtual void stateRestored(uint32_t byteCount);
    virtual bool parameterTextOverride(int32_t index, std::string& text, float plainValue);
    // The name of the processing kernel this instance chose for the processor it runs
    // on, for our own tools (never the host): they ask it through the record's object
    // pointer once they know the record is this product's, built with this slot (see
    // kQueryMark). Default: an empty text.
    virtual const char* processingKernel() const;

    // Parameters.
    int32_t addParameter(const Parameter& parameter);
    int32_t parameterCount() const { return static_cast<int32_t>(parameters.size()); }
    // The cell of parameter index (valid index only): one relaxed 32-bit access each.
    float parameterValue(int32_t index) const {
        return parameterValues[static_cast<size_t>(index)]->load(std::memory_order_relaxed);
    }
    void storeParameterValue(int32_t index, float normalised) {
        parameterValues[static_cast<size_t>(index)]->store(normalised, std::memory_order_relaxed);
    }

    // Audio callbacks.
    void processBlock(float** inputs, float** outputs, int32_t numFrames);

    // Dispatcher operations.
    void setProgram(int32_t index);
    void setParameterPlain(int32_t index, float plainValue);
    void resume();
    void queueMidiEvents(const VstEvents* events);
    std::string parameterDisplayText(int32_t index);

    // State chunk.
    const std::vector<uint8_t>& getStateChunk();
    bool setStateChunk(const void* data, intptr_t byteCount);

    // Members, in declaration order.
    AEffect* effect = nullptr;
    audioMasterCallback hostCallback = nullptr;
    const char* effectName = "";
    const char* vendorName = "";
    int32_t uniqueId = 0;
    int32_t version = 0;
    bool isSynth = false;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    bool receivesMidi = false;
    bool sendsMidi = false;
    int32_t latency = 0;
    int32_t tailSize = 0;
    std::vector<Parameter> parameters;
    std::vector<std::unique_ptr<std::atomic<float>>> parameterValues;
    std::vector<Program> programs;
    int32_t currentProgram = 0;
    double sampleRate = 44100.0;
    int32_t blockSize = 128;
    bool prepared = false;
    std::atomic<bool> resetPending{false};
    std::vector<uint8_t> chunkBuffer;
    MidiMessage midiIn[kMidiQueueSize];
    int32_t midiInCount = 0;
    MidiMessage midiOut[kMidiQueueSize];
    VstMidiEvent hostMidiEvents[kMidiQueueSize];
    VstEvent* hostEventPointers[kMidiQueueSize];
    HostEventBlock hostEvents;
    int32_t midiOutCount = 0;
    // Marks builds whose Plugin has processingKernel(): a tool reads it before calling
    // that slot, so that an older build of the same product (same identity, shorter
    // table of virtual operations) is never asked.
    static constexpr uint64_t kQueryMark = 0x6b65726e656c3f31ull;  // "kernel?1"
    uint64_t queryMark = kQueryMark;
};

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Creates the engine object of this product (defined by the engine).
Plugin* createPluginInstance();

}  // namespace velmora
