// Finding the captions and grades near a window without looking at all of them.

#include "Core/Windows/TimeIndex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

using namespace korvel::SegmentWindows;

TEST(TimeIndex, FindsWhatTouchesAStretchInPlanOrder) {
    // Out of order, one long, one open at both ends, one empty (found where it
    // lies strictly inside, as the windows' own test has it).
    const TimeIndex index({{500, 700}, {0, 100}, {100, 200}, {50, 1000}, {INT64_MIN, INT64_MAX}, {300, 300}});
    struct Case {
        int64_t from, to;
        std::vector<size_t> found;
    };
    const Case cases[] = {
        {0, 100, {1, 3, 4}},       {100, 101, {2, 3, 4}}, {99, 100, {1, 3, 4}}, {200, 500, {3, 4, 5}},
        {250, 350, {3, 4, 5}},        {699, 2000, {0, 3, 4}}, {1000, 2000, {4}},    {-10, 0, {4}},
        {300, 301, {3, 4}},         {INT64_MIN, INT64_MAX, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(index.touching(c.from, c.to), c.found) << c.from << " " << c.to;
    EXPECT_TRUE(TimeIndex({}).touching(0, 10).empty());
}

TEST(TimeIndex, AgreesWithLookingAtEveryItem) {
    std::mt19937_64 random(7);
    std::vector<TimeIndex::Span> spans;
    for (int i = 0; i < 400; ++i) {
        int64_t start = static_cast<int64_t>(random() % 10000);
        spans.push_back({start, start + static_cast<int64_t>(random() % (i % 50 == 0 ? 5000 : 200))});
    }
    const TimeIndex index(spans);
    for (int q = 0; q < 300; ++q) {
        int64_t from = static_cast<int64_t>(random() % 11000), to = from + static_cast<int64_t>(random() % 300);
        std::vector<size_t> expected;
        for (size_t i = 0; i < spans.size(); ++i)
            if (spans[i].startUs < to && from < spans[i].endUs) expected.push_back(i);
        EXPECT_EQ(index.touching(from, to), expected) << from << " " << to;
    }
}

// A plan of n cuts with n captions: asking for each cut's stretch looks at a
// few captions per cut, not at every caption for every cut.
TEST(TimeIndex, WalkingAPlanLooksAtEachItemAFewTimes) {
    for (int64_t n : {1000, 20000}) {
        std::vector<TimeIndex::Span> captions;
        for (int64_t i = 0; i < n; ++i) captions.push_back({i * 360, i * 360 + 300});
        const TimeIndex index(captions);
        size_t found = 0;
        for (int64_t i = 0; i < n; ++i) found += index.touching(i * 360 + 100, i * 360 + 460).size();
        EXPECT_EQ(found, static_cast<size_t>(2 * n - 1));
        EXPECT_LE(index.looked(), static_cast<size_t>(3 * n)) << n;
    }
}
