// A constant curve of twelve (x, y) points: linear on its first segment, geometric
// (linear in log y) between the later points, flat beyond the last.
#pragma once

namespace velmora {

struct BreakpointCurve {
    double points[24];  // x0, y0, x1, y1, .., x11, y11

    double valueAt(double x) const;
};

extern const BreakpointCurve numeratorCurve;
extern const BreakpointCurve denominatorCurve;

}  // namespace velmora
