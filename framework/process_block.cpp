// The framework's block wrapper: flush-to-zero, lazy preparation, the pending reset,
// MIDI ordering, the transport query, output clearing, one engine call per block. Every
// host boundary hands its blocks to it.
#include "framework/plugin.h"
#include "platform/fp_mode.h"

namespace velmora {

namespace {

// Stable insertion sort of the queued messages by frame offset.
void sortByOffset(MidiMessage* messages, int32_t count) {
    // The first i entries are already in order, and each pass moves later messages up one slot
    // until m fits. The strict comparison keeps messages with equal offsets in arrival order:
    // offsets 5, 0, 5 become 0, 5, 5 with the first 5 still ahead of the second. The sort works in
    // place and allocates nothing.
    for (int32_t i = 1; i < count; ++i) {
        const MidiMessage m = messages[i];
        int32_t j = i;
        while (j > 0 && messages[j - 1].deltaFrames > m.deltaFrames) {
            messages[j] = messages[j - 1];
            --j;
        }
        messages[j] = m;
    }
}

// Copies the host's time record into the context. Tempo, position, bar start, loop bounds and time
// signature are taken only when their flag is set; otherwise the context keeps its defaults, such
// as 120 beats per minute and 4/4.
void readTransport(const VstTimeInfo& time, ProcessContext& context) {
    context.hasTransport = true;
    context.samplePosition = time.samplePos;
    context.isPlaying = (time.flags & kVstTransportPlaying) != 0;
    context.isRecording = (time.flags & kVstTransportRecording) != 0;
    context.isLooping = (time.flags & kVstTransportCycleActive) != 0;
    context.tempoValid = (time.flags & kVstTempoValid) != 0;
    if (context.tempoValid) context.tempo = time.tempo;
    context.ppqValid = (time.flags & kVstPpqPosValid) != 0;
    if (context.ppqValid) context.ppqPosition = time.ppqPos;
    if (time.flags & kVstBarsValid) context.barStartPosition = time.barStartPos;
    if (time.flags & kVstCyclePosValid) {
        context.loopStart = time.cycleStartPos;
        context.loopEnd = time.cycleEndPos;
    }
    if (time.flags & kVstTimeSigValid) {
        context.timeSigNumerator = time.timeSigNumerator;
        context.timeSigDenominator = time.timeSigDenominator;
    }
}

// Compares start addresses against each input rather than just the one with the same index,
// because a host may hand input 1's buffer over as output 0.
bool isInputBuffer(float** inputs, int32_t numInputs, const float* buffer) {
    if (!inputs) return false;
    for (int32_t j = 0; j < numInputs; ++j)
        if (inputs[j] == buffer) return true;
    return false;
}

}  // namespace

void Plugin::processBlock(float** inputs, float** outputs, int32_t numFrames) {
    const fp::ScopedFlushToZero flushToZero;

    // Set only after prepare returns, so a prepare that throws is tried again on the next block.
    if (!prepared) {
        prepare(blockSize > 0 ? blockSize : numFrames, sampleRate);
        prepared = true;
    }
    // Reading and clearing in one atomic step means a request that arrives while reset runs stays
    // pending for the next block. It comes after preparation, so reset works on a prepared engine.
    if (resetPending.exchange(false, std::memory_order_acq_rel)) reset();
    if (numFrames > blockSize) blockSize = numFrames;

    sortByOffset(midiIn, midiInCount);
    // Late offsets are pulled back to the last frame. With 64 frames, sorted offsets 10, 70, 90
    // become 10, 63, 63, so the order survives the clamp.
    for (int32_t i = 0; i < midiInCount; ++i)
        if (midiIn[i].deltaFrames >= numFrames) midiIn[i].deltaFrames = numFrames - 1;

    ProcessContext context;
    context.inputs = inputs;
    context.outputs = outputs;
    context.numInputs = numInputs;
    context.numOutputs = numOutputs;
    context.numFrames = numFrames;
    context.midiEvents = midiIn;
    context.numMidiEvents = midiInCount;
    context.sampleRate = sampleRate;

    // Without a callback, as under LV2, or with a zero answer, hasTransport stays false and the
    // engine sees the default transport.
    if (hostCallback && effect) {
        constexpr intptr_t request =
            kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstCyclePosValid | kVstTimeSigValid;
        const intptr_t answer = hostCallback(effect, audioMasterGetTime, 0, request, nullptr, 0.0f);
        if (answer != 0) readTransport(*reinterpret_cast<const VstTimeInfo*>(answer), context);
    }

    // Outputs that are not also inputs start as silence (in-place buffers keep the input).
    if (outputs) {
        for (int32_t k = 0; k < numOutputs; ++k) {
            float* buffer = outputs[k];
            if (!buffer || isInputBuffer(inputs, numInputs, buffer)) continue;
            for (int32_t i = 0; i < numFrames; ++i) buffer[i] = 0.0f;
        }
    }

    // The output count is zeroed before the engine runs so that it starts with an empty queue. The
    // input count is zeroed only afterwards, because the context points straight into midiIn.
    midiOutCount = 0;
    process(context);
    midiInCount = 0;

    if (midiOutCount > 0 && hostCallback && effect && sendsMidi) {
        const int32_t count = midiOutCount < kMidiQueueSize ? midiOutCount : kMidiQueueSize;
        for (int32_t i = 0; i < count; ++i) {
            VstMidiEvent& event = hostMidiEvents[i];
            // The slot is reused from block to block, so it is blanked before filling and no field
            // carries over.
            event = VstMidiEvent{};
            event.type = kVstMidiType;
            event.byteSize = static_cast<int32_t>(sizeof(VstMidiEvent));
            event.deltaFrames = midiOut[i].deltaFrames;
            for (int b = 0; b < 3; ++b) event.midiData[b] = static_cast<char>(midiOut[i].data[b]);
            hostEventPointers[i] = reinterpret_cast<VstEvent*>(&event);
        }
        // The events and the pointer list are members, not locals, so their storage outlives this
        // call and sending needs no allocation.
        hostEvents.numEvents = count;
        hostEvents.reserved = 0;
        for (int32_t i = 0; i < count; ++i) hostEvents.events[i] = hostEventPointers[i];
        hostCallback(effect, audioMasterProcessEvents, 0, 0, &hostEvents, 0.0f);
        midiOutCount = 0;
    }
}

}  // namespace velmora
