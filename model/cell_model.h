// The modelled gain cell with its side chain and the modelled output loop: per-rate
// coefficients and tables (prepare), one oversampled sample through the cell
// (cellStep) and through the output loop (transferStep). Everything is double
// precision; the audio-path operations allocate nothing and call no exp, pow or sqrt.
#pragma once

#include <cstdint>

namespace velmora {

// The two fixed level scalings of the path, constants of the fitted model used as given:
// the gain cell's output onto
// the output loop's input range, -8.80 dB (1 / 2.7558), applied by the engine's channel
// path; and the loop node, less its DC, onto the output coupling stage's input range,
// -36.78 dB (1 / 68.990), applied at the end of the output loop.
constexpr double kCellToLoopScale = 0.362874098995263;
constexpr double kNodeToOutputScale = 0.01449483564545752;

// Parameters of one drive stage of the side chain.
struct DriveStageParams {
    double bias;
    double slope;
    double load;
    double feedback;
    double companion;
    double pole;
};

// One drive stage: a solved static curve of current deviation against stage input,
// read with first-order antiderivative anti-aliasing, and a one-pole state that feeds
// back into the stage input.
struct DriveStage {
    double curve[8193];  // at stage input e = (k - 4096) / scale
    double scale;        // table positions per input unit: 1536 (fine) or 320
    double pole;
    double poleGain;     // companion * (pole + 1)
    double outGain;      // -load
    double feedback;     // weight of the pole state subtracted from the input
    // Keeps curve[k] and curveIntegral[k], which every sample reads together, on
    // different sets of a 2-way 32 KB first-level data cache (Cortex-A72): without it
    // the two tables lie a multiple of the way size apart plus a few bytes and evict
    // each other.
    double cacheSpacing[1024];
    double curveIntegral[8193];  // running trapezoid sums, curveIntegral[4096] == 0

    void build(const DriveStageParams& params, bool fine);
    // One sample; poleState, prevPos and prevInt are the channel's state of this stage.
    double process(double x, double& poleState, double& prevPos, double& prevInt) const;
};

struct CellCoefficients {
    DriveStageParams stage1Params;
    DriveStageParams stage2Params;
    double couplingLowpass;
    double couplingShelf;
    double shelfLowpass;
    double stage2InputScale;
    double bandGain;
    double bandFeedback1;
    double bandFeedback2;
    double detectorNorm;
    double driveScale;
    double fastRate;
    double cellAttack;
    double cellRelease;
    double memoryAttack;
    double memoryRelease;
    double memoryWeight;
    double driveWeight;
    double fastWeight;
    double memorySaturation;
    double inputCoreRate;
    double coreSmoothing;
    double outputCoreRate;
    double levelRateA;
    double levelRateB;
    double levelRateC;
    double dcRate;
    double loopGain;
    double loopPole;
    double toneGain;
    double tonePole;
    double smoothingRate;
};

// Per-channel running state of the coupling stages, the cell, its side chain and the
// output loop: 39 doubles, in this order. The initialisers are the values at
// construction; CellModel::resetChannel gives the reset values (the same, but for the
// coupling stages' normalisers).
struct CellChannelState {
    // Input coupling stage (engine side, before the cell): integrator, output level,
    // saturation term 0.01 * core^2 (at most 0.16) and normaliser 1 / (1 + (r/2)(1 + 3 sat)).
    double inCore = 0.0;
    double inLevel = 0.0;
    double inSat = 0.0;
    double inNorm = 1.0;
    // Output coupling stage (after the output loop), the same four terms.
    double outCore = 0.0;
    double outLevel = 0.0;
    double outSat = 0.0;
    double outNorm = 1.0;
    // The cell: denominator H (the sample's gain is 1 / H; its peak feeds the meter) and
    // the three followers of the side chain: fast (toward the knee's drive), cell
    // (toward the fast one) and memory (toward a saturating image of the cell one).
    double cellDenominator = 1.0;
    double fastFollower = 0.0;
    double cellFollower = 0.0;
    double memoryFollower = 0.0;
    // The knee's output, the detector drive of the last sample.
    double drive = 0.0;
    // Each drive stage's one-pole state, fed back into its input.
    double stage1Pole = 0.0;
    double stage2Pole = 0.0;
    // Inter-stage filter: the coupling high-pass's and the shelf's lowpass states.
    double couplingState = 0.0;
    double shelfState = 0.0;
    // Detector band-pass: its last two inputs (the second drive stage's outputs) and
    // its last two outputs.
    double bandIn1 = 0.0;
    double bandIn2 = 0.0;
    double bandOut1 = 0.0;
    double bandOut2 = 0.0;
    // Output loop: the high-pass couplings' levels into transferB (levelA) and
    // transferC (levelB, then levelC on what levelB leaves), the node's DC follower.
    double levelA = 0.0;
    double levelB = 0.0;
    double levelC = 0.0;
    double dcLevel = 0.0;
    // Output loop: the trapezoidal integrator's state, the loop node t, the node minus
    // transferA's local feedback (the integrator's input), and the last transferC value.
    double loopState = 0.0;
    double node = 0.0;
    double nodeDiff = 0.0;
    double lastC = 0.0;
    // Each drive stage's previous table position (4096 is input 0, the centre) and the
    // curve's antiderivative there, for the antiderivative anti-aliasing.
    double stage1PrevPos = 4096.0;
    double stage1PrevInt = 0.0;
    double stage2PrevPos = 4096.0;
    double stage2PrevInt = 0.0;
    // The knee's previous input and antiderivative, for the same.
    double drivePrevIn = 0.0;
    double drivePrevInt = 0.0;
    // The gain of the next sample, 1 / cellDenominator.
    double gain = 1.0;
    // Output loop's fast path: the previous sample's solved loop input w and its linear
    // prediction base l, and the loop slope 1 / f that extrapolates w from l.
    double loopPrevW = 0.0;
    double loopPrevL = 0.0;
    double loopSlope = 1.0;
};
static_assert(sizeof(CellChannelState) == 39 * sizeof(double));

// The output loop's slow solve: the node t and the last transferA and transferB
// values looked up.
struct LoopSolution {
    double t;
    double v;
    double u;
};

// What one output-loop sample did: which solver ran, the step of each pass, and how
// many fast-path passes fell outside solvedTransferA (w beyond about +-2). Filled only
// by transferStepTraced (tests, benchmark); the plug-in's transferStep is compiled
// without it.
struct LoopTrace {
    bool slowPath = false;
    int passes = 0;
    double steps[5] = {};
    int tableMisses = 0;
};

struct CellModel {
    DriveStage stage1;
    DriveStage stage2;
    double solvedTransferA[16385];  // y = transferA(x + k*y) for x = (j - 8192) / 4096
    double detectorInvNorm;
    double kneeCurve[4097];
    double kneeSpacing[1024];  // as DriveStage::cacheSpacing, for the two knee tables
    double kneeIntegral[4097];
    CellCoefficients coefficients;

    // Sets everything up for a model rate in Hz (twice the host rate).
    void prepare(double rate);

    // Puts a channel at rest for the prepared rate: the drive stages at their table
    // centre, gain 1, both coupling stages' normalisers at 1 / (1 + rate / 2).
    void resetChannel(CellChannelState& state) const;

    // One oversampled sample through the gain cell: returns x times the gain current
    // on entry, then runs the side chain on that sample and updates the gain.
    double cellStep(CellChannelState& state, double x, double driveFactor) const;

    // One oversampled sample through the output loop; returns the new outLevel.
    double transferStep(CellChannelState& state, double x) const;

    LoopSolution solveLoop(CellChannelState& state, double h, double g) const;

    // transferStep with a record of the solver's path and passes.
    double transferStepTraced(CellChannelState& state, double x, LoopTrace& trace) const;
};

}  // namespace velmora
