#include "Core/Picture/RenderSize.hpp"

#include "Core/Time.hpp"

#include <algorithm>

namespace korvel {

RenderSize RenderSize::fitting(int64_t width, int64_t height, int64_t longEdge) {
    int64_t larger = std::max(width, height);
    if (longEdge >= larger) return {width, height};
    // No even size fits a bound of one pixel; the sides keep to the bound.
    if (longEdge < 2) return {1, 1};
    // Sides are even, so an odd bound gives way to the even edge below it:
    // the bound is a limit the client set, and the long side never passes it.
    const int64_t edge = longEdge - longEdge % 2;
    double s = static_cast<double>(edge) / static_cast<double>(larger);
    // A side too thin to scale keeps the smallest even size.
    auto even = [s](int64_t side) {
        return std::max<int64_t>(2, 2 * Microseconds::roundedToInt64(s * static_cast<double>(side) * 0.5));
    };
    return {even(width), even(height)};
}

} // namespace korvel
