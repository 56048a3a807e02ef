/*
 * Carries out the command line: it loads the plug-in, then runs the demo, renders a file or only
 * configures an instance, and measures curves and the step response if asked. Preset and settings
 * go through loadPreset and applySettings in that order, so a setting overrides the preset. Output
 * files for meters, plots and measurements are opened as PendingFile objects before the long work
 * and committed after it, so a failure on the way leaves no half-written file. Errors travel as
 * exceptions up to runCommandLine, which turns them into a message and an exit status.
 */
#include "commands.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "audio_files.h"
#include "demo.h"
#include "failure.h"
#include "measure.h"
#include "parameter_values.h"
#include "plot.h"
#include "program_file.h"
#include "vst2/processing_kernel.h"

namespace render {

namespace {

std::string lower(const std::string& s) {
    std::string out;
    // std::tolower is undefined for negative values, which plain char can hold for bytes above
    // 127, hence the cast to unsigned char first.
    for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Letters and digits only, in lower case: "Gain Red." and "gain-red" meet as "gainred".
std::string loose(const std::string& s) {
    std::string out;
    for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string parameterList(PluginInstance& plugin) {
    std::string out;
    for (int32_t i = 0; i < plugin.numParams(); ++i) {
        // Gives text such as 0 "Mode", 1 "Output" for error messages, so that a user sees both the
        // index and the name that findParameter accepts.
        out += (i ? ", " : "") + std::to_string(i) + " \"" + plugin.parameterName(i) + "\"";
    }
    return out.empty() ? "(none)" : out;
}

std::string valueText(PluginInstance& plugin, int32_t index) {
    std::string text = plugin.parameterDisplay(index);
    const std::string unit = plugin.parameterLabel(index);
    if (!unit.empty()) text += " " + unit;
    return text;
}

std::string dbfs(double x) {
    // Written as a negated comparison so that NaN also lands here, along with zero and negative
    // values, before the logarithm is taken. An amplitude of 0.5 reads "-6.0 dBFS".
    if (!(x > 0)) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(x));
    return text;
}

// Reads the values back from the plug-in, so it must run after applySettings and shows what the
// plug-in holds rather than what was typed.
std::string settingsText(PluginInstance& plugin, const std::vector<Setting>& settings, const ClampedSettings& clamped) {
    std::string out;
    std::vector<int32_t> shown;
    for (const Setting& s : settings) {
        const int32_t index = findParameter(plugin, s.name);
        bool already = false;
        // Two settings can name one parameter, for instance by name and by index. It is listed
        // once, at its first place, and its text already shows the last value set.
        for (int32_t k : shown) already = already || k == index;
        if (already) continue;
        shown.push_back(index);
        out += (out.empty() ? "" : ", ") + plugin.parameterName(index) + " " + valueText(plugin, index);
        if (const auto c = clamped.find(index); c != clamped.end()) out += " (clamped from " + c->second + ")";
    }
    return out;
}

void checkNotInput(const std::string& path, const std::string& input, const char* what) {
    // An empty path means that the file was not asked for. sameFile sees through links and gives
    // false for a file that does not exist yet, so a new name passes.
    if (!path.empty() && !input.empty() && sameFile(path, input))
        throw Failure(std::string(what) + " " + path + " is the input file; choose another name");
}

}  // namespace

// Tries three readings in turn: an index, the name regardless of case, then the name by letters
// and digits alone. The returned index is always within the plug-in's count; anything else throws
// with the list of parameters.
int32_t findParameter(PluginInstance& plugin, const std::string& name) {
    const int32_t count = plugin.numParams();
    // A name of digits only is taken as an index and never falls through to the names, even if a
    // parameter is called "3".
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        const long index = std::strtol(name.c_str(), nullptr, 10);
        // errno catches a number too large for long, and the comparison is made in long before
        // narrowing, so a huge index cannot wrap into a valid one. A minus sign cannot get here,
        // since only digits pass the test above.
        if (errno == 0 && index < count) return static_cast<int32_t>(index);
        throw Failure("no parameter with index " + name + "; the plug-in has " + std::to_string(count) +
                      " parameters: " + parameterList(plugin));
    }
    for (int32_t i = 0; i < count; ++i)
        if (lower(plugin.parameterName(i)) == lower(name)) return i;
    // The loose reading counts only when exactly one parameter fits, so an ambiguous name is
    // refused rather than guessed. A name with no letters or digits is empty in this form and must
    // not match a parameter whose name is also empty in it.
    int32_t match = -1, matches = 0;
    for (int32_t i = 0; i < count; ++i)
        if (!loose(name).empty() && loose(plugin.parameterName(i)) == loose(name)) match = i, ++matches;
    if (matches == 1) return match;
    throw Failure("the plug-in has no parameter named '" + name + "'; its parameters are: " + parameterList(plugin));
}

// Applies the settings in the order given, so a later one for the same parameter wins. The result
// maps a parameter's index to the value asked for when the plug-in limited it; each new setting
// updates or erases that entry, so the map describes only the last one.
ClampedSettings applySettings(PluginInstance& plugin, const std::vector<Setting>& settings) {
    ClampedSettings clamped;
    for (const Setting& s : settings) {
        const int32_t index = findParameter(plugin, s.name);
        const std::string name = plugin.parameterName(index);
        if (s.normalised) {
            errno = 0;
            char* end = nullptr;
            const double value = std::strtod(s.value.c_str(), &end);
            // The end pointer refuses trailing text such as "0.5x", errno refuses numbers out of
            // strtod's range, and the negated range test refuses NaN, which would slip past a
            // plain "below 0 or above 1".
            if (s.value.empty() || *end != 0 || errno != 0 || !(value >= 0.0 && value <= 1.0))
                throw Failure("--set-normalised " + s.name + ": '" + s.value +
                              "' is not a normalised value (a number from 0 to 1)");
            plugin.setParameter(index, static_cast<float>(value));
            clamped.erase(index);
        } else if (plugin.setParameterText(index, s.value)) {
            // The plug-in took the text, but may have limited it. The entry keeps the value asked
            // for, so that settingsText can show it beside the value in force.
            if (const auto from = clampedFrom(plugin, index, s.value))
                clamped[index] = *from;
            else
                clamped.erase(index);
        } else {
            // Runs only after the plug-in refused the text: its accepted values are probed and the
            // given text is matched against them. Without a match the error lists what it does
            // take.
            const AcceptedValues accepted = probeParameter(plugin, index);
            const std::optional<ShownValue> choice = accepted.match(s.value);
            if (!choice)
                throw Failure("the plug-in refused the text '" + s.value + "' for parameter " + std::to_string(index) +
                              " \"" + name + "\" (its value now reads '" + valueText(plugin, index) + "'); it takes " +
                              accepted.describe());
            // The plug-in's own text; a plug-in that does not parse its texts gets the
            // value at which it showed this one.
            if (!plugin.setParameterText(index, choice->text)) plugin.setParameter(index, choice->normalised);
            clamped.erase(index);
        }
    }
    return clamped;
}

// The id, the chunk support and the parameter count are each checked before the first change,
// which is what lets those messages say that nothing was applied.
void loadPreset(PluginInstance& plugin, const std::string& path) {
    const std::vector<uint8_t> bytes = readWholeFile(path);
    const ProgramFile program = decodeProgramFile(bytes, path);
    if (program.pluginId != plugin.uniqueId())
        throw Failure(path + " is a preset for the plug-in with id " + formatUniqueId(program.pluginId) + ", not for " +
                      plugin.effectName() + " (id " + formatUniqueId(plugin.uniqueId()) + "); nothing applied");
    if (program.opaque) {
        if (!plugin.hasChunks())
            throw Failure(path + " holds a state chunk, but the plug-in does not take chunks; nothing applied");
        if (!plugin.setChunk(program.chunk)) throw Failure("the plug-in refused the state in " + path);
    } else {
        // The parameters are stored by position alone, so a different count means that the values
        // may not belong to the same parameters.
        if (program.numParams != plugin.numParams())
            throw Failure(path + " holds " + std::to_string(program.numParams) + " parameter values, the plug-in has " +
                          std::to_string(plugin.numParams()) + "; nothing applied");
        for (int32_t i = 0; i < program.numParams; ++i) plugin.setParameter(i, program.parameters[size_t(i)]);
    }
    // An empty name in the file leaves the plug-in's current program name alone.
    if (!program.name.empty()) plugin.setProgramName(program.name);
}

void savePreset(PluginInstance& plugin, const std::string& path) {
    ProgramFile program;
    program.pluginId = plugin.uniqueId();
    program.pluginVersion = plugin.version();
    program.numParams = plugin.numParams();
    program.name = plugin.programName();
    if (program.name.empty()) program.name = "velmora-render";
    // The kind of preset follows the plug-in: one that takes chunks gets its state chunk, any
    // other gets one value per parameter in index order. loadPreset makes the same distinction
    // when it reads the file back.
    program.opaque = plugin.hasChunks();
    if (program.opaque) {
        program.chunk = plugin.chunk();
        // An empty chunk would give a preset that restores nothing, so this stops before the
        // destination is touched.
        if (program.chunk.empty()) throw Failure("the plug-in gave no state chunk; " + path + " not written");
    } else {
        for (int32_t i = 0; i < plugin.numParams(); ++i) program.parameters.push_back(plugin.parameter(i));
    }
    const std::vector<uint8_t> bytes = encodeProgramFile(program);
    writeWholeFile(path, bytes.data(), bytes.size());
}

std::string describePlugin(PluginInstance& plugin, const std::string& libraryPath) {
    std::string out;
    // Pads the key to 12 columns so that the values line up.
    auto line = [&](const char* key, const std::string& value) {
        char head[24];
        std::snprintf(head, sizeof head, "%-12s", key);
        out += head + value + "\n";
    };
    line("plug-in", plugin.effectName());
    line("product", plugin.productName());
    line("vendor", plugin.vendorName());
    line("version", std::to_string(plugin.vendorVersion()) + " (record " + std::to_string(plugin.version()) + ")");
    line("unique id", formatUniqueId(plugin.uniqueId()));
    line("library", libraryPath);
    // Only a build of Velmora from these sources names the block kernel it chose.
    if (const char* kernel = velmora::host::processingKernelOf(plugin.effect())) line("kernel", kernel);
    line("channels", std::to_string(plugin.numInputs()) + " in, " + std::to_string(plugin.numOutputs()) + " out");
    line("latency", std::to_string(plugin.latency()) + " samples");
    line("presets", plugin.hasChunks() ? "state chunk ('FPCh')" : "parameter values ('FxCk')");
    line("parameters", std::to_string(plugin.numParams()));
    char row[256];
    std::snprintf(row, sizeof row, "  %5s  %-24s %-16s %s\n", "index", "name", "value", "unit");
    // The heading uses the same column widths as the rows below, so a width changed in one must
    // change in the other.
    out += row;
    for (int32_t i = 0; i < plugin.numParams(); ++i) {
        std::snprintf(row, sizeof row, "  %5d  %-24s %-16s %s\n", i, plugin.parameterName(i).c_str(),
                      plugin.parameterDisplay(i).c_str(), plugin.parameterLabel(i).c_str());
        out += row;
    }
    return out;
}

std::string summary(const RenderResult& r, const Job& job, const std::string& settingsText) {
    std::string out;
    char text[512];
    // Callers pass text itself as the value. That works because the char array is first copied
    // into a temporary string, so snprintf does not read from the buffer it is writing; a const
    // char* parameter would make the two overlap.
    auto line = [&](const char* key, const std::string& value) {
        std::snprintf(text, sizeof text, "  %-16s%s\n", key, value.c_str());
        out += text;
    };
    out += job.render.input + " -> " + job.render.output + " through " + r.pluginName + "\n";
    std::snprintf(text, sizeof text, "%.3f s at %d Hz, %s", r.duration(), r.sampleRate,
                  r.channels == 1 ? "mono" : "stereo");
    line("duration:", text);
    line("output format:", describeFormat(r.outputFormat));
    // There are three cases: no latency gets no remark, a latency taken out is called removed, and
    // one left in the output is called kept.
    line("latency:", std::to_string(r.latency) + " samples" +
                         (r.latency == 0 ? "" : r.aligned ? " (removed: output aligned with input)" : " (kept)"));
    if (!settingsText.empty()) line("settings:", settingsText);
    line("input:", "peak " + dbfs(r.input.peak) + ", RMS " + dbfs(r.input.rms()));
    line("output:", "peak " + dbfs(r.output.peak) + ", RMS " + dbfs(r.output.rms()));
    const MeterIndices& m = r.meters.indices();
    // A negative index means that the plug-in has no such meter, so the line says so instead of
    // giving a reduction of 0 dB.
    if (m.gainReduction >= 0) {
        std::snprintf(text, sizeof text, "largest %.2f dB, average %.2f dB", r.meters.largestGainReductionDb(r.duration()),
                      r.meters.averageGainReductionDb(r.duration()));
        line("gain reduction:", text);
    } else {
        line("gain reduction:", "not reported (the plug-in has no \"Gain Red.\" meter)");
    }
    if (m.inputClip >= 0 || m.outputClip >= 0) {
        std::snprintf(text, sizeof text, "input %d, output %d", r.meters.inputClipEvents(), r.meters.outputClipEvents());
        line("clip events:", text);
    }
    // Speed and real-time factor are inverses: 10 s of audio rendered in 0.5 s gives 20.0x and
    // 0.0500. Each division is guarded, so an empty input or a time of zero prints 0 rather than
    // infinity.
    const double speed = r.wallSeconds > 0 ? r.duration() / r.wallSeconds : 0.0;
    std::snprintf(text, sizeof text, "%.3f s, %.1fx real time (real-time factor %.4f; plug-in alone %.4f)",
                  r.wallSeconds, speed, r.duration() > 0 ? r.wallSeconds / r.duration() : 0.0,
                  r.duration() > 0 ? r.pluginSeconds / r.duration() : 0.0);
    line("render:", text);
    if (r.droppedReports > 0) line("warning:", std::to_string(r.droppedReports) + " meter reports did not fit and were dropped");
    return out;
}

namespace {

// Every file written needs its own name.
void requireDistinctFiles(std::initializer_list<std::pair<const char*, const std::string*>> files) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, fs::path>> outputs;
    for (const auto& [what, path] : files) {
        if (path->empty()) continue;
        std::error_code error;
        // Unlike sameFile this works for files that do not exist yet: the part of the path that
        // exists is resolved through links and the rest is tidied as text. "./a.csv" and
        // "out/../a.csv" therefore meet as the same absolute path.
        const fs::path canonical = fs::weakly_canonical(fs::absolute(*path, error).lexically_normal(), error);
        for (const auto& [otherWhat, otherPath] : outputs)
            if (!error && canonical == otherPath)
                throw UsageError(std::string(what) + " and " + otherWhat + " name the same file " + *path);
        outputs.emplace_back(what, canonical);
    }
}

}  // namespace

RenderResult runJob(const PluginLibrary& library, const Job& job) {
    // All names are compared before anything is created, so a clash costs no render and leaves no
    // temporary file. The save-preset path is in the list although savePreset opens its file
    // itself.
    requireDistinctFiles({{"OUTPUT", &job.render.output},
                          {"--meters", &job.meters},
                          {"--plot", &job.plot},
                          {"--save-preset", &job.savePreset}});
    checkNotInput(job.meters, job.render.input, "the meter file");
    checkNotInput(job.plot, job.render.input, "the plot");
    checkNotInput(job.savePreset, job.render.input, "the preset");
    // Made before the render, so that an unwritable place fails before any work.
    std::optional<PendingFile> meterFile, plotFile;
    if (!job.meters.empty()) meterFile.emplace(job.meters);
    if (!job.plot.empty()) plotFile.emplace(job.plot);
    std::string settings;
    // The callback configures the instance used for the render. It also fills settings, which the
    // plot title and the summary need after the instance is out of reach here.
    RenderResult result = renderFile(library, job.render, [&](PluginInstance& plugin) {
        if (!job.preset.empty()) loadPreset(plugin, job.preset);
        const ClampedSettings clamped = applySettings(plugin, job.settings);
        settings = settingsText(plugin, job.settings, clamped);
        if (job.list) std::fputs(describePlugin(plugin, library.path()).c_str(), stdout);
        // Checked inside the callback because the parameters can be read only from an instance.
        // The exception passes through renderFile, and the pending meter and plot files are
        // removed on the way out.
        if (!job.meters.empty() && !findMeters(plugin).any())
            throw Failure("--meters: the plug-in reports no meters (it has no parameter named \"Gain Red.\", "
                          "\"Input Clip\" or \"Output Clip\")");
        // Comes after the preset and the settings, so the saved preset holds their combined
        // result.
        if (!job.savePreset.empty()) savePreset(plugin, job.savePreset);
    });
    if (meterFile) {
        const std::string csv = result.meters.csv();
        meterFile->writeAll(csv.data(), csv.size());
        // The commit follows the complete write. If the plot fails afterwards, the meter file is
        // already in place and stays.
        meterFile->commit();
    }
    if (plotFile) {
        std::string title = result.pluginName + ": " + std::filesystem::path(job.render.input).filename().string();
        if (!settings.empty()) title += " (" + settings + ")";
        writePlot(*plotFile, result, title);
        plotFile->commit();
    }
    if (!job.quiet) std::fputs(summary(result, job, settings).c_str(), stdout);
    return result;
}

}  // namespace render

namespace render {

namespace {

int runDemo(const PluginLibrary& library, const Options& options) {
    namespace fs = std::filesystem;
    const fs::path dir(options.demoDir);
    std::error_code error;
    // A folder that already exists is no error here, so the demo can be repeated in the same
    // place.
    fs::create_directories(dir, error);
    if (error) throw Failure("cannot make the folder " + dir.string() + ": " + error.message());
    const std::string input = (dir / "demo-input.wav").string();
    writeDemoProgramme(input, 44100);
    if (!options.quiet) {
        std::printf("demo programme %s:\n", input.c_str());
        for (const DemoSection& s : demoSections()) std::printf("  %5.1f - %5.1f s  %s\n", s.start, s.end, s.what);
        std::printf("\n");
    }
    struct Mode {
        const char* name;
        std::vector<Setting> settings;
    };
    // Each entry is one run over the same input. The name goes into the files: "compress" gives
    // demo-compress.wav, demo-compress-meters.csv and demo-compress.png.
    const Mode modes[] = {
        {"compress", {{"mode", "Compress"}, {"threshold", "-24"}, {"output", "4"}}},
        {"limit", {{"mode", "Limit"}, {"threshold", "-20"}, {"output", "0"}}},
    };
    for (const Mode& mode : modes) {
        Job job;
        job.render.input = input;
        job.render.output = (dir / (std::string("demo-") + mode.name + ".wav")).string();
        job.render.blockSize = options.blockSize;
        job.render.progress = !options.quiet;
        job.settings = mode.settings;
        job.meters = (dir / (std::string("demo-") + mode.name + "-meters.csv")).string();
        job.plot = (dir / (std::string("demo-") + mode.name + ".png")).string();
        job.quiet = options.quiet;
        // Runs through the same path as an ordinary render, so the demo gets the same name checks,
        // summary and commit steps. A failure in the first mode ends the demo before the second.
        runJob(library, job);
        if (!options.quiet) std::printf("  %-16s%s, %s\n\n", "written:", job.meters.c_str(), job.plot.c_str());
    }
    return 0;
}

}  // namespace

// The static curves (in each mode unless one is set) and the step response, each
// written as a picture and numbers as asked.
void runMeasurements(const PluginLibrary& library, const Options& options) {
    // Opened before any measuring, so that an unwritable place fails at once. An empty optional
    // later stands for "not asked for", and whatever is not committed when an exception comes is
    // removed.
    std::optional<PendingFile> curvePlot, curveCsvFile, stepPlot, stepCsvFile;
    if (!options.curve.empty()) curvePlot.emplace(options.curve);
    if (!options.curveCsv.empty()) curveCsvFile.emplace(options.curveCsv);
    if (!options.step.empty()) stepPlot.emplace(options.step);
    if (!options.stepCsv.empty()) stepCsvFile.emplace(options.stepCsv);
    auto writeCsv = [](std::optional<PendingFile>& file, const std::string& csv) {
        if (!file) return;
        file->writeAll(csv.data(), csv.size());
        file->commit();
    };
    // Puts the comma only between two non-empty parts: "Mode Limit" and "Output 0 dB" give "Mode
    // Limit, Output 0 dB", while an empty part leaves the other unchanged.
    auto names = [](const std::string& a, const std::string& b) { return a + (a.empty() || b.empty() ? "" : ", ") + b; };
    // Passed to each measurement so that every instance measured starts from the same preset and
    // settings. The clamped values are dropped here; the titles take them from the instance below.
    const Configure configure = [&](PluginInstance& plugin) {
        if (!options.preset.empty()) loadPreset(plugin, options.preset);
        applySettings(plugin, options.settings);
    };

    // The settings as the titles name them, on an instance configured as each measured one is.
    PluginInstance plugin(library, kMeasureRate, options.blockSize);
    if (!options.preset.empty()) loadPreset(plugin, options.preset);
    const ClampedSettings clamped = applySettings(plugin, options.settings);
    const std::string name = plugin.effectName().empty() ? plugin.productName() : plugin.effectName();
    std::string settings = names(
        options.preset.empty() ? "" : "preset " + std::filesystem::path(options.preset).filename().string(),
        settingsText(plugin, options.settings, clamped));
    int32_t mode = -1;
    // A plug-in without such a parameter is no error: mode stays -1 and the measurements run
    // without naming or changing a mode.
    try {
        mode = findParameter(plugin, "mode");
    } catch (const Failure&) {
    }
    bool modeGiven = false;  // by --set
    // Names are resolved to indices, so a mode set by index or in another spelling counts too. The
    // lookups succeed here because applySettings has already resolved the same names.
    for (const Setting& s : options.settings) modeGiven = modeGiven || (mode >= 0 && findParameter(plugin, s.name) == mode);
    // Empty when the mode was set explicitly, since the settings text already names it and the
    // title would show it twice.
    const std::string modeText = mode >= 0 && !modeGiven ? plugin.parameterName(mode) + " " + plugin.parameterDisplay(mode) : "";
    const AcceptedValues modes = mode >= 0 ? probeParameter(plugin, mode) : AcceptedValues{};
    // One curve per mode is drawn only if nothing has chosen a mode: no setting for it and no
    // preset, which may carry one. The mode must also offer a short list of texts with at least
    // two entries; a numeric range has no list to go through.
    const bool eachMode = mode >= 0 && !modeGiven && options.preset.empty() && !modes.numeric && !modes.manyTexts &&
                          modes.choices.size() >= 2;

    if (curvePlot || curveCsvFile) {
        std::vector<Curve> curves;
        if (eachMode) {
            for (const ShownValue& choice : modes.choices)
                curves.push_back(measureCurve(library, options.blockSize, [&](PluginInstance& p) {
                    // The mode is set after the common configuration so that it has the last word.
                    // The text is tried first, then the normalised value, as in applySettings.
                    configure(p);
                    if (!p.setParameterText(mode, choice.text)) p.setParameter(mode, choice.normalised);
                }, choice.text));
        } else {
            // Without a list of modes there is a single curve, labelled with the current mode if
            // the plug-in has one.
            curves.push_back(measureCurve(library, options.blockSize, configure, mode >= 0 ? plugin.parameterDisplay(mode) : ""));
        }
        // Each mode has its line; one mode measured is named with the settings.
        const std::string shown = eachMode ? settings : names(modeText, settings);
        if (curvePlot) {
            writeCurvePlot(*curvePlot, curves, name + ": static curve (" + (shown.empty() ? "defaults" : shown) + ")");
            curvePlot->commit();
        }
        // Does nothing when no CSV was asked for. The picture is committed by now, so a failed CSV
        // does not take it back.
        writeCsv(curveCsvFile, curveCsv(curves));
        if (!options.quiet)
            std::printf("static curve (%s): %zu curve%s, input -60 to +12 dBFS -> %s\n", shown.empty() ? "defaults" : shown.c_str(),
                        curves.size(), curves.size() == 1 ? "" : "s", names(options.curve, options.curveCsv).c_str());
    }
    if (stepPlot || stepCsvFile) {
        // The step is measured in one mode only, even where the curves cover each mode. Its title
        // therefore includes modeText whenever the mode was not set explicitly.
        const StepResponse step = measureStep(library, configure, {options.stepLowDb, options.stepHighDb});
        const std::string shown = names(modeText, settings);
        if (stepPlot) {
            writeStepPlot(*stepPlot, step, name + ": step response (" + (shown.empty() ? "defaults" : shown) + ")");
            stepPlot->commit();
        }
        writeCsv(stepCsvFile, stepCsv(step));
        if (!options.quiet)
            std::printf("step response (%s): %g to %g dBFS and back -> %s\n", shown.empty() ? "defaults" : shown.c_str(),
                        options.stepLowDb, options.stepHighDb, names(options.step, options.stepCsv).c_str());
    }
}

// Returns 0 on success, 2 for a wrong command line and 1 for any other error. Exceptions derived
// from std::exception end here, so the destructors that remove temporary files have run before the
// message is printed.
int runCommandLine(int argc, char** argv) {
    try {
        const Options options = parseOptions(argc, argv);
        // Help and version return before a plug-in is looked for, so they work without one.
        if (options.help) {
            std::fputs(helpText().c_str(), stdout);
            return 0;
        }
        if (options.version) {
            std::printf("velmora-render %s\n", VELMORA_RENDER_VERSION);
            return 0;
        }
        installInterruptHandlers();
        const std::string pluginPath = options.plugin.empty() ? defaultPluginPath() : options.plugin;
        // Declared outside the try block because the library must outlive all instances made from
        // it below. The optional lets it be built inside the block, where a failed load can be
        // given a better message.
        std::optional<PluginLibrary> library;
        try {
            library.emplace(pluginPath);
        } catch (const Failure& e) {
            // A path given by the user is reported as it is; the hint is added only when the
            // default path failed.
            if (!options.plugin.empty()) throw;
            throw Failure(std::string(e.what()) + " (build the Velmora target, or give --plugin PATH)");
        }
        // The demo returns here, so measuring options given along with it have no effect.
        if (!options.demoDir.empty()) return runDemo(*library, options);
        const bool measure =
            !options.curve.empty() || !options.curveCsv.empty() || !options.step.empty() || !options.stepCsv.empty();
        const std::string output = options.files.size() == 2 ? options.files[1] : "";
        // A render and the measurements write in turn, so the names of both are compared together
        // before either starts. Otherwise a later output could replace one already committed.
        // Without measuring, runJob's own check covers its four files.
        if (measure)
            requireDistinctFiles({{"OUTPUT", &output},
                                  {"--meters", &options.meters},
                                  {"--plot", &options.plot},
                                  {"--save-preset", &options.savePreset},
                                  {"--curve", &options.curve},
                                  {"--curve-csv", &options.curveCsv},
                                  {"--step", &options.step},
                                  {"--step-csv", &options.stepCsv}});

        Job job;
        job.settings = options.settings;
        job.preset = options.preset;
        job.savePreset = options.savePreset;
        job.meters = options.meters;
        job.plot = options.plot;
        job.list = options.list;
        job.quiet = options.quiet;
        job.render.blockSize = options.blockSize;
        job.render.keepLatency = options.keepLatency;
        job.render.progress = !options.quiet;
        // No files to render: an instance is made just to apply the settings, list the parameters
        // and save the preset. It is also made when only measurements are asked for, so a bad
        // setting fails here first.
        if (options.files.empty()) {
            PluginInstance plugin(*library, 44100.0, options.blockSize);
            if (!job.preset.empty()) loadPreset(plugin, job.preset);
            const ClampedSettings clamped = applySettings(plugin, job.settings);
            // Notes go to stderr so that the listing on stdout stays free of them.
            if (!job.quiet)
                for (const auto& [index, given] : clamped)
                    std::fprintf(stderr, "velmora-render: note: %s %s is beyond its range; the plug-in set %s\n",
                                 plugin.parameterName(index).c_str(), given.c_str(), valueText(plugin, index).c_str());
            if (job.list) std::fputs(describePlugin(plugin, library->path()).c_str(), stdout);
            if (!job.savePreset.empty()) savePreset(plugin, job.savePreset);
        } else {
            // Both elements are read here, so the list must hold either no files or an input and
            // an output.
            job.render.input = options.files[0];
            job.render.output = options.files[1];
            runJob(*library, job);
        }
        // Measuring comes after the render, whose files are committed by then and stay even if a
        // measurement fails.
        if (measure) runMeasurements(*library, options);
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "velmora-render: %s\nTry 'velmora-render --help'.\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        // Text already printed is still in stdout's buffer; flushing it first keeps it ahead of
        // the error message when both go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "velmora-render: %s\n", e.what());
        return 1;
    }
}

}  // namespace render
