// velmora-render driven as a program, through the pass-through fixture plug-in whose
// output is known: input delayed by 7 samples, times its gain and polarity.
#include <doctest.h>

#include <algorithm>
#include <cmath>

#include "platform/vst2.h"
#include "render_support.h"

using namespace rendertest;

namespace {

const std::string kFixture = RENDER_FIXTURE_PATH;
constexpr int kFixtureLatency = 7;

std::vector<std::string> withFixture(std::vector<std::string> args) {
    args.insert(args.begin(), {"--plugin", kFixture});
    return args;
}

double fixtureGain(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

TEST_SUITE("tool") {

TEST_CASE("a file passes through unchanged, in its own container, rate and channels, with a lossless format") {
    struct Case {
        const char* name;
        int format, channels, rate, expectedFormat;
    };
    const Case cases[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, 96000, SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CAPTURE(c.channels);
        Scratch dir;
        Sound in = noiseSound(3001, c.channels, c.rate, c.format, 0.8, (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24 ? 24 : 16);
        in.samples[20] = 1.0f;  // full scale: the integer containers' largest sample
        if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) in.samples[10] = 1.75f;  // beyond full scale
        writeSound(dir / c.name, in);
        in = readSound(dir / c.name);  // as the tool reads it
        const std::string outName = std::string("out") + std::strchr(c.name, '.');
        const Run run = runTool(withFixture({"--block", "100", dir / c.name, dir / outName}));
        REQUIRE_MESSAGE(run.status == 0, run.err);
        const Sound out = readSound(dir / outName);
        CHECK(out.format == c.expectedFormat);
        CHECK(out.rate == c.rate);
        CHECK(out.channels == c.channels);
        REQUIRE(out.frames() == in.frames());
        int64_t differences = 0;
        for (size_t i = 0; i < in.samples.size(); ++i) differences += out.samples[i] != in.samples[i];
        CHECK(differences == 0);
        CHECK(run.out.find("through Fixture Pass") != std::string::npos);
        CHECK(dir.files() == std::set<std::string>{c.name, outName});
    }
}

TEST_CASE("rendering the same input twice gives the same bytes, in every container that stamps the clock") {
    // WAV and AIFF carry a PEAK chunk with the time of writing (whole seconds), Ogg
    // streams a serial number taken from the clock; the second renders come more than
    // a second later.
    struct Case {
        const char* name;
        int format, rate;
    };
    const Case cases[] = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100},    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 44100},
        {"aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 44100},  {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
        {"caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 44100},    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
    };
    Scratch dir;
    auto render = [&](const Case& c, const char* which) {
        const std::string out = dir / (std::string(which) + "." + c.name);
        const Run run = runTool(withFixture({dir / (std::string("in.") + c.name), out}));
        REQUIRE_MESSAGE(run.status == 0, run.err);
        return out;
    };
    for (const Case& c : cases) {
        Sound in = noiseSound(6000, 2, c.rate, c.format, 0.5);
        in.samples[100] = 0.9f;  // a peak the PEAK chunk records
        writeSound(dir / (std::string("in.") + c.name), in);
        render(c, "first");
    }
    usleep(1100 * 1000);
    for (const Case& c : cases) {
        const std::string name = c.name;
        CAPTURE(name);
        const std::string first = readText(dir / (std::string("first.") + c.name));
        const std::string second = readText(render(c, "second"));
        REQUIRE(first.size() > 1000);
        CHECK_MESSAGE(first == second, "the two renders differ");
        // Still whole: libogg skips pages whose checksum is wrong.
        int64_t frames = 0;
        {
            SF_INFO info{};
            SNDFILE* file = sf_open((dir / (std::string("second.") + c.name)).c_str(), SFM_READ, &info);
            REQUIRE(file);
            std::vector<float> buffer(2 * 1024);
            for (sf_count_t n; (n = sf_readf_float(file, buffer.data(), 1024)) > 0;) frames += n;
            sf_close(file);
        }
        CHECK(frames == 6000);
    }
    const std::string wav = readText(dir / "second.wav");
    const size_t peak = wav.find("PEAK");
    REQUIRE(peak != std::string::npos);
    CHECK(wav.substr(peak + 12, 4) == std::string(4, '\0'));  // the time, fixed at 0
}

TEST_CASE("latency: a click lands on the input's sample, and --keep-latency keeps the delay") {
    const int64_t frames = 3000;
    for (const char* block : {"1", "7", "64", "512", "5000"}) {
        for (int64_t at : {int64_t(0), int64_t(1234), frames - 1}) {
            for (bool keep : {false, true}) {
                CAPTURE(block);
                CAPTURE(at);
                CAPTURE(keep);
                Scratch dir;
                writeSound(dir / "click.wav", clickSound(frames, 2, at));
                std::vector<std::string> args = withFixture({"--block", block, dir / "click.wav", dir / "out.wav"});
                if (keep) args.insert(args.begin(), "--keep-latency");
                const Run run = runTool(args);
                REQUIRE_MESSAGE(run.status == 0, run.err);
                const Sound out = readSound(dir / "out.wav");
                REQUIRE(out.frames() == frames);
                const int64_t expected = keep ? at + kFixtureLatency : at;
                int64_t nonZero = 0;
                for (int64_t i = 0; i < frames; ++i) nonZero += out.at(i, 0) != 0.0f || out.at(i, 1) != 0.0f;
                if (expected < frames) {
                    CHECK(nonZero == 1);
                    CHECK(out.at(expected, 0) == 0.5f);
                    CHECK(out.at(expected, 1) == -0.5f);
                } else {
                    CHECK(nonZero == 0);  // the raw stream ends before the delayed click
                }
            }
        }
    }
}

TEST_CASE("--set takes names in any case, index numbers and the plug-in's texts") {
    struct Case {
        std::vector<std::string> args;
        double factor;
    };
    const Case cases[] = {
        {{"--set", "gain=-6"}, fixtureGain(-6)},
        {{"--set", "GAIN=-6"}, fixtureGain(-6)},
        {{"--set", "0=-6 dB"}, fixtureGain(-6)},
        {{"--set=Gain=3.5"}, fixtureGain(3.5)},
        {{"--set", "polarity=Inverted"}, -1.0},
        {{"--set", "polarity=inverted"}, -1.0},
        {{"--set", "Polarity= INVERTED "}, -1.0},
        {{"--set", "polarity=Inverted", "--set", "polarity=normal"}, 1.0},
        {{"--set-normalised", "gain=0.75"}, fixtureGain(12)},
        {{"--set", "gain=-6", "--set", "1=Inverted"}, -fixtureGain(-6)},
        {{"--set", "gain=-6", "--set", "gain=6"}, fixtureGain(6)},  // in order: the last one wins
    };
    Scratch dir;
    const Sound in = noiseSound(2000, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5);
    writeSound(dir / "in.wav", in);
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        CAPTURE(joined);
        std::vector<std::string> args = withFixture(c.args);
        args.push_back(dir / "in.wav");
        args.push_back(dir / "out.wav");
        const Run run = runTool(args);
        REQUIRE_MESSAGE(run.status == 0, run.err);
        const Sound out = readSound(dir / "out.wav");
        REQUIRE(out.frames() == in.frames());
        double worst = 0;
        for (size_t i = 0; i < in.samples.size(); ++i)
            worst = std::max(worst, std::fabs(double(out.samples[i]) - double(in.samples[i]) * c.factor));
        CHECK(worst < 1e-6);
    }
}

TEST_CASE("a refused name, index or text is an error that says why, and nothing is written") {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;
    };
    Scratch dir;
    const Case cases[] = {
        {{"--set", "volume=3"}, 1, {"no parameter named 'volume'", "0 \"Gain\"", "1 \"Polarity\"", "4 \"Output Clip\""}},
        {{"--set", "9=1"}, 1, {"no parameter with index 9", "1 \"Polarity\""}},
        {{"--set", "polarity=sideways"}, 1,
         {"refused the text 'sideways'", "\"Polarity\"", "'Normal'", "it takes one of Normal, Inverted (in any case)"}},
        {{"--set", "gain=loud"}, 1, {"refused the text 'loud'", "\"Gain\"", "'0.0 dB'", "it takes a number from -24.0 to 24.0 dB"}},
        {{"--set", "polarity=Inverted", "--set", "gain=loud"}, 1, {"it takes a number from -24.0 to 24.0 dB"}},
        {{"--set-normalised", "gain=1.5"}, 1, {"'1.5' is not a normalised value"}},
        {{"--set-normalised", "gain=half"}, 1, {"'half' is not a normalised value"}},
        {{"--set", "gain"}, 2, {"--set needs NAME=TEXT", "--help"}},
        {{"--block", "0"}, 2, {"--block needs a whole number"}},
        {{"--bogus"}, 2, {"unknown option --bogus"}},
        {{"--step-levels", "0,-10"}, 2, {"--step-levels needs LOW,HIGH in dBFS"}},
        {{"--curve", dir / "c.png", "--step", dir / "./c.png"}, 2, {"--step and --curve name the same file"}},
        {{"--curve-csv", dir / "out.wav"}, 2, {"--curve-csv and OUTPUT name the same file"}},
        {{"--step-levels", "-20"}, 2, {"--step-levels needs LOW,HIGH in dBFS"}},
        {{"--meters", dir / "./out.wav"}, 2, {"--meters and OUTPUT name the same file"}},
    };
    writeSound(dir / "in.wav", noiseSound(500, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    for (const Case& c : cases) {
        CAPTURE(c.args[0]);
        CAPTURE(c.args.back());
        std::vector<std::string> args = withFixture(c.args);
        args.push_back(dir / "in.wav");
        args.push_back(dir / "out.wav");
        const Run run = runTool(args);
        CHECK(run.status == c.status);
        for (const std::string& s : c.says) CHECK_MESSAGE(run.err.find(s) != std::string::npos, s << " in: " << run.err);
        CHECK(dir.files() == std::set<std::string>{"in.wav"});
    }
}

TEST_CASE("a choice in another case reaches the plug-in as its own text") {
    Scratch dir;
    const std::string log = dir / "log.txt";
    const Run run = runTool(withFixture({"--set", "polarity=inVERTed", "--list"}), {{"FIXTURE_LOG", log}});
    REQUIRE_MESSAGE(run.status == 0, run.err);
    CHECK(logLines(run.out, "      1  Polarity")[0] == std::vector<std::string>{"1", "Polarity", "Inverted"});
    // The text as given first, then the plug-in's own.
    std::vector<std::string> texts;
    for (const auto& words : logLines(readText(log), "text ")) texts.push_back(words[1] + " " + words[2]);
    CHECK(texts == std::vector<std::string>{"1 'inVERTed'", "1 'Inverted'"});
}

TEST_CASE("a number beyond the range is limited by the plug-in, and the summary says so") {
    struct Case {
        const char* text;
        double factor;       // the gain the render has
        const char* shown;   // in the summary's settings
    };
    const Case cases[] = {
        {"100", fixtureGain(24), "Gain 24.0 dB (clamped from 100)"},
        {"-30 dB", fixtureGain(-24), "Gain -24.0 dB (clamped from -30 dB)"},
        {"24", fixtureGain(24), "Gain 24.0 dB\n"},
        {"-24.04", fixtureGain(-24), "Gain -24.0 dB\n"},  // within what the text shows
        {"23.5", fixtureGain(23.5), "Gain 23.5 dB\n"},
    };
    Scratch dir;
    const Sound in = noiseSound(1000, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.01);
    writeSound(dir / "in.wav", in);
    for (const Case& c : cases) {
        CAPTURE(c.text);
        const Run run = runTool(withFixture({"--set", std::string("gain=") + c.text, dir / "in.wav", dir / "out.wav"}));
        REQUIRE_MESSAGE(run.status == 0, run.err);
        CHECK_MESSAGE(run.out.find(std::string("settings:       ") + c.shown) != std::string::npos, run.out);
        const Sound out = readSound(dir / "out.wav");
        double worst = 0;
        for (size_t i = 0; i < in.samples.size(); ++i)
            worst = std::max(worst, std::fabs(double(out.samples[i]) - double(in.samples[i]) * c.factor));
        CHECK(worst < 1e-6);
    }
    // Without a render the note goes to standard error.
    const Run list = runTool(withFixture({"--set", "gain=100", "--list"}));
    REQUIRE(list.status == 0);
    CHECK(list.err == "velmora-render: note: Gain 100 is beyond its range; the plug-in set 24.0 dB\n");
}

TEST_CASE("--list shows the identity, channels, latency and every parameter after the settings") {
    const Run run = runTool(withFixture({"--set", "gain=-6", "--set", "polarity=Inverted", "--list"}));
    REQUIRE_MESSAGE(run.status == 0, run.err);
    for (const char* s : {"Fixture Pass", "Velmora tests", "'Fxtr' (0x46787472)", "2 in, 2 out", "7 samples"})
        CHECK_MESSAGE(run.out.find(s) != std::string::npos, s);
    // index, name, value, unit on one line each
    const auto gain = logLines(run.out, "      0  Gain");
    REQUIRE(gain.size() == 1);
    CHECK(gain[0] == std::vector<std::string>{"0", "Gain", "-6.0", "dB"});
    const auto polarity = logLines(run.out, "      1  Polarity");
    REQUIRE(polarity.size() == 1);
    CHECK(polarity[0] == std::vector<std::string>{"1", "Polarity", "Inverted"});
    CHECK(logLines(run.out, "      4  Output Clip").size() == 1);
    // Only Velmora is asked which kernel it runs.
    CHECK(logLines(run.out, "kernel ").empty());
}

TEST_CASE("a plug-in that exports its entry under the older name main loads too") {
    const Run run = runTool({"--plugin", RENDER_FIXTURE_OLD_ENTRY_PATH, "--list"});
    REQUIRE_MESSAGE(run.status == 0, run.err);
    CHECK(run.out.find("Fixture Pass") != std::string::npos);
}

TEST_CASE("a preset saved after the settings loads back; damaged, foreign and refused files apply nothing") {
    Scratch dir;
    const Run save = runTool(withFixture({"--set", "gain=-12", "--set", "polarity=Inverted", "--save-preset", dir / "p.fxp"}));
    REQUIRE_MESSAGE(save.status == 0, save.err);
    const std::string good = readText(dir / "p.fxp");
    auto u32 = [&](const std::string& b, size_t at) {
        return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
               uint32_t(uint8_t(b[at + 3]));
    };
    REQUIRE(good.size() == 60 + 24);
    CHECK(good.substr(0, 4) == "CcnK");
    CHECK(u32(good, 4) == good.size() - 8);
    CHECK(good.substr(8, 4) == "FPCh");
    CHECK(u32(good, 12) == 1);
    CHECK(u32(good, 16) == 0x46787472);  // the fixture's id
    CHECK(u32(good, 20) == 7);           // and version
    CHECK(u32(good, 24) == 5);
    CHECK(std::string(good.c_str() + 28) == "Init");
    CHECK(u32(good, 56) == 24);
    CHECK(good.substr(60, 4) == "FXT1");

    const Sound in = noiseSound(1500, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5);
    writeSound(dir / "in.wav", in);
    {
        const Run run = runTool(withFixture({"--preset", dir / "p.fxp", dir / "in.wav", dir / "out.wav"}));
        REQUIRE_MESSAGE(run.status == 0, run.err);
        const Sound out = readSound(dir / "out.wav");
        REQUIRE(out.frames() == in.frames());
        double worst = 0;
        for (size_t i = 0; i < in.samples.size(); ++i)
            worst = std::max(worst, std::fabs(double(out.samples[i]) + double(in.samples[i]) * fixtureGain(-12)));
        CHECK(worst < 1e-6);
        std::filesystem::remove(dir / "out.wav");
    }

    struct Damage {
        const char* what;
        std::string bytes;
        const char* says;
        bool reachesPlugin;
    };
    std::string foreign = good;
    foreign.replace(16, 4, "Velm");
    std::string wrongMagic = good;
    wrongMagic[0] = 'X';
    std::string bank = good;
    bank.replace(8, 4, "FBCh");
    std::string badChunkSize = good;
    badChunkSize[59] = char(23);
    std::string garbageChunk = good;
    garbageChunk.replace(60, 4, "JUNK");
    const Damage damages[] = {
        {"cut short", good.substr(0, good.size() - 1), "header gives 84 bytes but the file has 83", false},
        {"one byte more", good + "x", "header gives 84 bytes but the file has 85", false},
        {"only a header", good.substr(0, 20), "the file is cut short (20 bytes)", false},
        {"empty", "", "does not start with the 'CcnK' header", false},
        {"wrong magic", wrongMagic, "does not start with the 'CcnK' header", false},
        {"a bank", bank, "a bank file", false},
        {"chunk size", badChunkSize, "chunk size (23 bytes) does not match", false},
        {"foreign id", foreign, "for the plug-in with id 'Velm' (0x56656C6D), not for Fixture Pass", false},
        {"refused chunk", garbageChunk, "the plug-in refused the state in", true},
    };
    for (const Damage& d : damages) {
        CAPTURE(d.what);
        writeText(dir / "bad.fxp", d.bytes);
        const std::string log = dir / "log.txt";
        std::filesystem::remove(log);
        const Run run = runTool(withFixture({"--preset", dir / "bad.fxp", dir / "in.wav", dir / "out.wav"}),
                                {{"FIXTURE_LOG", log}});
        CHECK(run.status == 1);
        CHECK_MESSAGE(run.err.find(d.says) != std::string::npos, run.err);
        CHECK(dir.files() == std::set<std::string>{"p.fxp", "bad.fxp", "in.wav", "log.txt"});
        // Nothing reached the plug-in's state unless the file was whole and for it.
        CHECK(logLines(readText(log), "dispatch 24 ").size() == (d.reachesPlugin ? 1u : 0u));
    }
}

TEST_CASE("more than two channels are refused clearly") {
    Scratch dir;
    writeSound(dir / "in.wav", noiseSound(300, 3, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    const Run run = runTool(withFixture({dir / "in.wav", dir / "out.wav"}));
    CHECK(run.status == 1);
    CHECK(run.err.find("has 3 channels; velmora-render takes mono or stereo files only") != std::string::npos);
    CHECK(dir.files() == std::set<std::string>{"in.wav"});
}

TEST_CASE("the meter CSV holds the plug-in's reports, at the position of the block they came in") {
    // Blocks of 256 frames with known peaks: 0.1, 0.1, 0.5, 1.2 (clips), 0.25, 0, and a
    // last short block of 100 frames at 0.3; then the latency flush of 7 zeros.
    const float peaks[] = {0.1f, 0.1f, 0.5f, 1.2f, 0.25f, 0.0f};
    Sound in;
    in.channels = 2;
    for (float p : peaks)
        for (int i = 0; i < 256; ++i) in.samples.insert(in.samples.end(), {p * (i % 2 ? 1.0f : -1.0f), p * 0.5f});
    for (int i = 0; i < 100; ++i) in.samples.insert(in.samples.end(), {0.3f, -0.3f});
    Scratch dir;
    writeSound(dir / "in.wav", in);
    const std::string log = dir / "log.txt";
    const Run run = runTool(withFixture({"--block", "256", "--meters", dir / "m.csv", dir / "in.wav", dir / "out.wav"}),
                            {{"FIXTURE_LOG", log}});
    REQUIRE_MESSAGE(run.status == 0, run.err);
    const std::vector<CsvRow> rows = readMeterCsv(dir / "m.csv");

    // The rows the reports call for: the block position from the plug-in's own
    // audioMasterGetTime, the values from its reports (2 "Gain Red.", 3, 4 the clips).
    std::vector<CsvRow> expected{{0.0, 0.0, 0, 0}};
    double position = -1, rowPosition = -1;
    for (const auto& words : logLines(readText(log), "")) {
        if (words[0] == "time") position = std::stod(words[1]);
        if (words[0] != "report") continue;
        if (rowPosition != position) {
            expected.push_back(expected.back());
            expected.back().time = position / 44100.0;
            rowPosition = position;
        }
        const int index = std::stoi(words[1]);
        const double value = std::stod(words[2]);
        if (index == 2) expected.back().gainReduction = value * 30.0;
        if (index == 3) expected.back().inputClip = value >= 0.5;
        if (index == 4) expected.back().outputClip = value >= 0.5;
    }
    REQUIRE(rows.size() == expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        CAPTURE(i);
        CHECK(std::fabs(rows[i].time - expected[i].time) < 1e-6);
        CHECK(rows[i].gainReduction == doctest::Approx(expected[i].gainReduction).epsilon(1e-4));
        CHECK(rows[i].inputClip == expected[i].inputClip);
        CHECK(rows[i].outputClip == expected[i].outputClip);
    }
    // And what those reports were, block by block: 0.1 -> 3 dB at 0, 0.5 -> 15 dB at
    // 512, clipping at 768, ...
    REQUIRE(rows.size() >= 4);
    CHECK(rows[1].time == 0.0);
    CHECK(rows[1].gainReduction == doctest::Approx(3.0).epsilon(1e-4));
    CHECK(rows[2].time == doctest::Approx(512 / 44100.0));
    CHECK(rows[2].gainReduction == doctest::Approx(15.0).epsilon(1e-4));
    CHECK(rows[3].time == doctest::Approx(768 / 44100.0));
    CHECK(rows[3].gainReduction == doctest::Approx(30.0).epsilon(1e-4));
    CHECK(rows[3].inputClip == 1);
    CHECK(rows[3].outputClip == 1);
    CHECK(run.out.find("clip events:    input 1, output 1") != std::string::npos);
    CHECK(run.out.find("largest 30.00 dB") != std::string::npos);
}

TEST_CASE("the host speaks VST 2 in the usual order and answers the plug-in's questions") {
    Scratch dir;
    writeSound(dir / "in.wav", [] {
        Sound s = noiseSound(1000, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        return s;
    }());
    const std::string log = dir / "log.txt";
    const Run run = runTool(withFixture({"--block", "300", dir / "in.wav", dir / "out.wav"}), {{"FIXTURE_LOG", log}});
    REQUIRE_MESSAGE(run.status == 0, run.err);
    const std::string text = readText(log);

    // Lifecycle: open, rate, block size, switch on, start, blocks, stop, off, close.
    std::vector<std::string> sequence;
    for (const auto& w : logLines(text, "")) {
        if (w[0] == "dispatch") sequence.push_back(w[1] + (w[1] == "12" || w[1] == "11" ? ":" + w[2] : "") +
                                                   (w[1] == "10" ? ":" + w[3] : ""));
        if (w[0] == "process") sequence.push_back("process:" + w[1]);
    }
    const std::vector<std::string> expected{"0",         "10:48000",    "11:300",      "12:1",        "71",
                                            "process:300", "process:300", "process:300", "process:100",
                                            "process:7", "72",          "12:0",        "1"};
    CHECK(sequence == expected);

    CHECK(logLines(text, "host version 2400").size() == 1);
    CHECK(logLines(text, "host rate 48000").size() == 1);
    CHECK(logLines(text, "host block 300").size() == 1);
    CHECK(logLines(text, "host cando sendVstTimeInfo 1").size() == 1);
    CHECK(logLines(text, "host product velmora-render").size() == 1);
    // Time information per block: the position advances with the blocks, the rate is
    // the file's, tempo and musical position are valid; the render runs offline.
    const auto times = logLines(text, "time ");
    REQUIRE(times.size() == 5);
    const double positions[] = {0, 300, 600, 900, 1000};
    for (size_t i = 0; i < times.size(); ++i) {
        CHECK(std::stod(times[i][1]) == positions[i]);
        CHECK(std::stod(times[i][2]) == 48000);
        const int flags = std::stoi(times[i][3]);
        CHECK((flags & kVstTempoValid) != 0);
        CHECK((flags & kVstTransportPlaying) != 0);
    }
    for (const auto& level : logLines(text, "level ")) CHECK(level[1] == "4");
}

TEST_CASE("every failure is one clear message with a non-zero status, and leaves no file behind") {
    Scratch dir;
    const Sound in = noiseSound(400, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeSound(dir / "in.wav", in);
    const std::string inBytes = readText(dir / "in.wav");
    writeText(dir / "notes.txt", "not audio\n");
    std::filesystem::create_hard_link(dir / "in.wav", dir / "link.wav");
    Sound fast = in;
    fast.rate = 200000;
    writeSound(dir / "fast.wav", fast);
    writeText(dir / "out.wav", "old output");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        const char* says;
    };
    const std::string fixture = kFixture;
    const Case cases[] = {
        {"missing input", {"--plugin", fixture, dir / "nothing.wav", dir / "out.wav"}, {}, "cannot read"},
        {"input not audio", {"--plugin", fixture, dir / "notes.txt", dir / "out.wav"}, {}, "cannot read"},
        {"output is the input", {"--plugin", fixture, dir / "in.wav", dir / "in.wav"}, {}, "is the input file"},
        {"output is the input by a link", {"--plugin", fixture, dir / "in.wav", dir / "link.wav"}, {}, "is the input file"},
        {"missing plug-in", {"--plugin", dir / "none.so", dir / "in.wav", dir / "out.wav"}, {}, "does not exist"},
        {"plug-in is no library", {"--plugin", dir / "notes.txt", dir / "in.wav", dir / "out.wav"}, {},
         "cannot load plug-in library"},
        {"library without entry", {"--plugin", RENDER_NOT_A_PLUGIN_PATH, dir / "in.wav", dir / "out.wav"}, {},
         "has no VSTPluginMain"},
        {"no instance", {"--plugin", fixture, dir / "in.wav", dir / "out.wav"}, {{"FIXTURE_REFUSE", "1"}},
         "refused to create an instance"},
        {"rate the plug-in cannot run", {"--plugin", fixture, dir / "fast.wav", dir / "out.wav"}, {},
         "non-finite sample (NaN or infinity) at 0.000 s at 200000 Hz"},
        {"output folder missing", {"--plugin", fixture, dir / "in.wav", dir / "none/out.wav"}, {}, "cannot write"},
        {"meters folder missing", {"--plugin", fixture, "--meters", dir / "none/m.csv", dir / "in.wav", dir / "out.wav"},
         {}, "cannot write"},
    };
    const std::set<std::string> before = dir.files();
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const Run run = runTool(c.args, c.env);
        CHECK(run.status == 1);
        CHECK_MESSAGE(run.err.find(c.says) != std::string::npos, run.err);
        CHECK(std::count(run.err.begin(), run.err.end(), '\n') == 1);
        CHECK(dir.files() == before);
        CHECK(readText(dir / "out.wav") == "old output");
        CHECK(readText(dir / "in.wav") == inBytes);
    }
}

TEST_CASE("--plot draws a picture of the render") {
    Scratch dir;
    writeSound(dir / "in.wav", noiseSound(44100, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    const Run run = runTool(withFixture({"--plot", dir / "p.png", dir / "in.wav", dir / "out.wav"}));
    REQUIRE_MESSAGE(run.status == 0, run.err);
    const std::string png = readText(dir / "p.png");
    REQUIRE(png.size() > 1000);
    CHECK(png.substr(1, 3) == "PNG");
    const auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
               uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
    };
    CHECK(u32(16) == 1200);  // IHDR width and height
    CHECK(u32(20) == 640);
}

TEST_CASE("--curve and --step measure a plug-in without modes: the fixture's gain at every level, at every moment") {
    Scratch dir;
    const Run run = runTool(withFixture({"--set", "gain=-6", "--curve", dir / "c.png", "--curve-csv", dir / "c.csv", "--step",
                                         dir / "s.png", "--step-csv", dir / "s.csv"}));
    REQUIRE_MESSAGE(run.status == 0, run.err);
    const auto curve = readCsv(dir / "c.csv", kCurveHeader);
    REQUIRE(curve.size() == 37);
    for (size_t i = 0; i < curve.size(); ++i) {
        CAPTURE(i);
        REQUIRE(curve[i].size() == 5);
        CHECK(curve[i][0].empty());  // one curve, at the settings given
        CHECK(std::stod(curve[i][1]) == doctest::Approx(-60.0 + 2.0 * double(i)));
        CHECK(std::stod(curve[i][3]) == doctest::Approx(-6.0).epsilon(1e-4));
        // The fixture's meter reads the block's input peak, as a fraction of 30 dB.
        const double peak = std::min(1.0, std::pow(10.0, std::stod(curve[i][1]) / 20.0));
        CHECK(std::stod(curve[i][4]) == doctest::Approx(30.0 * peak).epsilon(1e-3));
    }
    const auto step = readCsv(dir / "s.csv", kStepHeader);
    REQUIRE(step.size() == 5000);  // one row per millisecond
    for (const auto& row : step) CHECK(std::stod(row[3]) == doctest::Approx(-6.0).epsilon(1e-4));
    CHECK(std::stod(step[999][1]) == -24.0);
    CHECK(std::stod(step[1000][1]) == 6.0);
    CHECK(std::stod(step[2999][1]) == 6.0);
    CHECK(std::stod(step[3000][1]) == -24.0);
    CHECK(pngSize(readText(dir / "c.png")) == std::pair<uint32_t, uint32_t>{1200, 620});
    CHECK(pngSize(readText(dir / "s.png")) == std::pair<uint32_t, uint32_t>{1200, 760});
    CHECK_MESSAGE(run.out.find("static curve (Gain -6.0 dB): 1 curve") != std::string::npos, run.out);
}

}  // TEST_SUITE
