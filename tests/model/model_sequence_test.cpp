// A fixed signal through the model as the engine runs it (input coupling stage, cell,
// output loop), written for the cross-target comparison; and inputs that are not
// numbers or not finite, which must keep every table read inside its table.
#include <doctest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/cell_model.h"
#include "model/coupling_stage.h"
#include "model/transfer_tables.h"
#include "model_support.h"
#include "support/artefact.h"

using modeltest::preparedModel;
using modeltest::restingState;
using velmora::CellChannelState;
using velmora::CellModel;

namespace {

// Quiet passages, a tone that swells far into compression, noise bursts and a few
// jumps, at the model rate 88200 (one random draw per statement).
std::vector<double> testSignal(int length) {
    std::vector<double> x(length);
    modeltest::Noise noise(2024);
    double c = 1.0, s = 0.0;
    const double cw = 0.99898595601985, sw = 0.04502263130694;  // 632 Hz at 88200 Hz
    for (int n = 0; n < length; ++n) {
        const double nc = c * cw - s * sw;
        s = c * sw + s * cw;
        c = nc;
        const double swell = (n % 6000) / 6000.0;
        double v = 2.5 * swell * swell * c;
        const double hiss = noise.next();
        v += 0.002 * hiss;
        if (n % 6000 > 5000) {
            const double burst = noise.next();
            v = 6.0 * burst;
        }
        if (n % 2500 == 0) v = 12.0;
        x[n] = v;
    }
    return x;
}

}  // namespace

TEST_CASE("cell model sequence: outputs and states written for the cross-target comparison") {
    const CellModel& m = preparedModel(88200.0);
    const velmora::CellCoefficients& c = m.coefficients;
    const std::vector<double> x = testSignal(24000);
    CellChannelState s = restingState(m);
    CellChannelState traced = s;
    std::vector<double> record;
    int slow = 0, misses = 0, reduced = 0;
    bool sameTraced = true;
    for (size_t n = 0; n < x.size(); ++n) {
        const double in = velmora::couplingStageStep(x[n], c.inputCoreRate, c.coreSmoothing, s.inCore, s.inLevel,
                                                     s.inSat, s.inNorm);
        const double cell = m.cellStep(s, in, 24.0) * velmora::kCellToLoopScale;
        const double out = m.transferStep(s, cell);
        record.push_back(cell);
        record.push_back(out);
        if (n % 1000 == 999) {
            const modeltest::StateFields f = modeltest::fields(s);
            record.insert(record.end(), f.begin(), f.end());
        }
        if (s.gain < 0.5) ++reduced;

        // The traced instantiation computes exactly the same.
        const double tin = velmora::couplingStageStep(x[n], c.inputCoreRate, c.coreSmoothing, traced.inCore,
                                                      traced.inLevel, traced.inSat, traced.inNorm);
        const double tcell = m.cellStep(traced, tin, 24.0) * velmora::kCellToLoopScale;
        velmora::LoopTrace trace;
        const double tout = m.transferStepTraced(traced, tcell, trace);
        sameTraced = sameTraced && tout == out;
        slow += trace.slowPath;
        misses += trace.tableMisses;
    }
    CHECK(sameTraced);
    CHECK(std::memcmp(&s, &traced, sizeof s) == 0);
    // The sequence covers both solvers and deep gain reduction.
    CAPTURE(slow);
    CAPTURE(misses);
    CHECK(slow > 0);
    CHECK(slow < int(x.size()) / 2);
    CHECK(reduced > 0);
    bool finite = true;
    for (double v : record) finite = finite && std::isfinite(v);
    CHECK(finite);
    CHECK(testhost::writeArtefact("model_sequence.bin", record));
}

TEST_CASE("cell model sequence: inputs that are not finite keep every table read in range") {
    // Run under the address sanitizer, this shows that truncation saturates and every
    // index is clamped; without it, it shows that nothing traps.
    const CellModel& m = preparedModel(88200.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {std::nan(""), inf, -inf, 1e300, -1e300, 3e9, -3e9};
    for (double v : values) {
        CAPTURE(v);
        CellChannelState s = restingState(m);
        for (int n = 0; n < 4; ++n) m.cellStep(s, v, 24.0);
        CellChannelState t = restingState(m);
        for (int n = 0; n < 4; ++n) m.transferStep(t, v);
        // A finite but huge input leaves the loop finite: its curves are bounded.
        if (std::isfinite(v)) {
            CHECK(std::isfinite(t.node));
            CHECK(std::isfinite(t.outLevel));
        }
    }
    // The drive stages alone, far beyond both ends and at NaN positions.
    for (const velmora::DriveStage* stage : {&m.stage1, &m.stage2}) {
        for (double v : values) {
            double pole = 0.0, pos = 4096.0, integral = 0.0;
            stage->process(v, pole, pos, integral);
            stage->process(v, pole, pos, integral);
        }
    }
    CHECK(velmora::truncateIndex(std::nan("")) == INT32_MIN);
    CHECK(velmora::truncateIndex(inf) == INT32_MAX);
    CHECK(velmora::truncateIndex(-inf) == INT32_MIN);
    CHECK(velmora::truncateIndex(-0.999) == 0);
    CHECK(velmora::truncateIndex(-1.0) == -1);
    CHECK(velmora::truncateIndex(16383.9999) == 16383);
    CHECK(velmora::truncateIndex(2147483647.5) == INT32_MAX);
    CHECK(velmora::truncateIndex(-2147483649.0) == INT32_MIN);
}
