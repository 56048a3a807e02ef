// What the fuzz targets do with one input, written against the effect record only, so
// that the libFuzzer targets (plug-in code linked in, instrumented) and the replay of
// regression inputs in the reliability suite (the built plug-in, loaded with dlopen)
// run exactly the same steps. Every host buffer is a heap block of exactly the size
// the request may fill, so that AddressSanitizer sees a single byte written beyond it.
// A broken property calls fail(), which the fuzz targets turn into a crash.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/vst2.h"

namespace fuzzharness {

using FailFn = void (*)(const char* what);
using OpenFn = AEffect* (*)();

inline FailFn& failHandler() {
    static FailFn handler = nullptr;
    return handler;
}
inline void fail(const char* what) {
    if (failHandler()) failHandler()(what);
    else std::abort();
}

// Reads the input front to back; past the end it gives zeros.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
    // The next n bytes (fewer at the end) copied into an exact-size heap block.
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, left());
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// An exact-size heap block for a host buffer, filled with a marker.
struct HostBuffer {
    explicit HostBuffer(size_t n) : size(n), data(static_cast<char*>(std::malloc(n ? n : 1))) {
        std::memset(data, 0x5A, n ? n : 1);
    }
    ~HostBuffer() { std::free(data); }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    // The request wrote a zero-terminated text that fits.
    bool holdsText() const { return std::memchr(data, 0, size) != nullptr; }
    size_t size;
    char* data;
};

inline intptr_t dispatch(AEffect* e, int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                         float opt = 0.0f) {
    return e->dispatcher(e, opcode, index, value, ptr, opt);
}

inline void checkParameters(AEffect* e) {
    for (int32_t i = 0; i < e->numParams; ++i) {
        const float v = e->getParameter(e, i);
        if (!(v >= 0.0f && v <= 1.0f)) fail("a parameter reads outside 0..1");
    }
}

// One short block of a fixed signal; every output sample finite and bounded.
inline void processBlock(AEffect* e, int32_t frames) {
    std::vector<float> in0(frames), in1(frames), out0(frames), out1(frames);
    for (int32_t i = 0; i < frames; ++i) {
        in0[i] = static_cast<float>(0.8 * std::sin(0.05 * i));
        in1[i] = (i % 17 == 0) ? 1.0f : -0.25f;
    }
    float* inputs[2] = {in0.data(), in1.data()};
    float* outputs[2] = {out0.data(), out1.data()};
    e->processReplacing(e, inputs, outputs, frames);
    for (int32_t i = 0; i < frames; ++i)
        if (!std::isfinite(out0[i]) || !std::isfinite(out1[i]) || std::fabs(out0[i]) > 64.0f ||
            std::fabs(out1[i]) > 64.0f)
            fail("an output sample is not finite or beyond the bound");
}

inline void restoreDefaults(AEffect* e) {
    const float defaults[7] = {0.5f, 1.0f, 0.625f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int32_t i = 0; i < e->numParams && i < 7; ++i) e->setParameter(e, i, defaults[i]);
}

// The state chunk as the plug-in hands it out, copied.
inline std::vector<uint8_t> saveChunk(AEffect* e) {
    void** slot = static_cast<void**>(std::malloc(sizeof(void*)));
    *slot = nullptr;
    const intptr_t size = dispatch(e, effGetChunk, 0, 0, slot);
    std::vector<uint8_t> out;
    if (size <= 0 || !*slot) fail("effGetChunk gave no chunk");
    else out.assign(static_cast<const uint8_t*>(*slot), static_cast<const uint8_t*>(*slot) + size);
    std::free(slot);
    return out;
}

// Chunk loader: any bytes go in; afterwards the state is sane, saves, and its own
// chunk loads back to the same bytes.
inline void runChunk(AEffect* e, const uint8_t* data, size_t size) {
    restoreDefaults(e);
    {
        std::vector<uint8_t> copy(data, data + size);  // exact size: overreads are seen
        const intptr_t r = dispatch(e, effSetChunk, static_cast<int32_t>(size % 3), static_cast<intptr_t>(size),
                                    copy.empty() ? nullptr : copy.data());
        if (r != 0 && r != 1) fail("effSetChunk answered neither 0 nor 1");
        if (size < 12 && r != 0) fail("effSetChunk accepted fewer than 12 bytes");
    }
    checkParameters(e);
    const std::vector<uint8_t> saved = saveChunk(e);
    {
        std::vector<uint8_t> copy = saved;
        if (dispatch(e, effSetChunk, 0, static_cast<intptr_t>(copy.size()), copy.data()) != 1)
            fail("the plug-in refused its own chunk");
    }
    if (saveChunk(e) != saved) fail("its own chunk did not restore the same state");
    processBlock(e, 32);
}

// Text parser: an index byte, then the text. A refused text changes nothing; the
// display text always fits its 32 bytes.
inline void runText(AEffect* e, const uint8_t* data, size_t size) {
    Reader in(data, size);
    const int32_t index = static_cast<int32_t>(in.byte() % 10) - 1;  // -1..8
    std::vector<uint8_t> raw = in.bytes(in.left());
    std::vector<char> text(raw.begin(), raw.end());
    text.push_back('\0');
    const float before = e->getParameter(e, index);
    const intptr_t r = dispatch(e, effString2Parameter, index, 0, text.data());
    const bool valid = index >= 0 && index < e->numParams;
    if (!valid && r != 0) fail("effString2Parameter accepted an invalid index");
    if (r != 0 && r != 1) fail("effString2Parameter answered neither 0 nor 1");
    if (r == 0 && valid) {
        const float after = e->getParameter(e, index);
        if (std::memcmp(&before, &after, sizeof before) != 0) fail("a refused text changed the parameter");
    }
    checkParameters(e);
    if (valid) {
        HostBuffer display(32);
        dispatch(e, effGetParamDisplay, index, 0, display.data);
        if (!display.holdsText()) fail("the display text is not terminated within 32 bytes");
        // The display text of the value parses back to the value, within the text's
        // precision (one decimal of a dB range; the mode by its name).
        std::vector<char> shown(display.data, display.data + std::strlen(display.data) + 1);
        const float value = e->getParameter(e, index);
        const float ranges[7] = {48.0f, 40.0f, 48.0f, 1.0f, 30.0f, 1.0f, 1.0f};
        if (index != 5 && index != 6 && index < 7) {
            if (dispatch(e, effString2Parameter, index, 0, shown.data()) != 1) fail("the display text does not parse back");
            const float after = e->getParameter(e, index);
            if (index == 3) {
                const float expected = static_cast<int32_t>(std::fma(2.0f, value, 0.0001f)) >= 1 ? 1.0f : 0.0f;
                if (after != expected) fail("the mode name did not parse back to its mode");
            } else if (std::fabs(after - value) * ranges[index] > 0.0502f) {
                fail("the display text parsed back to another value");
            }
        }
    }
}

// The requests that take a pointer, in any order, with any index and value, each with
// a buffer of exactly the size the request may use, interleaved with audio blocks.
// effClose ends the instance; `reopen` gives a new one.
struct DispatcherState {
    AEffect* effect = nullptr;
    bool rateChanged = false;
};

inline void runDispatcher(DispatcherState& state, OpenFn reopen, const uint8_t* data, size_t size) {
    AEffect*& e = state.effect;
    if (!e) e = reopen();
    if (!e) fail("no instance");
    if (state.rateChanged) {
        dispatch(e, effSetSampleRate, 0, 0, nullptr, 44100.0f);
        dispatch(e, effSetBlockSize, 0, 512);
        state.rateChanged = false;
    }
    restoreDefaults(e);
    Reader in(data, size);
    for (int request = 0; request < 48 && !in.empty(); ++request) {
        const uint8_t op = in.byte();
        const int32_t index = static_cast<int8_t>(in.byte());
        const int32_t value = static_cast<int32_t>(in.u32());
        switch (op % 24) {
            case 0: {  // effGetProgramName, effGetProgramNameIndexed: 24 characters
                HostBuffer b(25);
                dispatch(e, op & 0x80 ? effGetProgramNameIndexed : effGetProgramName, index, 0, b.data);
                if (!(op & 0x80) && !b.holdsText()) fail("program name not terminated within 25 bytes");
                break;
            }
            case 1: case 2: case 3: {  // effGetParamLabel, Display, Name: 31 characters
                const int32_t opcode = op % 24 == 1 ? effGetParamLabel : op % 24 == 2 ? effGetParamDisplay : effGetParamName;
                HostBuffer b(32);
                dispatch(e, opcode, index, 0, b.data);
                if (index >= 0 && index < e->numParams && !b.holdsText()) fail("parameter text not terminated within 32 bytes");
                break;
            }
            case 4: case 5: case 6: {  // effect name 32, vendor 64, product 64
                const int32_t opcode = op % 24 == 4 ? effGetEffectName : op % 24 == 5 ? effGetVendorString : effGetProductString;
                HostBuffer b(opcode == effGetEffectName ? 33 : 65);
                if (dispatch(e, opcode, index, value, b.data) != 1) fail("a name request did not answer 1");
                if (!b.holdsText()) fail("a name is not terminated within its buffer");
                break;
            }
            case 7: {  // effGetChunk: the bytes it hands out can be read in full
                void** slot = static_cast<void**>(std::malloc(sizeof(void*)));
                *slot = nullptr;
                const intptr_t n = dispatch(e, effGetChunk, index, value, slot);
                if (n < 0 || (n > 0 && !*slot)) fail("effGetChunk gave a size without bytes");
                uint32_t sum = 0;
                for (intptr_t i = 0; i < n; ++i) sum += static_cast<const uint8_t*>(*slot)[i];
                (void)sum;
                std::free(slot);
                dispatch(e, effGetChunk, index, value, nullptr);  // a null pointer is refused
                break;
            }
            case 8: {  // effSetChunk with the next bytes; the byte count may claim less
                std::vector<uint8_t> bytes = in.bytes(in.byte());
                const intptr_t claimed = (value & 1) ? static_cast<intptr_t>(bytes.size() / 2) : static_cast<intptr_t>(bytes.size());
                dispatch(e, effSetChunk, index, claimed, bytes.empty() ? nullptr : bytes.data());
                break;
            }
            case 9: {  // effProcessEvents: a block of up to 8 events of any kind, some null
                const int count = in.byte() % 9;
                std::vector<VstEvent*> owned;
                const size_t blockSize = sizeof(VstEvents) + sizeof(VstEvent*) * (count > 2 ? count - 2 : 0);
                auto* block = static_cast<VstEvents*>(std::malloc(blockSize));
                block->numEvents = count;
                block->reserved = 0;
                // The pointers run on past the two the declaration shows (the published form).
                auto** slots = reinterpret_cast<VstEvent**>(reinterpret_cast<char*>(block) + offsetof(VstEvents, events));
                for (int k = 0; k < count; ++k) {
                    const uint8_t kind = in.byte();
                    VstEvent* ev = nullptr;
                    if (kind % 5 != 0) {
                        ev = static_cast<VstEvent*>(std::malloc(sizeof(VstMidiEvent)));
                        std::vector<uint8_t> raw = in.bytes(sizeof(VstMidiEvent));
                        std::memset(ev, 0, sizeof(VstMidiEvent));
                        if (!raw.empty()) std::memcpy(ev, raw.data(), raw.size());
                        ev->type = kind % 5 == 1 ? kVstSysExType : kVstMidiType;
                        ev->byteSize = sizeof(VstMidiEvent);
                        owned.push_back(ev);
                    }
                    slots[k] = ev;
                }
                dispatch(e, effProcessEvents, index, value, block);
                processBlock(e, 1 + (value & 31));  // the queue is read by the next block
                for (VstEvent* ev : owned) std::free(ev);
                std::free(block);
                break;
            }
            case 10: case 11: {  // effString2Parameter, effCanDo: any text
                std::vector<uint8_t> raw = in.bytes(in.byte() % 48);
                std::vector<char> text(raw.begin(), raw.end());
                text.push_back('\0');
                const intptr_t r = dispatch(e, op % 24 == 10 ? effString2Parameter : effCanDo, index, value, text.data());
                if (r < -1 || r > 1) fail("an answer outside -1..1");
                break;
            }
            case 12: case 13: {  // pin properties: 128 bytes
                HostBuffer b(sizeof(VstPinProperties));
                dispatch(e, op % 24 == 12 ? effGetInputProperties : effGetOutputProperties, index, value, b.data);
                break;
            }
            case 14: {  // parameter properties: 152 bytes
                HostBuffer b(sizeof(VstParameterProperties));
                dispatch(e, effGetParameterProperties, index, value, b.data);
                break;
            }
            case 15: {  // sample rate (any a host may use) and block size
                const float rates[] = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 384000.0f, 11025.0f};
                dispatch(e, effSetSampleRate, 0, 0, nullptr, rates[value & 7]);
                dispatch(e, effSetBlockSize, 0, 1 + ((value >> 3) & 8191));
                state.rateChanged = true;
                break;
            }
            case 16: dispatch(e, effMainsChanged, 0, value & 1); break;
            case 17: processBlock(e, 1 + (value & 63)); break;
            case 18: {  // effClose, and a new instance
                dispatch(e, effClose);
                e = reopen();
                if (!e) fail("no new instance");
                state.rateChanged = false;
                break;
            }
            case 19: {  // setParameter and getParameter with any index and value
                float v;
                std::memcpy(&v, &value, 4);
                e->setParameter(e, index, v);
                const float back = e->getParameter(e, index);
                if (index < 0 || index >= e->numParams) {
                    if (back != 0.0f) fail("getParameter of an invalid index is not 0");
                } else if (!(back >= 0.0f && back <= 1.0f)) {
                    fail("a stored value outside 0..1");
                }
                break;
            }
            default: {  // any other opcode, with a small buffer or none
                const int32_t opcode = static_cast<int32_t>(value % 83) - 1;  // -1..81
                if (opcode == effClose || opcode == effSetSampleRate || opcode == effSetBlockSize) break;
                if (opcode == effEditOpen || opcode == effEditGetRect || opcode == effGetChunk ||
                    opcode == effSetChunk || opcode == effProcessEvents)
                    break;  // covered above with the right pointer types
                HostBuffer b(256);
                b.data[255] = '\0';  // requests that read a text find its end
                const intptr_t r = dispatch(e, opcode, index, value >> 8, (op & 1) ? b.data : nullptr,
                                            static_cast<float>(value & 0xFF));
                (void)r;
                break;
            }
        }
    }
    checkParameters(e);
}

}  // namespace fuzzharness
