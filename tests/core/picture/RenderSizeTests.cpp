#include "Core/Picture/RenderSize.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;

TEST(RenderSize, FitsTheLongEdgeWithEvenSides) {
    struct Case {
        int64_t w, h, edge;
        RenderSize expected;
    };
    std::vector<Case> cases{
        {1920, 1080, 1920, {1920, 1080}}, // fits already
        {1921, 1081, 4000, {1921, 1081}}, // odd sides kept when nothing is scaled
        {1920, 1080, 640, {640, 360}},
        {1080, 1920, 640, {360, 640}},
        {1000, 333, 500, {500, 166}},  // 166.5 → halves: 83.25 rounds to 83
        {1000, 334, 500, {500, 168}},  // 83.5 rounds away from zero to 84
        {4000, 3000, 2, {2, 2}},  // 1.5 rounds away from zero
        {4000, 3000, 1, {1, 1}},  // no even size fits a bound of 1
        {320, 180, 101, {100, 56}},  // an odd bound gives way to the even edge below it
        {640, 360, 321, {320, 180}},
        {180, 320, 101, {56, 100}},
        {1000, 1000, 333, {332, 332}},
        {1000, 2, 100, {100, 2}},  // too thin to scale: the smallest even side
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RenderSize::fitting(c.w, c.h, c.edge), c.expected) << c.w << "x" << c.h << " in " << c.edge;
    }
}

// Whatever the size and bound, the long side stays within the bound, both
// sides are even, and the short side is within a pixel of the long side's
// ratio.
TEST(RenderSize, TheLongSideNeverPassesTheBound) {
    const std::vector<std::pair<int64_t, int64_t>> sizes{{320, 180}, {640, 360},  {1920, 1080}, {1080, 1920}, {1081, 1921},
                                                         {333, 333}, {4000, 3000}, {3000, 4000}, {720, 576},  {101, 57}};
    for (const auto& [w, h] : sizes) {
        for (int64_t bound = 2; bound < std::max(w, h); bound += bound < 130 ? 1 : 37) {
            const RenderSize s = RenderSize::fitting(w, h, bound);
            const std::string what = std::to_string(w) + "x" + std::to_string(h) + " in " + std::to_string(bound);
            EXPECT_LE(std::max(s.width, s.height), bound) << what;
            EXPECT_EQ(s.width % 2, 0) << what;
            EXPECT_EQ(s.height % 2, 0) << what;
            EXPECT_GE(std::min(s.width, s.height), 2) << what;
            const bool wide = w >= h;
            const double longSide = static_cast<double>(wide ? s.width : s.height);
            const double shortSide = static_cast<double>(wide ? s.height : s.width);
            const double ratio = static_cast<double>(wide ? h : w) / static_cast<double>(wide ? w : h);
            if (longSide * ratio >= 1) {
                EXPECT_LE(std::abs(shortSide - longSide * ratio), 1.0) << what;
            }
        }
    }
}
