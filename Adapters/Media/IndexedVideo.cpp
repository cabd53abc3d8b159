/*
 * Derives a picture's upright size and its orientation code from a display transform.
 */
#include "Adapters/Media/IndexedVideo.hpp"

#include "Core/Time.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

RenderSize AffineTransform::appliedTo(double width, double height) const {
    // The four corners are transformed without tx and ty, which shift the picture but don't resize
    // it. A quarter turn (a 0, b 1, c -1, d 0) of 1920×1080 gives xs 0, 0, -1080, -1080 and ys 0,
    // 1920, 0, 1920, so the result is 1080×1920.
    double xs[4] = {0, a * width, c * height, a * width + c * height};
    double ys[4] = {0, b * width, d * height, b * width + d * height};
    auto [xMin, xMax] = std::minmax_element(std::begin(xs), std::end(xs));
    auto [yMin, yMax] = std::minmax_element(std::begin(ys), std::end(ys));
    return {std::llabs(Microseconds::roundedToInt64(*xMax - *xMin)), std::llabs(Microseconds::roundedToInt64(*yMax - *yMin))};
}

int Rotation::orientation(const AffineTransform& t) {
    struct Turn {
        double a, b, c, d;
        int orientation;
    };
    static constexpr Turn turns[] = {
        {-1, 0, 0, 1, 2}, {-1, 0, 0, -1, 3}, {1, 0, 0, -1, 4}, {0, 1, 1, 0, 5},
        {0, 1, -1, 0, 6}, {0, -1, -1, 0, 7}, {0, -1, 1, 0, 8},
    };
    for (const Turn& turn : turns) {
        // The comparison is exact: any transform that isn't exactly one listed, scaled ones
        // included, answers 1.
        if (t.a == turn.a && t.b == turn.b && t.c == turn.c && t.d == turn.d) return turn.orientation;
    }
    return 1;
}

} // namespace korvel
