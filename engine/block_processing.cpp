// Placeholder until block processing lands: the outputs stay as the framework cleared them.
#include "engine/velmora.h"

namespace velmora {

void Velmora::process(ProcessContext&) {}

void Velmora::updateMeters() {}

}  // namespace velmora
