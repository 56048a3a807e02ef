// One host-rate sample of a channel through the 2x oversampled path: halfband
// interpolation, two instants of input coupling stage, gain cell and output loop, and
// halfband decimation. Latency 31 host-rate samples.
#include "engine/halfband_oversampler.h"

#include "engine/channel_path.h"
#include "engine/velmora.h"

namespace velmora {

double HalfbandOversampler::processSample(double x, Velmora& engine, int32_t channel) {
    CellChannelState& state = engine.channelState[channel];
    const Instants in = interpolate<StandardFma>(x);
    // The half-sample instant first: the model's state carries from one to the next.
    const double a = runInstant<OneChannel<StandardFma>>(engine.cellModel, &state, in.half, engine.detectorDrive, engine.gainPeak);
    const double b = runInstant<OneChannel<StandardFma>>(engine.cellModel, &state, in.onSample, engine.detectorDrive, engine.gainPeak);
    return decimate<StandardFma>(a, b);
}

}  // namespace velmora
