// Writes the bundle's manifest.ttl and the plug-in's description into a folder, from the engine's own
// parameter table. Run at build time (under the emulator when cross-compiling).
#include <cstdio>
#include <memory>
#include <string>

#include "lv2/description.h"
#include "lv2/ports.h"

namespace {

bool writeFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUNDLE_DIR\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::unique_ptr<velmora::Plugin> plugin(velmora::createPluginInstance());
    const std::string description = velmora::lv2::descriptionText(*plugin);
    if (description.empty()) {
        std::fprintf(stderr, "%s: the parameter table has no LV2 description\n", argv[0]);
        return 1;
    }
    if (!writeFile(folder + "/manifest.ttl", velmora::lv2::manifestText()) ||
        !writeFile(folder + "/" + velmora::lv2::kDescriptionName, description)) {
        std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], folder.c_str());
        return 1;
    }
    return 0;
}
