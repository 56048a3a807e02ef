// The gain cell: the sample is scaled by the current gain 1/H, then the side chain
// (two drive stages with inter-stage filters, a detector band-pass, a dead-zone knee
// and three followers) listens to the gained sample and sets H for the next sample.
// Inline, for CellModel::cellStep and for the engine's block kernel, which keeps a
// channel's state in locals across a block.
#pragma once

#include <cmath>

#include "model/cell_model.h"
#include "model/transfer_tables.h"

namespace velmora {

// One sample of a drive stage; poleState, prevPos and prevInt are the channel's state
// of this stage.
inline double driveStageStep(const DriveStage& stage, double x, double& poleState, double& prevPos,
                             double& prevInt) {
    const double* curve = stage.curve;
    const double* curveIntegral = stage.curveIntegral;
    // Table position of the stage input minus the fed-back pole state.
    const double pos = std::fma(stage.scale, std::fma(-stage.feedback, poleState, x), 4096.0);

    // Antiderivative at pos: exact integral of the linearly interpolated curve, extended
    // linearly with the end values beyond the table.
    const int32_t idx = truncateIndex(pos);
    double a;
    if (idx >= 0 && idx < 8192) {
        const double fr = pos - idx;
        a = std::fma(fr, std::fma(fr * 0.5, curve[idx + 1] - curve[idx], curve[idx]), curveIntegral[idx]);
    } else if (idx < 0) {
        a = std::fma(curve[0], pos, curveIntegral[0]);
    } else {
        a = std::fma(curve[8192], pos - 8192.0, curveIntegral[8192]);
    }

    // First-order antiderivative anti-aliasing: mean of the curve between the previous
    // and the current position; the midpoint value when they (nearly) coincide.
    const double d = pos - prevPos;
    double y;
    if (std::fabs(d) <= 0.001) {
        const double m = (pos + prevPos) * 0.5;
        const int32_t j = truncateIndex(m);
        if (j >= 0 && j < 8192)
            y = std::fma(m - j, curve[j + 1] - curve[j], curve[j]);
        else if (j >= 8192)
            y = curve[8191] + 0.999999 * (curve[8192] - curve[8191]);
        else
            y = curve[0];
    } else {
        y = (a - prevInt) / d;
    }
    prevPos = pos;
    prevInt = a;

    poleState = std::fma(stage.pole, poleState, y * stage.poleGain);
    return y * stage.outGain;
}

// One oversampled sample through the gain cell of model m (see CellModel::cellStep).
inline double cellStepOf(const CellModel& m, CellChannelState& s, double x, double driveFactor) {
    const CellCoefficients& c = m.coefficients;

    // The gain of this sample was set by the side chain of the previous one.
    const double out = x * s.gain;

    const double x1 = c.driveScale * (driveFactor * out);
    const double y1 = driveStageStep(m.stage1, x1, s.stage1Pole, s.stage1PrevPos, s.stage1PrevInt);

    // Inter-stage coupling high-pass and shelf, two trapezoidal one-pole lowpasses:
    // output lp = z + a*in, state z' = 2(1 - a)*lp - z.
    const double lp = std::fma(c.couplingLowpass, y1, s.couplingState);
    s.couplingState = std::fma(2.0 * (1.0 - c.couplingLowpass), lp, -s.couplingState);
    const double hp = y1 - lp;
    const double sh = std::fma(c.shelfLowpass, hp, s.shelfState);
    s.shelfState = std::fma(2.0 * (1.0 - c.shelfLowpass), sh, -s.shelfState);
    const double x2 = c.stage2InputScale * std::fma(-(1.0 - c.couplingShelf), sh, hp);

    const double y2 = driveStageStep(m.stage2, x2, s.stage2Pole, s.stage2PrevPos, s.stage2PrevInt);

    // Detector band-pass, numerator bandGain * (1 - z^-2).
    double band = c.bandFeedback1 * s.bandOut1;
    band = std::fma(c.bandGain, y2 - s.bandIn2, band);
    band = std::fma(c.bandFeedback2, s.bandOut2, band);
    s.bandIn2 = s.bandIn1;
    s.bandIn1 = y2;
    s.bandOut2 = s.bandOut1;
    s.bandOut1 = band;

    const double detector = band * m.detectorInvNorm;

    // D: odd antiderivative of the knee kappa(A) = v^2 / (1 + 0.04 v^2),
    // v = max(|A| - 0.55, 0), read from the knee tables at 64 entries per unit.
    double integral = 0.0;
    const double over = std::fabs(detector) - 0.55;
    if (over > 0.0) {
        const double kp = over * 64.0;
        const int32_t i = truncateIndex(kp);
        double e;
        if (i < 4096) {
            const double fr = kp - i;
            e = std::fma(fr, std::fma(fr * 0.5, m.kneeCurve[i + 1] - m.kneeCurve[i], m.kneeCurve[i]),
                         m.kneeIntegral[i]);
        } else {
            e = std::fma(m.kneeCurve[4096], kp - 4096.0, m.kneeIntegral[4096]);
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
        drive = (v * v) / std::fma(v * 0.04, v, 1.0);
    } else {
        drive = (integral - s.drivePrevInt) / (detector - s.drivePrevIn);
    }
    s.drivePrevIn = detector;
    s.drivePrevInt = integral;
    s.drive = drive;

    // Followers, each new = old + rate * (target - old): fast toward the drive, the cell
    // follower toward the fast one (attack 11 ms, release 34.6 ms), the memory toward a
    // saturating image of the cell follower (attack 0.88 s, release 0.156 s).
    s.fastFollower = std::fma(c.fastRate, drive - s.fastFollower, s.fastFollower);
    const double cellDelta = s.fastFollower - s.cellFollower;
    s.cellFollower = std::fma(cellDelta > 0.0 ? c.cellAttack : c.cellRelease, cellDelta, s.cellFollower);
    const double memoryTarget = s.cellFollower / std::fma(c.memorySaturation, s.cellFollower, 1.0);
    const double memoryDelta = memoryTarget - s.memoryFollower;
    s.memoryFollower =
        std::fma(memoryDelta > 0.0 ? c.memoryAttack : c.memoryRelease, memoryDelta, s.memoryFollower);

    // Cell denominator H; the next sample's gain is 1/H.
    double denominator = s.cellFollower + 1.0;
    denominator = std::fma(c.memoryWeight, s.memoryFollower, denominator);
    denominator = std::fma(c.driveWeight, drive, denominator);
    denominator = std::fma(c.fastWeight, s.fastFollower, denominator);
    s.cellDenominator = denominator;
    s.gain = 1.0 / denominator;

    return out;
}

}  // namespace velmora
