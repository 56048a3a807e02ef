// The command line of velmora-render.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace render {

struct Setting {
    std::string name;   // parameter name (any case) or index
    std::string value;  // text for the plug-in's parser, or a normalised number
    bool normalised = false;
};

struct Options {
    std::string plugin;  // empty: the default Velmora.so
    std::vector<Setting> settings;
    bool list = false;
    std::string preset;
    std::string savePreset;
    std::string meters;
    std::string plot;
    std::string demoDir;
    std::string curve, curveCsv, step, stepCsv;  // measurements through the plug-in
    double stepLowDb = -24.0, stepHighDb = 6.0;
    bool keepLatency = false;
    int32_t blockSize = 512;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> files;  // INPUT OUTPUT
};

Options parseOptions(int argc, char** argv);  // throws UsageError
std::string helpText();

}  // namespace render
