// Test artefacts that are compared across the three targets: a test writes the exact
// bytes of what it computed (prepared tables, rendered audio, reported values) under a
// name; tests/compare_targets.py then checks that the native, armhf and arm64 builds
// wrote the same bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testhost {

// VELMORA_ARTEFACT_DIR in the environment sends them elsewhere: a run under another
// processor model must not rewrite the build's own artefacts.
inline std::string artefactDirectory() {
    const char* dir = std::getenv("VELMORA_ARTEFACT_DIR");
    return dir && *dir ? dir : VELMORA_ARTEFACT_DIR;
}

inline bool writeArtefact(const std::string& name, const void* bytes, size_t size) {
    const std::string path = artefactDirectory() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

template <typename T>
bool writeArtefact(const std::string& name, const std::vector<T>& values) {
    return writeArtefact(name, values.data(), values.size() * sizeof(T));
}

}  // namespace testhost
