/*
 * Checks SW::part, which builds the window-relative record of one frame window of a segment. Every
 * test starts from a shared Scene: a one-second outgoing clip "o", then "a" from frame 30 entering
 * with a 10-frame transition, at 30 fps over 300 frames. Each test narrows or extends the Scene's
 * plan or timeline, calls part for a window, and reads what it recorded: transition, framing,
 * overlays, text, colour steps, background, or the canonical text whose hash keys a cached window.
 * Times in the record count from the window's start, and sources appear by the content hash from
 * the Sources map.
 */
#include "Core/Digest.hpp"
#include "Core/Protocol/Engine.hpp"
#include "Core/Windows/SegmentWindowPart.hpp"
#include "tests/core/plan/PlanFixtures.hpp"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::fixtures;
namespace SW = korvel::SegmentWindows;

namespace {

// Shared engine identifier handed to every part call in this file.
const std::string engine = Engine::renderId(1);

// Outgoing segment 0 ..< 30 of "o", then "a" from frame 30 with a 10-frame
// transition, an overlay of "v" and a background with an asset fill "f".
struct Scene {
    RenderPlan plan = fixtures::plan(10000000);
    ResolvedTimeline timeline;
    // Maps each asset id to its path and content hash; records name sources by the hash, so tests
    // compare against the "hash-" strings.
    SW::Sources sources{{"o", {"/o.mp4", "hash-o"}}, {"a", {"/a.mp4", "hash-a"}},
                        {"v", {"/v.mp4", "hash-v"}}, {"f", {"/f.png", "hash-f"}}};

    Scene() {
        timeline.grid = FrameGrid({30, 1});
        timeline.frameCount = 300;
        ResolvedSegment out;
        out.assetId = "o";
        out.firstFrame = 0;
        out.endFrame = 30;
        out.timescale = 30000;
        out.srcEndTicks = 30000;
        // Outgoing framing: centre x moves from 0.5 to 0.3 and scale from 1 to 2 over the first
        // 1.5 s.
        out.transform.keyframes = {keyframe(0, 0.5, 0.5, 1.0), keyframe(1500000, 0.3, 0.5, 2.0)};
        ResolvedSegment in;
        in.assetId = "a";
        in.firstFrame = 30;
        in.endFrame = 300;
        // Source starts at 3 s (90000 ticks at timescale 30000), so each 30 fps frame advances
        // 1000 ticks.
        in.srcStartTicks = 90000;
        in.timescale = 30000;
        in.transform.keyframes = {keyframe(1000000, 0.5, 0.5, 1.0), keyframe(3000000, 0.7, 0.5, 2.0)};
        // Ten-frame transition into "a"; the record repeats the last two values as tailStartTicks
        // and tailEndTicks.
        in.transition = ResolvedTransition{TransitionStyle::fast, 10, 0, 30000, 40000};
        timeline.segments = {out, in};
    }

    SW::Part part(FrameRange frames, RenderVariant variant = RenderVariant::after, const SW::Mattes& mattes = {}) const {
        // Every window in these tests belongs to segment 1, "a"; mattes and variant are passed
        // straight through.
        return SW::part(frames, timeline.segments[1], plan, timeline, sources, mattes, variant, engine);
    }
};

ResolvedOverlay overlayOver(int64_t first, int64_t end) {
    ResolvedOverlay o;
    o.assetId = "v";
    o.role = VideoOverlayRole::logo;
    o.firstFrame = first;
    o.endFrame = end;
    // Overlay source ticks 0 ..< 1000; OverlayStartedBeforeTheWindow reads its srcStartTicks from
    // this range.
    o.srcTicks = TickRange{0, 1000};
    o.timescale = 30000;
    o.rect = {0.1, 0.1, 0.2, 0.2};
    o.opacity = 0.8;
    o.matteKey = "m-v";
    return o;
}

} // namespace

TEST(SegmentWindowPart, TransitionWhileTheWindowStartsInsideIt) {
    Scene s;
    auto p = s.part({35, 90});
    ASSERT_TRUE(p.transition);
    // Window start 35 is five frames into the transition that began at frame 30.
    EXPECT_EQ(p.transition->startedFramesAgo, 5);
    EXPECT_EQ(p.transition->frames, 10);
    EXPECT_EQ(p.transition->outgoing, "hash-o");
    EXPECT_EQ(p.transition->tailStartTicks, 30000);
    EXPECT_EQ(p.transition->tailEndTicks, 40000);
    // The outgoing framing as seen from the window: 1 166 667 .. 3 000 000 µs.
    ASSERT_EQ(p.transition->transform.size(), 3u);
    // Frame 35 is 1 166 667 µs. The first keyframe is the outgoing framing interpolated there,
    // with scale 1 + 1166667/1500000. The outgoing second keyframe lands at 1500000 − 1166667 =
    // 333333, and a held copy sits at the window end, 3 000 000 − 1 166 667.
    EXPECT_EQ(p.transition->transform[0].outUs, 0);
    EXPECT_NEAR(p.transition->transform[0].scale, 1.0 + 1166667.0 / 1500000.0, 1e-12);
    EXPECT_EQ(p.transition->transform[1], keyframe(333333, 0.3, 0.5, 2.0));
    EXPECT_EQ(p.transition->transform[2], keyframe(1833333, 0.3, 0.5, 2.0));
    // A window starting at frame 40 = 30 + 10 begins after the transition ends, so none is
    // recorded.
    EXPECT_FALSE(s.part({40, 90}).transition);
    // 90000 + 5 frames × 1000 ticks; frames is 90 − 35.
    EXPECT_EQ(p.srcStartTicks, 95000);
    EXPECT_EQ(p.frames, 55);
}

TEST(SegmentWindowPart, RelativeFramingOfTheSegment) {
    Scene s;
    auto p = s.part({60, 120});  // 2 000 000 ..< 4 000 000 µs
    // At 2 000 000 µs, halfway between the keyframes at 1 s and 3 s, x is 0.6 and scale is 1.5.
    // The 3 s keyframe lands at 1 000 000, and a held copy closes the window at its 2 000 000 µs
    // length.
    std::vector<TransformKeyframe> expected{keyframe(0, 0.6, 0.5, 1.5), keyframe(1000000, 0.7, 0.5, 2.0),
                                            keyframe(2000000, 0.7, 0.5, 2.0)};
    EXPECT_EQ(p.transform, expected);
}

TEST(SegmentWindowPart, PlainCutRecordsNoTransitionOverlaysOrFraming) {
    Scene s;
    s.timeline.overlays = {overlayOver(30, 100)};
    // The before variant records no overlay, transition or framing, even though an overlay covers
    // the window and the segment has framing.
    auto p = s.part({30, 90}, RenderVariant::before);
    EXPECT_FALSE(p.transition);
    EXPECT_TRUE(p.overlays.empty());
    EXPECT_TRUE(p.transform.empty());
    EXPECT_EQ(p.variant, RenderVariant::before);
}

TEST(SegmentWindowPart, OverlayStartedBeforeTheWindow) {
    Scene s;
    // 150..160 lies past the window and is dropped; the other two keep their listed order and are
    // clipped to 60 ..< 120.
    s.timeline.overlays = {overlayOver(50, 150), overlayOver(150, 160), overlayOver(100, 130)};
    auto p = s.part({60, 120});
    ASSERT_EQ(p.overlays.size(), 2u);
    // The first overlay began 10 frames before the window; 100 is a tenth of its 1000-tick source
    // range, as 10 is of its 100 frames.
    EXPECT_EQ(p.overlays[0].srcStartTicks, 100);
    EXPECT_EQ(p.overlays[0].framesFromWindowStart, 0);
    EXPECT_EQ(p.overlays[0].frames, 60);
    EXPECT_EQ(p.overlays[0].source, "hash-v");
    EXPECT_EQ(p.overlays[0].matteKey, "m-v");
    EXPECT_EQ(p.overlays[1].srcStartTicks, 0);
    // The third overlay starts 40 frames in and is cut at the window end, 120 − 100 = 20 frames;
    // it began inside the window, so it starts at source tick 0.
    EXPECT_EQ(p.overlays[1].framesFromWindowStart, 40);
    EXPECT_EQ(p.overlays[1].frames, 20);
    // Without a source tick range, the start tick is left unset.
    s.timeline.overlays[0].srcTicks.reset();
    EXPECT_EQ(s.part({60, 120}).overlays[0].srcStartTicks, std::nullopt);
}

TEST(SegmentWindowPart, TextIsRelativeAndNamelessAndKeepsOnlyRunningEntrances) {
    Scene s;
    TextEntrance pop;
    pop.durationUs = 300000;
    pop.fade.durationUs = 200000;
    // The entrance lasts 300 000 µs, so an item that began less than that before the window is
    // still entering.
    s.plan.textEntrances = std::map<std::string, TextEntrance>{{"pop", pop}};
    TextItem title = caption("title", 1000000, 5000000);
    title.role = TextRole::title;
    title.entrance = "pop";
    title.lines[0].runs = {TextRun{"big", 1000000, 5000000, true, 500000},
                           TextRun{"news", 1400000, 5000000, false, 1400000}};
    s.plan.textItems = {title};

    // Still fading in at 1 100 000 µs: the entrance stays, the item's start is
    // not clamped, run entrances are clamped to one entrance before the window.
    auto arriving = s.part({33, 90});
    ASSERT_EQ(arriving.text.size(), 1u);
    const TextItem& a = arriving.text[0];
    // Ids come out empty, which is why renaming the item at the end leaves canonicalText
    // unchanged.
    EXPECT_EQ(a.id, "");
    EXPECT_EQ(a.entrance, "pop");
    // Window start 33 is 1 100 000 µs. The item start is 1 000 000 − 1 100 000 = −100 000. The
    // first run enters at 500 000 − 1 100 000 = −600 000, clamped to −300 000. The second run
    // enters at 1 400 000 − 1 100 000 = 300 000.
    EXPECT_EQ(a.outStartUs, -100000);
    EXPECT_EQ(a.lines[0].runs[0].outStartUs, 0);
    EXPECT_EQ(a.lines[0].runs[0].enterUs, -300000);
    EXPECT_EQ(a.lines[0].runs[1].enterUs, 300000);
    ASSERT_TRUE(arriving.entrances);
    // While an entrance runs, its definition travels with the record; below, once none runs,
    // entrances is absent.
    EXPECT_EQ(arriving.entrances->at("pop"), pop);

    // Long arrived by 2 s: no entrance, no enterUs, times clamped into the window.
    s.timeline.segments[1].transition.reset();
    auto settled = s.part({60, 120});
    const TextItem& b = settled.text[0];
    EXPECT_EQ(b.entrance, std::nullopt);
    EXPECT_FALSE(settled.entrances);
    EXPECT_EQ(b.outStartUs, 0);
    // The item ends at 5 s, 3 s after the window start, so its end is clamped to the window's 2
    // 000 000 µs length.
    EXPECT_EQ(b.outEndUs, 2000000);
    EXPECT_EQ(b.lines[0].runs[1].outStartUs, 0);
    EXPECT_EQ(b.lines[0].runs[1].enterUs, std::nullopt);

    // Outside the window: left out.
    EXPECT_TRUE(s.part({150, 210}).text.empty());
    // Ids never reach the record.
    s.plan.textItems[0].id = "other";
    EXPECT_EQ(s.part({60, 120}).canonicalText(), settled.canonicalText());
}

TEST(SegmentWindowPart, ColourStepsCoverTheWindow) {
    Scene s;
    // Each look gives a start and an end, with null for an open side. The first spans everything,
    // the second starts at 2.5 s, and the third ends at 1 s, before the window at 2 s.
    s.plan.colorStack = {look(std::nullopt, std::nullopt), look(2500000, std::nullopt), look(std::nullopt, 1000000)};
    auto p = s.part({60, 120});
    ASSERT_EQ(p.color.size(), 2u);
    EXPECT_EQ(p.color[0].outStartUs, 0);
    EXPECT_EQ(p.color[0].outEndUs, 2000000);
    EXPECT_EQ(p.color[1].outStartUs, 500000);
    EXPECT_EQ(p.color[1].outEndUs, 2000000);
}

TEST(SegmentWindowPart, BackgroundOnlyWithTheSegmentsOwnMatte) {
    Scene s;
    // Background over 3–9 s with fill asset "f" and matte key "m"; its frames are 90 ..< 270.
    s.plan.background = PlanBackground{BackgroundFill{BackgroundFill::Asset{"f"}}, "m", 3000000, 9000000};
    s.timeline.backgroundFrames = FrameRange{90, 270};
    auto p = s.part({60, 120});
    ASSERT_TRUE(p.background);
    EXPECT_EQ(p.background->fillSource, "hash-f");
    // Relative to window 60 ..< 120, it runs from 90 − 60 = 30 to the window's length, 60.
    EXPECT_EQ(p.background->startFrame, 30);
    EXPECT_EQ(p.background->endFrame, 60);
    // With a matte supplied under "m", the background is kept when the matte names the segment's
    // asset "a" and dropped when it names "z".
    EXPECT_TRUE(s.part({60, 120}, RenderVariant::after, {{"m", {"a", "/m.mov", std::nullopt}}}).background);
    EXPECT_FALSE(s.part({60, 120}, RenderVariant::after, {{"m", {"z", "/m.mov", std::nullopt}}}).background);
    // Frames 270 ..< 300 lie past the background's end frame.
    EXPECT_FALSE(s.part({270, 300}).background);
}

// Every cached window is found by this record's hash: a record written
// differently makes every user's cache stale.
TEST(SegmentWindowPart, RecordOfAFullWindowIsPinned) {
    Scene s;
    TextEntrance pop;
    pop.durationUs = 300000;
    s.plan.textEntrances = std::map<std::string, TextEntrance>{{"pop", pop}};
    TextItem title = caption("title", 1000000, 5000000);
    title.entrance = "pop";
    title.lines[0].runs = {TextRun{"big", 1000000, 5000000, true, 500000}};
    s.plan.textItems = {title};
    s.plan.colorStack = {look(std::nullopt, std::nullopt), look(1100000, 2500000)};
    s.plan.background = PlanBackground{BackgroundFill{BackgroundFill::Asset{"f"}}, "m", 0, 9000000};
    s.timeline.backgroundFrames = FrameRange{0, 270};
    s.timeline.overlays = {overlayOver(20, 100)};
    // Window 33 ..< 90 sits inside the transition, with an entrance, a grade, a background and an
    // overlay all present, so the pinned hash covers each kind of field.
    EXPECT_EQ(Digest::sha256(s.part({33, 90}).canonicalText()),
              "eb283e46740c80a28c336ca5ea3e8f4cfbebed00b05198db59006e2874aec438");
}

TEST(SegmentWindowPart, MissingSourcesInOrder) {
    Scene s;
    s.timeline.overlays = {overlayOver(30, 100)};
    s.plan.background = PlanBackground{BackgroundFill{BackgroundFill::Asset{"f"}}, "m", 0, 9000000};
    s.timeline.backgroundFrames = FrameRange{0, 270};
    SW::Sources all = s.sources;
    s.sources.clear();
    // Sources start empty and are restored one at a time, so each call fails on the next id part
    // looks up: the outgoing clip, the overlay, the background fill, then the segment's own
    // source.
    for (const char* id : {"o", "v", "f", "a"}) {
        try {
            s.part({30, 90});
            ADD_FAILURE() << "needs " << id;
        } catch (const TimelineError& e) {
            EXPECT_EQ(e, TimelineError::missingSource(id));
        }
        s.sources[id] = all[id];
    }
    EXPECT_NO_THROW(s.part({30, 90}));
}

// A clip laid past its picture's end holds its last picture there, so the
// pictures of its first window, and that window's record, stay as they are
// however far past the end it runs.
TEST(SegmentWindowPart, AClipLaidPastItsPictureKeepsItsWindows) {
    const SW::Sources sources{{"a", {"/a.mp4", "hash-a"}}};
    struct Window {
        std::string record;
        std::vector<int64_t> pictures;
    };
    auto firstWindow = [&](int64_t outEndUs) {
        RenderPlan p = fixtures::plan(outEndUs);
        // One segment of "a" from source 0 that fills the plan up to outEndUs.
        p.segments = {segment("a", 0, 0, outEndUs)};
        // Seven seconds of pictures at 30 fps.
        ResolvedTimeline t(p, {{"a", table(30000, 1000, 210)}}, {});
        Window w{SW::part({0, 60}, t.segments.at(0), p, t, sources, {}, RenderVariant::after, engine).canonicalText(), {}};
        // Source picture times for the window's 60 frames, from the timeline's frame-to-source
        // lookup.
        for (int64_t f = 0; f < 60; ++f) w.pictures.push_back(t.sourceFrame(f).value().ptsTicks);
        return w;
    };
    const Window fits = firstWindow(7'000'000);
    // 7 000 000 µs exactly fits the 210 pictures; each longer end runs past them.
    for (int64_t end : {7'033'333, 8'000'000, 20'000'000}) {
        const Window longer = firstWindow(end);
        EXPECT_EQ(longer.pictures, fits.pictures) << end;
        EXPECT_EQ(longer.record, fits.record) << end;
    }
}
