// Per-rate set-up of the cell model: the coefficient block, the two drive stages'
// solved curves, the detector knee tables and the pre-solved first loop curve. All
// exp, pow and square roots of the model happen here, never per sample.
#include <cmath>

#include "model/cell_model.h"
#include "model/fused_arithmetic.h"
#include "model/transfer_tables.h"

namespace velmora {

namespace {

// Per-sample rate of a one-pole follower with time constant tau seconds.
double followerRate(double rate, double tau) { return 1.0 - std::exp(-1.0 / (rate * tau)); }

}  // namespace

void CellModel::prepare(double rate) {
    CellCoefficients& c = coefficients;

    // Fixed values of the circuit.
    c.stage1Params.bias = 0.00075;
    c.stage1Params.slope = 0.0021715340932759253;
    c.stage1Params.load = 180405.27311548777;
    c.stage1Params.feedback = 1.01;
    c.stage2Params.bias = 0.006898574777937543;
    c.stage2Params.slope = 0.0010103449008917326;
    c.stage2Params.load = 19922.89877086848;
    c.stage2Params.feedback = 1.0;
    c.couplingShelf = 0.9977077601303586;
    c.stage2InputScale = 0.6730412520956137;
    c.detectorNorm = 10.67351863279537;
    c.driveScale = 0.00962473350607558;
    c.memoryWeight = 1.0314335764616382;
    c.driveWeight = 0.04837507700081328;
    c.fastWeight = 0.00967693302962425;
    c.memorySaturation = 0.5636006125566139;

    const double ratio = rate / 44100.0;
    const double inv = 1.0 / ratio;

    // Follower rates, given as their per-sample decay at 44100 Hz.
    c.fastRate = 1.0 - std::pow(0.9453399481529113, inv);
    c.cellAttack = 1.0 - std::pow(0.997940692656013, inv);
    c.cellRelease = 1.0 - std::pow(0.9993451460117789, inv);
    c.memoryAttack = 1.0 - std::pow(0.9999742324490783, inv);
    c.memoryRelease = 1.0 - std::pow(0.9998546532756444, inv);

    // Drive stages: companion conductance of each stage's capacitor and the pole of
    // its bilinear one-pole, 1 - 2 * companion / 1000.
    c.stage1Params.companion = 1000.0 / StandardFma::fma(ratio, 2.1186709342544394, 1.0);
    c.stage1Params.pole = 1.0 - (2.0 * c.stage1Params.companion) / 1000.0;
    c.stage2Params.companion = 1000.0 / StandardFma::fma(ratio, 4995.980610165887, 1.0);
    c.stage2Params.pole = 1.0 - (2.0 * c.stage2Params.companion) / 1000.0;

    c.couplingLowpass = 1.0 / StandardFma::fma(ratio, 1960.9716367170736, 1.0);
    c.shelfLowpass = 1.0 / StandardFma::fma(ratio, 0.209874316300799, 1.0);

    // Detector band-pass, bilinear second order: f, g, h are the terms of its
    // denominator at this rate (h the sum of all three).
    const double f = (ratio * 0.8329516965121487) * ratio;
    const double g = 0.16698722753511758 * ratio;
    const double h = (f + g) + 6.107595273366351e-05;
    c.bandGain = (ratio / h) * 0.11851177868443225;
    c.bandFeedback1 = StandardFma::fma((h - f) - g, -2.0, 2.0 * f) / h;
    c.bandFeedback2 = StandardFma::fma(2.0, g, -h) / h;

    // Coupling stages and output-loop followers.
    c.inputCoreRate = followerRate(rate, 0.013899995029859856);
    c.coreSmoothing = followerRate(rate, 3.060671982536449e-6);
    c.outputCoreRate = followerRate(rate, 0.022419346822354608);
    c.levelRateA = followerRate(rate, 0.0104);
    c.levelRateB = followerRate(rate, 0.052);
    c.levelRateC = followerRate(rate, 0.048);
    c.dcRate = followerRate(rate, 2.5);
    c.smoothingRate = followerRate(rate, 0.008);

    // Output loop: trapezoidal integrator with b = 2 * fs * R * C at twice the model rate.
    c.toneGain = 1.0 / (rate / 43982.2971502571 + 1.0);
    c.tonePole = StandardFma::fma(-2.0, c.toneGain, 1.0);
    const double b = ((2.0 * rate) * 18284.370391039185) * 6e-11;
    c.loopGain = 0.0039857296607804845 / (b + 1.0);
    c.loopPole = (b - 1.0) / (b + 1.0);

    stage1.build(c.stage1Params, true);
    stage2.build(c.stage2Params, false);

    detectorInvNorm = 1.0 / c.detectorNorm;

    // Knee kappa(u) = u^2 / (1 + 0.04 u^2) at u = i / 64, and its running trapezoid
    // sums in index units.
    for (int i = 0; i <= 4096; ++i) {
        const double u = i * 0.015625;
        kneeCurve[i] = (u * u) / StandardFma::fma(u, u * 0.04, 1.0);
    }
    kneeIntegral[0] = 0.0;
    for (int j = 1; j <= 4096; ++j)
        kneeIntegral[j] = StandardFma::fma(0.5, kneeCurve[j - 1] + kneeCurve[j], kneeIntegral[j - 1]);

    buildSolvedTransferA(c.loopGain, solvedTransferA);
}

void DriveStage::build(const DriveStageParams& p, bool fine) {
    scale = fine ? 1536.0 : 320.0;
    const double limit = (fine ? 0.0009318181818181818 : 0.0125) - p.bias;
    const double loadTerm = fine ? p.load * 0.01 : 0.0;

    pole = p.pole;
    poleGain = p.companion * (p.pole + 1.0);
    outGain = -p.load;
    feedback = p.feedback;

    // N = bias * ((1 + kg * (e - Lf * N))^(3/2) - 1): three-halves-power current law
    // whose deviation N feeds back through the load Lf; clamped at the current limit.
    const double kg = p.slope / (p.bias * 1.5);
    const double lf = StandardFma::fma(p.feedback, p.companion, loadTerm);
    const double den0 = StandardFma::fma(p.slope, lf, 1.0);
    for (int k = 0; k <= 8192; ++k) {
        const double e = static_cast<double>(k - 4096) / scale;
        double n = (e * p.slope) / den0;  // small-signal solution as the first guess
        for (int step = 0; step < 4; ++step) {
            const double v = StandardFma::fma(kg, StandardFma::fma(-lf, n, e), 1.0);
            const double o = std::sqrt(v > 0.0 ? v : 0.0);  // no current below cut-off
            const double residual = StandardFma::fma(p.bias, StandardFma::fma(o, o * o, -1.0), -n);
            n = n + residual / StandardFma::fma(p.slope * o, lf, 1.0);
        }
        curve[k] = n > limit ? limit : n;
    }

    curveIntegral[0] = 0.0;
    for (int j = 1; j <= 8192; ++j)
        curveIntegral[j] = StandardFma::fma(0.5, curve[j - 1] + curve[j], curveIntegral[j - 1]);
    const double centre = curveIntegral[4096];  // integral measured from input 0
    for (int j = 0; j <= 8192; ++j) curveIntegral[j] = curveIntegral[j] - centre;
}

void CellModel::resetChannel(CellChannelState& state) const {
    state = CellChannelState{};
    // Coupling stages at rest: norm = 1 / (1 + r/2) for sat = 0.
    state.inNorm = 1.0 / (0.5 * coefficients.inputCoreRate + 1.0);
    state.outNorm = 1.0 / (0.5 * coefficients.outputCoreRate + 1.0);
}

}  // namespace velmora
