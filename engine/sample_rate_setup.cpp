// Placeholder until the engine's sample-rate setup lands.
#include "engine/velmora.h"

namespace velmora {

void Velmora::prepare(int32_t, double) { reset(); }

void Velmora::reset() {}

}  // namespace velmora
