// velmora-bench-render: renders the benchmark programme through any VST 2 plug-in
// library and reports what it rendered and how long the plug-in took. Plain C++ with
// dlopen and the record layer, so it builds and runs on every target (the ARM builds
// under qemu-user) and times the current plug-in, an older build of it and the peers
// with one host.
//
//   velmora-bench-render --plugin PATH [--case NAME[,NAME]...|all] [--seconds S]
//                        [--programme-seconds P] [--block N] [--param NAME=VALUE]...
//                        [--label TEXT] [--no-checksum] [--list-params] [--expect HEX]...
//                        [--expect-recorded] [--expect-kernel NAME]
//
// --case sets the case's Input, Threshold and Mode (by index, the plug-in's own
// parameters) and its block size, and folds the three meters read after every block
// into the checksum, as the recorded-checksum test does; without --case the plug-in
// keeps its defaults plus any --param (matched by parameter name, the value normalised
// or "display:TEXT" for the first normalised value in steps of 1/1000 that displays
// TEXT). Only whole blocks are rendered (S seconds rounded down to a whole number of
// blocks, as the recorded-checksum test does). The programme is generated for max(S, P) seconds before anything is timed;
// instruction-count runs keep P fixed and vary S, so that start-up and generation
// cancel in the difference. --expect gives the checksums the cases must render to, in
// order; --expect-recorded takes each case's recorded checksum instead (--seconds 3, the
// recorded length). The driver exits with 1 when one differs. A build of Velmora from
// these sources names the block kernel it chose for this processor (kernel=.., absent
// for any other plug-in); --expect-kernel makes a different or missing name exit with 1.
// One line per rendered case:
//   label=.. case=.. block=.. frames=.. checksum=0x.. plugin_s=.. ns_per_frame=.. realtime=.. [kernel=..]
#include <dlfcn.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vst2.h"
#include "bench/bench_programme.h"
#include "vst2/processing_kernel.h"

namespace {

// Beside the programme's eight cases, two that size a board: the plug-in's default
// settings (Input 0 dB, Threshold 0 dB, Compress) and the hottest the controls allow,
// Input +24 dB into Threshold 0 dB, which drives the output loop into its slow path.
// They are timed and counted only: no checksum is recorded for them.
constexpr benchprog::Case kSizingCases[] = {
    {"default-compress-512", 0.5f, 1.0f, 0.0f, 512, 0},
    {"hottest-compress-512", 1.0f, 1.0f, 0.0f, 512, 0},
};

bool isSizingCase(const benchprog::Case* c) {
    for (const auto& s : kSizingCases)
        if (c == &s) return true;
    return false;
}

// Every case the driver knows, the programme's eight first.
std::vector<const benchprog::Case*> knownCases() {
    std::vector<const benchprog::Case*> all;
    for (const auto& c : benchprog::kCases) all.push_back(&c);
    for (const auto& c : kSizingCases) all.push_back(&c);
    return all;
}

VstTimeInfo g_time{};
int32_t g_block = 512;

intptr_t hostCallback(AEffect*, int32_t opcode, int32_t, intptr_t, void* ptr, float) {
    switch (opcode) {
        case audioMasterVersion:
            return 2400;
        case audioMasterGetTime:
            return reinterpret_cast<intptr_t>(&g_time);
        case audioMasterGetSampleRate:
            return static_cast<intptr_t>(benchprog::kRate);
        case audioMasterGetBlockSize:
            return g_block;
        case audioMasterGetCurrentProcessLevel:
            return kVstProcessLevelRealtime;
        case audioMasterGetVendorString:
            if (ptr) std::strcpy(static_cast<char*>(ptr), "Velmora bench");
            return 1;
        case audioMasterGetProductString:
            if (ptr) std::strcpy(static_cast<char*>(ptr), "velmora-bench-render");
            return 1;
        default:
            return 0;
    }
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "velmora-bench-render: %s%s\n", what, detail.c_str());
    std::exit(2);
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::string paramName(AEffect* e, int32_t index) {
    char text[256] = {};
    e->dispatcher(e, effGetParamName, index, 0, text, 0.0f);
    text[sizeof text - 1] = 0;
    return text;
}

std::string paramDisplay(AEffect* e, int32_t index) {
    char text[256] = {};
    e->dispatcher(e, effGetParamDisplay, index, 0, text, 0.0f);
    text[sizeof text - 1] = 0;
    std::string s = text;
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

struct ParamSetting {
    std::string name;
    std::string value;
};

// Sets a parameter by name; returns the normalised value set.
float applySetting(AEffect* e, const ParamSetting& p) {
    for (int32_t i = 0; i < e->numParams; ++i) {
        if (paramName(e, i) != p.name) continue;
        const std::string prefix = "display:";
        if (p.value.compare(0, prefix.size(), prefix) == 0) {
            const std::string want = p.value.substr(prefix.size());
            for (int k = 0; k <= 1000; ++k) {
                const float v = static_cast<float>(k) / 1000.0f;
                e->setParameter(e, i, v);
                if (paramDisplay(e, i) == want) return v;
            }
            fail("no value displays as ", want + " for " + p.name);
        }
        const float v = std::strtof(p.value.c_str(), nullptr);
        e->setParameter(e, i, v);
        return v;
    }
    fail("no parameter named ", p.name);
}

struct Options {
    std::string plugin;
    std::string caseName;  // empty: no case
    std::string label;
    double seconds = 60.0;
    double programmeSeconds = 0.0;
    int32_t block = 512;
    bool checksum = true;
    bool listParams = false;
    std::vector<uint64_t> expected;
    bool expectRecorded = false;
    std::string expectedKernel;  // empty: not checked
    std::vector<ParamSetting> params;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after ", a);
            return argv[++i];
        };
        if (a == "--plugin") o.plugin = next();
        else if (a == "--case") o.caseName = next();
        else if (a == "--label") o.label = next();
        else if (a == "--seconds") o.seconds = std::atof(next().c_str());
        else if (a == "--programme-seconds") o.programmeSeconds = std::atof(next().c_str());
        else if (a == "--block") o.block = std::atoi(next().c_str());
        else if (a == "--no-checksum") o.checksum = false;
        else if (a == "--list-params") o.listParams = true;
        else if (a == "--expect") o.expected.push_back(std::strtoull(next().c_str(), nullptr, 16));
        else if (a == "--expect-recorded") o.expectRecorded = true;
        else if (a == "--expect-kernel") o.expectedKernel = next();
        else if (a == "--param") {
            const std::string s = next();
            const size_t eq = s.find('=');
            if (eq == std::string::npos) fail("--param wants NAME=VALUE, not ", s);
            o.params.push_back({s.substr(0, eq), s.substr(eq + 1)});
        } else if (a == "--help" || a == "-h") {
            std::printf(
                "usage: velmora-bench-render --plugin PATH [--case NAME[,NAME]...|all] [--seconds S]\n"
                "       [--programme-seconds P] [--block N] [--param NAME=VALUE]... [--label TEXT]\n"
                "       [--no-checksum] [--list-params] [--expect HEX]... [--expect-recorded]\n"
                "       [--expect-kernel NAME]\ncases:");
            for (const benchprog::Case* c : knownCases()) std::printf(" %s", c->name);
            std::printf("\nsizing cases:");
            for (const auto& c : kSizingCases) std::printf(" %s", c.name);
            std::printf("\n");
            std::exit(0);
        } else
            fail("unknown argument ", a);
    }
    if (o.plugin.empty()) fail("no --plugin given", "");
    if (!(o.seconds > 0.0) || o.seconds > benchprog::kSeconds) fail("--seconds must be in (0, 60]", "");
    if (o.block < 1 || o.block > 8192) fail("--block must be 1..8192", "");
    if (o.label.empty()) {
        const size_t slash = o.plugin.rfind('/');
        o.label = slash == std::string::npos ? o.plugin : o.plugin.substr(slash + 1);
    }
    return o;
}

struct Result {
    int64_t frames = 0;
    uint64_t checksum = 0;
    double pluginSeconds = 0.0;
    std::string kernel;  // empty: the plug-in names none
};

// One fresh instance renders `frames` frames of the programme in blocks of `block`.
Result render(VstPluginMainProc entry, const Options& o, const benchprog::Case* c, int32_t block, int64_t frames,
              const std::vector<float>& left, const std::vector<float>& right) {
    g_block = block;
    AEffect* e = entry(&hostCallback);
    if (!e || e->magic != kEffectMagic) fail("no effect from ", o.plugin);
    if (e->numInputs < 2 || e->numOutputs < 2 || !e->processReplacing) fail("not a stereo effect: ", o.plugin);
    e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f);
    Result r;
    if (const char* kernel = velmora::host::processingKernelOf(e)) r.kernel = kernel;
    if (c) {
        e->setParameter(e, 0, c->input);
        e->setParameter(e, 1, c->threshold);
        e->setParameter(e, 3, c->mode);
    }
    for (const ParamSetting& p : o.params) applySetting(e, p);
    e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, benchprog::kRate);
    e->dispatcher(e, effSetBlockSize, 0, block, nullptr, 0.0f);
    e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
    e->dispatcher(e, effStartProcess, 0, 0, nullptr, 0.0f);

    // Outputs beyond two (and inputs) get their own buffers.
    const int32_t channels = e->numInputs > e->numOutputs ? e->numInputs : e->numOutputs;
    std::vector<std::vector<float>> inBuffers(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(block)));
    std::vector<std::vector<float>> outBuffers(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(block)));
    std::vector<float*> inputs(static_cast<size_t>(channels)), outputs(static_cast<size_t>(channels));
    for (int32_t k = 0; k < channels; ++k) {
        inputs[static_cast<size_t>(k)] = inBuffers[static_cast<size_t>(k)].data();
        outputs[static_cast<size_t>(k)] = outBuffers[static_cast<size_t>(k)].data();
    }
    g_time = {};
    g_time.sampleRate = benchprog::kRate;
    g_time.tempo = 120.0;
    g_time.timeSigNumerator = 4;
    g_time.timeSigDenominator = 4;
    g_time.flags = kVstTransportPlaying | kVstTempoValid | kVstTimeSigValid;

    benchprog::Fnv1a hash;
    for (int64_t at = 0; at + block <= frames; at += block) {
        const int32_t n = block;
        // The programme straight from its arrays, as the recorded-checksum test feeds it.
        inputs[0] = const_cast<float*>(left.data() + at);
        inputs[1] = const_cast<float*>(right.data() + at);
        g_time.samplePos = static_cast<double>(at);
        g_time.ppqPos = static_cast<double>(at) / benchprog::kRate * 2.0;
        const double t0 = now();
        e->processReplacing(e, inputs.data(), outputs.data(), n);
        r.pluginSeconds += now() - t0;
        if (o.checksum) {
            hash.add(outputs[0], static_cast<size_t>(n) * sizeof(float));
            hash.add(outputs[1], static_cast<size_t>(n) * sizeof(float));
            if (c) {
                const float meters[3] = {e->getParameter(e, 4), e->getParameter(e, 5), e->getParameter(e, 6)};
                hash.add(meters, sizeof meters);
            }
        }
        r.frames += n;
    }
    r.checksum = hash.hash;
    e->dispatcher(e, effStopProcess, 0, 0, nullptr, 0.0f);
    e->dispatcher(e, effMainsChanged, 0, 0, nullptr, 0.0f);
    e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
    return r;
}

void print(const Options& o, const char* caseName, int32_t block, const Result& r) {
    const double audioSeconds = static_cast<double>(r.frames) / benchprog::kRate;
    std::printf("label=%s case=%s block=%d frames=%lld checksum=", o.label.c_str(), caseName, block,
                static_cast<long long>(r.frames));
    if (o.checksum)
        std::printf("0x%016llx", static_cast<unsigned long long>(r.checksum));
    else
        std::printf("none");
    std::printf(" plugin_s=%.6f ns_per_frame=%.2f realtime=%.2f", r.pluginSeconds,
                1e9 * r.pluginSeconds / static_cast<double>(r.frames), audioSeconds / r.pluginSeconds);
    if (!r.kernel.empty()) std::printf(" kernel=%s", r.kernel.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    void* library = dlopen(o.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) fail("cannot load: ", dlerror());
    auto entry = reinterpret_cast<VstPluginMainProc>(dlsym(library, "VSTPluginMain"));
    if (!entry) entry = reinterpret_cast<VstPluginMainProc>(dlsym(library, "main"));
    if (!entry) fail("no VSTPluginMain in ", o.plugin);

    if (o.listParams) {
        AEffect* e = entry(&hostCallback);
        if (!e) fail("no effect from ", o.plugin);
        e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f);
        for (int32_t i = 0; i < e->numParams; ++i)
            std::printf("%d\t%s\t%g\t%s\n", i, paramName(e, i).c_str(), e->getParameter(e, i),
                        paramDisplay(e, i).c_str());
        e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
        return 0;
    }

    std::vector<const benchprog::Case*> cases;
    if (o.caseName == "all") {
        cases = knownCases();
    } else if (!o.caseName.empty()) {
        // One name or several, separated by commas, rendered in the order given.
        size_t from = 0;
        while (from <= o.caseName.size()) {
            size_t to = o.caseName.find(',', from);
            if (to == std::string::npos) to = o.caseName.size();
            const std::string name = o.caseName.substr(from, to - from);
            const benchprog::Case* found = nullptr;
            for (const benchprog::Case* c : knownCases())
                if (name == c->name) found = c;
            if (!found) fail("no such case: ", name);
            cases.push_back(found);
            from = to + 1;
        }
    }

    const int64_t frames = static_cast<int64_t>(std::llround(o.seconds * benchprog::kRate));
    const double programmeSeconds = o.programmeSeconds > o.seconds ? o.programmeSeconds : o.seconds;
    const int64_t programmeFrames = static_cast<int64_t>(std::llround(programmeSeconds * benchprog::kRate));
    const std::vector<float> left = benchprog::makeChannel(0, programmeFrames);
    const std::vector<float> right = benchprog::makeChannel(1, programmeFrames);

    std::vector<uint64_t> rendered;
    bool kernelDiffers = false;
    auto record = [&](const char* caseName, int32_t block, const Result& r) {
        print(o, caseName, block, r);
        rendered.push_back(r.checksum);
        if (!o.expectedKernel.empty() && r.kernel != o.expectedKernel) {
            std::fprintf(stderr, "kernel: the plug-in runs '%s', expected '%s'\n",
                         r.kernel.empty() ? "(none named)" : r.kernel.c_str(), o.expectedKernel.c_str());
            kernelDiffers = true;
        }
    };
    if (cases.empty()) {
        record("programme", o.block, render(entry, o, nullptr, o.block, frames, left, right));
    } else {
        for (const benchprog::Case* c : cases) record(c->name, c->block, render(entry, o, c, c->block, frames, left, right));
    }
    std::vector<uint64_t> expected = o.expected;
    if (o.expectRecorded) {
        if (cases.empty() || !o.expected.empty() || !o.params.empty() || frames != benchprog::kRecordedFrames)
            fail("--expect-recorded wants --case, --seconds 3 and no --expect or --param", "");
        for (const benchprog::Case* c : cases) {
            if (isSizingCase(c)) fail("no checksum is recorded for ", c->name);
            expected.push_back(c->recorded);
        }
    }
    int status = kernelDiffers ? 1 : 0;
    if (!expected.empty()) {
        if (!o.checksum || expected.size() != rendered.size()) fail("--expect wants one checksum per rendered case", "");
        for (size_t k = 0; k < rendered.size(); ++k)
            if (rendered[k] != expected[k]) {
                std::fprintf(stderr, "checksum %zu: rendered 0x%016llx, expected 0x%016llx\n", k,
                             static_cast<unsigned long long>(rendered[k]), static_cast<unsigned long long>(expected[k]));
                status = 1;
            }
    }
    // The library stays loaded: some plug-ins leave threads or atexit work behind.
    return status;
}
