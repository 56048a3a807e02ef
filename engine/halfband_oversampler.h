// Per-channel 2x up and down sampler around the cell model: a 63-tap halfband filter
// (centre tap 0.5, 32 odd-offset taps) folded on its symmetry, with mirrored history
// rings so that both halves of each fold read as ascending runs without a wrap test.
#pragma once

#include <cstdint>

namespace velmora {

class Velmora;

struct HalfbandOversampler {
    double taps[32];          // odd offsets -31, -29, .., 31; symmetric
    double upBackward[64];    // last 32 inputs, written at a falling index (newest first)
    double upForward[64];     // the same inputs, written at a rising index (oldest first)
    int32_t upBackwardIndex;  // newest entry of upBackward
    int32_t upForwardIndex;   // entry of upForward the next input overwrites
    double downBackward[64];  // last 32 half-sample outputs of the cell path
    double downForward[64];
    int32_t downBackwardIndex;
    int32_t downForwardIndex;
    double centreDelay[64];    // last 32 on-sample outputs, falling index
    int32_t centreDelayIndex;

    // The two oversampled instants of a new host-rate input: the interpolated
    // half-sample (first) and the delayed input on the sample.
    struct Instants {
        double half;
        double onSample;
    };
    Instants interpolate(double x);
    // Takes the cell path's outputs for the two instants; returns the host-rate output.
    double decimate(double half, double onSample);

    // One host-rate sample of `channel` through the oversampled path; 31 samples of latency.
    double processSample(double x, Velmora& engine, int32_t channel);
};

// Fills the 32 odd-offset taps of a Kaiser-windowed (beta 8) halfband sinc, scaled to
// add up to 0.5; returns the sum of the unscaled taps.
double designHalfbandTaps(double taps[32]);

}  // namespace velmora
