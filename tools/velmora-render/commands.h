// What the command line asks for: settings, presets, the parameter list, renders
// with their summaries, meter traces and plots, and the demo.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "options.h"
#include "render.h"
#include "vst_host.h"

namespace render {

// The index of a parameter by name (any case) or by index number; throws Failure
// listing the plug-in's parameters.
int32_t findParameter(PluginInstance& plugin, const std::string& name);
// The settings the plug-in limited to its range: the text given, by parameter index.
using ClampedSettings = std::map<int32_t, std::string>;
// Applies the settings in order. A text the plug-in refuses that names one of its
// choices in another case is given to it as the plug-in writes it; otherwise throws
// Failure saying what the parameter accepts.
ClampedSettings applySettings(PluginInstance& plugin, const std::vector<Setting>& settings);
// Validates the whole file before anything reaches the plug-in.
void loadPreset(PluginInstance& plugin, const std::string& path);
void savePreset(PluginInstance& plugin, const std::string& path);
std::string describePlugin(PluginInstance& plugin, const std::string& libraryPath);

struct Job {
    RenderSettings render;
    std::vector<Setting> settings;
    std::string preset;
    std::string savePreset;
    std::string meters;
    std::string plot;
    bool list = false;
    bool quiet = false;
};

// One render with everything around it; prints the summary unless quiet.
RenderResult runJob(const PluginLibrary& library, const Job& job);
std::string summary(const RenderResult& result, const Job& job, const std::string& settingsText);

int runCommandLine(int argc, char** argv);

}  // namespace render
