/*
 * Draws the PNG pictures: levels and gain reduction of a render, static curves, and the response
 * to a level step. Each public function makes one Canvas, works out the value ranges from its
 * data, draws grids first and data over them, and ends by writing the canvas, which also frees it.
 * The render plot maps time and dB by hand inside a Frame; the two measurement plots go through
 * Chart, which does the mapping, and polyline, which cuts at the panel's edge. Gain reduction is
 * stored as a positive number and shown below 0 dB, so it is negated or measured downward where it
 * is drawn.
 */
#include "plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio_files.h"
#include "failure.h"

namespace render {

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 640;
constexpr double kLeft = 70, kRight = 20, kTop = 40;
// The heights add up with kTop: 40 + 330 + 40 + 170 = 580 of 640, which leaves 60 below the lower
// panel for its time labels. The gap of 40 holds the upper panel's time labels and the lower one's
// heading.
constexpr double kLevelHeight = 330, kGap = 40, kGainHeight = 170;
constexpr double kFloorDb = -60.0, kCeilingDb = 6.0;

// Silence gives a finite -1000 where the logarithm would give minus infinity; envelope then limits
// it to the floor of the panel.
double toDb(double x) { return x > 0 ? 20.0 * std::log10(x) : -1000.0; }

struct Frame {
    double x0, y0, w, h;
};

void grid(cairo_t* cr, const Frame& f, double duration, double lowDb, double highDb, double stepDb,
          const char* unit) {
    cairo_set_line_width(cr, 1.0);
    cairo_set_font_size(cr, 11);
    char label[32];
    // Starts at the first multiple of the step at or above the low end. The small allowance keeps
    // the top line when the sum has drifted slightly: -60 to 6 in steps of 6 gives 12 lines.
    for (double db = std::ceil(lowDb / stepDb) * stepDb; db <= highDb + 1e-9; db += stepDb) {
        const double y = f.y0 + f.h * (highDb - db) / (highDb - lowDb);
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        // A line of width 1 must run through pixel centres; on a whole coordinate it would be
        // smeared over two rows of pixels.
        cairo_move_to(cr, f.x0, std::round(y) + 0.5);
        cairo_line_to(cr, f.x0 + f.w, std::round(y) + 0.5);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        std::snprintf(label, sizeof label, "%g %s", db, unit);
        cairo_move_to(cr, 4, y + 4);
        cairo_show_text(cr, label);
    }
    // Time ticks: 1, 2, 5 steps giving about ten labels.
    double step = 1.0;
    if (duration > 0) {
        const double raw = duration / 10.0;
        const double p = std::pow(10.0, std::floor(std::log10(raw)));
        // For 37 s raw is 3.7 and p is 1, so the step becomes 5 s, with labels from 0 to 35.
        step = raw <= p ? p : raw <= 2 * p ? 2 * p : raw <= 5 * p ? 5 * p : 10 * p;
    }
    // The duration is tested in the condition as well, since the body divides by it.
    for (double t = 0; duration > 0 && t <= duration + 1e-9; t += step) {
        const double x = f.x0 + f.w * t / duration;
        cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
        cairo_move_to(cr, std::round(x) + 0.5, f.y0);
        cairo_line_to(cr, std::round(x) + 0.5, f.y0 + f.h);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        std::snprintf(label, sizeof label, "%g s", t);
        cairo_move_to(cr, x - 8, f.y0 + f.h + 14);
        cairo_show_text(cr, label);
    }
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_rectangle(cr, f.x0 + 0.5, f.y0 + 0.5, f.w, f.h);
    cairo_stroke(cr);
}

// One envelope per pixel column: the largest window peak (or RMS) falling into it.
void envelope(cairo_t* cr, const Frame& f, const std::vector<float>& values, double fill[4], bool filled) {
    if (values.empty()) return;
    const size_t n = values.size();
    auto yOf = [&](double v) {
        const double db = std::clamp(toDb(v), kFloorDb, kCeilingDb);
        return f.y0 + f.h * (kCeilingDb - db) / (kCeilingDb - kFloorDb);
    };
    const int columns = int(f.w);
    cairo_new_path(cr);
    // A filled shape starts at the bottom left and is closed through the bottom right, so the area
    // under the curve is painted.
    if (filled) cairo_move_to(cr, f.x0, f.y0 + f.h);
    for (int c = 0; c < columns; ++c) {
        // Each column covers its share of the values: 2220 values on 1110 columns make two per
        // column. With fewer values than columns the "from + 1" below makes neighbours share one:
        // 555 values give steps two pixels wide and no gaps.
        const size_t from = size_t(double(c) * n / columns);
        const size_t to = std::max(from + 1, size_t(double(c + 1) * n / columns));
        float v = 0.0f;
        // Starting from 0 and taking the maximum keeps a short peak visible, which an average over
        // the column would flatten.
        for (size_t i = from; i < std::min(to, n); ++i) v = std::max(v, values[i]);
        const double x = f.x0 + c + 0.5;
        if (c == 0 && !filled)
            cairo_move_to(cr, x, yOf(v));
        else
            cairo_line_to(cr, x, yOf(v));
    }
    cairo_set_source_rgba(cr, fill[0], fill[1], fill[2], fill[3]);
    if (filled) {
        cairo_line_to(cr, f.x0 + f.w, f.y0 + f.h);
        cairo_close_path(cr);
        cairo_fill(cr);
    } else {
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
    }
}

// A white picture; write() puts it as PNG into the pending file's temporary file.
class Canvas {
public:
    Canvas(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)), cr(cairo_create(surface_)) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    }
    ~Canvas() {
        // write() sets both pointers to null, so this releases only what is left when drawing
        // ended without it, as by an exception.
        if (cr) cairo_destroy(cr);
        if (surface_) cairo_surface_destroy(surface_);
    }
    // The canvas owns two cairo objects; a copy would release them a second time.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    void write(PendingFile& file) {
        // Ends the drawing: the context goes first, then the surface is written and released. This
        // can be done once per canvas, and any copy of the cr pointer held by a caller is dead
        // afterwards.
        cairo_destroy(cr);
        cr = nullptr;
        cairo_surface_flush(surface_);
        // The status is kept and tested only at the end, so that a failed write still frees the
        // surface and the font caches before it throws.
        const cairo_status_t status = cairo_surface_write_to_png(surface_, file.temporaryPath().c_str());
        cairo_surface_destroy(surface_);
        surface_ = nullptr;
        // The font caches of cairo and fontconfig: nothing of either stays in use.
        cairo_debug_reset_static_data();
        // After cairo's reset, because cairo's font cache holds fontconfig objects. Both calls act
        // on the whole process, so no second Canvas may be alive when one is written.
        FcFini();
        if (status != CAIRO_STATUS_SUCCESS)
            throw Failure(std::string("cannot write the plot: ") + cairo_status_to_string(status));
    }

private:
    // Must stay declared before cr: members are initialised in the order of declaration, and cr is
    // created from this surface.
    cairo_surface_t* surface_;

public:
    cairo_t* cr;
};

}  // namespace

void writePlot(PendingFile& file, const RenderResult& result, const std::string& title) {
    Canvas canvas(kWidth, kHeight);
    cairo_t* cr = canvas.cr;

    // The small lower limit keeps the divisions by duration below defined for an empty render.
    const double duration = std::max(result.duration(), 1e-6);
    const Frame levels{kLeft, kTop, kWidth - kLeft - kRight, kLevelHeight};
    const Frame gain{kLeft, kTop + kLevelHeight + kGap, kWidth - kLeft - kRight, kGainHeight};

    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 14);
    cairo_move_to(cr, kLeft, 22);
    cairo_show_text(cr, title.c_str());

    grid(cr, levels, duration, kFloorDb, kCeilingDb, 6.0, "dB");
    double inputPeak[4] = {0.55, 0.6, 0.7, 0.55};
    double outputPeak[4] = {0.1, 0.35, 0.75, 0.55};
    double inputRms[4] = {0.3, 0.3, 0.35, 0.9};
    double outputRms[4] = {0.05, 0.15, 0.45, 0.95};
    // The order makes the layers: the translucent peak areas, input under output, then the RMS
    // lines on top, where the areas cannot hide them.
    envelope(cr, levels, result.inputTrack.peak, inputPeak, true);
    envelope(cr, levels, result.outputTrack.peak, outputPeak, true);
    envelope(cr, levels, result.inputTrack.rms, inputRms, false);
    envelope(cr, levels, result.outputTrack.rms, outputRms, false);

    // Legend.
    cairo_set_font_size(cr, 11);
    const char* names[4] = {"input peak", "output peak", "input RMS", "output RMS"};
    double* colours[4] = {inputPeak, outputPeak, inputRms, outputRms};
    for (int i = 0; i < 4; ++i) {
        // The entries start at x = 750, 858, 966 and 1074. The spacing is fixed and not measured,
        // so a longer name could run into its neighbour.
        const double x = kWidth - kRight - 430 + i * 108, y = 18;
        cairo_set_source_rgba(cr, colours[i][0], colours[i][1], colours[i][2], 1.0);
        cairo_rectangle(cr, x, y, 14, 8);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_move_to(cr, x + 18, y + 8);
        cairo_show_text(cr, names[i]);
    }

    // Gain reduction, drawn downward from 0 dB; clip indicators as bars along the top.
    const auto& rows = result.meters.rows();
    double largest = 0.0;
    for (const MeterRow& row : rows) largest = std::max(largest, row.gainReductionDb);
    // A largest reading of 7.5 dB gives a scale of 12 dB, and with six divisions a grid line every
    // 2 dB.
    const double span = largest <= 6 ? 6 : largest <= 12 ? 12 : largest <= 24 ? 24 : 30;
    // The grid gets a range from -span to 0, while yOf below takes positive reductions and
    // measures down from the top. The two must agree: at a span of 12, 3 dB lies a quarter of the
    // way down in both.
    grid(cr, gain, duration, -span, 0.0, span / 6.0, "dB");
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_move_to(cr, kLeft, gain.y0 - 8);
    cairo_show_text(cr, result.meters.indices().gainReduction >= 0
                            ? "gain reduction (plug-in meter); red: input clip, orange: output clip"
                            : "gain reduction: the plug-in reports no gain-reduction meter");
    if (!rows.empty() && result.meters.indices().gainReduction >= 0) {
        auto xOf = [&](double t) { return gain.x0 + gain.w * std::clamp(t / duration, 0.0, 1.0); };
        auto yOf = [&](double db) { return gain.y0 + gain.h * std::clamp(db / span, 0.0, 1.0); };
        cairo_new_path(cr);
        cairo_move_to(cr, xOf(0), gain.y0);
        for (size_t i = 0; i < rows.size(); ++i) {
            const double next = i + 1 < rows.size() ? rows[i + 1].time : duration;
            // Two points for each row draw a stair: the reading holds level until the next row's
            // time, then jumps. Slanted lines would show values that were not reported.
            cairo_line_to(cr, xOf(rows[i].time), yOf(rows[i].gainReductionDb));
            cairo_line_to(cr, xOf(next), yOf(rows[i].gainReductionDb));
        }
        cairo_line_to(cr, xOf(duration), gain.y0);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 0.2, 0.45, 0.8, 0.35);
        // Keeps the path, which a plain fill would clear, so that the stroke below can outline the
        // same shape.
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.1, 0.3, 0.7);
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
        for (size_t i = 0; i < rows.size(); ++i) {
            const double x0 = xOf(rows[i].time);
            const double x1 = xOf(i + 1 < rows.size() ? rows[i + 1].time : duration);
            if (rows[i].inputClip) {
                cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
                // At least one pixel wide, so a clip that lasts a single block still shows in a
                // long render.
                cairo_rectangle(cr, x0, gain.y0 + 1, std::max(1.0, x1 - x0), 4);
                cairo_fill(cr);
            }
            if (rows[i].outputClip) {
                cairo_set_source_rgb(cr, 0.95, 0.55, 0.0);
                cairo_rectangle(cr, x0, gain.y0 + 6, std::max(1.0, x1 - x0), 4);
                cairo_fill(cr);
            }
        }
    }

    canvas.write(file);
}

namespace {

struct Colour {
    double r, g, b;
};
const Colour kSeries[] = {{0.10, 0.35, 0.75}, {0.85, 0.35, 0.05}, {0.15, 0.60, 0.25}, {0.55, 0.20, 0.65}};
const Colour kGrey{0.45, 0.45, 0.45};

// A panel with value ranges on both axes; lines are cut at its edges.
struct Chart {
    Frame f;
    double xLow, xHigh, yLow, yHigh;
    // Values off the panel may lie up to one panel width outside it, so that lines leave through
    // the edge and polyline cuts them there. A limit of 0 to 1 would bend them along the edge; no
    // limit at all would hand cairo huge coordinates.
    double x(double v) const { return f.x0 + f.w * std::clamp((v - xLow) / (xHigh - xLow), -1.0, 2.0); }
    double y(double v) const { return f.y0 + f.h * std::clamp((yHigh - v) / (yHigh - yLow), -1.0, 2.0); }
};

void text(cairo_t* cr, double x, double y, const std::string& s, double size, const Colour& c = {0.15, 0.15, 0.15}) {
    cairo_set_font_size(cr, size);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, s.c_str());
}

// Measures with the same size that text will use; the size stays set in the context afterwards,
// which is harmless only as text sets its own.
double textWidth(cairo_t* cr, const std::string& s, double size) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, s.c_str(), &extents);
    return extents.x_advance;
}

// Grid lines and labels every step on both axes, the heading above, the x-axis name
// under the labels.
void drawChart(cairo_t* cr, const Chart& c, double xStep, double yStep, const char* yUnit, const std::string& heading,
               const std::string& xName) {
    char label[32];
    cairo_set_line_width(cr, 1.0);
    // The allowance inside ceil keeps the lowest line when the division comes out a hair above a
    // whole number. A low end between two steps starts at the next one: -30 with step 5 starts at
    // -30, -31 would too.
    for (double v = std::ceil(c.yLow / yStep - 1e-9) * yStep; v <= c.yHigh + 1e-9; v += yStep) {
        const double y = std::round(c.y(v)) + 0.5;
        cairo_set_source_rgb(cr, 0.87, 0.87, 0.87);
        cairo_move_to(cr, c.f.x0, y);
        cairo_line_to(cr, c.f.x0 + c.f.w, y);
        cairo_stroke(cr);
        // Values next to zero are printed as 0, since the summing of steps can leave "-0" or a
        // tiny remainder such as 1e-16.
        std::snprintf(label, sizeof label, "%g %s", std::fabs(v) < 1e-9 ? 0.0 : v, yUnit);
        // The width is measured first so that labels of different lengths all end 6 units left of
        // the panel.
        text(cr, c.f.x0 - 6 - textWidth(cr, label, 11), y + 4, label, 11, {0.3, 0.3, 0.3});
    }
    for (double v = std::ceil(c.xLow / xStep - 1e-9) * xStep; v <= c.xHigh + 1e-9; v += xStep) {
        const double x = std::round(c.x(v)) + 0.5;
        cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
        cairo_move_to(cr, x, c.f.y0);
        cairo_line_to(cr, x, c.f.y0 + c.f.h);
        cairo_stroke(cr);
        std::snprintf(label, sizeof label, "%g", std::fabs(v) < 1e-9 ? 0.0 : v);
        text(cr, x - textWidth(cr, label, 11) / 2, c.f.y0 + c.f.h + 15, label, 11, {0.3, 0.3, 0.3});
    }
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_rectangle(cr, c.f.x0 + 0.5, c.f.y0 + 0.5, c.f.w, c.f.h);
    cairo_stroke(cr);
    text(cr, c.f.x0, c.f.y0 - 9, heading, 13);
    text(cr, c.f.x0 + c.f.w / 2 - textWidth(cr, xName, 12) / 2, c.f.y0 + c.f.h + 34, xName, 12);
}

using Points = std::vector<std::pair<double, double>>;

void polyline(cairo_t* cr, const Chart& c, const Points& points, const Colour& colour, double width, bool dashed = false) {
    if (points.empty()) return;
    // The clip and the dashes set below last until the restore; without the pair, later text and
    // lines outside this panel would be cut away.
    cairo_save(cr);
    // One unit larger than the panel, because grid and border lines lie half a unit beyond whole
    // coordinates and data on the edge should reach them.
    cairo_rectangle(cr, c.f.x0, c.f.y0, c.f.w + 1, c.f.h + 1);
    cairo_clip(cr);
    cairo_new_path(cr);
    // After cairo_new_path there is no current point, so the first cairo_line_to acts as a move
    // and needs no case of its own.
    for (const auto& [x, y] : points) cairo_line_to(cr, c.x(x), c.y(y));
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_set_line_width(cr, width);
    if (dashed) {
        const double dash[] = {6.0, 4.0};
        cairo_set_dash(cr, dash, 2, 0);
    }
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
    cairo_restore(cr);
}

struct LegendEntry {
    std::string name;
    Colour colour;
    bool dashed;
};

// One row of entries, ending at the right edge.
void legend(cairo_t* cr, double right, double y, const std::vector<LegendEntry>& entries) {
    double width = 0;
    // The same sum as the advance at the end of the loop below; if the two differ, the row no
    // longer ends at the right edge.
    for (const LegendEntry& e : entries) width += 34 + textWidth(cr, e.name, 12) + 18;
    double x = right - width;
    for (const LegendEntry& e : entries) {
        // A tiny chart with both axes from 0 to 1, so that polyline can draw the sample line at
        // half height with the same dashes as in the plot.
        const Chart swatch{{x, y - 8, 26, 8}, 0, 1, 0, 1};
        polyline(cr, swatch, {{0, 0.5}, {1, 0.5}}, e.colour, 2.5, e.dashed);
        text(cr, x + 32, y, e.name, 12);
        x += 34 + textWidth(cr, e.name, 12) + 18;
    }
}

// The smallest of 6, 12, 18, 24, 30 dB that holds the value.
double reductionSpan(double largest) {
    // 12 gives 12 and 12.1 gives 18. A value above 30 gets 30 as well, and its line is cut at the
    // bottom of the panel.
    for (double span : {6.0, 12.0, 18.0, 24.0}) if (largest <= span) return span;
    return 30.0;
}

}  // namespace

void writeCurvePlot(PendingFile& file, const std::vector<Curve>& curves, const std::string& title) {
    constexpr int kCurveWidth = 1200, kCurveHeight = 620;
    Canvas canvas(kCurveWidth, kCurveHeight);
    cairo_t* cr = canvas.cr;
    text(cr, 70, 24, title, 14);

    // The output range starts from the input range and can only widen, so outputs that stay within
    // it do not shrink the scale.
    double lowest = kCurveLowestDb, highest = kCurveHighestDb, largestReduction = 0;
    bool meter = false;
    for (const Curve& curve : curves) {
        meter = meter || curve.hasMeter;
        for (const CurvePoint& p : curve.points) {
            lowest = std::min(lowest, p.outputDb);
            highest = std::max(highest, p.outputDb);
            largestReduction = std::max(largestReduction, p.gainReductionDb);
        }
    }
    // The ends go outward to multiples of 6 to fall on grid lines: -61.3 becomes -66 and 13
    // becomes 18. The limit of -96 stops an almost silent output from squeezing the rest of the
    // curve into a thin strip.
    const Chart levels{{80, 80, 500, 460}, kCurveLowestDb, kCurveHighestDb,
                       std::floor(std::max(lowest, -96.0) / 6.0) * 6.0, std::ceil(highest / 6.0) * 6.0};
    const double span = reductionSpan(largestReduction);
    const Chart reduction{{680, 80, 500, 460}, kCurveLowestDb, kCurveHighestDb, -span, 0.0};
    const std::string inputName = "input level (dBFS, steady 1 kHz sine)";
    drawChart(cr, levels, 6, 6, "dB", "output level (dBFS) against input level", inputName);
    drawChart(cr, reduction, 6, span / 6.0, "dB",
              meter ? "gain reduction (the plug-in's meter) against input level"
                    : "gain reduction: the plug-in reports no gain-reduction meter",
              inputName);
    // Drawn before the curves so that they cover it: a plug-in that leaves the level alone lies on
    // this line.
    polyline(cr, levels, {{kCurveLowestDb, kCurveLowestDb}, {kCurveHighestDb, kCurveHighestDb}}, kGrey, 1.2, true);

    std::vector<LegendEntry> entries;
    for (size_t i = 0; i < curves.size(); ++i) {
        // The colours repeat after four curves, so a fifth has the first one's and differs from it
        // only by width and label.
        const Colour& colour = kSeries[i % std::size(kSeries)];
        Points out, gr;
        for (const CurvePoint& p : curves[i].points) {
            out.emplace_back(p.inputDb, p.outputDb);
            gr.emplace_back(p.inputDb, -p.gainReductionDb);
        }
        // Later curves thinner, so that one lying on another still shows.
        const double width = std::max(1.4, 3.4 - 0.9 * double(i));
        polyline(cr, levels, out, colour, width);
        if (meter) polyline(cr, reduction, gr, colour, width);
        entries.push_back({curves[i].label.empty() ? "as set" : curves[i].label, colour, false});
    }
    entries.push_back({"output = input", kGrey, true});
    legend(cr, kCurveWidth - 20, 50, entries);
    canvas.write(file);
}

void writeStepPlot(PendingFile& file, const StepResponse& step, const std::string& title) {
    constexpr int kStepWidth = 1200, kStepHeight = 760;
    Canvas canvas(kStepWidth, kStepHeight);
    cairo_t* cr = canvas.cr;
    text(cr, 70, 24, title, 14);

    // Gain reduction drawn downward: the level drop from the audio (the gain below its
    // value just before the step up) and the plug-in's meter.
    Points fromAudio, meter;
    double largest = 0;
    for (const StepWindow& w : step.windows) {
        // A resting gain of 0 dB, with 6 dB in and -4 dB out, makes a drop of 10, plotted at -10.
        // Subtracting the resting gain takes out a fixed make-up gain, so the line starts near 0.
        const double drop = step.restingGainDb - (w.outputDb - w.inputDb);
        // The point is set half a period after the window's time, since its level stands for the
        // whole period and not for its first sample.
        fromAudio.emplace_back(w.time + 0.5 * kPeriod / kMeasureRate, -drop);
        largest = std::max(largest, drop);
    }
    const bool hasMeter = step.meters.indices().gainReduction >= 0;
    const std::vector<MeterRow>& rows = step.meters.rows();
    // Without a meter the loop does not run and the list stays empty. Otherwise each row gives two
    // points, a level stretch up to the next row or to the end of the measurement.
    for (size_t i = 0; hasMeter && i < rows.size(); ++i) {
        const double until = i + 1 < rows.size() ? rows[i + 1].time : step.duration;
        meter.emplace_back(rows[i].time, -rows[i].gainReductionDb);
        meter.emplace_back(until, -rows[i].gainReductionDb);
        largest = std::max(largest, rows[i].gainReductionDb);
    }
    const double span = reductionSpan(largest);
    // Room above 0 dB when the gain rises above its resting value (after the step down).
    double rise = 0;
    // The second value is the negated drop, so it is positive where the gain stands above its
    // resting value.
    for (const auto& point : fromAudio) rise = std::max(rise, point.second);
    // Rounded up to a whole grid step: with a span of 12 the step is 2, and a rise of 2.5 puts the
    // top at 4. A rise of 0.05 dB or less is ignored, as it would open a whole empty step above 0.
    const double lowest = -span, highest = rise > 0.05 ? std::ceil(rise / (span / 6.0)) * (span / 6.0) : 0.0;
    // Moves time so that the step lies at 0, then changes the unit: 1.02 s with the step at 1 s
    // and a scale of 1000 becomes 20 ms. The values stay as they are.
    auto shifted = [](const Points& points, double by, double scale) {
        Points out;
        for (const auto& [x, y] : points) out.emplace_back((x - by) * scale, y);
        return out;
    };

    char heading[160];
    std::snprintf(heading, sizeof heading, "gain reduction against time: 1 kHz sine at %g dBFS, %g dBFS from %g s to %g s",
                  step.levels.lowDb, step.levels.highDb, step.upAt, step.downAt);
    const Chart whole{{80, 80, 1100, 300}, 0.0, step.duration, lowest, highest};
    drawChart(cr, whole, 0.5, span / 6.0, "dB", heading, "time (s)");
    // In milliseconds, unlike the other two panels, so its points need the scale of 1000. The
    // three share one vertical range, which lets depths be compared between them.
    const Chart attack{{80, 470, 500, 220}, -10.0, 150.0, lowest, highest};
    drawChart(cr, attack, 20, span / 6.0, "dB", "after the step up (attack)", "time after the step up (ms)");
    const Chart release{{680, 470, 500, 220}, -0.1, 1.5, lowest, highest};
    drawChart(cr, release, 0.25, span / 6.0, "dB", "after the step down (release)", "time after the step down (s)");

    for (const Chart* c : {&whole}) {
        polyline(cr, *c, {{step.upAt, lowest}, {step.upAt, highest}}, kGrey, 1.0, true);
        polyline(cr, *c, {{step.downAt, lowest}, {step.downAt, highest}}, kGrey, 1.0, true);
    }
    polyline(cr, attack, {{0, lowest}, {0, highest}}, kGrey, 1.0, true);
    polyline(cr, release, {{0, lowest}, {0, highest}}, kGrey, 1.0, true);
    const Colour audioColour = kSeries[0], meterColour = kSeries[1];
    polyline(cr, whole, fromAudio, audioColour, 1.6);
    // The full series is passed to the enlarged panels too; Chart limits the far points and
    // polyline clips them, so no part has to be picked out.
    polyline(cr, attack, shifted(fromAudio, step.upAt, 1000.0), audioColour, 2.0);
    polyline(cr, release, shifted(fromAudio, step.downAt, 1.0), audioColour, 2.0);
    if (hasMeter) {
        // Drawn after the audio line, so where the two agree the meter's colour is the one seen.
        polyline(cr, whole, meter, meterColour, 1.6);
        polyline(cr, attack, shifted(meter, step.upAt, 1000.0), meterColour, 2.0);
        polyline(cr, release, shifted(meter, step.downAt, 1.0), meterColour, 2.0);
    }
    std::vector<LegendEntry> entries{{"from the audio (gain below its value before the step, per 1 ms period)", audioColour, false}};
    if (hasMeter) entries.push_back({"the plug-in's meter", meterColour, false});
    entries.push_back({"the steps", kGrey, true});
    legend(cr, kStepWidth - 20, 50, entries);
    canvas.write(file);
}

}  // namespace render
