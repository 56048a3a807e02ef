// The two breakpoint curves of the limit mode.
#include <doctest.h>

#include <cmath>
#include <initializer_list>

#include "engine/breakpoint_curve.h"

using velmora::denominatorCurve;
using velmora::numeratorCurve;

TEST_CASE("breakpoint curve values") {
    struct Case {
        const velmora::BreakpointCurve* curve;
        double x, y;
    };
    // Inputs left of the curve give 0 and inputs right of it hold the end value,
    // 303.0890585274916. NaN must land on that end value too, not on 0.
    const Case cases[] = {
        {&numeratorCurve, 20.0, 0.0},
        {&numeratorCurve, 30.0, 0.0},
        {&denominatorCurve, 20.0, 0.0},
        {&denominatorCurve, 30.0, 0.0},
        {&numeratorCurve, -INFINITY, 0.0},
        {&numeratorCurve, 35.0, 4.466460254840921},       // linear first segment
        {&denominatorCurve, 35.0, 5.771828929429129},     // a point, end of the first segment
        {&numeratorCurve, 62.5, 19.1745189200385},        // flat segment
        {&denominatorCurve, 57.5, 17.199407950523458},    // flat segment
        {&numeratorCurve, 97.5, 284.4188223353146},       // geometric mean of 95 and 100
        {&numeratorCurve, 80.0, 47.149863511437964},
        {&denominatorCurve, 80.0, 45.51820974012884},
        {&numeratorCurve, 100.0, 303.0890585274916},
        {&denominatorCurve, 100.0, 303.0890585274916},
        {&numeratorCurve, 120.0, 303.0890585274916},
        {&denominatorCurve, 120.0, 303.0890585274916},
        {&numeratorCurve, NAN, 303.0890585274916},
        {&denominatorCurve, INFINITY, 303.0890585274916},
    };
    for (const Case& c : cases) {
        CAPTURE(c.x);
        // Several x values occur for both curves, so a failure message needs this flag to tell the
        // rows apart.
        CAPTURE(c.curve == &numeratorCurve);
        // Exact equality on purpose: a change in rounding or evaluation order inside valueAt fails
        // here.
        CHECK(c.curve->valueAt(c.x) == c.y);
    }
}

TEST_CASE("every point reads back, and the curves rise between them") {
    for (const auto* curve : {&numeratorCurve, &denominatorCurve}) {
        double previous = 0.0;
        for (int k = 1; k < 12; ++k) {
            // Points are stored as x, y pairs, so point k sits at 2k and 2k + 1. Starting at k = 1
            // leaves point k - 1 to open the segment.
            const double x = curve->points[2 * k];
            CAPTURE(x);
            CHECK(curve->valueAt(x) == doctest::Approx(curve->points[2 * k + 1]).epsilon(1e-15));
            // Halfway into the segment lies between its end values (geometric: the mean of logs).
            const double mid = curve->valueAt(0.5 * (x + curve->points[2 * k - 2]));
            // Both bounds are inclusive because flat segments are allowed.
            CHECK(mid >= previous);
            CHECK(mid <= curve->points[2 * k + 1]);
            // The first segment is linear from 0, where a geometric mean would always give 0.
            if (k >= 2)
                CHECK(mid == doctest::Approx(std::sqrt(previous * curve->points[2 * k + 1])).epsilon(1e-14));
            previous = curve->points[2 * k + 1];
        }
    }
}

TEST_CASE("limit-mode compensation") {
    // 47.149863511437964 / 45.51820974012884; at 100 and above the curves coincide, so the ratio
    // is 1.
    CHECK(numeratorCurve.valueAt(80.0) / denominatorCurve.valueAt(80.0) == 1.0358461763022868);
}
