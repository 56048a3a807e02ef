// The dispatcher: every request that is not a parameter access or an audio block.
// Answers are 1 for a request done, 0 for a refused or unhandled one, and -1 only as
// the negative answer to a capability question. Host records are built on the stack
// and copied out, so a host buffer needs no particular alignment.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vst2/host_interface.h"

namespace velmora {

void Plugin::setProgram(int32_t index) {
    if (index < 0 || programs.empty() || index >= static_cast<int32_t>(programs.size())) return;
    currentProgram = index;
    const Program& program = programs[static_cast<size_t>(index)];
    for (size_t i = 0; i < parameters.size() && i < program.values.size(); ++i) {
        const float n = clampNormalised(parameters[i].toNormalised(program.values[i]));
        if (std::isnan(n)) continue;  // never stored
        storeParameterValue(static_cast<int32_t>(i), n);
        parameterChanged(static_cast<int32_t>(i), parameters[i].toPlain(n));
    }
    resetPending.store(true, std::memory_order_release);
}

namespace {

// Bytes that carry a short MIDI message after status byte s: program change and channel
// pressure carry one data byte, the other channel messages (and running-status data
// bytes) two; of the system messages song position has two, time code and song select
// one, the rest none.
uint8_t midiMessageSize(uint8_t s) {
    if (s < 0xF0) return (s >= 0xC0 && s <= 0xDF) ? 2 : 3;
    if (s == 0xF2) return 3;
    if (s == 0xF1 || s == 0xF3) return 2;
    return 1;
}

}  // namespace

void Plugin::queueMidiEvents(const VstEvents* events) {
    if (!events) return;
    // The block holds as many pointers as it counts, beyond the declared two.
    VstEvent* const* list = events->events;
    for (int32_t e = 0; e < events->numEvents; ++e) {
        const VstEvent* event = list[e];
        if (!event || event->type != kVstMidiType) continue;  // system exclusive and others
        if (midiInCount >= kMidiQueueSize) return;  // the rest of the block is lost
        const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
        MidiMessage& m = midiIn[midiInCount];
        m.deltaFrames = midi->deltaFrames < 0 ? 0 : midi->deltaFrames;
        for (int b = 0; b < 3; ++b) m.data[b] = static_cast<uint8_t>(midi->midiData[b]);
        m.size = midiMessageSize(m.data[0]);
        ++midiInCount;
    }
}

namespace host {

namespace {

// At most `limit` characters of source, then a zero byte: the destination holds
// limit + 1 bytes. A null source gives an empty text.
void copyText(void* destination, const char* source, size_t limit) {
    char* out = static_cast<char*>(destination);
    size_t n = 0;
    if (source)
        for (; n < limit && source[n] != '\0'; ++n) out[n] = source[n];
    out[n] = '\0';
}

// Host buffer limits, in characters before the terminating zero.
constexpr size_t kProgramNameLimit = 24;
constexpr size_t kParameterTextLimit = 31;  // name, label and display: 32-byte buffers
constexpr size_t kEffectNameLimit = 32;
constexpr size_t kVendorTextLimit = 64;
constexpr size_t kPropertiesLabelLimit = 63;
constexpr size_t kPropertiesShortLabelLimit = 7;

constexpr intptr_t kVstVersion = 2400;
constexpr intptr_t kMidiChannels = 16;

bool validParameter(const Plugin& plugin, int32_t index) {
    return index >= 0 && index < plugin.parameterCount();
}

// Truncation toward zero, held within int32 (NaN gives 0).
int32_t truncateToInt32(float value) {
    if (!(value == value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The C library's cut at size - 1 characters is the intended limit for the labels.
void formatPinLabel(char* out, size_t size, const char* format, const char* word, int32_t number) {
    if (std::snprintf(out, size, format, word, static_cast<int>(number)) < 0) out[0] = '\0';
}

intptr_t pinProperties(void* ptr, int32_t index, int32_t pinCount, const char* word) {
    if (index < 0 || index >= pinCount || !ptr) return 0;
    VstPinProperties pin;
    std::memset(&pin, 0, sizeof pin);
    formatPinLabel(pin.label, sizeof pin.label, "%s %d", word, index + 1);
    formatPinLabel(pin.shortLabel, sizeof pin.shortLabel, "%s%d", word, index + 1);
    // Pins pair up as stereo pairs from pin 0; an odd last pin is mono.
    pin.flags = kVstPinIsActive;
    if (index % 2 == 0 && index + 1 < pinCount) pin.flags |= kVstPinIsStereo;
    std::memcpy(ptr, &pin, sizeof pin);
    return 1;
}

intptr_t parameterProperties(const Plugin& plugin, void* ptr, int32_t index) {
    if (!validParameter(plugin, index) || !ptr) return 0;
    const Parameter& p = plugin.parameters[static_cast<size_t>(index)];
    VstParameterProperties properties;
    std::memset(&properties, 0, sizeof properties);
    copyText(properties.label, p.name.c_str(), kPropertiesLabelLimit);
    copyText(properties.shortLabel, p.name.c_str(), kPropertiesShortLabelLimit);
    switch (p.kind) {
        case ParameterKind::Integer:
        case ParameterKind::Choice:
            properties.flags |= kVstParameterUsesIntegerMinMax | kVstParameterUsesIntStep;
            properties.minInteger = truncateToInt32(p.minValue);
            properties.maxInteger = truncateToInt32(p.maxValue);
            properties.stepInteger = 1;
            properties.largeStepInteger = 1;
            break;
        case ParameterKind::Toggle:
            properties.flags |= kVstParameterIsSwitch;
            break;
        case ParameterKind::Continuous:
            break;
    }
    std::memcpy(ptr, &properties, sizeof properties);
    return 1;
}

intptr_t canDo(const Plugin& plugin, const char* text) {
    if (!text) return 0;
    const bool receives = plugin.isSynth || plugin.receivesMidi;
    if (std::strcmp(text, "receiveVstEvents") == 0 || std::strcmp(text, "receiveVstMidiEvent") == 0)
        return receives ? 1 : -1;
    if (std::strcmp(text, "sendVstEvents") == 0 || std::strcmp(text, "sendVstMidiEvent") == 0)
        return plugin.sendsMidi ? 1 : -1;
    if (std::strcmp(text, "receiveVstTimeInfo") == 0) return 1;
    if (std::strcmp(text, "bypass") == 0 || std::strcmp(text, "offline") == 0) return -1;
    return 0;
}

intptr_t dispatch(Plugin& plugin, AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                  void* ptr, float opt) {
    switch (opcode) {
        case effClose:
            delete &plugin;
            std::free(effect);  // calloc'd when the instance was opened
            return 0;
        case effSetProgram:
            plugin.setProgram(static_cast<int32_t>(value));
            return 0;
        case effGetProgram:
            return plugin.currentProgram;
        case effGetProgramName: {
            if (!ptr) return 0;
            const char* name = "";
            if (plugin.programs.empty())
                name = "Default";
            else if (plugin.currentProgram >= 0 &&
                     plugin.currentProgram < static_cast<int32_t>(plugin.programs.size()))
                name = plugin.programs[static_cast<size_t>(plugin.currentProgram)].name.c_str();
            copyText(ptr, name, kProgramNameLimit);
            return 0;
        }
        case effGetParamLabel:
            if (validParameter(plugin, index) && ptr)
                copyText(ptr, plugin.parameters[static_cast<size_t>(index)].unit.c_str(), kParameterTextLimit);
            return 0;
        case effGetParamDisplay:
            if (!validParameter(plugin, index) || !ptr) return 0;
            try {
                const std::string text = plugin.parameterDisplayText(index);
                copyText(ptr, text.c_str(), kParameterTextLimit);
            } catch (...) {
                copyText(ptr, nullptr, kParameterTextLimit);  // no memory for the text
            }
            return 0;
        case effGetParamName:
            if (validParameter(plugin, index) && ptr)
                copyText(ptr, plugin.parameters[static_cast<size_t>(index)].name.c_str(), kParameterTextLimit);
            return 0;
        case effSetSampleRate:
            // A rate that is not a positive finite number would make every rate-derived
            // coefficient non-finite: refused, the instance stays as it was.
            if (!(std::isfinite(opt) && opt > 0.0f)) return 0;
            plugin.sampleRate = static_cast<double>(opt);
            plugin.prepared = false;
            return 0;
        case effSetBlockSize:
            plugin.blockSize = static_cast<int32_t>(value);
            plugin.prepared = false;
            return 0;
        case effMainsChanged:
            if (value != 0) plugin.resume();  // switching off keeps the state
            return 0;
        case effGetChunk: {
            if (!ptr) return 0;
            // Bank and program chunks are the same; the index is ignored.
            const std::vector<uint8_t>& chunk = plugin.getStateChunk();
            void* address = const_cast<uint8_t*>(chunk.data());
            std::memcpy(ptr, &address, sizeof address);
            return static_cast<intptr_t>(chunk.size());
        }
        case effSetChunk:
            return plugin.setStateChunk(ptr, value) ? 1 : 0;
        case effProcessEvents:
            plugin.queueMidiEvents(static_cast<const VstEvents*>(ptr));
            return 1;
        case effCanBeAutomated:
            return validParameter(plugin, index) && plugin.parameters[static_cast<size_t>(index)].automatable ? 1 : 0;
        case effString2Parameter: {
            if (!validParameter(plugin, index) || !ptr) return 0;
            float plain = 0.0f;
            if (!parseParameterText(plugin.parameters[static_cast<size_t>(index)], static_cast<const char*>(ptr), plain))
                return 0;
            plugin.setParameterPlain(index, plain);
            return 1;
        }
        case effGetProgramNameIndexed: {
            if (index < 0) return 0;
            const char* name = nullptr;
            if (plugin.programs.empty()) {
                if (index != 0) return 0;
                name = "Default";
            } else {
                if (index >= static_cast<int32_t>(plugin.programs.size())) return 0;
                name = plugin.programs[static_cast<size_t>(index)].name.c_str();
            }
            if (ptr) copyText(ptr, name, kProgramNameLimit);
            return 1;
        }
        case effGetInputProperties:
            return pinProperties(ptr, index, plugin.numInputs, "In");
        case effGetOutputProperties:
            return pinProperties(ptr, index, plugin.numOutputs, "Out");
        case effGetPlugCategory:
            return plugin.isSynth ? kPlugCategSynth : kPlugCategEffect;
        case effGetEffectName:
            if (ptr) copyText(ptr, plugin.effectName, kEffectNameLimit);
            return 1;
        case effGetVendorString:
            if (ptr) copyText(ptr, plugin.vendorName, kVendorTextLimit);
            return 1;
        case effGetProductString:
            if (ptr) copyText(ptr, plugin.effectName, kVendorTextLimit);  // the product is the effect
            return 1;
        case effGetVendorVersion:
            return plugin.version;
        case effCanDo:
            return canDo(plugin, static_cast<const char*>(ptr));
        case effGetTailSize:
            return plugin.tailSize;
        case effGetParameterProperties:
            return parameterProperties(plugin, ptr, index);
        case effGetVstVersion:
            return kVstVersion;
        case effSetProcessPrecision:
            return value == kVstProcessPrecision32 ? 1 : 0;
        case effGetNumMidiInputChannels:
            return plugin.isSynth || plugin.receivesMidi ? kMidiChannels : 0;
        case effGetNumMidiOutputChannels:
            return plugin.sendsMidi ? kMidiChannels : 0;
        default:
            // Among them program renaming (4), the editor (13, 14) and bypass (44).
            return 0;
    }
}

}  // namespace

intptr_t dispatcher(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                    float opt) noexcept {
    Plugin* plugin = pluginOf(effect);
    if (!plugin || opcode < 1 || opcode > 79) return 0;
    try {
        return dispatch(*plugin, effect, opcode, index, value, ptr, opt);
    } catch (...) {
        // No memory for a chunk, or an engine hook failed: refused, the instance stays.
        return 0;
    }
}

}  // namespace host
}  // namespace velmora
