// The LV2 plug-in's identity and port layout. Ports 0..3 are the stereo audio, then
// one control port per engine parameter in the parameter table's order (the host-set
// gains and mode as inputs, the engine's meters as outputs), then the latency output.
// Published URIs, symbols and indices never change.
#pragma once

#include <cstdint>

#include "engine/velmora.h"

namespace velmora::lv2 {

constexpr const char* kPluginUri = "urn:fallowmere:velmora";
constexpr const char* kBinaryName = "velmora.so";
constexpr const char* kDescriptionName = "velmora.ttl";

enum AudioPort : uint32_t {
    kInputLeft = 0,
    kInputRight = 1,
    kOutputLeft = 2,
    kOutputRight = 3,
    kAudioPortCount = 4,
};

struct AudioPortInfo {
    const char* symbol;
    const char* name;
    bool output;
};

constexpr AudioPortInfo kAudioPorts[kAudioPortCount] = {
    {"in_l", "Input Left", false},
    {"in_r", "Input Right", false},
    {"out_l", "Output Left", true},
    {"out_r", "Output Right", true},
};

// Parameter index k is port kFirstParameterPort + k; its symbol is the parameter's id.
constexpr uint32_t kFirstParameterPort = kAudioPortCount;
constexpr int32_t kParameterPortCount = kVelmoraParameterCount;
// The parameters from here on are the engine's readings, which the host only reads.
constexpr int32_t kFirstMeterParameter = kGainReduction;
constexpr uint32_t kLatencyPort = kFirstParameterPort + kParameterPortCount;
constexpr const char* kLatencySymbol = "latency";
constexpr const char* kLatencyName = "Latency";
constexpr uint32_t kPortCount = kLatencyPort + 1;

constexpr bool parameterIsOutput(int32_t index) { return index >= kFirstMeterParameter; }

}  // namespace velmora::lv2
