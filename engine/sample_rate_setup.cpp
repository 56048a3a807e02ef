// Sample-rate setup and reset of the engine, and the halfband tap design.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/velmora.h"
#include "model/fused_arithmetic.h"

namespace velmora {

namespace {

// Conversion toward zero to a 32-bit count, saturating at +-INT32_MAX so that any rate
// the host sends (huge, negative, NaN -> 0) gives a defined count.
int32_t truncateCount(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483647.0) return -INT32_MAX;
    return static_cast<int32_t>(v);
}

}  // namespace

void Velmora::prepare(int32_t, double fs) {
    // The cell runs at twice the host rate.
    cellModel.prepare(2.0 * fs);
    // 8 ms one-pole smoothing of the gains, per host sample.
    cellModel.coefficients.smoothingRate = 1.0 - std::exp(-1.0 / (fs * 0.008));
    // Four seconds of silence plus the path's 31 samples of latency, at least 8192.
    silenceLength = std::min(std::max(truncateCount(4.0 * fs), 8161), INT32_MAX - 31) + 31;
    // About 60 metering updates per second; clip indicators hold for 1.5 s.
    meterPeriod = truncateCount(fs / 60.0 + 0.5);
    clipHoldLength = truncateCount(StandardFma::fma(fs, 1.5, 0.5));
    reset();
}

void Velmora::reset() {
    for (CellChannelState& state : channelState) cellModel.resetChannel(state);
    for (HalfbandOversampler& o : oversampler) {
        designHalfbandTaps(o.taps);
        std::fill(std::begin(o.upBackward), std::end(o.upBackward), 0.0);
        std::fill(std::begin(o.upForward), std::end(o.upForward), 0.0);
        std::fill(std::begin(o.downBackward), std::end(o.downBackward), 0.0);
        std::fill(std::begin(o.downForward), std::end(o.downForward), 0.0);
        std::fill(std::begin(o.centreDelay), std::end(o.centreDelay), 0.0);
        o.upBackwardIndex = 0;
        o.upForwardIndex = 0;
        o.downBackwardIndex = 0;
        o.downForwardIndex = 0;
        o.centreDelayIndex = 0;
    }
    snapSmoothing = true;
    silentRun = 0;
    bypassed = false;
    inputClipHold = 0;
    outputClipHold = 0;
    meterFast = 0.0;
    meterSlow = 0.0;
    gainPeak = 1.0;
    // The first metering update comes 2 * meterPeriod samples into processing.
    meterCounter = -meterPeriod;
    announcePending = true;
}

// Kaiser-windowed sinc (beta 8, half-length 31) of a 2x halfband filter, at the 32 odd
// offsets -31..31; the centre tap 0.5 and the zero even taps are implicit.
double designHalfbandTaps(double taps[32]) {
    double raw[32];
    for (int i = 0; i < 32; ++i) {
        const double n = static_cast<double>(2 * i - 31);
        const double s = std::sin(n * 1.5707963267948966);
        const double r = n / 31.0;
        const double x = 8.0 * std::sqrt(std::max(StandardFma::fma(-r, r, 1.0), 0.0));
        // I0(x) = sum over k of ((x/2)^k / k!)^2, the first 30 terms.
        const double half = x / 2.0;
        double t = half * half;
        double bessel = t + 1.0;
        for (int k = 2; k <= 29; ++k) {
            const double q = x / (2.0 * k);
            t = t * (q * q);
            bessel = bessel + t;
        }
        // Normalised by I0(8), the window at the centre.
        raw[i] = ((s / (n * 3.141592653589793)) * bessel) / 427.56411572180474;
    }
    double sum = 0.0;
    for (int i = 0; i < 32; ++i) sum = sum + raw[i];
    // The odd taps add up to 0.5: with the centre 0.5 the gain at 0 Hz is 1.
    for (int i = 0; i < 32; ++i) taps[i] = (raw[i] * 0.5) / sum;
    return sum;
}

}  // namespace velmora
