// Placeholder until the cell dynamics land: unity gain.
#include "model/cell_model.h"

namespace velmora {

double DriveStage::process(double, double&, double&, double&) const { return 0.0; }

double CellModel::cellStep(CellChannelState& state, double x, double) const { return x * state.gain; }

}  // namespace velmora
