/*
 * Checks ColorShiftDetector's median shift between byte buffers, its choice of shift times and its
 * cutting of scenes at them, and ColorTakeSummary's per-name medians.
 */
#include "Core/Analysis/ColorShifts.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel;

TEST(ColorShiftDetector, MedianShifts) {
    // These are 96 triples of bytes; adding 51 keeps every value under 256 and reads as 51/255 =
    // 0.2.
    std::vector<uint8_t> a(96 * 3);
    for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i % 200);
    auto brighter = a;
    for (auto& v : brighter) v = uint8_t(v + 51);
    EXPECT_EQ(ColorShiftDetector::medianShift(a, a), 0);
    EXPECT_DOUBLE_EQ(ColorShiftDetector::medianShift(a, brighter), 0.2);
    auto topThird = a;
    for (size_t i = 0; i < topThird.size() / 3; ++i) topThird[i] = uint8_t(topThird[i] + 51);
    EXPECT_EQ(ColorShiftDetector::medianShift(a, topThird), 0);
    const std::vector<uint8_t> one{10, 20, 30}, other{10, 71, 30}, two{1, 2}, twoMore{200, 200};
    EXPECT_DOUBLE_EQ(ColorShiftDetector::medianShift(one, other), 0.2);
    // Fewer than three bytes give 0, and so do buffers of unequal length.
    EXPECT_EQ(ColorShiftDetector::medianShift(two, twoMore), 0);
    EXPECT_EQ(ColorShiftDetector::medianShift(one, a), 0);
}

TEST(ColorShiftDetector, ShiftsKeepTheirDistance) {
    struct Case {
        std::vector<double> shifts;
        std::vector<int64_t> times;
        int64_t duration;
        std::vector<int64_t> steps;
    } cases[] = {
        {{0, 0.012}, {0, 250'000}, 1'000'000, {250'000}},
        {{0, 0.0119}, {0, 250'000}, 1'000'000, {}},
        {{0, 0.5}, {0, 249'999}, 1'000'000, {}},
        {{0, 0.5}, {0, 750'000}, 1'000'000, {750'000}},
        {{0, 0.5}, {0, 750'001}, 1'000'000, {}},
        {{0, 0.5, 0.5}, {0, 300'000, 500'000}, 2'000'000, {300'000}},
        {{0, 0.5, 0.5, 0.5}, {0, 300'000, 500'000, 550'000}, 2'000'000, {300'000, 550'000}},
        {{0.9}, {0}, 1'000'000, {}},
        // Only the shorter list counts.
        {{0, 0.5, 0.5}, {0, 300'000}, 2'000'000, {300'000}},
    };
    // A shift counts from 0.012 up and must lie at least 250 000 µs from the start, from the end
    // and from the shift kept before it, so 500 000 falls 200 000 after 300 000 and is dropped.
    for (const auto& c : cases) EXPECT_EQ(ColorShiftDetector::shiftTimes(c.shifts, c.times, c.duration), c.steps);
}

TEST(ColorShiftDetector, TakesCutScenesAtTheirShifts) {
    const std::vector<SceneSpan> scene{{0, 2'000'000, 0.7}};
    // The later piece of a cut scene gets 1.0 as its third value; a shift 100 000 µs before the
    // end leaves the scene whole.
    EXPECT_EQ(ColorShiftDetector::takes(scene, std::vector<int64_t>{1'000'000}),
              (std::vector<SceneSpan>{{0, 1'000'000, 0.7}, {1'000'000, 2'000'000, 1.0}}));
    EXPECT_EQ(ColorShiftDetector::takes(scene, std::vector<int64_t>{1'900'000}), scene);
    const std::vector<SceneSpan> two{{0, 2'000'000, 1}, {2'000'000, 5'000'000, 0.6}};
    EXPECT_EQ(ColorShiftDetector::takes(two, std::vector<int64_t>{3'000'000}),
              (std::vector<SceneSpan>{{0, 2'000'000, 1}, {2'000'000, 3'000'000, 0.6}, {3'000'000, 5'000'000, 1.0}}));
    EXPECT_TRUE(ColorShiftDetector::takes({}, std::vector<int64_t>{1}).empty());
}

TEST(ColorTakeSummary, MediansOfNamesSeenInMostFrames) {
    std::map<std::string, std::vector<double>> values{{"a", {3, 1, 2}}, {"b", {4, 1, 3, 2}}, {"c", {}}};
    // A name is kept when its values outnumber half the frames, so a's 3 of 6 are dropped; b's
    // even count gives the upper middle, 3.
    EXPECT_EQ(ColorTakeSummary::medians(values, 6), (std::map<std::string, double>{{"b", 3}}));
    EXPECT_EQ(ColorTakeSummary::medians(values, 4), (std::map<std::string, double>{{"a", 2}, {"b", 3}}));
}
