// The output loop's single-sample entry points; the arithmetic is in
// model/output_loop_step.h.
#include "model/output_loop_step.h"

namespace velmora {

// Solves the node, then advances the state in place, so samples must come in order.
double CellModel::transferStep(CellChannelState& state, double x) const {
    TraceSink<false> sink(nullptr);
    return loopStep<StandardFma>(*this, state, x, sink);
}

double CellModel::transferStepTraced(CellChannelState& state, double x, LoopTrace& trace) const {
    // The sink's constructor clears the trace, so it holds this sample alone.
    TraceSink<true> sink(&trace);
    return loopStep<StandardFma>(*this, state, x, sink);
}

// At most five Newton passes from state.node; overwrites lastC and loopSlope but leaves node
// unchanged.
LoopSolution CellModel::solveLoop(CellChannelState& state, double h, double g) const {
    TraceSink<false> sink(nullptr);
    return solveNode<OneChannel<StandardFma>>(*this, &state, h, g, sink);
}

}  // namespace velmora
