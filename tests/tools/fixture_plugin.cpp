// A small VST 2 plug-in for the tests of velmora-render, whose output is known: the
// input delayed by its reported latency of 7 samples, times a gain and a polarity.
// It has meters like Velmora's (at other indices), reporting per block from inside
// processReplacing: "Gain Red." = the block's input peak (as a fraction of the 0..30 dB
// range, at most 1), "Input Clip" and "Output Clip" = a block peak of 1 or more.
//
// Environment: FIXTURE_LOG names a file that receives, at effClose, every dispatcher
// request, every text given to its parser and every host answer the plug-in saw; FIXTURE_REFUSE=1 makes VSTPluginMain
// return no instance. Above 192 kHz the plug-in does not work and outputs NaN.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vst2.h"

namespace {

constexpr int kLatency = 7;
constexpr int kParams = 5;
const char* const kNames[kParams] = {"Gain", "Polarity", "Gain Red.", "Input Clip", "Output Clip"};
const char* const kPolarity[2] = {"Normal", "Inverted"};
constexpr int32_t kId = 0x46787472;  // 'Fxtr'

struct Fixture {
    AEffect effect{};
    audioMasterCallback host = nullptr;
    float values[kParams] = {0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
    float delay[2][kLatency] = {};
    int delayPos = 0;
    double rate = 44100.0;
    unsigned char chunk[4 + 4 * kParams];
    std::string log;

    void note(const char* format, double a = 0, double b = 0, double c = 0) {
        char line[160];
        std::snprintf(line, sizeof line, format, a, b, c);
        log += line;
        log += '\n';
    }
    intptr_t ask(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr) {
        return host ? host(&effect, opcode, index, value, ptr, 0.0f) : 0;
    }
    void report(int32_t index, float value) {
        if (std::fabs(values[index] - value) <= 1e-6f) return;
        values[index] = value;
        note("report %.0f %.9g", index, value);
        host(&effect, audioMasterAutomate, index, 0, nullptr, value);
    }
};

Fixture* of(AEffect* e) { return static_cast<Fixture*>(e->object); }

double gainDb(const Fixture& f) { return -24.0 + 48.0 * double(f.values[0]); }

intptr_t dispatcher(AEffect* e, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    Fixture& f = *of(e);
    char* text = static_cast<char*>(ptr);
    switch (opcode) {
        case effOpen:
        case effSetSampleRate:
        case effSetBlockSize:
        case effMainsChanged:
        case effStartProcess:
        case effStopProcess:
        case effClose:
        case effSetChunk:
        case effGetChunk:
            f.note("dispatch %.0f %.0f %.9g", opcode, double(value), opt);
            break;
        default:
            break;
    }
    switch (opcode) {
        case effClose: {
            if (const char* path = std::getenv("FIXTURE_LOG")) {
                if (FILE* file = std::fopen(path, "a")) {
                    std::fputs(f.log.c_str(), file);
                    std::fclose(file);
                }
            }
            delete &f;
            return 0;
        }
        case effSetSampleRate:
            f.rate = opt;
            return 0;
        case effMainsChanged:
            if (value) {
                f.note("host rate %.0f", double(f.ask(audioMasterGetSampleRate)));
                f.note("host block %.0f", double(f.ask(audioMasterGetBlockSize)));
                char canDo[] = "sendVstTimeInfo";
                f.note("host cando sendVstTimeInfo %.0f", double(f.ask(audioMasterCanDo, 0, 0, canDo)));
                char product[128] = {};
                f.ask(audioMasterGetProductString, 0, 0, product);
                f.log += "host product " + std::string(product) + "\n";
                std::memset(f.delay, 0, sizeof f.delay);
                f.delayPos = 0;
            }
            return 0;
        case effGetParamName:
            if (index < 0 || index >= kParams || !text) return 0;
            std::snprintf(text, 32, "%s", kNames[index]);
            return 0;
        case effGetParamLabel:
            if (index < 0 || index >= kParams || !text) return 0;
            std::snprintf(text, 9, "%s", index == 0 || index == 2 ? "dB" : "");
            return 0;
        case effGetParamDisplay:
            if (index < 0 || index >= kParams || !text) return 0;
            if (index == 0) std::snprintf(text, 32, "%.1f", gainDb(f));
            if (index == 1) std::snprintf(text, 32, "%s", kPolarity[f.values[1] >= 0.5f]);
            if (index == 2) std::snprintf(text, 32, "%.1f", 30.0 * f.values[2]);
            if (index >= 3) std::snprintf(text, 32, "%s", f.values[index] >= 0.5f ? "On" : "Off");
            return 0;
        case effString2Parameter: {
            if (index < 0 || index >= kParams || !text) return 0;
            f.log += "text " + std::to_string(index) + " '" + text + "'\n";
            if (index == 1) {
                for (int k = 0; k < 2; ++k)
                    if (std::strcmp(text, kPolarity[k]) == 0) return f.values[1] = float(k), 1;
                return 0;
            }
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            if (end == text) return 0;
            double n = index == 0 ? (v + 24.0) / 48.0 : index == 2 ? v / 30.0 : (v >= 0.5 ? 1.0 : 0.0);
            n = n < 0 ? 0 : n > 1 ? 1 : n;
            f.values[index] = float(n);
            return 1;
        }
        case effGetChunk: {
            if (!ptr) return 0;
            std::memcpy(f.chunk, "FXT1", 4);
            std::memcpy(f.chunk + 4, f.values, sizeof f.values);
            *static_cast<void**>(ptr) = f.chunk;
            return sizeof f.chunk;
        }
        case effSetChunk: {
            if (!ptr || value != intptr_t(sizeof f.chunk) || std::memcmp(ptr, "FXT1", 4) != 0) return 0;
            std::memcpy(f.values, static_cast<const char*>(ptr) + 4, sizeof f.values);
            return 1;
        }
        case effGetProgramName:
            if (text) std::snprintf(text, 25, "Init");
            return 0;
        case effGetEffectName:
        case effGetProductString:
            if (text) std::snprintf(text, 33, "Fixture Pass");
            return 1;
        case effGetVendorString:
            if (text) std::snprintf(text, 65, "Velmora tests");
            return 1;
        case effGetVendorVersion:
            return 7;
        case effGetVstVersion:
            return 2400;
        default:
            return 0;
    }
}

void setParameter(AEffect* e, int32_t index, float value) {
    if (index >= 0 && index < kParams) of(e)->values[index] = value < 0 ? 0 : value > 1 ? 1 : value;
}

float getParameter(AEffect* e, int32_t index) {
    return index >= 0 && index < kParams ? of(e)->values[index] : 0.0f;
}

void processReplacing(AEffect* e, float** inputs, float** outputs, int32_t frames) {
    Fixture& f = *of(e);
    const auto* time = reinterpret_cast<const VstTimeInfo*>(f.ask(audioMasterGetTime, 0, kVstTempoValid));
    if (time)
        f.note("time %.0f %.0f %.0f", time->samplePos, time->sampleRate, double(time->flags));
    else
        f.note("time none");
    f.note("level %.0f", double(f.ask(audioMasterGetCurrentProcessLevel)));
    f.note("process %.0f", frames);
    const double g = std::pow(10.0, gainDb(f) / 20.0) * (f.values[1] >= 0.5f ? -1.0 : 1.0);
    const bool broken = f.rate > 192000.0;
    float inPeak = 0.0f, outPeak = 0.0f;
    for (int32_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            const float x = inputs[c][i];
            inPeak = std::fmax(inPeak, std::fabs(x));
            const float delayed = f.delay[c][f.delayPos];
            f.delay[c][f.delayPos] = x;
            const float y = broken ? NAN : float(double(delayed) * g);
            outPeak = std::fmax(outPeak, std::fabs(y));
            outputs[c][i] = y;
        }
        f.delayPos = (f.delayPos + 1) % kLatency;
    }
    f.report(2, std::fmin(inPeak, 1.0f));
    f.report(3, inPeak >= 1.0f ? 1.0f : 0.0f);
    f.report(4, outPeak >= 1.0f ? 1.0f : 0.0f);
}

}  // namespace

namespace {

AEffect* createFixture(audioMasterCallback host) {
    if (const char* refuse = std::getenv("FIXTURE_REFUSE"); refuse && std::strcmp(refuse, "1") == 0) return nullptr;
    const intptr_t version = host ? host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) : 0;
    auto* f = new Fixture;
    f->host = host;
    f->note("host version %.0f", double(version));
    AEffect& e = f->effect;
    e.magic = kEffectMagic;
    e.dispatcher = dispatcher;
    e.setParameter = setParameter;
    e.getParameter = getParameter;
    e.numPrograms = 1;
    e.numParams = kParams;
    e.numInputs = 2;
    e.numOutputs = 2;
    e.flags = effFlagsCanReplacing | effFlagsProgramChunks;
    e.initialDelay = kLatency;
    e.ioRatio = 1.0f;
    e.object = f;
    e.uniqueID = kId;
    e.version = 7;
    e.processReplacing = processReplacing;
    return &e;
}

}  // namespace

// Built a second time with FIXTURE_OLD_ENTRY, exporting the entry under the older
// Linux name "main" only (an assembler name: C++ keeps "main" for the program).
#ifdef FIXTURE_OLD_ENTRY
extern "C" __attribute__((visibility("default"))) AEffect* fixtureOldEntry(audioMasterCallback host) __asm__("main");
AEffect* fixtureOldEntry(audioMasterCallback host) { return createFixture(host); }
#else
extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
    return createFixture(host);
}
#endif
