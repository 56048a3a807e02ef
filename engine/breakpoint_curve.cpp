// The two constant curves of the limit mode and the rule that reads them.
#include "engine/breakpoint_curve.h"

#include <cmath>

namespace velmora {

// Points as (x, y); the y values are exact doubles.
const BreakpointCurve numeratorCurve{{
    30.0, 0.0,
    40.0, 8.932920509681843,
    45.0, 11.113055385446435,
    50.0, 13.825265753360943,
    55.0, 17.199407950523458,
    60.0, 19.1745189200385,
    65.0, 19.1745189200385,
    80.0, 47.149863511437964,
    85.0, 96.50628809270229,
    90.0, 182.2530731152172,
    95.0, 266.8986696240959,
    100.0, 303.0890585274916,
}};

const BreakpointCurve denominatorCurve{{
    30.0, 0.0,
    35.0, 5.771828929429129,
    40.0, 8.932920509681843,
    45.0, 11.113055385446435,
    55.0, 17.199407950523458,
    60.0, 17.199407950523458,
    65.0, 18.696657866731968,
    80.0, 45.51820974012884,
    85.0, 96.50628809270229,
    90.0, 182.2530731152172,
    95.0, 235.02959886838352,
    100.0, 303.0890585274916,
}};

// Linear from 0 on the first segment (a geometric step from 0 is impossible), then
// y = y(k-1) * (yk / y(k-1))^fraction, linear in decibels; flat beyond the last point.
// A NaN fails every test and reads as the last point.
double BreakpointCurve::valueAt(double x) const {
    const double* p = points;
    if (x <= p[0]) return 0.0;
    if (x <= p[2]) return ((x - p[0]) / (p[2] - p[0])) * p[3];
    for (int k = 2; k < 12; ++k) {
        const double xk = p[2 * k];
        if (x <= xk) {
            const double x0 = p[2 * k - 2];
            const double y0 = p[2 * k - 1];
            return y0 * std::pow(p[2 * k + 1] / y0, (x - x0) / (xk - x0));
        }
    }
    return p[23];
}

}  // namespace velmora
