// The VST 2 host: loads a plug-in library, creates one instance through VSTPluginMain,
// answers its callbacks and drives it through the effect record. The instance runs
// on one thread; the plug-in may call audioMasterAutomate from inside
// processReplacing, so those reports go into fixed storage and are handed out after
// each block.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/vst2.h"

namespace render {

// The shared library, open for as long as the object lives.
class PluginLibrary {
public:
    explicit PluginLibrary(const std::string& path);  // throws Failure
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const std::string& path() const { return path_; }
    VstPluginMainProc entry() const { return entry_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    VstPluginMainProc entry_ = nullptr;
};

// The plug-in library beside the executable (or one level up), else the path the
// build compiled in.
std::string defaultPluginPath();

// One parameter report the plug-in made through audioMasterAutomate.
struct ParameterReport {
    int64_t blockStart;  // position of the block (in samples fed to the plug-in) it came in
    int32_t index;
    float value;  // normalised
};

class PluginInstance {
public:
    // Creates the instance (VSTPluginMain, effOpen) and gives it rate and block size.
    PluginInstance(const PluginLibrary& library, double sampleRate, int32_t blockSize);
    ~PluginInstance();  // stops and closes whatever is still open
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    AEffect* effect() const { return effect_; }
    int32_t numParams() const { return effect_->numParams; }
    int32_t numInputs() const { return effect_->numInputs; }
    int32_t numOutputs() const { return effect_->numOutputs; }
    int32_t uniqueId() const { return effect_->uniqueID; }
    int32_t version() const { return effect_->version; }
    bool hasChunks() const { return (effect_->flags & effFlagsProgramChunks) != 0; }
    // The delay the plug-in reports, read again after switching it on.
    int32_t latency() const { return effect_->initialDelay; }

    std::string effectName();
    std::string vendorName();
    std::string productName();
    intptr_t vendorVersion();
    std::string programName();
    void setProgramName(const std::string& name);

    std::string parameterName(int32_t index);
    std::string parameterLabel(int32_t index);
    std::string parameterDisplay(int32_t index);
    float parameter(int32_t index);
    void setParameter(int32_t index, float normalised);
    // effGetParameterProperties; false when the plug-in does not answer it.
    bool parameterProperties(int32_t index, VstParameterProperties& properties);
    // The text through the plug-in's own parser (effString2Parameter); false when it
    // refused the text.
    bool setParameterText(int32_t index, const std::string& text);

    // The state as an opaque chunk (program chunk), and loading one.
    std::vector<uint8_t> chunk();
    bool setChunk(std::span<const uint8_t> bytes);

    // effMainsChanged 1 and effStartProcess; stop() undoes both.
    void start();
    void stop();
    bool running() const { return running_; }

    // One block of at most the block size. inputs and outputs hold at least
    // numInputs() and numOutputs() buffers.
    void process(float** inputs, float** outputs, int32_t frames);
    // The reports of the last block, in the order they were made.
    std::span<const ParameterReport> blockReports() const {
        return {reports_.data(), static_cast<size_t>(reportCount_)};
    }
    // Reports that did not fit into the per-block storage.
    int64_t droppedReports() const { return droppedReports_; }
    // Samples fed to the plug-in so far.
    int64_t position() const { return position_; }

    static intptr_t hostCallback(AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                                 void* ptr, float opt);

private:
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                      float opt = 0.0f);
    std::string text(int32_t opcode, int32_t index);
    intptr_t answer(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);

    static constexpr int kMaxBlockReports = 8192;

    AEffect* effect_ = nullptr;
    double sampleRate_;
    int32_t blockSize_;
    bool running_ = false;
    bool inProcess_ = false;
    int64_t position_ = 0;
    bool firstBlock_ = true;
    VstTimeInfo timeInfo_{};
    std::array<ParameterReport, kMaxBlockReports> reports_{};
    int reportCount_ = 0;
    int64_t droppedReports_ = 0;
};

// "'Velm' (0x56656C6D)": a plug-in id as its four characters (when printable) and hex.
std::string formatUniqueId(int32_t id);

}  // namespace render
