/*
 * Reads the command line into an Options value and holds the help text. One pass from left to
 * right sorts arguments into file names and options; a repeated single-value option overwrites the
 * earlier one, while settings pile up in the order given. Rules that concern several arguments
 * together are checked after the pass, when the whole line is known. Bad input leaves by a
 * UsageError, so a caller gets either a complete result or none.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>

#include "failure.h"

namespace render {

namespace {

Setting parseSetting(const std::string& option, const std::string& text, bool normalised) {
    // The first '=' splits, so the value may hold more of them: "a=b=c" gives the name "a" and the
    // value "b=c". An empty name is refused, an empty value is let through.
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        throw UsageError(option + " needs NAME=" + (normalised ? "VALUE" : "TEXT") + ", got '" + text + "'");
    // The flag is only passed on: a normalised value is still plain text here and has not been
    // checked as a number.
    return {text.substr(0, equals), text.substr(equals + 1), normalised};
}

int32_t parseBlockSize(const std::string& text) {
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The test of *end refuses trailing characters, as in "512x". The range is checked while the
    // value is still a long, so the cast to 32 bits below cannot change it.
    if (text.empty() || *end != 0 || errno != 0 || value < 1 || value > 65536)
        throw UsageError("--block needs a whole number of frames from 1 to 65536, got '" + text + "'");
    return static_cast<int32_t>(value);
}

// "LOW,HIGH" in dBFS, LOW below HIGH.
void parseStepLevels(const std::string& text, Options& options) {
    // Only the first comma splits. In "1,2,3" the second part is "2,3", where strtod stops at the
    // comma, and the text is refused.
    const size_t comma = text.find(',');
    auto number = [&](const std::string& part, double& out) {
        errno = 0;
        char* end = nullptr;
        out = std::strtod(part.c_str(), &end);
        // An empty part needs its own test: strtod would give 0 with the end pointer on the
        // terminator, and "-24," would pass as -24 and 0. A "nan" fails the range comparisons.
        return !part.empty() && *end == 0 && errno == 0 && out >= -120.0 && out <= 24.0;
    };
    double low = 0, high = 0;
    if (comma == std::string::npos || !number(text.substr(0, comma), low) || !number(text.substr(comma + 1), high) ||
        !(low < high))
        throw UsageError("--step-levels needs LOW,HIGH in dBFS from -120 to 24 with LOW below HIGH, got '" + text + "'");
    // Stored only once both numbers and their order have passed.
    options.stepLowDb = low;
    options.stepHighDb = high;
}

}  // namespace

Options parseOptions(int argc, char** argv) {
    Options options;
    bool onlyFiles = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" and an empty argument count as file names, and so does whatever follows "--".
        // Other arguments that begin with '-' must be options.
        if (onlyFiles || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // From here on a name such as "-take1.wav" can be given as a file.
            onlyFiles = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        const size_t equals = arg.find('=');
        // Only long options take a value after '='. "--set=mode=Limit" splits at the first one
        // into "--set" and "mode=Limit", which parseSetting splits again. "-q=1" stays whole and
        // ends as an unknown option.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        auto takeValue = [&]() -> std::string {
            // A flag of its own, not a test for empty text, tells "--preset=" from "--preset": the
            // first gives an empty value, the second takes the next argument.
            if (hasValue) return value;
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            // Moves the loop's own index, so the loop does not read the value again as an
            // argument. The value may begin with '-', which "--step-levels -24,6" needs.
            return argv[++i];
        };
        // Called by switches so that "--list=no" is an error; otherwise the "no" would be dropped
        // and the list shown all the same.
        auto noValue = [&] {
            if (hasValue) throw UsageError(arg + " takes no value");
        };
        if (arg == "--plugin")
            options.plugin = takeValue();
        else if (arg == "--set")
            options.settings.push_back(parseSetting(arg, takeValue(), false));
        else if (arg == "--set-normalised" || arg == "--set-normalized")
            options.settings.push_back(parseSetting(arg, takeValue(), true));
        else if (arg == "--list")
            noValue(), options.list = true;
        else if (arg == "--preset")
            options.preset = takeValue();
        else if (arg == "--save-preset")
            options.savePreset = takeValue();
        else if (arg == "--keep-latency")
            noValue(), options.keepLatency = true;
        else if (arg == "--block")
            options.blockSize = parseBlockSize(takeValue());
        else if (arg == "--meters")
            options.meters = takeValue();
        else if (arg == "--plot")
            options.plot = takeValue();
        else if (arg == "--curve")
            options.curve = takeValue();
        else if (arg == "--curve-csv")
            options.curveCsv = takeValue();
        else if (arg == "--step")
            options.step = takeValue();
        else if (arg == "--step-csv")
            options.stepCsv = takeValue();
        else if (arg == "--step-levels")
            parseStepLevels(takeValue(), options);
        else if (arg == "--demo")
            options.demoDir = takeValue();
        else if (arg == "--quiet" || arg == "-q")
            noValue(), options.quiet = true;
        else if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--version")
            options.version = true;
        else
            throw UsageError("unknown option " + arg);
    }
    // Returns before the checks on combinations, so "--help in.wav" does not complain of a lacking
    // OUTPUT. An unknown option or a bad value has already thrown in the loop.
    if (options.help || options.version) return options;
    // Must come before the file counts, which would otherwise take a demo without files for a
    // command with nothing to do.
    if (!options.demoDir.empty()) {
        if (!options.files.empty()) throw UsageError("--demo takes no INPUT or OUTPUT");
        return options;
    }
    if (options.files.size() == 1) throw UsageError("an OUTPUT file is needed after INPUT " + options.files[0]);
    if (options.files.size() > 2) throw UsageError("too many file names: give INPUT and OUTPUT only");
    if (options.files.empty()) {
        // With no files, something else must give the run a purpose. An output name left empty, as
        // by "--curve=", counts as not given.
        const bool measure =
            !options.curve.empty() || !options.curveCsv.empty() || !options.step.empty() || !options.stepCsv.empty();
        if (!options.list && options.savePreset.empty() && !measure)
            throw UsageError("nothing to do: give INPUT OUTPUT, --list, --save-preset, --curve, --step or --demo");
        // Reached also when --list or a measurement is asked for: "--list --meters m.csv" is
        // refused here, as both files are made from a render.
        if (!options.meters.empty() || !options.plot.empty())
            throw UsageError("--meters and --plot need INPUT OUTPUT to render");
    }
    return options;
}

std::string helpText() {
    // A raw string: line breaks and leading spaces are printed as they stand, and the text ends at
    // the first closing bracket followed by a double quote, so that pair may not occur inside it.
    // The defaults quoted for --block and --step-levels are written out by hand and must follow
    // the initial values in Options.
    return R"(velmora-render: renders audio files through a VST 2 effect plug-in.

usage: velmora-render [options] INPUT OUTPUT
       velmora-render --list [--plugin PATH] [--set NAME=TEXT ...]
       velmora-render [--set NAME=TEXT ...] --save-preset FILE.fxp
       velmora-render [--set NAME=TEXT ...] --curve FILE.png --step FILE.png
       velmora-render --demo DIR

Files
  INPUT is any file libsndfile reads (WAV, FLAC, AIFF, CAF, Ogg, ...), mono or
  stereo; a mono file feeds both plug-in inputs and gives a mono output (the mean
  of the two outputs). OUTPUT keeps the input's container and sample rate with a
  sample format that keeps the plug-in's 32-bit floats: 32-bit float where the
  container has it (WAV, AIFF, CAF, W64, RF64, AU, ...), otherwise its widest PCM
  (FLAC: 24-bit, samples beyond full scale clipped); lossy codecs (Vorbis, Opus,
  MP3) stay what they were, at their best quality. OUTPUT is written to a
  temporary file beside it and renamed at the end; it may not be INPUT. The same
  INPUT with the same settings gives the same OUTPUT, byte for byte (the PEAK
  chunk of WAV and AIFF files carries the time 0, an Ogg stream's serial number
  comes from its contents).

Options
  --plugin PATH          the VST 2 plug-in library (default: the Velmora.so built
                         beside this program, or the installed one in
                         ../lib/vst from this program's folder)
  --set NAME=TEXT        set a parameter through the plug-in's own text parser,
                         e.g. --set mode=Limit --set threshold=-24 --set output=3;
                         NAME is a parameter name in any case, or its index; a
                         choice the plug-in shows may be given in any case
                         (--set mode=limit). A number beyond the range is limited
                         by the plug-in, and the summary says so ("clamped
                         from"); a refused text is an error that says what the
                         parameter takes (its choices, or its range and unit)
  --set-normalised NAME=VALUE
                         set a parameter's normalised host value (0 to 1)
  --list                 show the plug-in's identity, channels, latency and every
                         parameter with index, name, value and unit
  --preset FILE.fxp      load a VST 2 program file before the --set options
  --save-preset FILE.fxp write the state after the --set options as a VST 2
                         program file (the plug-in's state chunk)
  --keep-latency         write the raw output stream; by default the plug-in's
                         reported latency is removed (the first samples dropped,
                         the end flushed with as many zeros) so that the output
                         lines up with the input; either way the output has the
                         input's length
  --block N              frames per processing block (default 512)
  --meters FILE.csv      the plug-in's meter reports: time in seconds, gain
                         reduction in dB, input clip and output clip (0 or 1),
                         one row per block in which the plug-in reported
  --plot FILE.png        input and output levels over time with the gain
                         reduction under them
  --curve FILE.png       measure and draw the static curve at the settings given:
                         a steady 1 kHz sine at 48 kHz into a new instance for
                         each input level from -60 to +12 dBFS in 2 dB steps,
                         4 s to settle, then the output level over 0.25 s and
                         the plug-in's gain-reduction meter; output level and
                         gain reduction against input level. A plug-in with a
                         parameter "Mode" that shows words is measured in each
                         of its modes, unless --set or --preset sets one
  --curve-csv FILE.csv   the curve's numbers: mode, input_dbfs, output_dbfs,
                         gain_db (output minus input), gain_reduction_db (meter)
  --step FILE.png        measure and draw the response to a level step: a 1 kHz
                         sine at LOW dBFS, at HIGH from 1 s to 3 s, then LOW
                         again until 5 s (in blocks of one period, 1 ms); gain
                         reduction against time, from the audio and from the
                         meter, enlarged after the step up and the step down
  --step-csv FILE.csv    the step's numbers, one row per 1 ms period: time_s,
                         input_dbfs, output_dbfs, gain_db, gain_reduction_db
  --step-levels LOW,HIGH the step's levels in dBFS (default -24,6)
  --demo DIR             write a generated demo programme to DIR and render it in
                         both modes, with meter traces and plots
  -q, --quiet            no progress bar and no summary
  --help, --version

The summary (standard output) gives the duration, input and output peak and RMS
in dBFS (RMS of all samples; a full-scale sine reads -3.0), the largest gain
reduction and its average over the whole duration, how often each clip indicator
came on, and the speed of the render (the real-time factor is render time over
audio time). The plug-in runs at the input's sample rate; the host reports the
offline process level while rendering.
Meters are the plug-in's parameters named "Gain Red." (0 to 30 dB), "Input Clip"
and "Output Clip", as the plug-in reports them with audioMasterAutomate.
)";
}

}  // namespace render
