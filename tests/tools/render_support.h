// Helpers for the tests of velmora-render: a scratch folder, running the tool with
// its output captured, and sound files through libsndfile.
#pragma once

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rendertest {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A fresh folder, removed with everything in it at the end.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "velmora-render-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    ~Scratch() {
        std::error_code error;
        fs::remove_all(dir, error);
    }
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
        return names;
    }
};

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs velmora-render with the arguments (and extra environment variables).
inline Run runTool(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    Scratch capture;
    const std::string outPath = capture / "stdout", errPath = capture / "stderr";
    std::vector<std::string> all{RENDER_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Run run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readText(outPath);
    run.err = readText(errPath);
    return run;
}

struct Sound {
    int rate = 44100;
    int channels = 2;
    int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::vector<float> samples;  // interleaved
    int64_t frames() const { return int64_t(samples.size()) / channels; }
    float at(int64_t frame, int channel) const { return samples[size_t(frame * channels + channel)]; }
};

inline void writeSound(const std::string& path, const Sound& sound) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = sound.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    sf_writef_float(file, sound.samples.data(), sound.frames());
    sf_close(file);
}

inline Sound readSound(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    Sound sound;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.format = info.format;
    sound.samples.resize(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(file, sound.samples.data(), info.frames);
    sf_close(file);
    return sound;
}

// Values on a grid of `bits` bits, from a fixed generator, one draw per statement.
inline Sound noiseSound(int64_t frames, int channels, int rate, int format, double amplitude = 0.8, int bits = 16) {
    Sound sound;
    sound.rate = rate;
    sound.channels = channels;
    sound.format = format;
    uint32_t state = 12345;
    for (int64_t i = 0; i < frames * channels; ++i) {
        state = state * 1664525u + 1013904223u;
        const double u = double(state >> 8) / double(1u << 24) * 2.0 - 1.0;
        const double scale = std::ldexp(1.0, bits - 1);
        sound.samples.push_back(float(double(std::lround(u * amplitude * scale)) / scale));
    }
    return sound;
}

inline Sound clickSound(int64_t frames, int channels, int64_t at, float value = 0.5f) {
    Sound sound;
    sound.channels = channels;
    sound.samples.assign(size_t(frames * channels), 0.0f);
    for (int c = 0; c < channels; ++c) sound.samples[size_t(at * channels + c)] = value * (c ? -1.0f : 1.0f);
    return sound;
}

// Lines of the fixture's log that start with the prefix, split into words.
inline std::vector<std::vector<std::string>> logLines(const std::string& log, const std::string& prefix) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word) w.push_back(word);
        out.push_back(w);
    }
    return out;
}

struct CsvRow {
    double time, gainReduction;
    int inputClip, outputClip;
};

inline std::vector<CsvRow> readMeterCsv(const std::string& path) {
    std::istringstream in(readText(path));
    std::string line;
    std::getline(in, line);
    if (line != "time_s,gain_reduction_db,input_clip,output_clip") throw std::runtime_error("bad CSV header: " + line);
    std::vector<CsvRow> rows;
    while (std::getline(in, line)) {
        CsvRow row{};
        if (std::sscanf(line.c_str(), "%lf,%lf,%d,%d", &row.time, &row.gainReduction, &row.inputClip,
                        &row.outputClip) != 4)
            throw std::runtime_error("bad CSV row: " + line);
        rows.push_back(row);
    }
    return rows;
}

// A 1 kHz sine at 48 kHz of the given level (0 dBFS: full scale), stereo.
inline Sound sineSound(int64_t frames, double levelDb) {
    Sound sound;
    sound.rate = 48000;
    const double amplitude = std::pow(10.0, levelDb / 20.0);
    for (int64_t i = 0; i < frames; ++i) {
        const float x = float(amplitude * std::sin(2.0 * 3.14159265358979323846 * double(i % 48) / 48.0));
        sound.samples.insert(sound.samples.end(), {x, x});
    }
    return sound;
}

// The level of a sine over frames [from, to) of both channels, in dBFS.
inline double sineLevelDb(const Sound& sound, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from * sound.channels; i < to * sound.channels; ++i) sum += double(sound.samples[size_t(i)]) * sound.samples[size_t(i)];
    return 10.0 * std::log10(2.0 * sum / double((to - from) * sound.channels));
}

// The rows of a CSV file after its header, split at commas (no quoting).
inline std::vector<std::vector<std::string>> readCsv(const std::string& path, const std::string& header) {
    std::istringstream in(readText(path));
    std::string line;
    std::getline(in, line);
    if (line != header) throw std::runtime_error("bad CSV header: " + line);
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ',')) fields.push_back(field);
        if (!line.empty() && line.back() == ',') fields.push_back("");
        rows.push_back(fields);
    }
    return rows;
}

inline const char* const kCurveHeader = "mode,input_dbfs,output_dbfs,gain_db,gain_reduction_db";
inline const char* const kStepHeader = "time_s,input_dbfs,output_dbfs,gain_db,gain_reduction_db";

// Width and height of a PNG file (its IHDR chunk), 0 and 0 when it is none.
inline std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
    if (png.size() < 24 || png.substr(1, 3) != "PNG") return {0, 0};
    const auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
               uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
    };
    return {u32(16), u32(20)};
}

// "largest 12.34 dB, average 5.67 dB" from a summary.
inline std::pair<double, double> gainReductionOf(const std::string& summary) {
    const size_t at = summary.find("gain reduction:");
    if (at == std::string::npos) throw std::runtime_error("no gain reduction in summary:\n" + summary);
    double largest = -1, average = -1;
    std::sscanf(summary.c_str() + at, "gain reduction: largest %lf dB, average %lf dB", &largest, &average);
    return {largest, average};
}

}  // namespace rendertest
