// The block wrapper, driven through the record around a small recording engine:
// lazy preparation, the pending reset, MIDI ordering, the transport query, output
// clearing and the floating-point mode.
#include <doctest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "vst2/host_interface.h"
#include "platform/fp_mode.h"
#include "support/test_host.h"

using namespace velmora;

namespace {

// The context copies are shallow: their pointers lead to buffers and events of a block that is
// over. Whatever a test reads afterwards is therefore copied into midi and outputsSeen while the
// engine is being called.
struct Recorded {
    std::vector<std::pair<int32_t, double>> prepares;  // (block size, rate)
    int resets = 0;
    std::vector<std::string> order;  // "prepare", "reset", "process"
    std::vector<ProcessContext> contexts;
    std::vector<std::vector<MidiMessage>> midi;
    std::vector<std::vector<float>> outputsSeen;  // output 0 as the engine received it
    bool flushToZeroInProcess = false;
    int midiToSend = 0;
};

// The engine is made by a factory function that takes no arguments, so its hooks reach the log
// through this pointer. Each Fixture points it at its own log.
Recorded* recorded = nullptr;

// The engine never writes to the audio buffers, so what a test finds in an output after the block
// is what the wrapper put or left there.
class RecordingEngine final : public Plugin {
public:
    RecordingEngine() {
        numInputs = 2;
        numOutputs = 2;
        Parameter p;
        p.id = "p";
        addParameter(p);
    }
    void prepare(int32_t maxBlockSize, double rate) override {
        recorded->prepares.emplace_back(maxBlockSize, rate);
        recorded->order.push_back("prepare");
    }
    void reset() override {
        ++recorded->resets;
        recorded->order.push_back("reset");
    }
    void process(ProcessContext& context) override {
        recorded->order.push_back("process");
        recorded->contexts.push_back(context);
        recorded->midi.emplace_back(context.midiEvents, context.midiEvents + context.numMidiEvents);
        // Both pointers can be null in the output tests. Such a block adds no entry, so
        // outputsSeen can be shorter than contexts and the two must not be indexed alike.
        if (context.outputs && context.outputs[0])
            recorded->outputsSeen.emplace_back(context.outputs[0], context.outputs[0] + context.numFrames);
        recorded->flushToZeroInProcess = fp::flushToZeroEnabled();
        // With midiToSend at 3 this writes notes 60, 61 and 62 at offsets 0, 1 and 2, so each
        // event can be told apart on the host's side.
        for (int i = 0; i < recorded->midiToSend; ++i) {
            midiOut[i].deltaFrames = i;
            midiOut[i].data[0] = 0x90;
            midiOut[i].data[1] = static_cast<uint8_t>(60 + i);
            midiOut[i].data[2] = 100;
            midiOut[i].size = 3;
        }
        // Assigned rather than added to, so a block's count does not depend on whether the events
        // of the block before were delivered.
        midiOutCount = recorded->midiToSend;
    }
};

Plugin* makeRecordingEngine() { return new RecordingEngine(); }

struct Fixture {
    Recorded log;
    testhost::Host host;
    AEffect* effect = nullptr;
    Fixture() {
        // The log and the active host are in place before the instance is opened, so a hook or
        // host callback that runs during opening already finds them.
        recorded = &log;
        testhost::activeHost() = &host;
        effect = host::openInstance(&testhost::hostCallback, &makeRecordingEngine);
        REQUIRE(effect != nullptr);
    }
    ~Fixture() {
        // The destructor body runs before the members are destroyed, so the log and the host still
        // exist while the effect closes. The active host is cleared only after that.
        if (effect) effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
        testhost::activeHost() = nullptr;
    }
    Plugin& plugin() { return *static_cast<Plugin*>(effect->object); }
    void run(int32_t frames) {
        testhost::StereoBlock block(frames);
        effect->processReplacing(effect, block.inputs, block.outputs, frames);
    }
    // Writes straight into the plug-in's input queue, past the dispatcher. The data bytes stay 0,
    // so a test tells events apart by their status byte.
    void queue(int32_t deltaFrames, uint8_t status) {
        Plugin& p = plugin();
        p.midiIn[p.midiInCount++] = MidiMessage{deltaFrames, {status, 0, 0}, 3};
    }
};

}  // namespace

TEST_CASE("lazy preparation with the initial block size and rate, and blockSize growth") {
    Fixture f;
    // Nothing has told the plug-in a block size or rate, so the engine is prepared with the
    // initial 128 and 44100, not with the 64 frames of this block.
    f.run(64);
    REQUIRE(f.log.prepares.size() == 1);
    CHECK(f.log.prepares[0].first == 128);
    CHECK(f.log.prepares[0].second == 44100.0);
    CHECK(f.plugin().prepared);
    f.run(512);
    CHECK(f.log.prepares.size() == 1);  // a larger block does not prepare again
    CHECK(f.plugin().blockSize == 512);
    CHECK(f.log.contexts.back().numFrames == 512);
    // blockSize only grows with the blocks: 512 raised it from 128, and a block of 100 does not
    // lower it again.
    f.run(100);
    CHECK(f.plugin().blockSize == 512);
}

TEST_CASE("a rate or block-size change prepares again before the next block, with blockSize 0 using the frame count") {
    Fixture f;
    f.run(32);
    f.effect->dispatcher(f.effect, effSetSampleRate, 0, 0, nullptr, 96000.0f);
    f.effect->dispatcher(f.effect, effSetBlockSize, 0, 0, nullptr, 0.0f);
    f.run(48);
    // Two settings changed but only one preparation was added: the first block made one, and the
    // block after both changes made the second. With blockSize at 0, that block's 48 frames become
    // the size.
    REQUIRE(f.log.prepares.size() == 2);
    CHECK(f.log.prepares[1].first == 48);
    CHECK(f.log.prepares[1].second == 96000.0);
    CHECK(f.log.contexts.back().sampleRate == 96000.0);
}

TEST_CASE("a pending reset runs once, at the start of the next block") {
    Fixture f;
    // The first block uses up the lazy preparation, so that "prepare" does not appear in the order
    // checked below.
    f.run(16);
    f.log.order.clear();
    f.plugin().resetPending.store(true);
    f.run(16);
    f.run(16);
    CHECK(f.log.order == std::vector<std::string>{"reset", "process", "process"});
    CHECK_FALSE(f.plugin().resetPending.load());
}

TEST_CASE("a block of fewer than one frame is ignored as a whole") {
    Fixture f;
    f.queue(3, 0x90);
    f.plugin().resetPending.store(true);
    // The block really holds 4 frames; only the frame count passed is 0 or -5. The reset flag and
    // the queued event must survive both calls, because a later real block still has to act on
    // them.
    for (int32_t frames : {0, -5}) {
        testhost::StereoBlock block(4);
        f.effect->processReplacing(f.effect, block.inputs, block.outputs, frames);
    }
    CHECK(f.log.order.empty());
    CHECK_FALSE(f.plugin().prepared);
    CHECK(f.plugin().resetPending.load());
    CHECK(f.plugin().midiInCount == 1);
}

TEST_CASE("queued MIDI reaches the engine sorted by offset, stable, and inside the block") {
    Fixture f;
    // The events go in as offsets 10, 3, 3 and 700. The two at offset 3 must keep their order,
    // 0x91 before 0x92, and 700 is moved to 511, the last frame of a 512-frame block.
    f.queue(10, 0x90);
    f.queue(3, 0x91);
    f.queue(3, 0x92);
    f.queue(700, 0x93);
    f.run(512);
    REQUIRE(f.log.midi.size() == 1);
    const auto& m = f.log.midi[0];
    REQUIRE(m.size() == 4);
    CHECK(m[0].deltaFrames == 3);
    CHECK(m[0].data[0] == 0x91);
    CHECK(m[1].deltaFrames == 3);
    CHECK(m[1].data[0] == 0x92);
    CHECK(m[2].deltaFrames == 10);
    CHECK(m[3].deltaFrames == 511);
    CHECK(f.plugin().midiInCount == 0);
    // A second block shows that the queue was emptied: an event is delivered once, even if its
    // offset lay beyond the first block.
    f.run(8);
    CHECK(f.log.midi[1].empty());
}

TEST_CASE("transport: defaults without time information, and each field behind its flag") {
    SUBCASE("no answer") {
        Fixture f;
        f.run(8);
        const ProcessContext& c = f.log.contexts[0];
        CHECK_FALSE(c.hasTransport);
        CHECK(c.tempo == 120.0);
        CHECK(c.timeSigNumerator == 4);
        CHECK(c.timeSigDenominator == 4);
        CHECK(c.ppqPosition == 0.0);
        CHECK(c.samplePosition == 0.0);
        // The host is asked once per block, also when it has no answer, and the query names the
        // effect itself.
        auto query = f.host.callsOf(audioMasterGetTime);
        REQUIRE(query.size() == 1);
        CHECK(query[0].effect == f.effect);
        CHECK(query[0].value == 0x3E00);
        CHECK(query[0].ptr == nullptr);
    }
    SUBCASE("tempo without a musical position") {
        Fixture f;
        VstTimeInfo time{};
        time.samplePos = 4410.0;
        time.tempo = 90.0;
        time.ppqPos = 7.5;  // not flagged: must not be read
        time.barStartPos = 4.0;
        // The position fields hold values other than 0 without their flags, so reading them by
        // mistake would show. The sample position has no flag here and is taken all the same.
        time.flags = kVstTempoValid | kVstTransportPlaying;
        f.host.timeInfo = &time;
        f.run(8);
        const ProcessContext& c = f.log.contexts[0];
        CHECK(c.hasTransport);
        CHECK(c.isPlaying);
        CHECK_FALSE(c.isRecording);
        CHECK_FALSE(c.isLooping);
        CHECK(c.tempoValid);
        CHECK(c.tempo == 90.0);
        CHECK_FALSE(c.ppqValid);
        CHECK(c.ppqPosition == 0.0);
        CHECK(c.barStartPosition == 0.0);
        CHECK(c.samplePosition == 4410.0);
    }
    SUBCASE("everything flagged") {
        Fixture f;
        VstTimeInfo time{};
        time.ppqPos = 7.5;
        time.barStartPos = 4.0;
        time.cycleStartPos = 8.0;
        time.cycleEndPos = 16.0;
        time.timeSigNumerator = 7;
        time.timeSigDenominator = 8;
        // The tempo flag is missing and time.tempo is 0, so the 120 checked below is the default
        // and not a value read from the host.
        time.flags = kVstPpqPosValid | kVstBarsValid | kVstCyclePosValid | kVstTimeSigValid |
                     kVstTransportRecording | kVstTransportCycleActive;
        f.host.timeInfo = &time;
        f.run(8);
        const ProcessContext& c = f.log.contexts[0];
        CHECK(c.ppqValid);
        CHECK(c.ppqPosition == 7.5);
        CHECK(c.barStartPosition == 4.0);
        CHECK(c.loopStart == 8.0);
        CHECK(c.loopEnd == 16.0);
        CHECK(c.timeSigNumerator == 7);
        CHECK(c.timeSigDenominator == 8);
        CHECK(c.isRecording);
        CHECK(c.isLooping);
        CHECK_FALSE(c.tempoValid);
        CHECK(c.tempo == 120.0);
    }
}

TEST_CASE("outputs: separate buffers arrive zeroed, in-place buffers keep the input, nulls are skipped") {
    Fixture f;
    // doctest runs the test case from the top for each subcase, so every subcase starts with a new
    // instance and freshly filled buffers. The 9.0 in out1 makes a missing clear visible.
    std::vector<float> in0(16, 0.25f), in1(16, -0.5f), out1(16, 9.0f);
    SUBCASE("separate and in-place") {
        float* inputs[2] = {in0.data(), in1.data()};
        float* outputs[2] = {in0.data(), out1.data()};  // channel 0 in place
        f.effect->processReplacing(f.effect, inputs, outputs, 16);
        CHECK(f.log.outputsSeen[0] == std::vector<float>(16, 0.25f));
        CHECK(out1 == std::vector<float>(16, 0.0f));
    }
    SUBCASE("an output that is another channel's input is also left alone") {
        float* inputs[2] = {in0.data(), in1.data()};
        // Output 0 is the input buffer of channel 1. Clearing it would wipe that channel's input
        // before the engine reads it, so an output has to be compared with every input, not just
        // the one of its own channel.
        float* outputs[2] = {in1.data(), out1.data()};
        f.effect->processReplacing(f.effect, inputs, outputs, 16);
        CHECK(in1 == std::vector<float>(16, -0.5f));
    }
    SUBCASE("null input array clears every output") {
        std::vector<float> out0(16, 3.0f);
        float* outputs[2] = {out0.data(), out1.data()};
        f.effect->processReplacing(f.effect, nullptr, outputs, 16);
        CHECK(out0 == std::vector<float>(16, 0.0f));
        CHECK(out1 == std::vector<float>(16, 0.0f));
    }
    SUBCASE("null output buffer, and a null output array") {
        float* inputs[2] = {in0.data(), in1.data()};
        float* outputs[2] = {nullptr, out1.data()};
        f.effect->processReplacing(f.effect, inputs, outputs, 16);
        CHECK(out1 == std::vector<float>(16, 0.0f));
        f.effect->processReplacing(f.effect, inputs, nullptr, 16);
        // The engine still ran for the block without an output array, and it received the null
        // pointer unchanged, so an engine has to check for it.
        CHECK(f.log.contexts.size() == 2);
        CHECK(f.log.contexts[1].outputs == nullptr);
    }
}

TEST_CASE("flush-to-zero is on for the whole block and the register is restored afterwards") {
    Fixture f;
    const fp::ControlWord before = fp::readControl();
    // The test proves something only if the thread starts without flush-to-zero; otherwise the
    // mode would be on whatever the wrapper does.
    REQUIRE_FALSE(fp::flushToZeroEnabled());
    f.run(32);
    CHECK(f.log.flushToZeroInProcess);
    const auto query = f.host.callsOf(audioMasterGetTime);
    REQUIRE(query.size() == 1);
    CHECK(query[0].flushToZero);  // read by the host, in the middle of the block
    CHECK((fp::readControl() & fp::kControlMask) == (before & fp::kControlMask));
    CHECK_FALSE(fp::flushToZeroEnabled());

    // A caller already in flush-to-zero keeps it.
    fp::writeControl(before | fp::kFlushToZeroBits);
    // The wrapper must put back the caller's value and not simply switch the mode off: here the
    // mode was on before the block and has to be on after it.
    f.run(32);
    CHECK(fp::flushToZeroEnabled());
    // Restores the thread's register, so the test cases that follow do not run in flush-to-zero.
    fp::writeControl(before);
}

TEST_CASE("MIDI output is delivered only by an instrument-or-MIDI sender, as 32-byte events") {
    Fixture f;
    f.log.midiToSend = 3;
    f.run(16);
    CHECK(f.host.count(audioMasterProcessEvents) == 0);  // sendsMidi is false
    f.plugin().sendsMidi = true;

    std::vector<VstMidiEvent> copies;
    // A lambda without captures can still name a static local, which is how the callback reaches
    // the vector of this run.
    static std::vector<VstMidiEvent>* sink = nullptr;
    sink = &copies;
    f.host.extra = [](testhost::Host&, AEffect*, int32_t opcode, int32_t, intptr_t, void* ptr, float) -> intptr_t {
        if (opcode == audioMasterProcessEvents) {
            const auto* events = static_cast<const VstEvents*>(ptr);
            // The events are copied during the callback, because their storage belongs to the
            // sender and need not keep its contents after the call.
            for (int i = 0; i < events->numEvents; ++i)
                sink->push_back(*reinterpret_cast<const VstMidiEvent*>(events->events[i]));
        }
        return 0;
    };
    f.run(16);
    REQUIRE(copies.size() == 3);
    for (int i = 0; i < 3; ++i) {
        CAPTURE(i);
        CHECK(copies[i].type == kVstMidiType);
        CHECK(copies[i].byteSize == 32);
        CHECK(copies[i].deltaFrames == i);
        // midiData holds plain char, where 0x90 can be negative; without the cast the comparison
        // would fail on such a platform.
        CHECK(static_cast<uint8_t>(copies[i].midiData[0]) == 0x90);
        CHECK(copies[i].midiData[1] == 60 + i);
        CHECK(copies[i].midiData[3] == 0);
        CHECK(copies[i].noteLength == 0);
    }
    CHECK(f.plugin().midiOutCount == 0);
    // copies is destroyed before the Fixture closes the effect, so the callback that writes to it
    // is removed first.
    f.host.extra = nullptr;
}

TEST_CASE("an engine whose construction fails for lack of memory gives no instance") {
    testhost::Host host;
    testhost::activeHost() = &host;
    // No Fixture here, since its constructor requires an instance. The return type must be spelled
    // out: a body that only throws would otherwise be deduced as void and not fit the factory
    // type.
    const auto throwing = []() -> Plugin* { throw std::bad_alloc(); };
    CHECK(host::openInstance(&testhost::hostCallback, throwing) == nullptr);
    CHECK(host::openInstance(&testhost::hostCallback, []() -> Plugin* { return nullptr; }) == nullptr);
    testhost::activeHost() = nullptr;
}
