// The modelled gain cell with its side chain and the modelled output loop: per-rate
// coefficients and tables (prepare), one oversampled sample through the cell
// (cellStep) and through the output loop (transferStep). Everything is double
// precision; the audio-path operations allocate nothing and call no exp, pow or sqrt.
#pragma once

#include <cstdint>

namespace velmora {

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
// output loop. The initialisers are the values at construction.
struct CellChannelState {
    double inCore = 0.0;
    double inLevel = 0.0;
    double inSat = 0.0;
    double inNorm = 1.0;
    double outCore = 0.0;
    double outLevel = 0.0;
    double outSat = 0.0;
    double outNorm = 1.0;
    double cellDenominator = 1.0;
    double fastFollower = 0.0;
    double cellFollower = 0.0;
    double memoryFollower = 0.0;
    double drive = 0.0;
    double stage1Pole = 0.0;
    double stage2Pole = 0.0;
    double couplingState = 0.0;
    double shelfState = 0.0;
    double bandIn1 = 0.0;
    double bandIn2 = 0.0;
    double bandOut1 = 0.0;
    double bandOut2 = 0.0;
    double levelA = 0.0;
    double levelB = 0.0;
    double levelC = 0.0;
    double dcLevel = 0.0;
    double loopState = 0.0;
    double node = 0.0;
    double nodeDiff = 0.0;
    double lastC = 0.0;
    double stage1PrevPos = 4096.0;
    double stage1PrevInt = 0.0;
    double stage2PrevPos = 4096.0;
    double stage2PrevInt = 0.0;
    double drivePrevIn = 0.0;
    double drivePrevInt = 0.0;
    double gain = 1.0;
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
