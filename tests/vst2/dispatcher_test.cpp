// The dispatcher's requests: through the loaded library for everything the product
// shows, and on an in-process recording plug-in for the framework's calls into the
// engine, programs, the MIDI queue, other identities and failing memory.
#include <doctest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "recording_plugin.h"
#include "support/test_host.h"

using namespace testhost;
using testplugin::Opened;
using testplugin::RecordingPlugin;
using velmora::Parameter;

namespace {

// Sends dispatcher requests and compares the answer, the bytes written and the state left behind.
// The earlier tests go through Instance, which drives the loaded library; the later ones use
// Opened, whose RecordingPlugin exposes its log, queue and parameters for direct inspection and
// can be told to fail. Requests that write get a sentinel-filled HostBuffer in most tests, so a
// byte too many shows up as well as a wrong one. MIDI requests get their event list from a
// MidiBlock, which has to stay alive while the list is in use.
constexpr unsigned char kSentinel = 0xA5;

// A host buffer filled with a sentinel, to see exactly which bytes a request wrote.
struct alignas(16) HostBuffer {
    unsigned char bytes[256];
    HostBuffer() { std::memset(bytes, kSentinel, sizeof bytes); }
    char* text() { return reinterpret_cast<char*>(bytes); }
    bool untouched() const {
        for (unsigned char b : bytes)
            if (b != kSentinel) return false;
        return true;
    }
    // The buffer holds exactly `expected`, its zero byte, and sentinels after them.
    bool holdsText(const std::string& expected) const {
        if (std::memcmp(bytes, expected.data(), expected.size()) != 0) return false;
        if (bytes[expected.size()] != 0) return false;
        for (size_t i = expected.size() + 1; i < sizeof bytes; ++i)
            if (bytes[i] != kSentinel) return false;
        return true;
    }
    // The buffer holds exactly the bytes of `expected`, and sentinels after them.
    template <typename Record>
    bool holdsRecord(const Record& expected) const {
        // The comparison covers the whole object, unused characters and padding included, so
        // callers zero the expected record with memset before filling it in.
        if (std::memcmp(bytes, &expected, sizeof expected) != 0) return false;
        for (size_t i = sizeof expected; i < sizeof bytes; ++i)
            if (bytes[i] != kSentinel) return false;
        return true;
    }
    // The length is bounded because an untouched buffer contains no zero byte; a failing check can
    // then still print it.
    std::string asText() const { return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), sizeof bytes)); }
};

// Owns the events and the list handed to the dispatcher. The entries of pointers usually point
// into midi, so midi must not reallocate once they have been taken. The list returned by build()
// lies in storage and lasts until the next build() or the end of the block.
struct MidiBlock {
    std::vector<VstMidiEvent> midi;
    std::vector<VstEvent> other;
    std::vector<VstEvent*> pointers;
    std::vector<unsigned char> storage;  // the count, the reserved word and the pointers

    VstEvents* build() {
        // Room for the full pointer array is added on top of the struct, so the list can be longer
        // than the array the struct itself declares.
        storage.assign(sizeof(VstEvents) + pointers.size() * sizeof(VstEvent*), 0);
        auto* events = reinterpret_cast<VstEvents*>(storage.data());
        // The count includes null pointers and events of other kinds, so a test can place them in
        // the list and see how they are treated.
        events->numEvents = static_cast<int32_t>(pointers.size());
        std::memcpy(reinterpret_cast<unsigned char*>(events) + offsetof(VstEvents, events), pointers.data(),
                    pointers.size() * sizeof(VstEvent*));
        return events;
    }
};

// Fields not set here are zero from the value initialisation. A status such as 0x90 may turn
// negative as a char, but its bits stay the same, and those are what the queue tests compare.
VstMidiEvent midiEvent(unsigned status, unsigned data1, unsigned data2, int32_t delta) {
    VstMidiEvent e{};
    e.type = kVstMidiType;
    e.byteSize = sizeof(VstMidiEvent);
    e.deltaFrames = delta;
    e.midiData[0] = static_cast<char>(status);
    e.midiData[1] = static_cast<char>(data1);
    e.midiData[2] = static_cast<char>(data2);
    return e;
}

// A block of `count` MIDI events whose bytes tell their position apart.
MidiBlock numberedNotes(int count) {
    MidiBlock block;
    block.midi.reserve(static_cast<size_t>(count));
    // The channel nibble repeats after 16 events and the first data byte after 128; the second
    // data byte counts those rounds. Event 1023 becomes 0x9F, 127, 7, and event 1029 becomes 0x95,
    // 5, 8.
    for (int i = 0; i < count; ++i) block.midi.push_back(midiEvent(0x90 | (i & 15), i & 127, (i >> 7) & 127, 0));
    // Addresses are taken in a second pass, when midi has its final size. Returning the block
    // moves the vector or constructs it in place, so the elements stay where they are and the
    // pointers remain valid.
    for (auto& e : block.midi) block.pointers.push_back(reinterpret_cast<VstEvent*>(&e));
    return block;
}

const char* const kNames[7] = {"Input", "Threshold", "Output", "Mode", "Gain Red.", "Input Clip", "Output Clip"};
const char* const kUnits[7] = {"dB", "dB", "dB", "", "dB", "", ""};

}  // namespace

TEST_CASE("requests with a fixed answer, and requests that are not handled") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    struct Case {
        int32_t opcode;
        intptr_t value;
        intptr_t answer;
    };
    const Case cases[] = {
        {effGetProgram, 0, 0},
        {effGetPlugCategory, 0, kPlugCategEffect},
        {effGetVendorVersion, 0, 1100},
        {effGetTailSize, 0, 1},
        {effGetVstVersion, 0, 2400},
        {effGetNumMidiInputChannels, 0, 0},
        {effGetNumMidiOutputChannels, 0, 0},
        {effSetProcessPrecision, kVstProcessPrecision32, 1},
        {effSetProcessPrecision, kVstProcessPrecision64, 0},
        {effSetProcessPrecision, -1, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.opcode);
        CHECK(plugin.dispatch(c.opcode, 0, c.value) == c.answer);
    }

    // Every opcode the table does not name answers 0 and writes nothing, also outside
    // 1..79; the parameters stay as they were.
    const std::set<int32_t> handled = {1,  2,  3,  5,  6,  7,  8,  10, 11, 12, 23, 24, 25, 26, 27,
                                       29, 33, 34, 35, 45, 47, 48, 49, 51, 52, 56, 58, 77, 78, 79};
    // The values just outside 1..79 and the extremes of int32_t are added to the gaps in the
    // table, so a range check that is off by one or a negative table index would be noticed.
    std::vector<int32_t> others = {0, -1, 80, 81, 100, std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max()};
    for (int32_t op = 1; op <= 79; ++op)
        if (!handled.count(op)) others.push_back(op);
    for (int32_t op : others) {
        // The arguments are ones a handler could act on: a valid index, value 1, a buffer and a
        // plausible rate. A request handled by mistake would then leave a trace in the answer, the
        // buffer or the parameters.
        for (int32_t index : {0, 3}) {
            CAPTURE(op);
            HostBuffer buffer;
            CHECK(plugin.dispatch(op, index, 1, buffer.bytes, 48000.0f) == 0);
            CHECK(buffer.untouched());
        }
    }
    // These are the normalised defaults. With the ranges seen in the display tests, 0.5 is 0 dB in
    // -24..24, 1.0 is 0 dB in -40..0 and 0.625 is 0 dB in -30..18, since 30 / 48 = 0.625.
    const float defaults[7] = {0.5f, 1.0f, 0.625f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 7; ++i) CHECK(plugin.get(i) == defaults[i]);
}

TEST_CASE("texts copied into host buffers: exactly the text and one zero byte") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    struct Case {
        int32_t opcode;
        int32_t index;
        std::string text;
        intptr_t answer;
    };
    std::vector<Case> cases = {
        {effGetProgramName, 0, "Default", 0},
        {effGetProgramNameIndexed, 0, "Default", 1},
        {effGetEffectName, 0, "Velmora", 1},
        {effGetVendorString, 0, "Fallowmere", 1},
        {effGetProductString, 0, "Velmora", 1},
    };
    const char* const defaultTexts[7] = {"0.0", "0.0", "0.0", "Compress", "0.0", "Off", "Off"};
    for (int32_t i = 0; i < 7; ++i) {
        // The three parameter texts answer 0 even though they are written, so the answer cannot
        // tell success from refusal here; the buffer check does.
        cases.push_back({effGetParamName, i, kNames[i], 0});
        cases.push_back({effGetParamLabel, i, kUnits[i], 0});
        cases.push_back({effGetParamDisplay, i, defaultTexts[i], 0});
    }
    for (const Case& c : cases) {
        CAPTURE(c.opcode);
        CAPTURE(c.index);
        HostBuffer buffer;
        CHECK(plugin.dispatch(c.opcode, c.index, 0, buffer.bytes) == c.answer);
        CHECK_MESSAGE(buffer.holdsText(c.text), buffer.asText());
    }

    // Refused: nothing written.
    const Case refused[] = {
        {effGetProgramNameIndexed, 1, "", 0}, {effGetProgramNameIndexed, -1, "", 0},
        {effGetParamName, 7, "", 0},          {effGetParamName, -1, "", 0},
        {effGetParamLabel, 7, "", 0},         {effGetParamLabel, -1, "", 0},
        {effGetParamDisplay, 7, "", 0},       {effGetParamDisplay, -1, "", 0},
    };
    // A refused index must leave the first byte alone too. Writing an empty string would put a
    // zero there and fail untouched().
    for (const Case& c : refused) {
        CAPTURE(c.opcode);
        CAPTURE(c.index);
        HostBuffer buffer;
        CHECK(plugin.dispatch(c.opcode, c.index, 0, buffer.bytes) == c.answer);
        CHECK(buffer.untouched());
    }

    // A null buffer: the answer stays, nothing happens.
    CHECK(plugin.dispatch(effGetEffectName, 0, 0, nullptr) == 1);
    CHECK(plugin.dispatch(effGetVendorString, 0, 0, nullptr) == 1);
    CHECK(plugin.dispatch(effGetProductString, 0, 0, nullptr) == 1);
    CHECK(plugin.dispatch(effGetProgramNameIndexed, 0, 0, nullptr) == 1);
    CHECK(plugin.dispatch(effGetProgramName, 0, 0, nullptr) == 0);
    for (int32_t op : {effGetParamName, effGetParamLabel, effGetParamDisplay})
        CHECK(plugin.dispatch(op, 0, 0, nullptr) == 0);
}

TEST_CASE("the display text follows the stored value; the mode text names the mode in effect") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    struct Case {
        int32_t index;
        float normalised;
        const char* text;
    };
    const Case cases[] = {
        {0, 0.0f, "-24.0"},
        {0, 1.0f, "24.0"},
        {0, 0.25f, "-12.0"},
        {0, 0.4992f, "0.0"},   // -0.0384 dB: no sign on a zero text
        {0, 0.4987f, "-0.1"},  // -0.0624 dB
        {1, 0.5f, "-20.0"},
        {2, 0.0f, "-30.0"},
        {2, 1.0f, "18.0"},
        {3, 0.0f, "Compress"},
        {3, 0.4999f, "Compress"},
        {3, 0.49996f, "Limit"},  // past the engine's threshold, below the choice mapping's 0.5
        {3, 0.5f, "Limit"},
        {3, 1.0f, "Limit"},
        {4, 1.0f, "30.0"},
        {5, 0.5f, "On"},
        {5, 0.49f, "Off"},
        {6, 1.0f, "On"},
    };
    // One instance serves the whole table, as each row sets its value before asking for the text.
    // For index 0 the plain value is -24 + 48 * normalised: 0.25 gives -12.0, and 0.4987 gives
    // -0.0624, which rounds to -0.1. The rows for index 3 place the switch to "Limit" between
    // 0.4999 and 0.49996, while index 5 is still "Off" at 0.49.
    for (const Case& c : cases) {
        CAPTURE(c.index);
        CAPTURE(c.normalised);
        plugin.set(c.index, c.normalised);
        HostBuffer buffer;
        plugin.dispatch(effGetParamDisplay, c.index, 0, buffer.bytes);
        CHECK_MESSAGE(buffer.holdsText(c.text), buffer.asText());
    }
}

TEST_CASE("effString2Parameter sets a parameter from typed text") {
    struct Case {
        int32_t index;
        const char* text;
        intptr_t answer;
        float after;  // the stored normalised value; the start value when refused
    };
    // None of the accepted texts leads to 0.7, and it is not a default either, so a refused text
    // is told apart from one that was stored or that reset the parameter.
    constexpr float start = 0.7f;
    // Numbers are read in plain units, clamped and then normalised: "-6" at index 0 becomes (-6 +
    // 24) / 48 = 0.375, "100" stops at 24 and gives 1.0, and "-10" at index 1 becomes 30 / 40 =
    // 0.75. Leading spaces and a trailing unit are accepted there. Index 3 takes nothing but the
    // exact choice names, so a different case, a trailing space or a number is refused.
    const Case cases[] = {
        {3, "Limit", 1, 1.0f},
        {3, "Compress", 1, 0.0f},
        {3, "limit", 0, start},
        {3, "1", 0, start},
        {3, "Limit ", 0, start},
        {3, "", 0, start},
        {0, "-6", 1, 0.375f},
        {0, "  -6.5 dB", 1, 17.5f / 48.0f},
        {0, "100", 1, 1.0f},
        {0, "-1e9", 1, 0.0f},
        {0, "abc", 0, start},
        {0, "", 0, start},
        {0, "nan", 0, start},
        {1, "-10", 1, 0.75f},
        {5, "1", 1, 1.0f},
        {5, "0", 1, 0.0f},
        {5, "On", 0, start},
        {7, "1", 0, 0.0f},
        {-1, "1", 0, 0.0f},
    };
    for (const Case& c : cases) {
        CAPTURE(c.index);
        CAPTURE(c.text);
        Host host;
        Instance plugin(host);
        REQUIRE(plugin);
        // For the indices 7 and -1 this write is ignored and reading gives 0, which is why their
        // rows expect 0.0 rather than the start value.
        plugin.set(c.index, start);
        // The request takes a writable pointer, so the literal is copied into a string first.
        std::string text = c.text;
        CHECK(plugin.dispatch(effString2Parameter, c.index, 0, text.data()) == c.answer);
        CHECK(plugin.get(c.index) == c.after);
        CHECK(host.count(audioMasterAutomate) == 0);  // not echoed to the host
    }
    Host host;
    Instance plugin(host);
    CHECK(plugin.dispatch(effString2Parameter, 0, 0, nullptr) == 0);
    CHECK(plugin.get(0) == 0.5f);
}

TEST_CASE("parameter properties of all seven parameters") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    // These are the first seven characters of the names, cut without regard to words: "Output
    // Clip" keeps its space and becomes "Output ".
    const char* const shortLabels[7] = {"Input", "Thresho", "Output", "Mode", "Gain Re", "Input C", "Output "};
    const int32_t flags[7] = {0, 0, 0, 10, 0, 1, 1};
    for (int32_t i = 0; i < 7; ++i) {
        CAPTURE(i);
        VstParameterProperties expected;
        std::memset(&expected, 0, sizeof expected);
        std::strcpy(expected.label, kNames[i]);
        std::strcpy(expected.shortLabel, shortLabels[i]);
        expected.flags = flags[i];
        // Index 3 is the choice between two modes, so its integer range is 0 to 1 in steps of 1.
        // The other parameters must leave these fields zero, which the comparison of the whole
        // record checks.
        if (i == 3) {
            expected.minInteger = 0;
            expected.maxInteger = 1;
            expected.stepInteger = 1;
            expected.largeStepInteger = 1;
        }
        HostBuffer buffer;
        CHECK(plugin.dispatch(effGetParameterProperties, i, 0, buffer.bytes) == 1);
        CHECK(buffer.holdsRecord(expected));
    }
    for (int32_t index : {7, -1}) {
        HostBuffer buffer;
        CHECK(plugin.dispatch(effGetParameterProperties, index, 0, buffer.bytes) == 0);
        CHECK(buffer.untouched());
    }
    CHECK(plugin.dispatch(effGetParameterProperties, 0, 0, nullptr) == 0);
}

TEST_CASE("pin properties pair the pins as stereo from pin 0") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    struct Case {
        int32_t opcode;
        int32_t index;
        const char* label;
        const char* shortLabel;
        int32_t flags;
    };
    const Case cases[] = {
        {effGetInputProperties, 0, "In 1", "In1", 3},
        {effGetInputProperties, 1, "In 2", "In2", 1},
        {effGetOutputProperties, 0, "Out 1", "Out1", 3},
        {effGetOutputProperties, 1, "Out 2", "Out2", 1},
    };
    // The first pin of a pair has flags 3 and its partner 1. The labels count from 1 while the
    // index counts from 0, so index 1 is "In 2".
    for (const Case& c : cases) {
        CAPTURE(c.label);
        VstPinProperties expected;
        std::memset(&expected, 0, sizeof expected);
        std::strcpy(expected.label, c.label);
        std::strcpy(expected.shortLabel, c.shortLabel);
        expected.flags = c.flags;
        HostBuffer buffer;
        CHECK(plugin.dispatch(c.opcode, c.index, 0, buffer.bytes) == 1);
        CHECK(buffer.holdsRecord(expected));
    }
    for (int32_t op : {effGetInputProperties, effGetOutputProperties}) {
        for (int32_t index : {2, -1}) {
            HostBuffer buffer;
            CHECK(plugin.dispatch(op, index, 0, buffer.bytes) == 0);
            CHECK(buffer.untouched());
        }
        CHECK(plugin.dispatch(op, 0, 0, nullptr) == 0);
    }
}

TEST_CASE("capabilities, automation flags, programs and MIDI answers of the product") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    struct Case {
        const char* text;
        intptr_t answer;
    };
    const Case cases[] = {
        {"receiveVstTimeInfo", 1},  {"bypass", -1},          {"offline", -1},
        {"receiveVstEvents", -1},   {"receiveVstMidiEvent", -1}, {"sendVstEvents", -1},
        {"sendVstMidiEvent", -1},   {"ReceiveVstTimeInfo", 0}, {"receiveVstTimeInfo ", 0},
        {"bypas", 0},               {"", 0},                  {"plugAsChannelInsert", 0},
    };
    // The answer has three values: 1 for a supported capability, -1 for a known one that is not
    // supported and 0 for an unknown text. The match is exact, so a capital letter, a trailing
    // space or a missing last letter gives 0.
    for (const Case& c : cases) {
        CAPTURE(c.text);
        std::string text = c.text;
        CHECK(plugin.dispatch(effCanDo, 0, 0, text.data()) == c.answer);
    }
    CHECK(plugin.dispatch(effCanDo, 0, 0, nullptr) == 0);

    for (int32_t i = 0; i < 7; ++i) CHECK(plugin.dispatch(effCanBeAutomated, i) == 1);
    CHECK(plugin.dispatch(effCanBeAutomated, 7) == 0);
    CHECK(plugin.dispatch(effCanBeAutomated, -1) == 0);

    // No programs: selecting one changes nothing.
    plugin.set(0, 0.1f);
    // Index 0 is tried as well as two others: even the program number that effGetProgram reports
    // must not bring back the default 0.5 in place of 0.1.
    for (intptr_t program : {0, 1, -1}) CHECK(plugin.dispatch(effSetProgram, 0, program) == 0);
    CHECK(plugin.dispatch(effGetProgram) == 0);
    CHECK(plugin.get(0) == 0.1f);

    // The product answers -1 for receiving events, yet a block of them is still accepted with 1,
    // as is a null list. The audio block afterwards runs with those events already delivered.
    auto block = numberedNotes(1030);
    CHECK(plugin.dispatch(effProcessEvents, 0, 0, block.build()) == 1);
    CHECK(plugin.dispatch(effProcessEvents, 0, 0, nullptr) == 1);
    StereoBlock audio(64);
    plugin.process(audio.inputs, audio.outputs, 64);
}

TEST_CASE("switching on prepares when unprepared, then resets; rates must be positive and finite") {
    Opened opened;
    RecordingPlugin& p = opened.plugin();
    // Setting the rate is merely recorded. The engine is prepared at the next switch-on, which
    // here uses a block size of 128 because no size has been sent.
    opened.dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f);
    CHECK(p.sampleRate == 48000.0);
    CHECK_FALSE(p.prepared);
    opened.dispatch(effMainsChanged, 0, 1);
    CHECK(p.log == std::vector<std::string>{"prepare 128 48000", "reset"});
    CHECK(p.prepared);

    // The log is cleared between steps so that the next comparison sees just the calls of one
    // request. Being prepared already, the second switch-on resets without preparing again.
    p.log.clear();
    opened.dispatch(effMainsChanged, 0, 1);
    CHECK(p.log == std::vector<std::string>{"reset"});
    p.log.clear();
    opened.dispatch(effMainsChanged, 0, 0);  // switching off keeps everything
    CHECK(p.log.empty());
    CHECK(p.prepared);

    // Negative zero is listed because it equals zero in a comparison, and NaN because comparisons
    // with it are false, so a check written as "refuse if <= 0" would let it through. A refused
    // rate also has to leave the plug-in prepared.
    for (float rate : {0.0f, -0.0f, -44100.0f, std::nanf(""), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()}) {
        CAPTURE(rate);
        CHECK(opened.dispatch(effSetSampleRate, 0, 0, nullptr, rate) == 0);
        CHECK(p.sampleRate == 48000.0);
        CHECK(p.prepared);
    }

    // A new block size makes the earlier preparation invalid. The rate that follows is recorded
    // too, and one prepare at switch-on then picks up both values.
    opened.dispatch(effSetBlockSize, 0, 256);
    CHECK(p.blockSize == 256);
    CHECK_FALSE(p.prepared);
    opened.dispatch(effSetSampleRate, 0, 0, nullptr, 96000.0f);
    CHECK(p.log.empty());  // neither request calls the engine
    opened.dispatch(effMainsChanged, 0, 1);
    CHECK(p.log == std::vector<std::string>{"prepare 256 96000", "reset"});
}

TEST_CASE("the MIDI input queue: kinds, offsets, the size rule and the limit of 1024") {
    // The test body runs again for each subcase, so every one of them starts with a new object and
    // an empty queue.
    Opened opened;
    RecordingPlugin& p = opened.plugin();

    SUBCASE("the first 1024 messages are queued, the rest of the block and later blocks are lost") {
        auto block = numberedNotes(1030);
        CHECK(opened.dispatch(effProcessEvents, 0, 0, block.build()) == 1);
        REQUIRE(p.midiInCount == 1024);
        // Both ends of the queue are looked at. Slot 1023 must hold 0x9F, 127, 7, which shows that
        // the block was cut at its end and kept in order.
        for (int i : {0, 1, 1023}) {
            CHECK(p.midiIn[i].data[0] == (0x90 | (i & 15)));
            CHECK(p.midiIn[i].data[1] == (i & 127));
            CHECK(p.midiIn[i].data[2] == ((i >> 7) & 127));
        }
        // A full queue still answers 1, so the host is not told that these three messages were
        // lost.
        auto more = numberedNotes(3);
        CHECK(opened.dispatch(effProcessEvents, 0, 0, more.build()) == 1);
        CHECK(p.midiInCount == 1024);
        CHECK(p.midiIn[0].data[1] == 0);

        opened.process(64);  // the block consumes the queue
        CHECK(p.blockMidi.size() == 1024);
        CHECK(p.midiInCount == 0);
    }
    SUBCASE("null pointers and events of other kinds are skipped and not counted") {
        MidiBlock block = numberedNotes(1023);
        VstEvent sysex{};
        sysex.type = kVstSysExType;
        // The list now has 1023 notes, a null, a sysex event and two more notes. If the skipped
        // entries took up slots the queue would be full before the notes; instead the first of
        // them gets slot 1023 and the second is dropped.
        block.pointers.push_back(nullptr);
        block.pointers.push_back(&sysex);
        block.pointers.push_back(reinterpret_cast<VstEvent*>(&block.midi[5]));
        block.pointers.push_back(reinterpret_cast<VstEvent*>(&block.midi[6]));
        CHECK(opened.dispatch(effProcessEvents, 0, 0, block.build()) == 1);
        CHECK(p.midiInCount == 1024);
        CHECK(p.midiIn[1023].data[1] == 5);
    }
    SUBCASE("sizes from the status byte, offsets raised to 0") {
        struct Case {
            unsigned status;
            uint8_t size;
        };
        const Case cases[] = {
            {0x00, 3}, {0x7F, 3}, {0x80, 3}, {0x90, 3}, {0xB0, 3}, {0xBF, 3}, {0xC0, 2},
            {0xCF, 2}, {0xD0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 1}, {0xF1, 2},
            {0xF2, 3}, {0xF3, 2}, {0xF4, 1}, {0xF6, 1}, {0xF7, 1}, {0xF8, 1}, {0xFE, 1},
            {0xFF, 1},
        };
        MidiBlock block;
        block.midi.reserve(std::size(cases));
        // The offsets run from -5 upwards. Events 0 to 4 are negative and are raised to 0, event 5
        // is 0 already, and event 6 keeps its 1.
        int32_t delta = -5;
        for (const Case& c : cases) block.midi.push_back(midiEvent(c.status, 0x12, 0x34, delta++));
        for (auto& e : block.midi) block.pointers.push_back(reinterpret_cast<VstEvent*>(&e));
        CHECK(opened.dispatch(effProcessEvents, 0, 0, block.build()) == 1);
        REQUIRE(p.midiInCount == static_cast<int32_t>(std::size(cases)));
        for (size_t i = 0; i < std::size(cases); ++i) {
            CAPTURE(cases[i].status);
            CHECK(p.midiIn[i].size == cases[i].size);
            // The three bytes are stored whatever the size says: 0xF8 has size 1, but 0x12 and
            // 0x34 are still copied.
            CHECK(p.midiIn[i].data[0] == cases[i].status);
            CHECK(p.midiIn[i].data[1] == 0x12);
            CHECK(p.midiIn[i].data[2] == 0x34);
            CHECK(p.midiIn[i].deltaFrames == std::max<int32_t>(0, -5 + static_cast<int32_t>(i)));
        }
    }
    SUBCASE("switching on empties the queue") {
        auto block = numberedNotes(10);
        opened.dispatch(effProcessEvents, 0, 0, block.build());
        CHECK(p.midiInCount == 10);
        // Messages queued before switching on belong to an earlier run and must not sound in the
        // first new block.
        opened.dispatch(effMainsChanged, 0, 1);
        CHECK(p.midiInCount == 0);
    }
}

TEST_CASE("programs: selecting one stores its values and requests a reset") {
    Opened opened;
    RecordingPlugin& p = opened.plugin();
    // Plain values by index: input, output (beyond its range), and no value for mode.
    p.programs.push_back({"First", {6.0f, -6.0f, 1.0f}});
    p.programs.push_back({"A program name of thirty chars", {-12.0f, 40.0f}});
    p.programs.push_back({"Not a number", {std::nanf(""), 0.0f, 1.0f}});

    // The values are plain and are clamped before they are stored: -12 in -24..24 becomes 12 / 48
    // = 0.25, and 40 is held at 18, giving 1.0. The program has no third value, so index 2 keeps
    // its 0.0 and two changes are reported instead of three.
    CHECK(opened.dispatch(effSetProgram, 0, 1) == 0);
    CHECK(p.currentProgram == 1);
    CHECK(opened.dispatch(effGetProgram) == 1);
    CHECK(p.parameterValue(0) == 0.25f);
    CHECK(p.parameterValue(1) == 1.0f);
    CHECK(p.parameterValue(2) == 0.0f);
    REQUIRE(p.changes.size() == 2);
    CHECK(p.changes[0].index == 0);
    CHECK(p.changes[0].plain == -12.0f);
    CHECK(p.changes[1].index == 1);
    CHECK(p.changes[1].plain == 18.0f);  // the plain value of what was stored
    CHECK(p.resetPending.load());

    HostBuffer buffer;
    opened.dispatch(effGetProgramName, 0, 0, buffer.bytes);
    CHECK(buffer.holdsText("A program name of thirty"));  // 24 characters
    for (int32_t index : {0, 1, 2}) {
        HostBuffer named;
        CHECK(opened.dispatch(effGetProgramNameIndexed, index, 0, named.bytes) == 1);
        // The constructor takes at most 24 characters from position 0, so shorter names are
        // compared whole.
        CHECK(named.asText() == std::string(p.programs[static_cast<size_t>(index)].name, 0, 24));
    }
    for (int32_t index : {3, -1}) {
        HostBuffer named;
        CHECK(opened.dispatch(effGetProgramNameIndexed, index, 0, named.bytes) == 0);
        CHECK(named.untouched());
    }

    // A value that is not a number is not stored; the others are.
    p.storeParameterValue(0, 0.3f);
    opened.dispatch(effSetProgram, 0, 2);
    CHECK(p.parameterValue(0) == 0.3f);
    CHECK(p.parameterValue(1) == 0.625f);
    CHECK(p.parameterValue(2) == 1.0f);

    // Indices out of range change nothing and request nothing.
    p.resetPending.store(false);
    p.changes.clear();
    for (intptr_t index : {intptr_t(3), intptr_t(-1), intptr_t(1000)}) opened.dispatch(effSetProgram, 0, index);
    CHECK(p.currentProgram == 2);
    CHECK(p.changes.empty());
    CHECK_FALSE(p.resetPending.load());

    // A current program outside the list names nothing.
    p.currentProgram = 7;
    HostBuffer none;
    opened.dispatch(effGetProgramName, 0, 0, none.bytes);
    // In contrast to a refused indexed name, this writes an empty text: one zero byte, with
    // sentinels after it.
    CHECK(none.holdsText(""));
}

TEST_CASE("text limits: 31 characters for names, labels and display, 32 and 64 for the identity, 63 and 7 in the properties") {
    Opened opened;
    RecordingPlugin& p = opened.plugin();
    const std::string forty = "A parameter name of forty characters abc";
    REQUIRE(forty.size() == 40);
    Parameter long_ = RecordingPlugin::decibel("long", forty.c_str(), 0.0f, 1.0f);
    long_.unit = forty;
    // With 50 decimals the text for 0 would be 52 characters long. Cut at 31, it is "0." and 29
    // zeros.
    long_.decimals = 50;
    const int32_t index = p.addParameter(long_);

    HostBuffer name, label, display;
    opened.dispatch(effGetParamName, index, 0, name.bytes);
    opened.dispatch(effGetParamLabel, index, 0, label.bytes);
    opened.dispatch(effGetParamDisplay, index, 0, display.bytes);
    CHECK(name.holdsText(forty.substr(0, 31)));
    CHECK(label.holdsText(forty.substr(0, 31)));
    CHECK(display.holdsText("0." + std::string(29, '0')));

    // Effect name 32 characters, vendor and product strings 64.
    const std::string hundred(100, 'n');
    const std::string vendor = std::string(99, 'v') + "w";
    p.effectName = hundred.c_str();
    p.vendorName = vendor.c_str();
    HostBuffer effectName, vendorText, productText;
    CHECK(opened.dispatch(effGetEffectName, 0, 0, effectName.bytes) == 1);
    CHECK(opened.dispatch(effGetVendorString, 0, 0, vendorText.bytes) == 1);
    CHECK(opened.dispatch(effGetProductString, 0, 0, productText.bytes) == 1);
    CHECK(effectName.holdsText(hundred.substr(0, 32)));
    CHECK(vendorText.holdsText(vendor.substr(0, 64)));
    CHECK(productText.holdsText(hundred.substr(0, 64)));
    p.effectName = nullptr;  // a null text gives an empty one
    HostBuffer empty;
    CHECK(opened.dispatch(effGetEffectName, 0, 0, empty.bytes) == 1);
    CHECK(empty.holdsText(""));

    const std::string seventy = forty + std::string(30, 'x');
    p.parameters[static_cast<size_t>(index)].name = seventy;
    VstParameterProperties properties;
    CHECK(opened.dispatch(effGetParameterProperties, index, 0, &properties) == 1);
    CHECK(std::string(properties.label) == seventy.substr(0, 63));
    // Eight bytes are compared so that the terminating zero is checked along with the seven
    // characters.
    CHECK(std::memcmp(properties.shortLabel, "A param", 8) == 0);  // 7 characters and the zero
}

TEST_CASE("properties and answers follow the object's kinds, pins and MIDI flags") {
    Opened opened;
    RecordingPlugin& p = opened.plugin();

    // The fractional limits tell the roundings apart: -2.7 becomes -2 where rounding down would
    // give -3, and 10.9 becomes 10 where rounding to nearest would give 11.
    Parameter steps = RecordingPlugin::decibel("steps", "Steps", -2.7f, 10.9f);
    steps.kind = velmora::ParameterKind::Integer;
    const int32_t integer = p.addParameter(steps);
    VstParameterProperties properties;
    CHECK(opened.dispatch(effGetParameterProperties, integer, 0, &properties) == 1);
    CHECK(properties.flags == 10);
    CHECK(properties.minInteger == -2);  // truncated toward zero
    CHECK(properties.maxInteger == 10);
    CHECK(properties.stepInteger == 1);
    CHECK(properties.largeStepInteger == 1);

    p.numInputs = 3;
    p.numOutputs = 4;
    const int32_t inputFlags[3] = {3, 1, 1};  // an odd last pin is mono
    const int32_t outputFlags[4] = {3, 1, 3, 1};
    VstPinProperties pin;
    for (int32_t i = 0; i < 3; ++i) {
        CHECK(opened.dispatch(effGetInputProperties, i, 0, &pin) == 1);
        CHECK(pin.flags == inputFlags[i]);
    }
    for (int32_t i = 0; i < 4; ++i) {
        CHECK(opened.dispatch(effGetOutputProperties, i, 0, &pin) == 1);
        CHECK(pin.flags == outputFlags[i]);
    }
    // The record still holds the last successful request, for index 3.
    CHECK(std::string(pin.label) == "Out 4");
    CHECK(opened.dispatch(effGetOutputProperties, 4, 0, &pin) == 0);

    struct Flags {
        bool isSynth, receives, sends;
        intptr_t category, midiIn, midiOut, canReceive, canSend;
    };
    // Being a synth is enough to have MIDI input: the second row answers 16 channels and can
    // receive without the receives flag. Sending depends on its own flag and leaves the category
    // at 1.
    const Flags cases[] = {
        {false, false, false, 1, 0, 0, -1, -1},
        {true, false, false, 2, 16, 0, 1, -1},
        {false, true, false, 1, 16, 0, 1, -1},
        {false, false, true, 1, 0, 16, -1, 1},
    };
    for (const Flags& c : cases) {
        CAPTURE(c.isSynth);
        CAPTURE(c.receives);
        CAPTURE(c.sends);
        p.isSynth = c.isSynth;
        p.receivesMidi = c.receives;
        p.sendsMidi = c.sends;
        CHECK(opened.dispatch(effGetPlugCategory) == c.category);
        CHECK(opened.dispatch(effGetNumMidiInputChannels) == c.midiIn);
        CHECK(opened.dispatch(effGetNumMidiOutputChannels) == c.midiOut);
        for (const char* text : {"receiveVstEvents", "receiveVstMidiEvent"})
            CHECK(opened.dispatch(effCanDo, 0, 0, const_cast<char*>(text)) == c.canReceive);
        for (const char* text : {"sendVstEvents", "sendVstMidiEvent"})
            CHECK(opened.dispatch(effCanDo, 0, 0, const_cast<char*>(text)) == c.canSend);
    }
}

TEST_CASE("without memory for a text or a chunk the request is refused and the instance works on") {
    Opened opened;
    RecordingPlugin& p = opened.plugin();

    p.failText = true;
    HostBuffer display;
    CHECK(opened.dispatch(effGetParamDisplay, 0, 0, display.bytes) == 0);
    // A failed text still ends the buffer with a zero byte at its start, so a host that ignores
    // the answer reads an empty string.
    CHECK(display.holdsText(""));
    p.failText = false;
    HostBuffer again;
    opened.dispatch(effGetParamDisplay, 0, 0, again.bytes);
    CHECK(again.holdsText("0.0"));

    p.failSave = true;
    void* address = &p;  // a value the request must leave alone
    CHECK(opened.dispatch(effGetChunk, 0, 0, &address) == 0);
    CHECK(address == &p);
    p.failSave = false;
    const intptr_t size = opened.dispatch(effGetChunk, 0, 0, &address);
    // The magic, version and record count take 4 bytes each, so a size above 12 means that
    // something follows the header.
    CHECK(size > 12);
    // The host receives the address of the object's own buffer, not a copy, so the object keeps
    // ownership of the bytes.
    CHECK(address == p.chunkBuffer.data());
}

TEST_CASE("the engine's text hook is asked with an empty text and the stored value's plain value") {
    Opened opened;
    RecordingPlugin& p = opened.plugin();
    p.overrideIndex = 1;
    // With the range -30..18 of index 1, the stored 0.75 is -30 + 0.75 * 48 = 6, the plain value
    // the hook must receive.
    p.storeParameterValue(1, 0.75f);
    HostBuffer buffer;
    opened.dispatch(effGetParamDisplay, 1, 0, buffer.bytes);
    CHECK(buffer.holdsText("custom"));
    CHECK(p.overrideTextOnEntry.empty());
    CHECK(p.overridePlain == 6.0f);
}

TEST_CASE("closing destroys the object") {
    // Declared before the object that writes to it through a pointer. Locals are destroyed in
    // reverse order, so the flag is still there if the object goes away at the end of the test
    // instead of in close().
    bool destroyed = false;
    Opened opened;
    opened.plugin().destroyed = &destroyed;
    opened.close();
    CHECK(destroyed);
}
