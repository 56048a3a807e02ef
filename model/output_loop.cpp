// Placeholder until the output loop lands: pass-through.
#include "model/cell_model.h"

namespace velmora {

double CellModel::transferStep(CellChannelState&, double x) const { return x; }

LoopSolution CellModel::solveLoop(CellChannelState&, double, double) const { return {0.0, 0.0, 0.0}; }

}  // namespace velmora
