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
constexpr double kLevelHeight = 330, kGap = 40, kGainHeight = 170;
constexpr double kFloorDb = -60.0, kCeilingDb = 6.0;

double toDb(double x) { return x > 0 ? 20.0 * std::log10(x) : -1000.0; }

struct Frame {
    double x0, y0, w, h;
};

void grid(cairo_t* cr, const Frame& f, double duration, double lowDb, double highDb, double stepDb,
          const char* unit) {
    cairo_set_line_width(cr, 1.0);
    cairo_set_font_size(cr, 11);
    char label[32];
    for (double db = std::ceil(lowDb / stepDb) * stepDb; db <= highDb + 1e-9; db += stepDb) {
        const double y = f.y0 + f.h * (highDb - db) / (highDb - lowDb);
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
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
        step = raw <= p ? p : raw <= 2 * p ? 2 * p : raw <= 5 * p ? 5 * p : 10 * p;
    }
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
    if (filled) cairo_move_to(cr, f.x0, f.y0 + f.h);
    for (int c = 0; c < columns; ++c) {
        const size_t from = size_t(double(c) * n / columns);
        const size_t to = std::max(from + 1, size_t(double(c + 1) * n / columns));
        float v = 0.0f;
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

}  // namespace

void writePlot(PendingFile& file, const RenderResult& result, const std::string& title) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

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
    envelope(cr, levels, result.inputTrack.peak, inputPeak, true);
    envelope(cr, levels, result.outputTrack.peak, outputPeak, true);
    envelope(cr, levels, result.inputTrack.rms, inputRms, false);
    envelope(cr, levels, result.outputTrack.rms, outputRms, false);

    // Legend.
    cairo_set_font_size(cr, 11);
    const char* names[4] = {"input peak", "output peak", "input RMS", "output RMS"};
    double* colours[4] = {inputPeak, outputPeak, inputRms, outputRms};
    for (int i = 0; i < 4; ++i) {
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
    const double span = largest <= 6 ? 6 : largest <= 12 ? 12 : largest <= 24 ? 24 : 30;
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
            cairo_line_to(cr, xOf(rows[i].time), yOf(rows[i].gainReductionDb));
            cairo_line_to(cr, xOf(next), yOf(rows[i].gainReductionDb));
        }
        cairo_line_to(cr, xOf(duration), gain.y0);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 0.2, 0.45, 0.8, 0.35);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.1, 0.3, 0.7);
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
        for (size_t i = 0; i < rows.size(); ++i) {
            const double x0 = xOf(rows[i].time);
            const double x1 = xOf(i + 1 < rows.size() ? rows[i + 1].time : duration);
            if (rows[i].inputClip) {
                cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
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

    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const cairo_status_t status = cairo_surface_write_to_png(surface, file.temporaryPath().c_str());
    cairo_surface_destroy(surface);
    // The font caches of cairo and fontconfig: nothing of either stays in use.
    cairo_debug_reset_static_data();
    FcFini();
    if (status != CAIRO_STATUS_SUCCESS)
        throw Failure(std::string("cannot write the plot: ") + cairo_status_to_string(status));
}

}  // namespace render
