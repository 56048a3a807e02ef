/*
 * Loads a VST 2 library, creates an instance from its entry point and turns host calls into
 * dispatcher requests or direct calls through the effect record. Control also flows the other way:
 * the plug-in calls hostCallback, which finds the instance and passes the request to answer().
 * Both directions share the sample position, the in-process flag and the report buffer, which
 * process() updates around each block. The constructor opens the effect and sets its rate and
 * block size before start() can switch it on, and the destructor stops it before closing.
 */
#include "vst_host.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "failure.h"

namespace render {

namespace {

constexpr intptr_t kHostVstVersion = 2400;
constexpr const char* kHostVendor = "Velmora project";
constexpr const char* kHostProduct = "velmora-render";
constexpr intptr_t kHostVersion = 1100;

// The instance being created: VSTPluginMain may call back before the host knows the
// record. Afterwards the record's resvd1 (reserved for the host) leads back to it.
thread_local PluginInstance* instanceBeingOpened = nullptr;

// The limit leaves out the terminating zero, so the destination needs limit + 1 bytes: a limit of
// 63 can fill 64.
void copyHostText(void* ptr, const char* text, size_t limit) {
    if (!ptr) return;
    std::snprintf(static_cast<char*>(ptr), limit + 1, "%s", text);
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    std::error_code error;
    // The error_code overloads return false instead of throwing, so a path that cannot be examined
    // is also reported as not existing.
    if (!std::filesystem::exists(path, error))
        throw Failure("plug-in library " + path + " does not exist");
    if (std::filesystem::is_directory(path, error))
        throw Failure("plug-in library " + path + " is a directory, not a library");
    // A name without a slash would send dlopen searching the library path.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves every function at load time, so a missing symbol fails here with a message
    // rather than in the middle of a render. RTLD_LOCAL keeps the plug-in's symbols from serving
    // libraries loaded later.
    handle_ = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror clears its message as it returns it, so it is read once and kept.
        const char* why = dlerror();
        throw Failure("cannot load plug-in library " + path + ": " + (why ? why : "unknown error"));
    }
    entry_ = reinterpret_cast<VstPluginMainProc>(dlsym(handle_, "VSTPluginMain"));
    if (!entry_) {
        // Older Linux plug-ins export the entry as "main"; it must be the library's own.
        void* old = dlsym(handle_, "main");
        // dlsym on a handle also searches the library's dependencies, so a "main" it finds may
        // belong to another file. The file name dladdr gives for the address must equal the
        // loader's name for this handle before the symbol is accepted.
        Dl_info where{};
        link_map* map = nullptr;
        if (old && dladdr(old, &where) && dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map &&
            where.dli_fname && std::strcmp(where.dli_fname, map->l_name) == 0)
            entry_ = reinterpret_cast<VstPluginMainProc>(old);
    }
    if (!entry_) {
        // A constructor that throws gets no destructor call, so the handle is released here,
        // before any instance exists.
        dlclose(handle_);
        handle_ = nullptr;
        throw Failure(path + " is not a VST 2 plug-in: it has no VSTPluginMain");
    }
}

// The library stays loaded until the process ends: unloading runs a plug-in's static
// destructors and releases what its own runtime keeps (a statically linked C++
// runtime's exception pool, for one), which plug-ins in the wild do not all survive.
PluginLibrary::~PluginLibrary() = default;

// Beside the program in a build tree (or one folder up), else where an installation puts
// it relative to the program: PREFIX/bin/velmora-render and PREFIX/lib/vst/Velmora.so.
// The program carries no path of the machine it was built on.
std::string defaultPluginPath() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    // Without a readable link, the search goes on as if the program were installed under /usr,
    // which makes the last candidate /usr/lib/vst/Velmora.so.
    if (error) self = "/usr/bin/velmora-render";
    const fs::path installed = self.parent_path().parent_path() / "lib" / "vst" / "Velmora.so";
    for (const fs::path& candidate : {self.parent_path() / "Velmora.so",
                                      self.parent_path().parent_path() / "Velmora.so", installed})
        if (fs::exists(candidate, error)) return candidate.string();
    // Returned even though nothing was found there, so that loading it fails with a message naming
    // the expected place.
    return installed.string();
}

std::string formatUniqueId(int32_t id) {
    // Unsigned, so the shifts bring in zeros and %08X gets the type it expects.
    const auto u = static_cast<uint32_t>(id);
    char chars[5] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u), 0};
    bool printable = true;
    // One byte outside 0x20 to 0x7E drops the quoted form: 0x00414243 gives just "0x00414243".
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (int i = 0; i < 4; ++i)
        if (chars[i] < 0x20 || chars[i] > 0x7E) printable = false;
    char text[32];
    if (printable)
        std::snprintf(text, sizeof text, "'%s' (0x%08X)", chars, u);
    else
        std::snprintf(text, sizeof text, "0x%08X", u);
    return text;
}

PluginInstance::PluginInstance(const PluginLibrary& library, double sampleRate, int32_t blockSize)
    : sampleRate_(sampleRate), blockSize_(blockSize) {
    instanceBeingOpened = this;
    AEffect* effect = library.entry()(&PluginInstance::hostCallback);
    instanceBeingOpened = nullptr;
    if (!effect) throw Failure("the plug-in " + library.path() + " refused to create an instance");
    if (effect->magic != kEffectMagic || !effect->dispatcher)
        throw Failure(library.path() + " returned something that is not a VST 2 effect record");
    effect_ = effect;
    // Must come before the first dispatch: instanceBeingOpened is already null again, so callbacks
    // made during effOpen find this object only through the record.
    effect_->resvd1 = reinterpret_cast<intptr_t>(this);
    if (!effect_->processReplacing) {
        // Closed by hand because the destructor does not run when the constructor throws.
        dispatch(effClose);
        effect_ = nullptr;
        throw Failure("the plug-in " + library.path() + " has no processReplacing (32-bit float processing)");
    }
    dispatch(effOpen);
    dispatch(effSetProcessPrecision, 0, kVstProcessPrecision32);
    // The rate travels in the float argument, while the block size below goes in the integer
    // value.
    dispatch(effSetSampleRate, 0, 0, nullptr, static_cast<float>(sampleRate_));
    dispatch(effSetBlockSize, 0, blockSize_);
}

PluginInstance::~PluginInstance() {
    if (!effect_) return;
    stop();
    // The record must not be touched after this: Velmora's own dispatcher frees both the plug-in
    // and the record on effClose.
    dispatch(effClose);
}

intptr_t PluginInstance::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

// The dispatcher's result is ignored because it does not tell whether text was written; Velmora's
// returns 0 for a program name it did copy. The zeroed buffer makes an unanswered request an empty
// string, and the forced last zero ends a text that fills it.
std::string PluginInstance::text(int32_t opcode, int32_t index) {
    // Far larger than any limit: some plug-ins write beyond the interface's sizes.
    char buffer[512] = {};
    dispatch(opcode, index, 0, buffer);
    buffer[sizeof buffer - 1] = 0;
    return buffer;
}

std::string PluginInstance::effectName() { return text(effGetEffectName, 0); }
std::string PluginInstance::vendorName() { return text(effGetVendorString, 0); }
std::string PluginInstance::productName() { return text(effGetProductString, 0); }
intptr_t PluginInstance::vendorVersion() { return dispatch(effGetVendorVersion); }
std::string PluginInstance::programName() { return text(effGetProgramName, 0); }
void PluginInstance::setProgramName(const std::string& name) {
    char buffer[32] = {};
    // The size counts the terminating zero, so at most 24 characters of the name are passed on.
    std::snprintf(buffer, 25, "%s", name.c_str());
    dispatch(effSetProgramName, 0, 0, buffer);
}
std::string PluginInstance::parameterName(int32_t index) { return text(effGetParamName, index); }
std::string PluginInstance::parameterLabel(int32_t index) { return text(effGetParamLabel, index); }
std::string PluginInstance::parameterDisplay(int32_t index) { return text(effGetParamDisplay, index); }
float PluginInstance::parameter(int32_t index) { return effect_->getParameter(effect_, index); }
void PluginInstance::setParameter(int32_t index, float normalised) {
    effect_->setParameter(effect_, index, normalised);
}

bool PluginInstance::parameterProperties(int32_t index, VstParameterProperties& properties) {
    // Cleared first, so a plug-in that fills in only some fields leaves zeros in the others.
    properties = {};
    return dispatch(effGetParameterProperties, index, 0, &properties) != 0;
}

bool PluginInstance::setParameterText(int32_t index, const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    // The added zeros terminate the text and leave the plug-in spare room, since it receives a
    // writable pointer.
    buffer.resize(text.size() + 256, 0);
    return dispatch(effString2Parameter, index, 0, buffer.data()) != 0;
}

std::vector<uint8_t> PluginInstance::chunk() {
    void* data = nullptr;
    // Index 1 asks for the program chunk rather than the bank. The plug-in stores the address of
    // its own buffer in data and returns the size, so the bytes are copied out before a later call
    // can change that buffer.
    const intptr_t size = dispatch(effGetChunk, 1, 0, &data);
    if (size <= 0 || !data) return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

bool PluginInstance::setChunk(std::span<const uint8_t> bytes) {
    // The interface takes a non-const pointer, so the plug-in gets a private copy that lives only
    // for this call.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    return dispatch(effSetChunk, 1, static_cast<intptr_t>(copy.size()), copy.data()) != 0;
}

void PluginInstance::start() {
    if (running_) return;
    // Power comes on before processing starts, and stop() goes in the reverse order. The running_
    // flag makes repeated calls to either one harmless. Neither resets the position, so time
    // carries on across a restart.
    dispatch(effMainsChanged, 0, 1);
    dispatch(effStartProcess);
    running_ = true;
}

void PluginInstance::stop() {
    if (!running_) return;
    dispatch(effStopProcess);
    dispatch(effMainsChanged, 0, 0);
    running_ = false;
}

void PluginInstance::process(float** inputs, float** outputs, int32_t frames) {
    // Clearing the count here, not after the block, keeps the reports readable through
    // blockReports() until the next call.
    reportCount_ = 0;
    inProcess_ = true;
    effect_->processReplacing(effect_, inputs, outputs, frames);
    inProcess_ = false;
    // Advanced only after the call, so callbacks during a block see its start: with blocks of 512
    // frames, the third sees 1024.
    position_ += frames;
    firstBlock_ = false;
}

intptr_t PluginInstance::hostCallback(AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                                      void* ptr, float opt) {
    PluginInstance* self = instanceBeingOpened;
    if (effect && effect->resvd1) self = reinterpret_cast<PluginInstance*>(effect->resvd1);
    // Answered before the instance check, because a plug-in may ask for the version with no record
    // and no known instance.
    if (opcode == audioMasterVersion) return kHostVstVersion;
    if (!self) return 0;
    return self->answer(opcode, index, value, ptr, opt);
}

intptr_t PluginInstance::answer(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    (void)value;
    switch (opcode) {
        case audioMasterAutomate:
            // Fixed storage: this may run on the audio path, inside processReplacing.
            if (reportCount_ < kMaxBlockReports)
                reports_[reportCount_++] = {position_, index, opt};
            else
                ++droppedReports_;
            return 0;
        case audioMasterCurrentId:
            // The record is not yet stored while VSTPluginMain runs, so the answer is 0 until
            // then.
            return effect_ ? effect_->uniqueID : 0;
        case audioMasterGetTime: {
            const double seconds = static_cast<double>(position_) / sampleRate_;
            const double tempo = 120.0;
            timeInfo_ = {};
            timeInfo_.samplePos = static_cast<double>(position_);
            timeInfo_.sampleRate = sampleRate_;
            timeInfo_.tempo = tempo;
            // Quarter notes since the start at a fixed 120 beats per minute. At 44100 Hz, position
            // 110250 is 2.5 seconds, so ppqPos is 5 and the 4/4 bar containing it starts at
            // floor(5 / 4) * 4 = 4.
            timeInfo_.ppqPos = seconds * tempo / 60.0;
            timeInfo_.barStartPos = std::floor(timeInfo_.ppqPos / 4.0) * 4.0;
            timeInfo_.timeSigNumerator = 4;
            timeInfo_.timeSigDenominator = 4;
            timeInfo_.flags = kVstTransportPlaying | kVstPpqPosValid | kVstTempoValid | kVstBarsValid |
                              kVstTimeSigValid | (firstBlock_ ? kVstTransportChanged : 0);
            // Points into this object: the plug-in must not free it, and the next time request
            // overwrites it.
            return reinterpret_cast<intptr_t>(&timeInfo_);
        }
        case audioMasterGetSampleRate:
            // The result is an integer, so any fraction of the rate is cut off.
            return static_cast<intptr_t>(sampleRate_);
        case audioMasterGetBlockSize:
            return blockSize_;
        case audioMasterGetInputLatency:
        case audioMasterGetOutputLatency:
            return 0;
        case audioMasterGetCurrentProcessLevel:
            // Offline is reported only while processReplacing runs; requests made from other
            // calls, such as effOpen, get the user level.
            return inProcess_ ? kVstProcessLevelOffline : kVstProcessLevelUser;
        case audioMasterGetVendorString:
            copyHostText(ptr, kHostVendor, 63);
            return ptr ? 1 : 0;
        case audioMasterGetProductString:
            copyHostText(ptr, kHostProduct, 63);
            return ptr ? 1 : 0;
        case audioMasterGetVendorVersion:
            return kHostVersion;
        case audioMasterGetLanguage:
            return kVstLangEnglish;
        // Answers 1 for supported, -1 for a definite no and 0 for a name the host does not know.
        // "startStopProcess" is claimed because start() and stop() send those requests.
        case audioMasterCanDo: {
            if (!ptr) return 0;
            const char* what = static_cast<const char*>(ptr);
            for (const char* yes : {"sendVstTimeInfo", "startStopProcess"})
                if (std::strcmp(what, yes) == 0) return 1;
            for (const char* no : {"sizeWindow", "openFileSelector", "closeFileSelector", "offline",
                                   "sendVstEvents", "sendVstMidiEvent", "receiveVstEvents",
                                   "receiveVstMidiEvent", "acceptIOChanges"})
                if (std::strcmp(what, no) == 0) return -1;
            return 0;
        }
        case audioMasterIdle:
        case audioMasterUpdateDisplay:
        case audioMasterBeginEdit:
        case audioMasterEndEdit:
            return 0;
        default:
            return 0;
    }
}

}  // namespace render
