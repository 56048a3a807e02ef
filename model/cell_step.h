// The gain cell: the sample is scaled by the current gain 1/H, then the side chain
// (two drive stages with inter-stage filters, a detector band-pass, a dead-zone knee
// and three followers) listens to the gained sample and sets H for the next sample.
// Inline, over the arithmetic A (model/fused_arithmetic.h), for CellModel::cellStep and
// for the engine's block kernels, which keep a channel's state in locals across a block.
#pragma once

#include <cmath>

#include "model/cell_model.h"
#include "model/fused_arithmetic.h"
#include "model/transfer_tables.h"

namespace velmora {

// One sample of a drive stage; poleState, prevPos and prevInt are the channel's state
// of this stage.
template <class A = StandardFma>
inline double driveStageStep(const DriveStage& stage, double x, double& poleState, double& prevPos,
                             double& prevInt) {
    const double* curve = stage.curve;
    const double* curveIntegral = stage.curveIntegral;
    // Table position of the stage input minus the fed-back pole state.
    const double pos = A::fma(stage.scale, A::fma(-stage.feedback, poleState, x), 4096.0);

    // Antiderivative at pos: exact integral of the linearly interpolated curve, extended
    // linearly with the end values beyond the table.
    double a;
    if (truncatesInto(pos, 8192)) [[likely]] {
        const auto idx = static_cast<int32_t>(pos);
        const double fr = pos - idx;
        a = A::fma(fr, A::fma(fr * 0.5, curve[idx + 1] - curve[idx], curve[idx]), curveIntegral[idx]);
    } else if (pos >= 8192.0) {
        a = A::fma(curve[8192], pos - 8192.0, curveIntegral[8192]);
    } else {
        a = A::fma(curve[0], pos, curveIntegral[0]);
    }

    // First-order antiderivative anti-aliasing: mean of the curve between the previous
    // and the current position; the midpoint value when they (nearly) coincide.
    const double d = pos - prevPos;
    double y;
    if (std::fabs(d) <= 0.001) [[unlikely]] {
        const double m = (pos + prevPos) * 0.5;
        if (truncatesInto(m, 8192)) {
            const auto j = static_cast<int32_t>(m);
            y = A::fma(m - j, curve[j + 1] - curve[j], curve[j]);
        } else if (m >= 8192.0) {
            y = curve[8191] + 0.999999 * (curve[8192] - curve[8191]);
        } else {
            y = curve[0];
        }
    } else {
        y = (a - prevInt) / d;
    }
    prevPos = pos;
    prevInt = a;

    poleState = A::fma(stage.pole, poleState, y * stage.poleGain);
    return y * stage.outGain;
}

// The detector's drive from the band-pass output: the dead-zone knee by
// antiderivative anti-aliasing against the previous sample.
template <class A>
inline double kneeDriveStep(const CellModel& m, CellChannelState& s, double detector) {
    // D: odd antiderivative of the knee kappa(A) = v^2 / (1 + 0.04 v^2),
    // v = max(|A| - 0.55, 0), read from the knee tables at 64 entries per unit.
    double integral = 0.0;
    const double over = std::fabs(detector) - 0.55;
    if (over > 0.0) {
        const double kp = over * 64.0;
        double e;
        if (kp < 4096.0) [[likely]] {  // kp > 0: truncateIndex(kp) < 4096
            const auto i = static_cast<int32_t>(kp);
            const double fr = kp - i;
            e = A::fma(fr, A::fma(fr * 0.5, m.kneeCurve[i + 1] - m.kneeCurve[i], m.kneeCurve[i]),
                         m.kneeIntegral[i]);
        } else {
            e = A::fma(m.kneeCurve[4096], kp - 4096.0, m.kneeIntegral[4096]);
        }
        integral = detector > 0.0 ? e * 0.015625 : -(e * 0.015625);
    }

    // Drive: the knee by antiderivative anti-aliasing against the previous sample; the
    // knee itself at the midpoint when the detector barely moved.
    double drive;
    if (integral == 0.0 && s.drivePrevInt == 0.0) {
        drive = 0.0;
    } else if (std::fabs(detector - s.drivePrevIn) <= 1e-6) {
        double v = std::fabs((detector + s.drivePrevIn) * 0.5) - 0.55;
        if (!(v > 0.0)) v = 0.0;
        drive = (v * v) / A::fma(v * 0.04, v, 1.0);
    } else {
        drive = (integral - s.drivePrevInt) / (detector - s.drivePrevIn);
    }
    s.drivePrevIn = detector;
    s.drivePrevInt = integral;
    s.drive = drive;
    return drive;
}

// The side chain of model m for N independent channels (states s[0..N)) on their
// gained samples out[0..N): sets each one's cell denominator and the gain of its next
// sample. The channels go through each stage together, so that the processor overlaps
// their dependent chains of multiply-adds and divisions; every channel does exactly
// its own operations in their written order. Nothing else in a channel's path reads
// what the side chain changes before the next sample, so the block kernel runs it
// beside the output loop.
template <class A, int N>
inline void sideChainStep(const CellModel& m, CellChannelState* s, const double* out, double driveFactor) {
    const CellCoefficients& c = m.coefficients;
    double y1[N], x2[N], y2[N], drive[N];

#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
        const double x1 = c.driveScale * (driveFactor * out[k]);
        y1[k] = driveStageStep<A>(m.stage1, x1, s[k].stage1Pole, s[k].stage1PrevPos, s[k].stage1PrevInt);
    }

    // Inter-stage coupling high-pass and shelf, two trapezoidal one-pole lowpasses:
    // output lp = z + a*in, state z' = 2(1 - a)*lp - z.
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
        const double lp = A::fma(c.couplingLowpass, y1[k], s[k].couplingState);
        s[k].couplingState = A::fma(2.0 * (1.0 - c.couplingLowpass), lp, -s[k].couplingState);
        const double hp = y1[k] - lp;
        const double sh = A::fma(c.shelfLowpass, hp, s[k].shelfState);
        s[k].shelfState = A::fma(2.0 * (1.0 - c.shelfLowpass), sh, -s[k].shelfState);
        x2[k] = c.stage2InputScale * A::fma(-(1.0 - c.couplingShelf), sh, hp);
    }

#pragma GCC unroll 4
    for (int k = 0; k < N; ++k)
        y2[k] = driveStageStep<A>(m.stage2, x2[k], s[k].stage2Pole, s[k].stage2PrevPos, s[k].stage2PrevInt);

    // Detector band-pass, numerator bandGain * (1 - z^-2), and the knee.
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
        double band = c.bandFeedback1 * s[k].bandOut1;
        band = A::fma(c.bandGain, y2[k] - s[k].bandIn2, band);
        band = A::fma(c.bandFeedback2, s[k].bandOut2, band);
        s[k].bandIn2 = s[k].bandIn1;
        s[k].bandIn1 = y2[k];
        s[k].bandOut2 = s[k].bandOut1;
        s[k].bandOut1 = band;
        drive[k] = kneeDriveStep<A>(m, s[k], band * m.detectorInvNorm);
    }

    // Followers, each new = old + rate * (target - old): fast toward the drive, the cell
    // follower toward the fast one (attack 11 ms, release 34.6 ms), the memory toward a
    // saturating image of the cell follower (attack 0.88 s, release 0.156 s). Then the
    // cell denominator H; the next sample's gain is 1/H.
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
        CellChannelState& t = s[k];
        t.fastFollower = A::fma(c.fastRate, drive[k] - t.fastFollower, t.fastFollower);
        const double cellDelta = t.fastFollower - t.cellFollower;
        t.cellFollower = A::fma(cellDelta > 0.0 ? c.cellAttack : c.cellRelease, cellDelta, t.cellFollower);
        const double memoryTarget = t.cellFollower / A::fma(c.memorySaturation, t.cellFollower, 1.0);
        const double memoryDelta = memoryTarget - t.memoryFollower;
        t.memoryFollower =
            A::fma(memoryDelta > 0.0 ? c.memoryAttack : c.memoryRelease, memoryDelta, t.memoryFollower);

        double denominator = t.cellFollower + 1.0;
        denominator = A::fma(c.memoryWeight, t.memoryFollower, denominator);
        denominator = A::fma(c.driveWeight, drive[k], denominator);
        denominator = A::fma(c.fastWeight, t.fastFollower, denominator);
        t.cellDenominator = denominator;
        t.gain = 1.0 / denominator;
    }
}

// One oversampled sample through the gain cell of model m (see CellModel::cellStep).
template <class A = StandardFma>
inline double cellStepOf(const CellModel& m, CellChannelState& s, double x, double driveFactor) {
    // The gain of this sample was set by the side chain of the previous one.
    const double out = x * s.gain;
    sideChainStep<A, 1>(m, &s, &out, driveFactor);
    return out;
}

}  // namespace velmora
