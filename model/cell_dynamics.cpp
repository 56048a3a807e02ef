// The gain cell's single-sample entry points; the arithmetic is in model/cell_step.h.
#include "model/cell_step.h"

namespace velmora {

double DriveStage::process(double x, double& poleState, double& prevPos, double& prevInt) const {
    return driveStageStep(*this, x, poleState, &prevPos, &prevInt);
}

double CellModel::cellStep(CellChannelState& s, double x, double driveFactor) const {
    return cellStepOf<StandardFma>(*this, s, x, driveFactor);
}

}  // namespace velmora
