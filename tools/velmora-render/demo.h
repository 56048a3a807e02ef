// The demo programme: drum-like hits, a sustained tone with a crescendo, a few
// seconds of silence and a loud passage that goes beyond full scale, generated
// (stereo, deterministic) rather than read from a file.
#pragma once

#include <string>
#include <vector>

namespace render {

struct DemoSection {
    const char* what;
    double start, end;  // seconds
};

std::vector<DemoSection> demoSections();
// Interleaved stereo at the given rate.
std::vector<float> demoProgramme(int sampleRate);
// As a 32-bit float WAV file, so that the samples beyond full scale survive.
void writeDemoProgramme(const std::string& path, int sampleRate);

}  // namespace render
