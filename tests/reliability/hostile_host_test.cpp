// What careless or unusual hosts do: missing and shared buffers, in-place processing,
// blocks larger than announced, odd block-size and sample-rate requests, a flood of
// MIDI before every block. No crash, and every sample the plug-in writes is finite
// and bounded.
#include <doctest.h>

#include <limits>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

// firstBadSample gives a negative result when it finds nothing wrong in the first frames samples.
bool clean(const std::vector<float>& samples, int32_t frames) { return firstBadSample(samples.data(), frames) < 0; }

}  // namespace

TEST_CASE("hostile hosts: missing, shared and in-place buffers") {
    auto host = makeStatsHost();
    Instance plugin(*host);
    plugin.start(48000.0f, 512);
    // Parameter 0 at the top of its range, on top of the hostile signal.
    plugin.set(0, 1.0f);
    StereoBlock block(kMaxBlock);
    int64_t position = 0;
    // Refills the inputs and moves the position on, so the signal continues from round to round.
    // The in-place cases overwrite the inputs, so each round needs a new fill.
    auto next = [&](int32_t n) {
        fillSignal(Signal::Hostile, block, n, position, 48000.0);
        position += n;
    };
    // 40 rounds over six cases: cases 0 to 3 run seven times, cases 4 and 5 six times, with
    // varying lengths.
    for (int round = 0; round < 40; ++round) {
        CAPTURE(round);
        // The + 1 keeps n from becoming 0 when the division rounds down to it; case 5 also relies
        // on -n being negative.
        const int32_t n = varyingBlockSize(round) / 4 + 1;
        next(n);
        switch (round % 6) {
            case 0:  // no input array: silence in
                plugin.process(nullptr, block.outputs, n);
                CHECK(clean(block.out0, n));
                CHECK(clean(block.out1, n));
                break;
            case 1: {  // the second input missing: channel 1 reads zeros
                float* inputs[2] = {block.in0.data(), nullptr};
                plugin.process(inputs, block.outputs, n);
                CHECK(clean(block.out0, n));
                CHECK(clean(block.out1, n));
                break;
            }
            case 2: {  // no output array, then null output buffers
                // With no output array there is nothing to check afterwards; the call only has to
                // return. In the second call just the second channel has a buffer to look at.
                plugin.process(block.inputs, nullptr, n);
                float* outputs[2] = {nullptr, block.out1.data()};
                plugin.process(block.inputs, outputs, n);
                CHECK(clean(block.out1, n));
                break;
            }
            case 3: {  // in place: each output is its input
                plugin.process(block.inputs, block.inputs, n);
                CHECK(clean(block.in0, n));
                CHECK(clean(block.in1, n));
                break;
            }
            case 4: {  // both outputs in one buffer, crossed in-place buffers
                // Both channels write to one buffer, so which one remains is left open; the
                // samples must still be finite and bounded.
                float* shared[2] = {block.out0.data(), block.out0.data()};
                plugin.process(block.inputs, shared, n);
                CHECK(clean(block.out0, n));
                // Output 0 goes over input 1 and output 1 over input 0, so a plug-in that writes
                // one channel before reading the other would read its own output. The inputs are
                // still intact here, as the call before wrote to out0.
                float* crossed[2] = {block.in1.data(), block.in0.data()};
                plugin.process(block.inputs, crossed, n);
                CHECK(clean(block.in0, n));
                CHECK(clean(block.in1, n));
                break;
            }
            case 5: {  // frame counts below 1 are ignored and leave the buffers alone
                // 7 is a marker: if it is still in the first sample after both calls, that sample
                // was not written.
                std::fill(block.out0.begin(), block.out0.begin() + n, 7.0f);
                plugin.process(block.inputs, block.outputs, 0);
                plugin.process(block.inputs, block.outputs, -n);
                CHECK(block.out0[0] == 7.0f);
                break;
            }
        }
    }
}

TEST_CASE("hostile hosts: blocks larger than announced, odd block sizes, MIDI floods") {
    auto host = makeStatsHost();
    Instance plugin(*host);
    plugin.start(44100.0f, 64);
    // As large as the biggest entry in sizes; a larger entry there needs a larger block here.
    StereoBlock block(65536);
    // Both vectors get their full size at once, because pointers holds addresses into notes that a
    // reallocation would make invalid.
    std::vector<VstMidiEvent> notes(2000);
    std::vector<VstEvent*> pointers(2000);
    for (int k = 0; k < 2000; ++k) {
        notes[k] = VstMidiEvent{};
        notes[k].type = kVstMidiType;
        notes[k].byteSize = sizeof(VstMidiEvent);
        // Spreads the offsets between -100 and 69899, so some lie before the block and some beyond
        // its end: k = 0 gives -100, k = 9 gives 71271 % 70000 - 100 = 1171.
        notes[k].deltaFrames = (k * 7919) % 70000 - 100;
        // Status bytes from 0x80 to 0xEF, the MIDI channel messages; k = 112 starts again at 0x80.
        notes[k].midiData[0] = static_cast<char>(0x80 + k % 0x70);
        pointers[k] = reinterpret_cast<VstEvent*>(&notes[k]);
    }
    // The event list ends in an array of pointers declared shorter than 2000, so the memory is
    // sized by hand: the offset of that array plus 2000 pointers.
    std::vector<uint8_t> eventBlock(offsetof(VstEvents, events) + sizeof(VstEvent*) * 2000);
    auto* events = reinterpret_cast<VstEvents*>(eventBlock.data());
    events->numEvents = 2000;
    std::memcpy(eventBlock.data() + offsetof(VstEvents, events), pointers.data(), sizeof(VstEvent*) * 2000);

    // Paired by position with sizes: the first round announces 0 and delivers 16384 frames, the
    // fifth announces 100000 and delivers 1.
    const int32_t announced[] = {0, -1, 1, 64, 100000, 7};
    const int32_t sizes[] = {16384, 65536, 3, 8193, 1, 40000};
    int64_t position = 0;
    for (int k = 0; k < 6; ++k) {
        CAPTURE(k);
        plugin.dispatch(effSetBlockSize, 0, announced[k]);
        // Odd rounds switch processing on again after the new block size; even rounds go straight
        // on without it.
        if (k % 2) plugin.dispatch(effMainsChanged, 0, 1);
        // Sent before process(), as VST 2 hosts deliver the events for the block that follows.
        plugin.dispatch(effProcessEvents, 0, 0, events);
        fillSignal(k % 2 ? Signal::Programme : Signal::Square, block, sizes[k], position, 44100.0);
        position += sizes[k];
        plugin.process(block.inputs, block.outputs, sizes[k]);
        CHECK(firstBadSample(block.out0.data(), sizes[k]) < 0);
        CHECK(firstBadSample(block.out1.data(), sizes[k]) < 0);
    }
}

TEST_CASE("hostile hosts: unusual and nonsensical sample rates, then a proper one") {
    auto host = makeStatsHost();
    const float inf = std::numeric_limits<float>::infinity();
    // Rates hosts really use at the edges, then values no host should send: the
    // plug-in need not make sense of those, but it must not crash, and a proper rate
    // afterwards must give exactly what a fresh instance gives.
    const float rates[] = {1000.0f, 11025.0f, 768000.0f, 0.0f, -44100.0f, 1.0f, 1.0e9f, inf,
                           std::numeric_limits<float>::quiet_NaN()};
    StereoBlock block(4096);
    for (const float rate : rates) {
        CAPTURE(rate);
        Instance plugin(*host);
        plugin.start(rate, 256);
        fillSignal(Signal::Programme, block, 256, 0, 48000.0);
        plugin.process(block.inputs, block.outputs, 256);
        // True for the first three rates. NaN fails both comparisons and so counts as not
        // sensible, like 0 or infinity.
        const bool sensible = rate >= 1000.0f && rate <= 768000.0f;
        if (sensible) {
            CHECK(firstBadSample(block.out0.data(), 256) < 0);
            CHECK(firstBadSample(block.out1.data(), 256) < 0);
        }
        // The same instance is started again, so anything the odd rate left behind would show
        // against the fresh one.
        plugin.start(48000.0f, 256);
        Instance fresh(*host);
        fresh.start(48000.0f, 256);
        BitHash a, b;
        for (int k = 0; k < (kEmulated ? 2 : 8); ++k) {
            // Both instances read the same input and write to the same output buffers, so the
            // first hash has to be taken before fresh overwrites them.
            fillSignal(Signal::Programme, block, 4096, k * 4096, 48000.0);
            plugin.process(block.inputs, block.outputs, 4096);
            CHECK(firstBadSample(block.out0.data(), 4096) < 0);
            a.add(block.out0.data(), 4096);
            fresh.process(block.inputs, block.outputs, 4096);
            b.add(block.out0.data(), 4096);
        }
        // Equal hashes ask for the same bits, not merely for close values.
        CHECK(a.value == b.value);
        for (int i = 0; i < 7; ++i) {
            const float v = plugin.get(i);
            CHECK((v >= 0.0f && v <= 1.0f));
        }
    }
}

TEST_CASE("hostile hosts: automation jumping between extremes at every sample") {
    auto host = makeStatsHost();
    Instance plugin(*host);
    // Blocks of one frame, so parameters can change between any two samples.
    plugin.start(96000.0f, 1);
    StereoBlock block(1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Besides the ends and values outside 0..1, this has NaN, both infinities, negative zero, the
    // smallest denormal and the largest float, and a close pair, 0.49995 and 0.5.
    const float values[] = {0.0f, 1.0f, nan, -inf, inf, -0.0f, std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max(), 0.49995f, 0.5f, 2.0f, -1.0f};
    int bad = 0;
    const int frames = kEmulated ? 20000 : 100000;
    for (int n = 0; n < frames; ++n) {
        // n * 7 + k is a different number for each frame and parameter (n = 2, k = 3 gives 17), so
        // the sequence has no short cycle and is the same in every run.
        for (int k = 0; k < 7; ++k) plugin.set(k, values[mix64(n * 7 + k) % std::size(values)]);
        fillSignal(n % 3 ? Signal::Programme : Signal::Hostile, block, 1, n, 96000.0);
        plugin.process(block.inputs, block.outputs, 1);
        // Counted and checked once after the loop, in place of an assertion per frame.
        if (firstBadSample(block.out0.data(), 1) >= 0 || firstBadSample(block.out1.data(), 1) >= 0) ++bad;
    }
    CHECK(bad == 0);
    for (int k = 0; k < 7; ++k) {
        const float v = plugin.get(k);
        CHECK((v >= 0.0f && v <= 1.0f));
    }
    // The reports the host received for this effect must have stayed in range too, not just the
    // values read back.
    CHECK(host->of(plugin.effect()).outOfRange == 0);
}
