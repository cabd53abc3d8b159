/*
 * Tests for the frame grid that turns microsecond times into output frames and back, for the
 * source table of presentation times and its tick and microsecond conversions, and for
 * frame-timing tallies. The grid cases check the timescale and frame length derived from a rate,
 * rounding of times to frames, exact wide arithmetic and refused rates. The table cases check
 * nearest and on-screen frame lookups, rounding, the middle of a frame and a measured rate. The
 * tally cases check late-frame counting, merging and reporting only what is new.
 */
#include "Core/Timeline/FrameGrid.hpp"
#include "korvel-engine/FrameTimings.hpp"
#include "Core/Timeline/PTSTable.hpp"
#include "Core/Time.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

using namespace korvel;

// At 30 fps the grid has 30000 ticks a second and 1000 a frame; at 30000/1001 the numerator is the
// timescale and a frame is 1001 ticks.
TEST(FrameGrid, TimescaleFollowsTheRate) {
    struct Case { FrameRate fps; int32_t timescale; int64_t ticks; };
    for (auto c : {Case{{30, 1}, 30000, 1000}, Case{{60000, 1001}, 60000, 1001}, Case{{30000, 1001}, 30000, 1001},
                   Case{{25, 1}, 25000, 1000}}) {
        FrameGrid g(c.fps);
        EXPECT_EQ(g.timescale, c.timescale);
        EXPECT_EQ(g.ticksPerFrame, c.ticks);
    }
    EXPECT_DOUBLE_EQ(FrameGrid({25, 1}).frameDurationSeconds(), 0.04);
}

// A 30 fps frame is 33333.3 µs, so 16666 µs is under half a frame and gives frame 0, while 16667
// gives 1; at 25 fps 20000 µs is exactly half and rounds up.
TEST(FrameGrid, RoundsHalvesUpInIntegers) {
    struct Case { FrameRate fps; int64_t us; int64_t frame; };
    for (auto c : {Case{{30, 1}, 0, 0}, Case{{30, 1}, 16666, 0}, Case{{30, 1}, 16667, 1},
                   Case{{25, 1}, 20000, 1}, Case{{25, 1}, 19999, 0}, Case{{30000, 1001}, 1001000, 30},
                   Case{{30, 1}, 3600000000, 108000}}) {
        EXPECT_EQ(FrameGrid(c.fps).frame(c.us), c.frame) << c.us;
        EXPECT_EQ(FrameGrid(c.fps).frameCount(c.us), c.frame) << c.us;
    }
    FrameGrid g({30, 1});
    // frameContaining does not round to the nearest frame: frame 1 starts at us(1) = 33333, so
    // 33332 is still frame 0.
    EXPECT_EQ(g.frameContaining(33332), 0);
    EXPECT_EQ(g.frameContaining(33333), 1);
    EXPECT_EQ(g.us(1), 33333);
    EXPECT_EQ(g.us(2), 66667);
    EXPECT_EQ(FrameGrid({30000, 1001}).us(30), 1001000);
}

TEST(FrameGrid, WideProductsAreExactAndOutOfRangeIsRefused) {
    FrameGrid g({30, 1});
    // 2·us·num passes 2^63 on the way; the frame itself fits.
    int64_t us = int64_t{1} << 61;
    // The expected values use 128-bit arithmetic: the nearest frame is (2·us·30 + 10^6) /
    // (2·10^6), and the containing frame takes the middle of the microsecond, 2·us + 1.
    EXPECT_EQ(g.frame(us), static_cast<int64_t>((static_cast<__int128>(2) * us * 30 + 1000000) / 2000000));
    EXPECT_EQ(g.frameContaining(us), static_cast<int64_t>((static_cast<__int128>(2) * us + 1) * 30 / 2000000));
    // The start of a frame that far out is not a 64-bit microsecond count.
    EXPECT_THROW(g.us(int64_t{1} << 60), TimeOverflow);
    // A denominator of INT64_MAX makes the frame start too large to hold.
    EXPECT_THROW(FrameGrid({30, INT64_MAX}).us(INT64_MAX), TimeOverflow);
}

// Refused: zero or negative parts, 3000000 fps and a numerator past INT32_MAX; 2147483 fps is
// accepted, and times 1000 it still fits in 32 bits while 3000000 does not.
TEST(FrameGrid, RefusesRatesWithoutAGrid) {
    for (FrameRate fps : {FrameRate{0, 1}, FrameRate{30, 0}, FrameRate{-30, 1}, FrameRate{3000000, 1},
                          FrameRate{int64_t{INT32_MAX} + 1, 1001}, FrameRate{INT64_MAX, 1}}) {
        EXPECT_THROW(FrameGrid{fps}, TimeOverflow) << fps.num << "/" << fps.den;
    }
    EXPECT_NO_THROW(FrameGrid({2147483, 1}));
}

// 500 ticks lies halfway between 0 and 1000 and goes to index 0; times beyond either end clamp to
// the first or last index. 33334 µs is 1000.02 ticks, so index 1.
TEST(PTSTable, NearestIndexTiesGoEarlier) {
    PTSTable t(30000, {0, 1000, 2000}, 3000);
    struct Case { int64_t ticks; int64_t index; };
    for (auto c : {Case{500, 0}, Case{501, 1}, Case{5000, 2}, Case{-7, 0}, Case{1500, 1}, Case{INT64_MAX, 2},
                   Case{INT64_MIN, 0}}) {
        EXPECT_EQ(t.nearestIndex(c.ticks), c.index) << c.ticks;
    }
    EXPECT_EQ(PTSTable(30000, {7}, 1000).nearestIndex(9999), 0);
    EXPECT_EQ(t.nearestIndexToUs(33334), 1);
}

// The on-screen index is the last picture starting at or before the tick, and index 0 before the
// first.
TEST(PTSTable, IndexOnScreen) {
    PTSTable t(30000, {0, 1000}, 2000);
    EXPECT_EQ(t.indexOnScreen(999), 0);
    EXPECT_EQ(t.indexOnScreen(1000), 1);
    EXPECT_EQ(t.indexOnScreen(-5), 0);
    EXPECT_EQ(PTSTable(30000, {0, 1000, 2000, 3000}, 4000).indexOnScreen(2999), 2);
}

// A frame's time as the engine answers it (whole microseconds, halves away
// from zero), sent back, names that frame on every clock; a microsecond
// before it names the frame before, and an instant inside a frame of a
// coarse clock is still that frame's.
TEST(PTSTable, AnsweredTimesNameTheirFrames) {
    struct Clock {
        const char* what;
        int32_t timescale;
        std::vector<int64_t> pattern; // ticks between frames, repeated
    } clocks[] = {
        {"29.97 fps at 30000", 30000, {1001}},
        {"30 fps at 15360", 15360, {512}},
        {"29.97 fps at 90000", 90000, {3003}},
        {"29.97 fps at 1000", 1000, {33, 34, 33}},
        {"23.976 fps at 24000", 24000, {1001}},
        {"10 fps at 10", 10, {1}},
    };
    for (const auto& c : clocks) {
        std::vector<int64_t> pts{0};
        // Builds 120 times from the repeating step pattern; the end is one first step past the
        // last.
        for (size_t i = 0; pts.size() < 120; ++i) pts.push_back(pts.back() + c.pattern[i % c.pattern.size()]);
        const PTSTable t(c.timescale, pts, pts.back() + c.pattern[0]);
        for (int64_t i = 0; i < t.count(); ++i) {
            // Each frame's time rounded to microseconds must name that frame, and one microsecond
            // earlier the frame before, never below 0.
            const int64_t answered = t.us(pts[static_cast<size_t>(i)]);
            EXPECT_EQ(t.indexOnScreenAtUs(answered), i) << c.what << ", frame " << i;
            EXPECT_EQ(t.indexOnScreenAtUs(answered - 1), std::max<int64_t>(0, i - 1)) << c.what << ", frame " << i;
        }
        EXPECT_EQ(t.indexOnScreenAtUs(INT64_MIN), 0) << c.what;
        EXPECT_EQ(t.indexOnScreenAtUs(INT64_MAX), t.count() - 1) << c.what;
    }
    // An AVI at 10 fps: 10.05 s is frame 100's, not rounded to frame 101's tick.
    std::vector<int64_t> tenths(120);
    for (size_t i = 0; i < tenths.size(); ++i) tenths[i] = static_cast<int64_t>(i);
    // A clock of 10 ticks a second: 10.05 s is tick 100.5, still frame 100's, and frame 101 starts
    // at 10.1 s.
    const PTSTable avi(10, tenths, 120);
    EXPECT_EQ(avi.indexOnScreenAtUs(10'050'000), 100);
    EXPECT_EQ(avi.indexOnScreenAtUs(10'099'999), 100);
    EXPECT_EQ(avi.indexOnScreenAtUs(10'100'000), 101);
    // The times that a 29.97 clip rounds down: 66 733 µs is frame 2's.
    const PTSTable ntsc(30000, {0, 1001, 2002, 3003}, 4004);
    EXPECT_EQ(ntsc.indexOnScreenAtUs(66'733), 2);
    EXPECT_EQ(ntsc.indexOnScreenAtUs(66'732), 1);
    EXPECT_EQ(PTSTable(30000, {5}, 1000).indexOnScreenAtUs(-1), 0);
}

TEST(PTSTable, ConversionsRoundHalvesAwayFromZero) {
    // 3003 ticks at 90000 is 33366.7 µs, so 33367.
    PTSTable t(90000, {3003}, 6006);
    EXPECT_EQ(t.us(3003), 33367);
    EXPECT_EQ(t.firstPtsUs(), 33367);
    EXPECT_EQ(PTSTable().firstPtsUs(), 0);
    EXPECT_EQ(PTSTable(2, {}, 0).us(1), 500000);
    EXPECT_EQ(PTSTable(2, {}, 0).us(-1), -500000);
    // 1500 µs at 1000 ticks a second is 1.5 ticks, rounded away from zero to 2 and −2.
    EXPECT_EQ(PTSTable(1000, {}, 0).ticks(1500), 2);
    EXPECT_EQ(PTSTable(1000, {}, 0).ticks(-1500), -2);
    EXPECT_THROW(PTSTable(1000, {}, 0).us(INT64_MAX), TimeOverflow);
}

TEST(PTSTable, MiddleOfFrame) {
    // Half of 1001 ticks truncates to 500; an empty table gives 0.
    EXPECT_EQ(PTSTable(30000, {0}, 1001).middleOfFrameTicks(), 500);
    EXPECT_EQ(PTSTable(30000, {0, 1001, 2002}, 3003).middleOfFrameTicks(), 500);
    EXPECT_EQ(PTSTable(30000, {}, 0).middleOfFrameTicks(), 0);
}

TEST(PTSTable, MeasuredFrameRate) {
    auto table = [](int64_t step, int count) {
        std::vector<int64_t> pts;
        for (int i = 0; i < count; ++i) pts.push_back(i * step);
        return PTSTable(30000, pts, count * step);
    };
    // 301 times with a step of 1001 at 30000 give 30000/1001; steps of 1500 and 1250 give 20 and
    // 24 fps. One time or a repeated time gives no rate.
    EXPECT_EQ(table(1001, 301).measuredFrameRate(), (FrameRate{30000, 1001}));
    EXPECT_EQ(table(1000, 301).measuredFrameRate(), (FrameRate{30, 1}));
    EXPECT_EQ(table(1500, 301).measuredFrameRate(), (FrameRate{20, 1}));
    EXPECT_EQ(table(1250, 301).measuredFrameRate(), (FrameRate{24, 1}));
    EXPECT_EQ(table(1000, 1).measuredFrameRate(), std::nullopt);
    EXPECT_EQ(PTSTable(30000, {5, 5}, 6).measuredFrameRate(), std::nullopt);
}

TEST(FrameTimings, NotesAndAdds) {
    // 40 ms is over the 33.3 ms budget, so one frame is late; adding keeps this tally's budget,
    // sums the frames and takes the slowest.
    FrameTimings t(33.3);
    t.note(10);
    t.note(40);
    EXPECT_EQ(t.frames, 2);
    EXPECT_EQ(t.late, 1);
    EXPECT_DOUBLE_EQ(t.slowestMilliseconds, 40);
    EXPECT_DOUBLE_EQ(t.meanMilliseconds(), 25);
    EXPECT_DOUBLE_EQ(FrameTimings(1).meanMilliseconds(), 0);
    FrameTimings other(99);
    other.note(50);
    t.add(other);
    EXPECT_EQ(t.frames, 3);
    EXPECT_EQ(t.late, 1);
    EXPECT_DOUBLE_EQ(t.slowestMilliseconds, 50);
    EXPECT_DOUBLE_EQ(t.frameMilliseconds, 33.3);
}

TEST(FramesOfARun, ReportsOnlyWhatIsNew) {
    FramesOfARun run;
    FrameTimings a(10);
    a.note(5);
    // A tally already reported, or an empty one, gives nothing.
    EXPECT_EQ(run.note(a, false), a);
    EXPECT_EQ(run.note(a, false), std::nullopt);
    EXPECT_EQ(run.note(FrameTimings(10), false), std::nullopt);

    FramesOfARun parts;
    parts.note(a, true);
    FrameTimings b(10);
    b.note(20);
    // After a note flagged true, the next note reports both tallies together: 2 frames, 25 ms, and
    // only the 20 ms frame late against 10 ms.
    auto told = parts.note(b, false);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->frames, 2);
    EXPECT_EQ(told->late, 1);
    EXPECT_DOUBLE_EQ(told->totalMilliseconds, 25);
    EXPECT_DOUBLE_EQ(told->slowestMilliseconds, 20);
}
