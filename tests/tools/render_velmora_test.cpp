// velmora-render with Velmora itself: its output is what the plug-in makes when the
// tests drive it directly (tests/support/test_host.h), and its meter CSV holds the
// reports the plug-in made there.
#include <doctest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "demo.h"
#include "render_support.h"
#include "support/test_host.h"

using namespace rendertest;

namespace {

// Counted in frames, not floats: renderDirect runs this many extra frames to push out the delayed
// tail, and the comparisons below double it when they index interleaved stereo.
constexpr int kVelmoraLatency = 31;
const std::string kVelmora = VELMORA_PLUGIN_PATH;

// Takes the arguments by value and puts the plug-in option ahead of them, so a test lists just
// what it varies and may still insert more options in front of the result.
std::vector<std::string> withVelmora(std::vector<std::string> args) {
    args.insert(args.begin(), {"--plugin", kVelmora});
    return args;
}

// raw is what the plug-in put out for those frames, two floats each, so it holds 2 * (input frames
// + extra) values with the latency still in it. meterRows opens with the state before the first
// block and then has one row for each block in which a meter was reported.
struct Direct {
    std::vector<float> raw;  // interleaved stereo: the input, then `extra` zero frames
    std::vector<CsvRow> meterRows;
};

// Drives Velmora through its record as the tool does: rate, block size, settings,
// switch-on, blocks of `block` frames. Settings go through effString2Parameter.
Direct renderDirect(const Sound& in, int block, const std::vector<std::pair<int, std::string>>& settings, int extra) {
    auto host = std::make_unique<testhost::Host>();
    testhost::Instance plugin(*host);
    REQUIRE(plugin);
    plugin.dispatch(effSetSampleRate, 0, 0, nullptr, float(in.rate));
    plugin.dispatch(effSetBlockSize, 0, block);
    for (const auto& [index, text] : settings) {
        // The dispatcher takes a mutable pointer, so it gets a copy and the caller's settings stay
        // const. A result of 1 means the plug-in accepted the text; anything else ends the test
        // here, before a render with the wrong settings could be compared.
        std::string copy = text;
        REQUIRE(plugin.dispatch(effString2Parameter, index, 0, copy.data()) == 1);
    }
    plugin.dispatch(effMainsChanged, 0, 1);
    Direct out;
    // Read after switch-on, this row at time 0 is the state that later reports change, and it
    // guarantees that back() below has a row to copy. Parameter values run from 0 to 1: gain
    // reduction is scaled by 30 dB, so 0.5 reads as 15 dB, and a clip switch counts as on from
    // 0.5.
    out.meterRows.push_back({0.0, 30.0 * plugin.get(4), plugin.get(5) >= 0.5f, plugin.get(6) >= 0.5f});
    const int64_t total = in.frames() + extra;
    testhost::StereoBlock buffers(block);
    for (int64_t start = 0; start < total; start += block) {
        // The last block is cut to what remains. With 110250 input frames and 31 extra, 215 blocks
        // of 512 cover 110080 frames and the final one has 201.
        const int32_t n = int32_t(std::min<int64_t>(block, total - start));
        for (int32_t i = 0; i < n; ++i) {
            const int64_t f = start + i;
            buffers.in0[size_t(i)] = f < in.frames() ? in.at(f, 0) : 0.0f;
            // The right input is the last channel: channel 1 of a stereo sound, and channel 0
            // again for mono, which therefore feeds both sides. Past the end of the input both
            // sides get silence.
            buffers.in1[size_t(i)] = f < in.frames() ? in.at(f, in.channels - 1) : 0.0f;
        }
        // Emptied before each block so that the automation calls read after process belong to this
        // block alone, and none from set-up are taken for meter reports.
        host->clear();
        plugin.process(buffers.inputs, buffers.outputs, n);
        // Starts from the previous row because a block may report just one of the three meters;
        // the other two keep their last known values.
        CsvRow row = out.meterRows.back();
        bool reported = false;
        for (const testhost::HostCall& call : host->callsOf(audioMasterAutomate)) {
            // Parameters below 4 are settings, such as threshold at 1 and mode at 3. Should one
            // meter be reported several times within a block, the last report wins.
            if (call.index < 4) continue;
            reported = true;
            if (call.index == 4) row.gainReduction = 30.0 * call.opt;
            if (call.index == 5) row.inputClip = call.opt >= 0.5f;
            if (call.index == 6) row.outputClip = call.opt >= 0.5f;
        }
        if (reported) {
            // A report is dated by the first frame of its block, not by where in the block it
            // arose: one from the block starting at frame 5120 at 44100 Hz gets 0.1161 s.
            row.time = double(start) / in.rate;
            out.meterRows.push_back(row);
        }
        for (int32_t i = 0; i < n; ++i) {
            out.raw.push_back(buffers.out0[size_t(i)]);
            out.raw.push_back(buffers.out1[size_t(i)]);
        }
    }
    return out;
}

// A few seconds of the demo programme: drum-like hits and the start of the crescendo.
Sound programme(double from, double to) {
    const std::vector<float> all = render::demoProgramme(44100);
    Sound s;
    // Seconds are cut to whole frames before doubling, so the excerpt always begins on a left
    // sample: 2.0 s is frame 88200, float 176400. Rate and channel count stay at Sound's defaults,
    // which must agree with 44100 Hz stereo. Both times have to lie within the programme.
    s.samples.assign(all.begin() + int64_t(from * 44100) * 2, all.begin() + int64_t(to * 44100) * 2);
    return s;
}

}  // namespace

TEST_SUITE("velmora") {

TEST_CASE("the tool's output is what Velmora makes, raw or aligned by its 31 samples of latency") {
    Scratch dir;
    const Sound in = programme(2.0, 4.5);
    writeSound(dir / "in.wav", in);
    // The 31 extra frames are what the aligned comparison needs at its end: 110250 output frames
    // make 220500 floats, and the last one is compared with raw[220561], the final element of raw.
    const Direct direct = renderDirect(in, 512, {{1, "-20"}}, kVelmoraLatency);
    for (bool keep : {false, true}) {
        CAPTURE(keep);
        std::vector<std::string> args = withVelmora({"--set", "threshold=-20", dir / "in.wav", dir / "out.wav"});
        if (keep) args.insert(args.begin(), "--keep-latency");
        const Run run = runTool(args);
        REQUIRE_MESSAGE(run.status == 0, run.err);
        const Sound out = readSound(dir / "out.wav");
        REQUIRE(out.frames() == in.frames());
        // Without --keep-latency the tool drops the delay, so its first float matches the direct
        // render's float 62, which is 31 frames of two channels. With the option both start at the
        // same place.
        const size_t offset = keep ? 0 : 2 * kVelmoraLatency;
        // The floats must be equal exactly, with no tolerance. Counting the mismatches gives one
        // check with a useful number instead of a failure for each sample.
        int64_t differences = 0;
        for (size_t i = 0; i < out.samples.size(); ++i) differences += out.samples[i] != direct.raw[i + offset];
        CHECK(differences == 0);
        // Two silent renders would also match, so the output must carry real signal.
        double energy = 0;
        for (float x : out.samples) energy += double(x) * x;
        CHECK(energy > 1.0);  // the plug-in passes the programme
    }
}

TEST_CASE("a click through Velmora lands on the input's sample") {
    Scratch dir;
    writeSound(dir / "click.wav", clickSound(8000, 1, 3000, 0.25f));
    for (bool keep : {false, true}) {
        CAPTURE(keep);
        std::vector<std::string> args = withVelmora({dir / "click.wav", dir / "out.wav"});
        if (keep) args.insert(args.begin(), "--keep-latency");
        const Run run = runTool(args);
        REQUIRE_MESSAGE(run.status == 0, run.err);
        const Sound out = readSound(dir / "out.wav");
        // A mono file comes back mono, although renderDirect shows the plug-in being run with two
        // inputs and two outputs.
        REQUIRE(out.channels == 1);
        // The strict comparison keeps the earliest of equal peaks. The peak belongs at frame 3000
        // when aligned and at 3031 when the latency is kept.
        int64_t loudest = 0;
        for (int64_t i = 0; i < out.frames(); ++i)
            if (std::fabs(out.at(i, 0)) > std::fabs(out.at(loudest, 0))) loudest = i;
        CHECK(loudest == (keep ? 3000 + kVelmoraLatency : 3000));
    }
}

TEST_CASE("Velmora's settings by name and text, and what it refuses") {
    const Run run = runTool(withVelmora({"--set", "mode=Limit", "--set", "threshold=-24", "--set", "output=3", "--list"}));
    REQUIRE_MESSAGE(run.status == 0, run.err);
    // logLines yields the words of the lines that begin with the given text, so number and unit
    // are separate entries, and a name of two words such as Input Clip takes up two.
    CHECK(logLines(run.out, "      1  Threshold")[0] == std::vector<std::string>{"1", "Threshold", "-24.0", "dB"});
    CHECK(logLines(run.out, "      2  Output")[0] == std::vector<std::string>{"2", "Output", "3.0", "dB"});
    CHECK(logLines(run.out, "      3  Mode")[0] == std::vector<std::string>{"3", "Mode", "Limit"});
    CHECK(run.out.find("31 samples") != std::string::npos);
    CHECK(run.out.find("'Velm' (0x56656C6D)") != std::string::npos);
    // The block kernel the plug-in chose for this processor.
    const auto kernel = logLines(run.out, "kernel ");
    REQUIRE(kernel.size() == 1);
    // The expected name depends on the machine running the test, so the processor is asked here
    // rather than one kernel being assumed.
    CHECK(kernel[0] == std::vector<std::string>{"kernel", __builtin_cpu_supports("fma") ? "x86_64-fma" : "x86_64-exact-fma"});
    struct Refused {
        const char* setting;
        const char* takes;
    };
    // Each entry is a near miss: a choice given by number, a choice with a letter too many, a word
    // for a number, an empty text, and a word that is neither switch position. The second string
    // is the part of the message that tells the user what would be accepted.
    const Refused refusals[] = {
        {"mode=1", "it takes one of Compress, Limit (in any case)"},
        {"mode=limits", "it takes one of Compress, Limit (in any case)"},
        {"threshold=abc", "it takes a number from -40.0 to 0.0 dB"},
        {"input=", "it takes a number from -24.0 to 24.0 dB"},
        {"output clip=maybe", "it takes one of Off, On (in any case)"},
    };
    for (const Refused& r : refusals) {
        CAPTURE(r.setting);
        const Run bad = runTool(withVelmora({"--set", r.setting, "--list"}));
        CHECK(bad.status == 1);
        CHECK(bad.err.find("the plug-in refused the text") != std::string::npos);
        CHECK_MESSAGE(bad.err.find(r.takes) != std::string::npos, bad.err);
        // Nothing reaches standard output even though --list was asked for, so a refused setting
        // stops the run before the listing.
        CHECK(bad.out.empty());
    }
}

TEST_CASE("Velmora's choices in any case, and a threshold beyond its range renders as the end of the range") {
    // "On" is a text Velmora shows but does not parse (its switches take numbers): the
    // tool sets the value at which the plug-in showed it.
    const Run run = runTool(withVelmora({"--set", "mode=limit", "--set", "input clip=ON", "--list"}));
    REQUIRE_MESSAGE(run.status == 0, run.err);
    CHECK(logLines(run.out, "      3  Mode")[0] == std::vector<std::string>{"3", "Mode", "Limit"});
    CHECK(logLines(run.out, "      5  Input Clip")[0] == std::vector<std::string>{"5", "Input", "Clip", "On"});

    Scratch dir;
    writeSound(dir / "in.wav", programme(2.0, 3.0));
    // Setting names match in any case too. The two runs differ in how the settings are written and
    // in the threshold, -100 against -40, which must clamp to the same value.
    const Run beyond = runTool(withVelmora({"--set", "MODE=LIMIT", "--set", "threshold=-100", dir / "in.wav", dir / "beyond.wav"}));
    const Run end = runTool(withVelmora({"--set", "mode=Limit", "--set", "threshold=-40", dir / "in.wav", dir / "end.wav"}));
    REQUIRE_MESSAGE(beyond.status == 0, beyond.err);
    REQUIRE_MESSAGE(end.status == 0, end.err);
    CHECK_MESSAGE(beyond.out.find("settings:       Mode Limit, Threshold -40.0 dB (clamped from -100)\n") !=
                      std::string::npos, beyond.out);
    // The newline straight after dB matters: it shows that a value exactly at the end of the range
    // is not reported as clamped.
    CHECK_MESSAGE(end.out.find("settings:       Mode Limit, Threshold -40.0 dB\n") != std::string::npos, end.out);
    // Compares whole files byte for byte, header included.
    CHECK(readText(dir / "beyond.wav") == readText(dir / "end.wav"));
}

TEST_CASE("a Velmora preset round trips through its state chunk; a preset for another plug-in is refused") {
    Scratch dir;
    const Run save = runTool(withVelmora({"--set", "mode=Limit", "--set", "threshold=-18", "--save-preset", dir / "v.fxp"}));
    REQUIRE_MESSAGE(save.status == 0, save.err);
    const std::string bytes = readText(dir / "v.fxp");
    // The checks below read up to byte 63, so a shorter file has to stop the test here.
    REQUIRE(bytes.size() > 64);
    CHECK(bytes.substr(0, 4) == "CcnK");
    // FPCh marks a preset that carries an opaque chunk instead of a list of parameter values. The
    // chunk's own data starts at byte 60, after a 56-byte header and a 4-byte chunk size.
    CHECK(bytes.substr(8, 4) == "FPCh");
    CHECK(bytes.substr(16, 4) == "Velm");
    // The number is stored big-endian: 0x044C is 4 * 256 + 76 = 1100. The explicit length is
    // needed because the text starts with zero bytes, at which a plain literal would end.
    CHECK(bytes.substr(20, 4) == std::string("\0\0\x04\x4c", 4));  // version 1100
    CHECK(bytes.substr(60, 4) == "VELP");
    // A fresh run with no --set, so the threshold and mode listed can come only from the preset.
    const Run load = runTool(withVelmora({"--preset", dir / "v.fxp", "--list"}));
    REQUIRE_MESSAGE(load.status == 0, load.err);
    CHECK(logLines(load.out, "      1  Threshold")[0][2] == "-18.0");
    CHECK(logLines(load.out, "      3  Mode")[0][2] == "Limit");

    // Saved by the tool from another plug-in, this preset is well formed, and the refusal below is
    // about its id rather than a damaged file.
    const Run fixtureSave = runTool({"--plugin", RENDER_FIXTURE_PATH, "--save-preset", dir / "f.fxp"});
    REQUIRE(fixtureSave.status == 0);
    const Run foreign = runTool(withVelmora({"--preset", dir / "f.fxp", "--list"}));
    CHECK(foreign.status == 1);
    CHECK(foreign.err.find("for the plug-in with id 'Fxtr'") != std::string::npos);
}

TEST_CASE("the meter CSV holds the reports Velmora made") {
    Scratch dir;
    Sound in = programme(0.0, 3.0);
    // The indices count interleaved floats, so this raises 1000 frames from 0.5 s on, about 23 ms,
    // by a factor of four or 12 dB.
    for (size_t i = 44100; i < 44100 + 2000; ++i) in.samples[i] *= 4.0f;  // a clipping moment
    writeSound(dir / "in.wav", in);
    // Rows are dated by block start, so the block size here must equal the tool's, or the times
    // and the number of rows would differ.
    const Direct direct = renderDirect(in, 512, {{1, "-24"}}, kVelmoraLatency);
    const Run run = runTool(withVelmora({"--set", "threshold=-24", "--meters", dir / "m.csv", dir / "in.wav", dir / "out.wav"}));
    REQUIRE_MESSAGE(run.status == 0, run.err);
    const std::vector<CsvRow> rows = readMeterCsv(dir / "m.csv");
    // The loop indexes both lists by the same i, so unequal lengths must end the test first.
    REQUIRE(rows.size() == direct.meterRows.size());
    REQUIRE(rows.size() > 20);
    bool clipped = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        CAPTURE(i);
        CHECK(std::fabs(rows[i].time - direct.meterRows[i].time) < 1e-6);
        // The tolerance allows for values having gone through decimal text. Approx scales it by
        // one plus the larger value, so at 10 dB it is about 0.0011 dB.
        CHECK(rows[i].gainReduction == doctest::Approx(direct.meterRows[i].gainReduction).epsilon(1e-4));
        CHECK(rows[i].inputClip == direct.meterRows[i].inputClip);
        CHECK(rows[i].outputClip == direct.meterRows[i].outputClip);
        clipped = clipped || rows[i].inputClip;
    }
    // Without at least one clipped row the clip columns could agree merely by being false
    // throughout.
    CHECK(clipped);
}

TEST_CASE("gain reduction on a few seconds of programme is clearly larger at threshold -30 dB than at 0 dB") {
    Scratch dir;
    writeSound(dir / "in.wav", programme(1.0, 6.0));
    const Run at0 = runTool(withVelmora({"--set", "threshold=0", dir / "in.wav", dir / "out0.wav"}));
    const Run at30 = runTool(withVelmora({"--set", "threshold=-30", dir / "in.wav", dir / "out30.wav"}));
    REQUIRE_MESSAGE(at0.status == 0, at0.err);
    REQUIRE_MESSAGE(at30.status == 0, at30.err);
    const auto [largest0, average0] = gainReductionOf(at0.out);
    const auto [largest30, average30] = gainReductionOf(at30.out);
    CAPTURE(at0.out);
    CAPTURE(at30.out);
    // Wide margins, 3 dB on the average and 6 dB on the largest value, make this a check of
    // direction and rough size, not of exact figures.
    CHECK(average30 > average0 + 3.0);
    CHECK(largest30 > largest0 + 6.0);
    CHECK(at30.out.find("duration:       5.000 s at 44100 Hz, stereo") != std::string::npos);
}

TEST_CASE("--demo writes the programme, both renders, their meter traces and plots") {
    Scratch dir;
    const Run run = runTool(withVelmora({"--demo", dir / "demo"}));
    REQUIRE_MESSAGE(run.status == 0, run.err);
    const std::set<std::string> expected{"demo-input.wav",  "demo-compress.wav", "demo-compress-meters.csv",
                                         "demo-compress.png", "demo-limit.wav",  "demo-limit-meters.csv",
                                         "demo-limit.png"};
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir.dir / "demo")) written.insert(entry.path().filename().string());
    // Comparing whole sets catches a surplus file as well as an absent one.
    CHECK(written == expected);
    const Sound in = readSound(dir / "demo/demo-input.wav");
    CHECK(in.frames() == 15 * 44100);
    float peak = 0;
    for (float x : in.samples) peak = std::max(peak, std::fabs(x));
    // Such a peak survives only if the file stores samples beyond full scale instead of cutting
    // them off at 1.0.
    CHECK(peak > 1.0f);  // the loud passage goes beyond full scale
    for (const char* mode : {"compress", "limit"}) {
        CAPTURE(mode);
        CHECK(readSound(dir / (std::string("demo/demo-") + mode + ".wav")).frames() == in.frames());
        const auto rows = readMeterCsv(dir / (std::string("demo/demo-") + mode + "-meters.csv"));
        double largest = 0;
        for (const CsvRow& r : rows) largest = std::max(largest, r.gainReduction);
        CHECK(largest > 3.0);
    }
    CHECK(run.out.find("Mode Compress") != std::string::npos);
    CHECK(run.out.find("Mode Limit") != std::string::npos);
}

TEST_CASE("the static curve's points are what a render of a steady sine at that level gives, in both modes") {
    Scratch dir;
    const std::vector<std::string> settings{"--set", "threshold=-24", "--set", "input=3"};
    std::vector<std::string> args = settings;
    args.insert(args.end(), {"--curve-csv", dir / "c.csv"});
    const Run run = runTool(withVelmora(args));
    REQUIRE_MESSAGE(run.status == 0, run.err);
    const auto rows = readCsv(dir / "c.csv", kCurveHeader);
    REQUIRE(rows.size() == 2 * 37);  // no mode set: Compress, then Limit
    CHECK(rows.front()[0] == "Compress");
    CHECK(rows.back()[0] == "Limit");
    // Below the threshold the level passes (but for the 3 dB of input gain); well above
    // it the plug-in reduces the gain and its meter says so.
    for (const auto& row : rows) {
        CAPTURE(row[0]);
        CAPTURE(row[1]);
        const double in = std::stod(row[1]), gain = std::stod(row[3]), meter = std::stod(row[4]);
        // At -40 dB the 3 dB of input gain brings the sine to -37 dB, still 13 dB under the
        // threshold, so the net gain is just those 3 dB and the meter rests at zero.
        if (in <= -40) CHECK(std::fabs(gain - 3.0) < 0.5);
        if (in <= -40) CHECK(meter == 0.0);
        // The gain column is net of the input gain: a meter reading of 10 dB would leave about 3 -
        // 10 = -7 dB.
        if (in >= 0) CHECK(gain < -6.0);
        if (in >= 0) CHECK(meter > 10.0);
    }
    // The same levels as files through the tool: the output level over the curve's
    // window (the last 0.25 s after 4 s) and the meter's last reading.
    struct Level {
        const char* mode;
        double db;
    };
    // Compress is sampled on both sides of the threshold; Limit is sampled above it, once with an
    // input beyond full scale.
    for (const Level& level : {Level{"Compress", -40.0}, Level{"Compress", -10.0}, Level{"Limit", -20.0}, Level{"Limit", 6.0}}) {
        CAPTURE(level.mode);
        CAPTURE(level.db);
        // 204000 frames are 4.25 s at 48000 Hz, so the window measured below, frames 192000 to
        // 204000, is the last quarter second, after the gain has had 4 s to settle.
        writeSound(dir / "sine.wav", sineSound(204000, level.db));
        std::vector<std::string> render = settings;
        render.insert(render.end(), {"--set", std::string("mode=") + level.mode, "--meters", dir / "m.csv", dir / "sine.wav",
                                     dir / "out.wav"});
        const Run r = runTool(withVelmora(render));
        REQUIRE_MESSAGE(r.status == 0, r.err);
        const Sound out = readSound(dir / "out.wav");
        REQUIRE(out.frames() == 204000);
        const auto point = std::find_if(rows.begin(), rows.end(), [&](const std::vector<std::string>& row) {
            // Exact comparison of doubles works because these levels are whole numbers, which
            // parse from text without rounding.
            return row[0] == level.mode && std::stod(row[1]) == level.db;
        });
        REQUIRE(point != rows.end());
        CHECK(std::stod((*point)[2]) == doctest::Approx(sineLevelDb(out, 192000, 204000)).epsilon(1e-5));
        CHECK(std::stod((*point)[4]) == doctest::Approx(readMeterCsv(dir / "m.csv").back().gainReduction).epsilon(1e-6));
    }
    // With the mode set, only that mode.
    const Run limit = runTool(withVelmora({"--set", "mode=limit", "--curve-csv", dir / "l.csv"}));
    REQUIRE_MESSAGE(limit.status == 0, limit.err);
    const auto limitRows = readCsv(dir / "l.csv", kCurveHeader);
    REQUIRE(limitRows.size() == 37);
    for (const auto& row : limitRows) CHECK(row[0] == "Limit");
}

TEST_CASE("the step response: gain reduction rises after the step up and falls after the step down") {
    Scratch dir;
    const Run run = runTool(withVelmora({"--set", "threshold=-30", "--step-levels", "-30,0", "--step", dir / "s.png",
                                         "--step-csv", dir / "s.csv"}));
    REQUIRE_MESSAGE(run.status == 0, run.err);
    const auto rows = readCsv(dir / "s.csv", kStepHeader);
    REQUIRE(rows.size() == 5000);
    // The CSV has one row per millisecond, so 1.2 s is row 1200 and valid times run from 0 to
    // 4.999. Rounding is needed because a product such as 1.002 * 1000 may fall just under the
    // whole number, and truncation would then pick the row before.
    auto at = [&](double seconds, int column) { return std::stod(rows[size_t(std::lround(seconds * 1000))][size_t(column)]); };
    constexpr int kGain = 3, kMeter = 4;
    // Just before the step up, 0.2 s into the loud part, just before the step down, and
    // 0.5 s after it.
    CHECK(at(0.99, 1) == -30.0);
    // Column 1 is the input level. The step up comes at 1 s and the step down at 3 s, so these
    // readings confirm the timing on which the gain checks below rely.
    CHECK(at(1.2, 1) == 0.0);
    CHECK(at(3.2, 1) == -30.0);
    // Gain falls as the meter rises, so the comparisons on the two columns point in opposite
    // directions. Both must move by more than 6 dB at each step.
    CHECK(at(1.2, kGain) < at(0.99, kGain) - 6.0);
    CHECK(at(2.99, kGain) < at(0.99, kGain) - 6.0);
    CHECK(at(3.5, kGain) > at(2.99, kGain) + 6.0);
    CHECK(at(2.99, kMeter) > at(0.99, kMeter) + 6.0);
    CHECK(at(3.5, kMeter) < at(2.99, kMeter) - 6.0);
    // The attack takes time: the gain 2 ms after the step is still above where it settles.
    CHECK(at(1.002, kGain) > at(1.2, kGain) + 1.0);
    // And the release: 20 ms after the step down the gain is still below where it returns.
    CHECK(at(3.02, kGain) < at(3.5, kGain) - 1.0);
    CHECK(pngSize(readText(dir / "s.png")) == std::pair<uint32_t, uint32_t>{1200, 760});
}

}  // TEST_SUITE
