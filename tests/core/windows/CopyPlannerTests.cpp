/*
 * Tests how copy windows are planned. CopyPlanner merges and subtracts frame ranges, finds the
 * frames that text, grades, overlays, backgrounds or transform keyframes change, and splits the
 * remaining free frames into runs cut at sync samples that lie on the 30 fps grid and stay under
 * the byte cap. PictureCopy decides whether one whole, untouched source may be copied as it is,
 * and whether its pictures fall on the canvas frames. The fixtures describe one 10-second,
 * 30000-timescale segment and key frames 1000 bytes apart.
 */
#include "Core/Windows/CopyPlanner.hpp"
#include "Core/Windows/PictureCopy.hpp"
#include "tests/core/plan/PlanFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvel;
using namespace korvel::fixtures;
using Runs = std::vector<CopyPlanner::Run>;
using Ranges = std::vector<FrameRange>;

namespace {

// A 30 fps output grid, so one output frame is 1000 ticks of a 30000-timescale source.
const FrameGrid grid30({30, 1});

// Frames 0 to 300 taken from source ticks 0 onward; a smaller srcEndTicks makes the segment stop
// before the source's own end.
ResolvedSegment tenSecondSegment(int64_t srcEndTicks = 300000) {
    ResolvedSegment s;
    s.assetId = "a";
    s.firstFrame = 0;
    s.endFrame = 300;
    s.srcStartTicks = 0;
    s.srcEndTicks = srcEndTicks;
    s.timescale = 30000;
    return s;
}

// Key frames at the given ticks, 1000 bytes apart.
CopyableSource syncs(std::vector<int64_t> ticks, int64_t endTicks = 300000) {
    CopyableSource c;
    c.timescale = 30000;
    c.syncTicks = std::move(ticks);
    // Key frame i starts at byte i*1000, so the bytes of a run are the difference between two
    // entries, and the last key frame's tail is measured against totalBytes.
    for (size_t i = 0; i < c.syncTicks.size(); ++i) c.bytesBefore.push_back(static_cast<int64_t>(i) * 1000);
    c.totalBytes = static_cast<int64_t>(c.syncTicks.size()) * 1000;
    c.endTicks = endTicks;
    return c;
}

// Key frames at 0, 30000 and on through 270000, one per second of a 30000-timescale source.
std::vector<int64_t> everySecond() {
    std::vector<int64_t> t;
    for (int64_t i = 0; i < 10; ++i) t.push_back(i * 30000);
    return t;
}

} // namespace

TEST(CopyPlanner, MergeAndSubtract) {
    // Ranges are half-open, so {0,5} and {5,8} touch and join, while the empty {9,9} disappears.
    EXPECT_EQ(CopyPlanner::merged({{5, 8}, {0, 5}, {9, 9}}), (Ranges{{0, 8}}));
    EXPECT_EQ(CopyPlanner::merged({{7, 9}, {0, 2}, {1, 3}}), (Ranges{{0, 3}, {7, 9}}));
    // subtract removes the first list from the second: cutting {2,4} out of {0,10} leaves the two
    // sides.
    EXPECT_EQ(CopyPlanner::subtract({{2, 4}}, {{0, 10}}), (Ranges{{0, 2}, {4, 10}}));
    EXPECT_EQ(CopyPlanner::subtract({{0, 3}, {8, 12}}, {{0, 10}, {11, 20}}), (Ranges{{3, 8}, {12, 20}}));
    EXPECT_EQ(CopyPlanner::subtract({}, {{1, 2}}), (Ranges{{1, 2}}));
    // A removal that covers every frame leaves an empty list, not an empty range.
    EXPECT_EQ(CopyPlanner::subtract({{0, 50}}, {{10, 20}}), Ranges{});
}

TEST(CopyPlanner, EditedFrames) {
    RenderPlan p = plan(10000000);
    p.segments = {segment("a", 0, 0, 10000000)};
    p.textItems = {caption("t", 0, 1000000)};
    ResolvedTimeline t(p, {{"a", table(30000, 1000, 300)}}, {});
    // A caption over 0 to 1 s edits frames 0 to 30 exactly.
    EXPECT_EQ(CopyPlanner::framesEdited(p, t, RenderVariant::after), (Ranges{{0, 30}}));
    p.textItems = {caption("t", 0, 1000001)};
    // One microsecond more reaches into frame 30, and a partly covered frame counts as edited, so
    // the range grows to 31.
    EXPECT_EQ(CopyPlanner::framesEdited(p, t, RenderVariant::after), (Ranges{{0, 31}}));

    p.textItems = {};
    p.colorStack = {look(5000000, std::nullopt)};
    // A look with no end runs to the end of the 300-frame timeline, from frame 150 at 5 s.
    EXPECT_EQ(CopyPlanner::framesEdited(p, t, RenderVariant::after), (Ranges{{150, 300}}));
    p.colorStack = {look(std::nullopt, 100000)};
    // A look with no start begins at frame 0; 100000 µs spans three 30 fps frames.
    EXPECT_EQ(CopyPlanner::framesEdited(p, t, RenderVariant::after), (Ranges{{0, 3}}));

    p.colorStack = {};
    p.videoOverlays = {overlay("a", 0, 1000000, 2000000, 3000000)};
    p.background = PlanBackground{BackgroundFill{BackgroundFill::Gray{}}, "m", 4000000, 5000000};
    ResolvedTimeline withOverlay(p, {{"a", table(30000, 1000, 300)}}, {});
    // The overlay sits at 2 to 3 s, frames 60 to 90, and the background at 4 to 5 s, frames 120 to
    // 150.
    EXPECT_EQ(CopyPlanner::framesEdited(p, withOverlay, RenderVariant::after), (Ranges{{60, 90}, {120, 150}}));
    // For the before variant neither the overlay nor the background counts as an edit.
    EXPECT_EQ(CopyPlanner::framesEdited(p, withOverlay, RenderVariant::before), Ranges{});
}

TEST(CopyPlanner, FramingOfKeyframes) {
    ResolvedSegment s = tenSecondSegment();
    s.endFrame = 90;
    // No keyframes means no framing change, so no frame needs composing.
    EXPECT_TRUE(CopyPlanner::framing(s, grid30).empty());
    s.transform.keyframes = {keyframe(0, 0.5, 0.5, 1.0), keyframe(3000000, 0.5, 0.5, 1.0)};
    // Two keyframes with the same values move nothing, so still no range.
    EXPECT_TRUE(CopyPlanner::framing(s, grid30).empty());
    s.transform.keyframes = {keyframe(0, 0.5, 0.5, 1.0), keyframe(1000000, 0.4, 0.5, 1.2),
                             keyframe(2000000, 0.5, 0.5, 1.0)};
    // The framing changes between 0 and 2 s, and frame 60 at 2 s itself is included, giving 61.
    EXPECT_EQ(CopyPlanner::merged(CopyPlanner::framing(s, grid30)), (Ranges{{0, 61}}));
    s.transform.keyframes = {keyframe(1000000, 0.5, 0.5, 1.1)};
    // A single keyframe at 1 s (frame 30) gives one range before it and one from it to the segment
    // end, overlapping at frame 30.
    EXPECT_EQ(CopyPlanner::framing(s, grid30), (Ranges{{0, 31}, {30, 90}}));
    // A keyframe past the segment gives a reversed range, which merging drops.
    s.transform.keyframes = {keyframe(9000000, 0.5, 0.5, 1.1)};
    EXPECT_EQ(CopyPlanner::merged(CopyPlanner::framing(s, grid30)), (Ranges{{0, 271}}));
}

TEST(CopyPlanner, CutsOnTheFirstSyncSampleOfEveryTwoSeconds) {
    // With a key frame every second, only the first in each two-second stretch is a cut, so each
    // run is 60 frames and 60000 ticks.
    Runs runs = CopyPlanner::split({0, 300}, tenSecondSegment(), syncs(everySecond()), grid30);
    Runs expected{{{0, 60}, {0, 60000}},         {{60, 120}, {60000, 120000}},   {{120, 180}, {120000, 180000}},
                  {{180, 240}, {180000, 240000}}, {{240, 300}, {240000, 300000}}};
    EXPECT_EQ(runs, expected);

    // Not at the source end: the last run ends at the last cut.
    runs = CopyPlanner::split({0, 290}, tenSecondSegment(), syncs(everySecond()), grid30);
    ASSERT_EQ(runs.size(), 5u);
    // Frame 290 falls before the next usable cut, so the run stops at the cut on frame 270.
    EXPECT_EQ(runs.back(), (CopyPlanner::Run{{240, 270}, {240000, 270000}}));
    // Segment shorter than its source: no run up to the source end either.
    runs = CopyPlanner::split({0, 300}, tenSecondSegment(299000), syncs(everySecond()), grid30);
    EXPECT_EQ(runs.back(), (CopyPlanner::Run{{240, 270}, {240000, 270000}}));
    // A free range that starts late begins at the first sync sample in reach.
    runs = CopyPlanner::split({100, 300}, tenSecondSegment(), syncs(everySecond()), grid30);
    EXPECT_EQ(runs.front(), (CopyPlanner::Run{{120, 180}, {120000, 180000}}));
}

TEST(CopyPlanner, SyncSamplesOffTheFrameGridAreNoCuts) {
    // 60300 lies 0.3 frames past frame 60, beyond the quarter-frame tolerance.
    Runs runs = CopyPlanner::split({0, 300}, tenSecondSegment(), syncs({0, 60300, 120000, 180000}), grid30);
    // Without a cut at 60300, the first run reaches the next on-grid key frame at 120000.
    Runs expected{{{0, 120}, {0, 120000}}, {{120, 180}, {120000, 180000}}, {{180, 300}, {180000, 300000}}};
    EXPECT_EQ(runs, expected);
    // With only an off-grid key frame there is no cut to start a run, so none is made.
    EXPECT_TRUE(CopyPlanner::split({0, 300}, tenSecondSegment(), syncs({60300}), grid30).empty());
    // A quarter of a 1000-tick frame is 250 ticks.
    EXPECT_EQ(CopyPlanner::toleranceTicks(syncs({}), grid30), 250);
    CopyableSource ninety;
    ninety.timescale = 90000;
    // At a 90000 timescale a 30000/1001 frame is 3003 ticks; a quarter is 750.75, and the expected
    // 751 is that value rounded up.
    EXPECT_EQ(CopyPlanner::toleranceTicks(ninety, FrameGrid({30000, 1001})), 751);
}

TEST(CopyPlanner, RunsHoldAtMostTheByteCap) {
    for (int64_t extra : {0, 1}) {
        CopyableSource c = syncs({0, 60000});
        // The run from key frame 0 to key frame 60000 holds exactly copyMaxBytes plus extra, so
        // the cap itself passes and one byte more refuses the run.
        c.bytesBefore = {0, SegmentWindows::copyMaxBytes + extra};
        c.totalBytes = c.bytesBefore.back() + 5000;
        auto s = tenSecondSegment(60000);
        s.endFrame = 60;
        Runs runs = CopyPlanner::split({0, 60}, s, c, grid30);
        EXPECT_EQ(runs.size(), extra == 0 ? 1u : 0u) << extra;
    }
    // The tail to the source end is measured against the total.
    for (int64_t extra : {0, 1}) {
        CopyableSource c = syncs({0});
        c.totalBytes = SegmentWindows::copyMaxBytes + extra;
        // With one key frame, the only run goes to the source end and its size is all of
        // totalBytes.
        EXPECT_EQ(CopyPlanner::split({0, 300}, tenSecondSegment(), c, grid30).size(), extra == 0 ? 1u : 0u);
    }
}

TEST(PictureCopy, AllowsOnlyAnUntouchedWholeSource) {
    RenderPlan p = plan(10000000);
    p.canvas.width = 1920;
    p.canvas.height = 1080;
    p.segments = {segment("a", 0, 0, 10000000)};
    ResolvedTimeline t(p, {{"a", table(30000, 1000, 300)}}, {});
    PictureCopy::Source src{1920, 1080, 0, 300000, 30000, 12000000, false, true};
    // Without a target bit rate the source's bit rate is not checked.
    EXPECT_TRUE(PictureCopy::allowed(p, t, src, std::nullopt));
    EXPECT_TRUE(PictureCopy::allowed(p, t, src, 8000000));
    src.bitsPerSecond = 12000001;
    // Against an 8000000 target, 12000000 passes and one bit more is refused.
    EXPECT_FALSE(PictureCopy::allowed(p, t, src, 8000000));
    EXPECT_TRUE(PictureCopy::allowed(p, t, src, std::nullopt));

    struct Case {
        const char* name;
        std::function<void(PictureCopy::Source&, RenderPlan&)> change;
    };
    std::vector<Case> refusals{
        {"HDR", [](auto& s, auto&) { s.isHDR = true; }},
        {"not deliverable", [](auto& s, auto&) { s.isDeliverable = false; }},
        {"times the writer can't carry", [](auto& s, auto&) { s.timesWritable = false; }},
        {"other size", [](auto& s, auto&) { s.displayWidth = 1280; }},
        {"late first frame", [](auto& s, auto&) { s.firstPtsTicks = 1000; }},
        {"other timescale", [](auto& s, auto&) { s.timescale = 600; }},
        {"ends early", [](auto& s, auto&) { s.endTicks = 300501; }},
        // The copy can't write what the pictures don't hold.
        {"pictures end first", [](auto& s, auto&) { s.endTicks = 299499; }},
        {"plan outlasts the segment", [](auto&, auto& p) { p.durationUs = 11000000; }},
        {"black before the segment", [](auto&, auto& p) {
             p.durationUs = 11000000;
             p.segments = {segment("a", 0, 1000000, 11000000)};
         }},
        {"text", [](auto&, auto& p) { p.textItems = {caption("t", 0, 100000)}; }},
        {"grade", [](auto&, auto& p) { p.colorStack = {look(std::nullopt, std::nullopt)}; }},
        {"zoom", [](auto&, auto& p) { p.segments[0].transform.keyframes = {keyframe(0, 0.5, 0.5, 1.5)}; }},
        {"late start", [](auto&, auto& p) { p.segments[0].srcStartUs = 1000000; }},
        {"two segments", [](auto&, auto& p) {
             p.segments[0].outEndUs = 5000000;
             p.segments.push_back(segment("a", 5000000, 5000000, 10000000));
         }},
    };
    for (const auto& c : refusals) {
        // Each refusal starts from a source that passes, so only its one change can cause the
        // refusal.
        PictureCopy::Source s{1920, 1080, 0, 300000, 30000, 1000, false, true};
        // A copy of the plan, so each case's change does not carry into the next.
        RenderPlan q = p;
        c.change(s, q);
        // The timeline is resolved again from the changed plan, because allowed checks the plan
        // and the timeline together.
        ResolvedTimeline tq(q, {{"a", table(30000, 1000, 300)}}, {});
        EXPECT_FALSE(PictureCopy::allowed(q, tq, s, std::nullopt)) << c.name;
    }
    // Within half an output frame of the end passes (half of 1000 ticks, truncated).
    for (int64_t end : {299500, 300500}) {
        // Both ends lie 500 ticks from 300000, half of a 1000-tick output frame.
        PictureCopy::Source s{1920, 1080, 0, end, 30000, 1000, false, true};
        EXPECT_TRUE(PictureCopy::allowed(p, t, s, std::nullopt)) << end;
    }
}

TEST(PictureCopy, CopiesOnlyPicturesOnTheCanvasFrames) {
    auto table = [](int32_t timescale, std::vector<int64_t> pts) {
        // The source ends one tick after its last picture.
        const int64_t end = pts.back() + 1;
        return PTSTable(timescale, std::move(pts), end);
    };
    auto every = [](int64_t step, int count, int64_t from = 0) {
        std::vector<int64_t> pts;
        for (int i = 0; i < count; ++i) pts.push_back(from + i * step);
        return pts;
    };
    std::vector<int64_t> jittered; // 29.97 in milliseconds, as Matroska stores it
    // Each time is i*1001/30 ms rounded, so steps alternate between 33 and 34 yet stay within
    // reach of the 30000/1001 grid.
    for (int i = 0; i < 90; ++i) jittered.push_back(std::llround(i * 1001.0 / 30));
    std::vector<int64_t> varying = every(2, 30);
    // Thirty frames 2 ticks apart, then fifteen 1 tick apart at timescale 60, so the rate changes
    // from 30 to 60 fps partway through.
    for (int i = 0; i < 15; ++i) varying.push_back(60 + i);
    struct Case {
        const char* what;
        PTSTable source;
        FrameRate canvas;
        bool onGrid;
    } cases[] = {
        {"30 on 30", table(15360, every(512, 90)), {30, 1}, true},
        {"30 on 25", table(15360, every(512, 90)), {25, 1}, false},
        {"25 on 30", table(12800, every(512, 75)), {30, 1}, false},
        {"29.97 on 29.97", table(30000, every(1001, 90)), {30000, 1001}, true},
        {"29.97 in milliseconds", table(1000, jittered), {30000, 1001}, true},
        {"29.97 on 30", table(30000, every(1001, 900)), {30, 1}, false},
        {"29.97 on 30, two seconds", table(30000, every(1001, 60)), {30, 1}, false},
        {"23.976 on 24, ten seconds", table(24000, every(1001, 240)), {24, 1}, false},
        {"30 on 29.97, two seconds", table(15360, every(512, 60)), {30000, 1001}, false},
        {"varying", table(60, varying), {30, 1}, false},
        {"starting late", table(15360, every(512, 90, 512)), {30, 1}, true},
    };
    // Only sources whose every picture lands on a canvas frame pass, even when the rates differ by
    // as little as 30 against 29.97.
    for (const auto& c : cases) EXPECT_EQ(PictureCopy::picturesOnGrid(c.source, FrameGrid(c.canvas)), c.onGrid) << c.what;
}
