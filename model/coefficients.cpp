// Placeholder until the model's coefficients land.
#include "model/cell_model.h"

namespace velmora {

void CellModel::prepare(double) {}

void DriveStage::build(const DriveStageParams&, bool) {}

}  // namespace velmora
