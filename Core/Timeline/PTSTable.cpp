/*
 * Answers questions about a track's sorted presentation times. It converts between ticks and
 * microseconds through doubles, and uses binary searches to find the nearest entry or the one on
 * screen at a time. It also gives half the mean frame interval, and a frame rate measured over the
 * span from the first entry to the last. That rate snaps to a common rate within half a percent,
 * or else becomes the exact reduced fraction.
 */
#include "Core/Timeline/PTSTable.hpp"

#include "Core/Time.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <numeric>

namespace korvel {

int64_t PTSTable::firstPtsUs() const { return pts.empty() ? 0 : us(pts[0]); }

int64_t PTSTable::us(int64_t t) const {
    return Microseconds::roundedToInt64(static_cast<double>(t) * 1000000.0 / static_cast<double>(timescale));
}

int64_t PTSTable::ticks(int64_t u) const {
    return Microseconds::roundedToInt64(static_cast<double>(u) * static_cast<double>(timescale) / 1000000.0);
}

int64_t PTSTable::nearestIndex(int64_t t) const {
    int64_t n = count();
    if (n < 2) return 0;
    int64_t lo = 0, hi = n - 1;
    while (lo < hi) {
        int64_t mid = (lo + hi) / 2;
        if (pts[mid] < t) lo = mid + 1;
        else hi = mid;
    }
    // lo is the first entry not before t, or the last entry when every entry is before it. A tie
    // keeps the earlier entry: entries 0 and 10 with t 5 give before 5 and after 5, so the answer
    // is 0.
    if (lo == 0) return 0;
    // Differences in 128 bits: a far-away time must not wrap around.
    __int128 before = static_cast<__int128>(t) - pts[lo - 1];
    __int128 after = static_cast<__int128>(pts[lo]) - t;
    return after < before ? lo : lo - 1;
}

namespace {
// The last of n sorted entries whose time is not after t; the first when
// every entry is after it.
template <class TimeOf> int64_t lastNotAfter(int64_t n, int64_t t, TimeOf timeOf) {
    if (n < 2) return 0;
    int64_t lo = 0, hi = n - 1;
    while (lo < hi) {
        // Rounding mid up makes lo move when hi is lo + 1, so the loop always ends.
        int64_t mid = (lo + hi + 1) / 2;
        if (t < timeOf(mid)) hi = mid - 1;
        else lo = mid;
    }
    return lo;
}
} // namespace

int64_t PTSTable::indexOnScreen(int64_t t) const {
    return lastNotAfter(count(), t, [&](int64_t i) { return pts[i]; });
}

int64_t PTSTable::indexOnScreenAtUs(int64_t u) const {
    return lastNotAfter(count(), u, [&](int64_t i) { return us(pts[i]); });
}

int64_t PTSTable::middleOfFrameTicks() const {
    if (pts.empty()) return 0;
    // A single frame's interval is its distance to endTicks.
    if (pts.size() == 1) return static_cast<int64_t>((static_cast<__int128>(endTicks) - pts[0]) / 2);
    __int128 span = static_cast<__int128>(pts.back()) - pts.front();
    // pts 0, 1000 and 2000 give a span of 2000 over 2 intervals, so the result is 500.
    return static_cast<int64_t>(span / (count() - 1) / 2);
}

std::optional<FrameRate> PTSTable::measuredFrameRate() const {
    if (pts.size() < 2 || pts.back() <= pts.front()) return std::nullopt;
    __int128 span = static_cast<__int128>(pts.back()) - pts.front();
    double measured = static_cast<double>(timescale) * static_cast<double>(count() - 1) / static_cast<double>(span);
    static constexpr std::array<FrameRate, 11> candidates{{
        {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {48, 1},
        {50, 1}, {60000, 1001}, {60, 1}, {120, 1}, {240, 1},
    }};
    const FrameRate* best = nullptr;
    double bestError = 0;
    for (const auto& c : candidates) {
        double rate = static_cast<double>(c.num) / static_cast<double>(c.den);
        double error = std::fabs(rate - measured) / measured;
        if (!best || error < bestError) {
            best = &c;
            bestError = error;
        }
    }
    if (bestError < 0.005) return *best;
    // When no candidate is close enough, the rate is (count - 1) * timescale / span in lowest
    // terms through Euclid's gcd. For example, 3 intervals over 1001 ticks at timescale 1000 give
    // 3000/1001.
    __int128 frames = static_cast<__int128>(count() - 1) * timescale;
    __int128 a = frames, b = span;
    while (b != 0) {
        __int128 r = a % b;
        a = b;
        b = r;
    }
    __int128 num = frames / a, den = span / a;
    if (num > INT64_MAX || den > INT64_MAX) return std::nullopt;
    return FrameRate{static_cast<int64_t>(num), static_cast<int64_t>(den)};
}

} // namespace korvel
