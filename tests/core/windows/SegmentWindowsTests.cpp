/*
 * Tests SW::frameRanges, which cuts a segment into windows on two-second buckets of its source
 * time. Also tests SW::list, SW::fingerprint and SW::copyRange, which turn those windows into
 * keyed records. A window is either rendered, keyed by the SHA-256 of its canonical record, or
 * copied from the source between key frames, keyed by a "copy:" fingerprint. copyRange returns a
 * copy only when the key it is given matches what the current plan's listing gives for those
 * frames. Helpers resolve a plan for a variant, build its timeline from two ten-second sources,
 * and list it.
 */
#include "Core/Digest.hpp"
#include "Core/Protocol/Engine.hpp"
#include "Core/Windows/SegmentWindows.hpp"
#include "Core/Time.hpp"
#include "tests/core/plan/PlanFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace korvel;
using namespace korvel::fixtures;
namespace SW = korvel::SegmentWindows;
using Ranges = std::vector<FrameRange>;

namespace {

const std::string engine = Engine::renderId(1);
// Content hashes of the two sources; tests swap them to show that keys follow content.
const std::string hashA = Digest::sha256("source a");
const std::string hashB = Digest::sha256("source b");
using Tables = std::map<std::string, PTSTable, std::less<>>;

SW::Sources sourcesAB() { return {{"a", {"/media/a.mp4", hashA}}, {"b", {"/media/b.mp4", hashB}}}; }
// 300 pictures 1000 ticks apart at timescale 30000: ten seconds at 30 fps for each source.
Tables tablesAB() { return {{"a", table(30000, 1000, 300)}, {"b", table(30000, 1000, 300)}}; }

// A segment of "a" with only frames, start tick and speed set, enough for frameRanges.
ResolvedSegment resolvedSegment(int64_t firstFrame, int64_t endFrame, int64_t srcStartTicks, double speed) {
    ResolvedSegment s;
    s.assetId = "a";
    s.firstFrame = firstFrame;
    s.endFrame = endFrame;
    s.srcStartTicks = srcStartTicks;
    s.timescale = 30000;
    s.speed = speed;
    return s;
}

// The walk exactly as written, one two-second bucket at a time.
Ranges naiveFrameRanges(const ResolvedSegment& s, const FrameGrid& grid) {
    // Source start in µs; for example, 105000 ticks at 30000 is 3 500 000.
    int64_t srcStartUs = std::llround(static_cast<double>(s.srcStartTicks) * 1000000.0 / s.timescale);
    std::vector<int64_t> bounds{s.firstFrame};
    // The first bound is the next two-second multiple strictly after the start: 4 000 000 for a
    // 3.5 s start, 2 000 000 for a start at 0.
    for (int64_t off = (srcStartUs / 2000000 + 1) * 2000000;; off += 2000000) {
        // Output µs up to that bound; 500 000 for a 3.5 s start at speed 1, which is frame 15
        // after firstFrame.
        int64_t g = std::llround(static_cast<double>(off - srcStartUs) / s.speed);
        int64_t b = s.firstFrame + grid.frame(g);
        // The last bound is endFrame, even when a bucket overshoots it.
        if (b >= s.endFrame) {
            bounds.push_back(s.endFrame);
            break;
        }
        // Several buckets that land on one frame add a single bound, so no empty range appears.
        if (b > bounds.back()) bounds.push_back(b);
    }
    Ranges out;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) out.push_back({bounds[i], bounds[i + 1]});
    return out;
}

// One source a, every second a key frame, 1000 bytes apart.
SW::Copyables copyableA() {
    CopyableSource c;
    c.timescale = 30000;
    for (int64_t i = 0; i < 10; ++i) {
        // Key frames at 0, 1, …, 9 s in ticks; endTicks closes the source at 10 s, where there is
        // no key frame.
        c.syncTicks.push_back(i * 30000);
        c.bytesBefore.push_back(i * 1000);
    }
    c.totalBytes = 10000;
    c.endTicks = 300000;
    return {{"a", c}};
}

// A plan's listing, kept with the timeline, resolved plan and variant needed to ask copyRange
// about it later.
struct Listed {
    ResolvedTimeline timeline;
    std::vector<SegmentWindow> windows;
    RenderPlan plan; // resolved for the variant
    RenderVariant variant;
};

Listed listed(const RenderPlan& p, RenderVariant variant, const SW::Copyables& copyable = {},
              const SW::Sources& sources = sourcesAB(), const SW::Mattes& mattes = {}) {
    // Timeline and windows are both built from the plan resolved for the variant, and that
    // resolved plan is what the tests compare against.
    RenderPlan resolved = p.resolved(variant);
    ResolvedTimeline t(resolved, tablesAB(), {});
    return {t, SW::list(resolved, t, sources, mattes, variant, engine, copyable), resolved, variant};
}

// What a request for those frames under that key copies, with the plan listed.
std::optional<CopyRange> copyOf(const Listed& l, FrameRange frames, std::string_view key,
                                const SW::Copyables& copyable = copyableA()) {
    // Asks with the listing's own plan, timeline and variant, so a key is judged against what this
    // plan would list.
    return SW::copyRange(frames, key, l.plan, l.timeline, sourcesAB(), {}, l.variant, engine, copyable);
}

Ranges framesOf(const std::vector<SegmentWindow>& windows) {
    Ranges out;
    for (const auto& w : windows) out.push_back({w.firstFrame, w.endFrame});
    return out;
}

std::vector<std::string> keysOf(const std::vector<SegmentWindow>& windows) {
    std::vector<std::string> out;
    for (const auto& w : windows) out.push_back(w.key);
    return out;
}

// A five-second cut of source "a" on a 640 × 360 canvas as the client sends
// it, with the given colour stack and sound, decoded.
RenderPlan decodedCut(const std::string& colorStack, const std::string& audioMix) {
    // Canvas, fps and a 0–5 s segment are fixed; only the colour stack and the audio mix vary.
    return decoded<RenderPlan>(JSONValue::parsing(
        R"({"version":1,"canvas":{"format":"horizontal","width":640,"height":360,"fps":{"num":30,"den":1}},)"
        R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":5000000,"outStartUs":0,"outEndUs":5000000,)"
        R"("speed":1,"transform":{"keyframes":[]},"transitionIn":null}],"videoOverlays":[],"textItems":[],)"
        R"("colorStack":)" + colorStack + R"(,"background":null,"audioMix":)" + audioMix +
        R"(,"timeMap":{"entries":[]},"durationUs":5000000})"));
}

// The windows of a decoded cut, once their keys are checked to be `keys`.
std::vector<SegmentWindow> windowsWithKeys(const RenderPlan& p, const std::vector<std::string>& keys) {
    // Keys are checked before returning, and an empty listing is reported as a failure.
    auto windows = listed(p, RenderVariant::after).windows;
    EXPECT_EQ(keysOf(windows), keys);
    if (windows.empty()) ADD_FAILURE() << "no windows";
    return windows;
}

} // namespace

TEST(SegmentWindows, TwoSecondWindowsOfSourceTime) {
    FrameGrid grid({30, 1});
    struct Case {
        const char* name;
        ResolvedSegment segment;
        Ranges expected;
    };
    // From 3.5 s, the first bucket ends 0.5 s later, at frame 15. At speed 2 each bucket is 1 s of
    // output, 30 frames; at speed 0.5 it is 4 s, 120 frames.
    std::vector<Case> cases{
        {"from zero", resolvedSegment(10, 160, 0, 1.0), {{10, 70}, {70, 130}, {130, 160}}},
        {"from 3.5 s", resolvedSegment(0, 100, 105000, 1.0), {{0, 15}, {15, 75}, {75, 100}}},
        {"on a boundary", resolvedSegment(0, 100, 60000, 1.0), {{0, 60}, {60, 100}}},
        {"speed 2", resolvedSegment(0, 100, 0, 2.0), {{0, 30}, {30, 60}, {60, 90}, {90, 100}}},
        {"speed 0.5", resolvedSegment(0, 150, 0, 0.5), {{0, 120}, {120, 150}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SW::frameRanges(c.segment, grid), c.expected) << c.name;
    }
}

TEST(SegmentWindows, FastSegmentsGiveTheSameWindowsWithoutWalkingEveryBucket) {
    // frameRanges must equal the bucket-by-bucket walk for whole and fractional rates, speeds from
    // slow to very fast, and starts both on and off bucket bounds.
    for (FrameRate fps : {FrameRate{30, 1}, FrameRate{30000, 1001}, FrameRate{24, 1}}) {
        FrameGrid grid(fps);
        for (double speed : {0.3, 1.0, 1.7, 7.0, 61.0, 250.0, 1000.0, 12345.6}) {
            for (int64_t start : {int64_t{0}, int64_t{12345}, int64_t{59999}}) {
                auto s = resolvedSegment(3, 900, start, speed);
                EXPECT_EQ(SW::frameRanges(s, grid), naiveFrameRanges(s, grid)) << speed << " " << start;
            }
        }
    }
    // A speed whose walk would take billions of buckets still answers.
    auto huge = resolvedSegment(0, 108000, 0, 1e9);
    auto ranges = SW::frameRanges(huge, FrameGrid({30, 1}));
    EXPECT_EQ(ranges.size(), 108000u);
    EXPECT_EQ(ranges.back(), (FrameRange{107999, 108000}));
}

TEST(SegmentWindows, RenderWindowsOnlyWithoutCopyableSources) {
    RenderPlan p = plan(5000000);
    p.segments = {segment("a", 0, 0, 5000000)};
    auto l = listed(p, RenderVariant::after);
    // Five seconds from source 0: buckets end at 2 s and 4 s, frames 60 and 120, and the plan's
    // end closes the last window at 150.
    EXPECT_EQ(framesOf(l.windows), (Ranges{{0, 60}, {60, 120}, {120, 150}}));
    for (const auto& w : l.windows) {
        EXPECT_FALSE(w.copy);
        // A render window's key is the SHA-256 of its fingerprint, 64 hex characters. The
        // fingerprint is what SW::fingerprint gives for the same frames asked alone.
        EXPECT_EQ(w.key, Digest::sha256(w.fingerprint));
        EXPECT_EQ(w.key.size(), 64u);
        EXPECT_EQ(w.fingerprint, SW::fingerprint({w.firstFrame, w.endFrame}, p, l.timeline, sourcesAB(), {},
                                                 RenderVariant::after, engine));
    }
    // Windows also carry their output times in µs.
    EXPECT_EQ(l.windows[1].outStartUs, 2000000);
    EXPECT_EQ(l.windows[2].outEndUs, 5000000);
}

TEST(SegmentWindows, FingerprintIsTheCanonicalRecord) {
    RenderPlan p = plan(5000000);
    p.segments = {segment("a", 0, 0, 5000000)};
    auto l = listed(p, RenderVariant::before);
    // The record is one JSON object with keys in alphabetical order. The before variant records no
    // framing, and the source appears as its content hash.
    EXPECT_EQ(l.windows[0].fingerprint,
              R"({"color":[],"engine":"0.1.0.r1","fps":{"den":1,"num":30},"frames":60,"height":1920,)"
              R"("overlays":[],"quality":"preview_1620_h264_16mbps","source":")" +
                  hashA +
                  R"(","speed":1,"srcStartTicks":0,"text":[],"timescale":30000,"transform":[],"variant":"before","width":1080})");
}

TEST(SegmentWindows, KeysFollowContentNotNamesOrPlaces) {
    RenderPlan p = plan(12000000);
    // Source from 1 s, output 0–5 s: buckets end at source 2 s and 4 s, so the windows are 0 ..<
    // 30, 30 ..< 90 and 90 ..< 150.
    p.segments = {segment("a", 1000000, 0, 5000000)};
    p.textItems = {caption("title-1", 500000, 2500000)};
    p.colorStack = {look(std::nullopt, std::nullopt)};
    auto keys = keysOf(listed(p, RenderVariant::after).windows);

    // Another path for the same content.
    auto moved = sourcesAB();
    // Moving the file leaves keys alone, because a source is named only by its content hash.
    moved["a"].path = "/elsewhere/renamed.mov";
    EXPECT_EQ(keysOf(listed(p, RenderVariant::after, {}, moved).windows), keys);
    // Another asset id for the same content.
    RenderPlan renamed = p;
    renamed.segments[0].assetId = "b";
    auto same = sourcesAB();
    same["b"].contentHash = hashA;
    // Asset "b" given the hash of "a" is the same content, so it gets the same keys.
    EXPECT_EQ(keysOf(listed(renamed, RenderVariant::after, {}, same).windows), keys);
    // Another text id.
    RenderPlan retitled = p;
    retitled.textItems[0].id = "title-2";
    EXPECT_EQ(keysOf(listed(retitled, RenderVariant::after).windows), keys);
    // Later on the timeline, text moving with it.
    RenderPlan later = p;
    // Shifting the segment and its text by 3 s moves the first frame to 90 but keeps every key,
    // since records use window-relative times.
    later.segments[0].outStartUs += 3000000;
    later.segments[0].outEndUs += 3000000;
    later.textItems[0].outStartUs += 3000000;
    later.textItems[0].outEndUs += 3000000;
    later.textItems[0].lines[0].runs[0].outStartUs += 3000000;
    later.textItems[0].lines[0].runs[0].outEndUs += 3000000;
    auto shifted = listed(later, RenderVariant::after).windows;
    EXPECT_EQ(keysOf(shifted), keys);
    EXPECT_EQ(shifted[0].firstFrame, 90);

    // What changes pictures changes keys.
    auto before = keysOf(listed(p, RenderVariant::before).windows);
    ASSERT_EQ(before.size(), keys.size());
    // Every record names its variant, so each before key differs from the after key at the same
    // position.
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_NE(before[i], keys[i]);
    auto otherContent = sourcesAB();
    otherContent["a"].contentHash = hashB;
    EXPECT_NE(keysOf(listed(p, RenderVariant::after, {}, otherContent).windows), keys);
    RenderPlan reworded = p;
    reworded.textItems[0].lines[0].runs[0].text = "hullo";
    // The caption spans 0.5–2.5 s, so it touches only the first two windows.
    auto rekeyed = keysOf(listed(reworded, RenderVariant::after).windows);
    EXPECT_NE(rekeyed[0], keys[0]);
    EXPECT_EQ(rekeyed[2], keys[2]);  // the text ended before the third window
}

TEST(SegmentWindows, CopyWindowsWhereTheSourceShowsUntouched) {
    RenderPlan p = plan(10000000);
    p.segments = {segment("a", 0, 0, 10000000)};
    p.textItems = {caption("t", 3000000, 3500000)};
    auto l = listed(p, RenderVariant::after, copyableA());
    // Text at 3–3.5 s splits the 2–4 s bucket at frame 90. 90 ..< 120 holds the text and is
    // rendered; every other window shows the source untouched and is copied.
    EXPECT_EQ(framesOf(l.windows), (Ranges{{0, 60}, {60, 90}, {90, 120}, {120, 180}, {180, 240}, {240, 300}}));
    std::vector<bool> copied;
    for (const auto& w : l.windows) copied.push_back(w.copy.has_value());
    EXPECT_EQ(copied, (std::vector<bool>{true, true, false, true, true, true}));
    EXPECT_EQ(l.windows[1].copy, (CopyRange{"a", 60000, 90000}));
    // Copy fingerprints join "copy", the content hash, start and end ticks, timescale and engine
    // with colons; 60 ..< 90 is ticks 60000 ..< 90000.
    EXPECT_EQ(l.windows[1].fingerprint, "copy:" + hashA + ":60000:90000:30000:" + engine);
    EXPECT_EQ(l.windows[1].key, Digest::sha256(l.windows[1].fingerprint));
    // The last window runs to the source end.
    EXPECT_EQ(l.windows[5].copy, (CopyRange{"a", 240000, 300000}));

    // A copy run in the middle of a two-second window leaves render windows
    // on both sides of it.
    CopyableSource mid = copyableA().at("a");
    // Key frames at 0, 0.5, 1.5, 2 and 4 s, with captions over 0–0.5 s and 1.5–1.8 s. Only 0.5–1.5
    // s, frames 15 ..< 45, runs text-free between key frames.
    mid.syncTicks = {0, 15000, 45000, 60000, 120000};
    mid.bytesBefore = {0, 1000, 2000, 3000, 4000};
    p.textItems = {caption("t", 0, 500000), caption("u", 1500000, 1800000)};
    l = listed(p, RenderVariant::after, {{"a", mid}});
    auto frames = framesOf(l.windows);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(Ranges(frames.begin(), frames.begin() + 3), (Ranges{{0, 15}, {15, 45}, {45, 60}}));
    EXPECT_TRUE(l.windows[1].copy);
    EXPECT_FALSE(l.windows[0].copy);
    EXPECT_FALSE(l.windows[2].copy);
    // Windows never overlap and cover the segment.
    for (size_t i = 1; i < l.windows.size(); ++i) EXPECT_EQ(l.windows[i].firstFrame, l.windows[i - 1].endFrame);
    EXPECT_EQ(l.windows.back().endFrame, 300);
}

TEST(SegmentWindows, NoCopiesOfGradedZoomedOrFastSegments) {
    struct Case {
        const char* name;
        std::function<void(RenderPlan&)> edit;
    };
    // Each edit makes the picture differ from the source: a grade, a zoom keyframe, or double
    // speed. None of the resulting windows may copy.
    std::vector<Case> cases{
        {"grade", [](RenderPlan& p) { p.colorStack = {look(std::nullopt, std::nullopt)}; }},
        {"zoom", [](RenderPlan& p) { p.segments[0].transform.keyframes = {keyframe(0, 0.5, 0.5, 1.2)}; }},
        {"speed", [](RenderPlan& p) { p.segments[0] = segment("a", 0, 0, 5000000, 2.0); }},
    };
    for (const auto& c : cases) {
        RenderPlan p = plan(10000000);
        p.segments = {segment("a", 0, 0, 10000000)};
        c.edit(p);
        for (const auto& w : listed(p, RenderVariant::after, copyableA()).windows) EXPECT_FALSE(w.copy) << c.name;
    }
    // The plain cut of a zoomed plan copies: framing is not drawn there.
    RenderPlan p = plan(10000000);
    p.segments = {segment("a", 0, 0, 10000000)};
    p.segments[0].transform.keyframes = {keyframe(0, 0.5, 0.5, 1.2)};
    // The before variant draws no framing, so every window of the zoomed segment copies.
    auto windows = listed(p, RenderVariant::before, copyableA()).windows;
    EXPECT_TRUE(std::all_of(windows.begin(), windows.end(), [](const auto& w) { return w.copy.has_value(); }));
}

TEST(SegmentWindows, CopyRecognitionNeedsTheCopyKey) {
    RenderPlan p = plan(10000000);
    p.segments = {segment("a", 0, 0, 10000000)};
    p.textItems = {caption("t", 3000000, 3500000)};
    auto l = listed(p, RenderVariant::after, copyableA());
    // Given a window's own key, copyRange returns that window's copy, and nothing for a render
    // window.
    for (const auto& w : l.windows) {
        EXPECT_EQ(copyOf(l, {w.firstFrame, w.endFrame}, w.key), w.copy) << w.firstFrame;
    }
    const auto& copy = l.windows[0];
    // A key handed out for another engine version, or no key at all.
    std::string otherEngine = Digest::sha256("copy:" + hashA + ":0:60000:30000:0.1.0.r2");
    EXPECT_EQ(copyOf(l, {0, 60}, otherEngine), std::nullopt);
    // A key that is not a 64-character hash matches nothing.
    EXPECT_EQ(copyOf(l, {0, 60}, "../../etc"), std::nullopt);
    // A render window's key, asked for frames that could be copied.
    EXPECT_EQ(copyOf(l, {0, 60}, l.windows[2].key), std::nullopt);
    // The right key, but no copyable sources to copy from.
    EXPECT_EQ(copyOf(l, {0, 60}, copy.key, {}), std::nullopt);
    // Up to the source end even without a key frame there.
    std::string tail = Digest::sha256("copy:" + hashA + ":240000:300000:30000:" + engine);
    EXPECT_EQ(copyOf(l, {240, 300}, tail), (CopyRange{"a", 240000, 300000}));
    // Frames on key frames that this plan's listing does not make one window.
    std::string inner = Digest::sha256("copy:" + hashA + ":270000:300000:30000:" + engine);
    EXPECT_EQ(copyOf(l, {270, 300}, inner), std::nullopt);
    // Boundaries off the key frames.
    std::string off = Digest::sha256("copy:" + hashA + ":30000:60000:30000:" + engine);
    EXPECT_EQ(copyOf(l, {31, 60}, off), std::nullopt);
}

// A copy key listed before an edit, sent with the edited plan: the pictures
// it names are no longer the plan's there, so nothing is copied.
TEST(SegmentWindows, CopyKeysOfAnEarlierPlanCopyNothing) {
    auto plain = [] {
        RenderPlan p = plan(10000000);
        // Two segments of "a" cut at 2 s and continuing the same source, so the listing copies
        // both 0 ..< 60 and 60 ..< 120.
        p.segments = {segment("a", 0, 0, 2000000), segment("a", 2000000, 2000000, 10000000)};
        return p;
    };
    const auto before = listed(plain(), RenderVariant::after, copyableA());
    // Finds the key the unedited listing gave to a copy window over exactly these frames.
    auto keyOf = [&](FrameRange frames) {
        for (const auto& w : before.windows)
            if (w.copy && FrameRange{w.firstFrame, w.endFrame} == frames) return w.key;
        ADD_FAILURE() << "no copy window " << frames.lowerBound << "-" << frames.upperBound;
        return std::string();
    };
    struct Case {
        const char* name;
        std::function<void(RenderPlan&)> edit;
        FrameRange window;
    };
    // Each edit touches only what shows in the named window, down to a speed of 1.001 or a cut
    // moved from 2 s to 1 s.
    const std::vector<Case> cases{
        {"look", [](RenderPlan& p) { p.colorStack = {look(std::nullopt, std::nullopt)}; }, {0, 60}},
        {"correction",
         [](RenderPlan& p) {
             p.colorStack = {decoded<ColorStackEntry>(
                 JSONValue::parsing(R"({"kind":"correct","adjustments":{"exposure":0.5}})"))};
         },
         {0, 60}},
        {"overlay", [](RenderPlan& p) { p.videoOverlays = {overlay("b", 0, 1000000, 500000, 1500000)}; }, {0, 60}},
        {"text", [](RenderPlan& p) { p.textItems = {caption("t", 500000, 1500000)}; }, {0, 60}},
        {"transform", [](RenderPlan& p) { p.segments[0].transform.keyframes = {keyframe(0, 0.5, 0.5, 1.2)}; }, {0, 60}},
        {"transition",
         [](RenderPlan& p) { p.segments[1].transitionIn = TransitionIn{TransitionStyle::smooth, 500000}; },
         {60, 120}},
        {"speed", [](RenderPlan& p) { p.segments[0] = segment("a", 0, 0, 2000000, 1.001); }, {0, 60}},
        {"cut moved",
         [](RenderPlan& p) { p.segments = {segment("a", 0, 0, 1000000), segment("a", 1000000, 1000000, 10000000)}; },
         {0, 60}},
    };
    for (const auto& c : cases) {
        const std::string key = keyOf(c.window);
        // The key still copies with the plan it came from.
        ASSERT_TRUE(copyOf(before, c.window, key)) << c.name;
        RenderPlan p = plain();
        c.edit(p);
        auto after = listed(p, RenderVariant::after, copyableA());
        // The edited listing hands that key out nowhere, and copyRange refuses it.
        for (const auto& w : after.windows) ASSERT_NE(w.key, key) << c.name;
        EXPECT_EQ(copyOf(after, c.window, key), std::nullopt) << c.name;
    }
    // Where the listing of the edited plan still copies those frames, so does the key.
    RenderPlan overlaid = plain();
    // Overlays are not drawn in the before variant, so its listing still copies 0 ..< 60. A copy
    // fingerprint carries no variant, so the key from the after listing is honoured.
    overlaid.videoOverlays = {overlay("b", 0, 1000000, 500000, 1500000)};
    EXPECT_EQ(copyOf(listed(overlaid, RenderVariant::before, copyableA()), {0, 60}, keyOf({0, 60})),
              (CopyRange{"a", 0, 60000}));
}

// A segment that outlasts its source's ten seconds of pictures: the copy
// would write fewer frames than the window holds, so the end is rendered.
TEST(SegmentWindows, NoCopyPastTheEndOfThePictures) {
    // A 12 s segment over a 10 s source: frames past 300 have no pictures.
    RenderPlan p = plan(12000000);
    p.segments = {segment("a", 0, 0, 12000000)};
    auto l = listed(p, RenderVariant::after, copyableA());
    ASSERT_EQ(l.windows.back().endFrame, 360);
    for (const auto& w : l.windows) {
        if (w.endFrame > 300) {
            EXPECT_FALSE(w.copy) << w.firstFrame << "-" << w.endFrame;
        }
    }
    EXPECT_TRUE(l.windows.front().copy);
    // Nor with the key of the window that did reach the pictures' end.
    const std::string tail = Digest::sha256("copy:" + hashA + ":240000:300000:30000:" + engine);
    // Frames 240 ..< 360 asked under the key for 240 ..< 300 copy nothing.
    EXPECT_EQ(copyOf(l, {240, 360}, tail), std::nullopt);
}

TEST(SegmentWindows, GapWindowsAndMissingSources) {
    RenderPlan p = plan(10000000);
    // The segment at 2–4 s leaves frames 0 ..< 60 empty; a gap record holds only the frame count
    // and the engine.
    p.segments = {segment("a", 0, 2000000, 4000000)};
    ResolvedTimeline t(p, tablesAB(), {});
    EXPECT_EQ(SW::fingerprint({0, 45}, p, t, sourcesAB(), {}, RenderVariant::after, engine), "gap:45:" + engine);
    try {
        // Listing with no sources fails, naming the asset it needs.
        SW::list(p, t, {}, {}, RenderVariant::after, engine, {});
        FAIL();
    } catch (const TimelineError& e) {
        EXPECT_EQ(e, TimelineError::missingSource("a"));
    }
    // Frames 60 ..< 90 belong to the segment, whose source is missing.
    EXPECT_THROW(SW::fingerprint({60, 90}, p, t, {}, {}, RenderVariant::after, engine), TimelineError);
}

TEST(SegmentWindows, ArithmeticOutOfRangeMakesNoWindow) {
    RenderPlan p = plan(10000000);
    p.segments = {segment("a", 0, 0, 1000000)};
    ResolvedTimeline t(p, tablesAB(), {});
    // A start tick this close to the int64 limit overflows once frames are added. list throws
    // TimeOverflow, while copyRange returns no copy instead of throwing.
    t.segments[0].srcStartTicks = INT64_MAX - 10;
    EXPECT_THROW(SW::list(p, t, sourcesAB(), {}, RenderVariant::after, engine, {}), TimeOverflow);
    EXPECT_EQ(SW::copyRange({0, 30}, std::string(64, '0'), p, t, sourcesAB(), {}, RenderVariant::after, engine, copyableA()),
              std::nullopt);
}

// Windows past the plan's end or before its start don't exist, however far
// the segment reaches: the listing is as long as the plan, not the segment.
TEST(SegmentWindows, ListingStaysInsideThePlan) {
    struct Case {
        const char* name;
        int64_t outStartUs, outEndUs;
        Ranges expected;
    };
    // Ends far past 5 s still give only the plan's three windows, and a segment lying wholly after
    // the plan's end gives none.
    const Case cases[] = {
        {"to 9 * 10^18", 0, 9'000'000'000'000'000'000, {{0, 60}, {60, 120}, {120, 150}}},
        {"to 10^13", 0, 10'000'000'000'000, {{0, 60}, {60, 120}, {120, 150}}},
        // Cut where the source's own two-second buckets fall, as the whole list would be.
        {"from far before the start", INT64_MIN / 2, 2'000'000, {{0, 19}, {19, 60}}},
        {"wholly past the end", 6'000'000, 10'000'000, {}},
    };
    for (const auto& c : cases) {
        RenderPlan p = plan(5000000);
        p.segments = {segment("a", 0, c.outStartUs, c.outEndUs)};
        ResolvedTimeline t(p, Tables{}, {"a"});
        EXPECT_EQ(framesOf(SW::list(p, t, sourcesAB(), {}, RenderVariant::after, engine, {})), c.expected) << c.name;
    }
}

TEST(SegmentWindows, WindowsCutToAStretchMatchTheWholeList) {
    FrameGrid grid({30, 1});
    for (double speed : {0.5, 1.0, 3.0}) {
        // A segment from frame −500 to 900, cut to stretches inside it, across its edges and past
        // its end.
        auto s = resolvedSegment(-500, 900, 12345, speed);
        for (FrameRange within : {FrameRange{0, 900}, FrameRange{-500, 10}, FrameRange{77, 400}, FrameRange{899, 5000}}) {
            Ranges expected;
            for (const auto& r : SW::frameRanges(s, grid)) {
                // Expected: each range of the whole list clipped to the stretch, with ranges left
                // empty dropped.
                FrameRange cut{std::max(r.lowerBound, within.lowerBound), std::min(r.upperBound, within.upperBound)};
                if (cut.lowerBound < cut.upperBound) expected.push_back(cut);
            }
            EXPECT_EQ(SW::frameRanges(s, grid, within), expected) << speed << " " << within.lowerBound;
        }
    }
}

// Each segment's windows see only the captions and grades near it; their
// records are the ones made from the whole plan.
TEST(SegmentWindows, RecordsMatchTheWholePlanWithManyCaptionsAndGrades) {
    RenderPlan p = plan(9000000);
    // Nine one-second segments alternate "a" and "b", each starting 0.1 s further into its source.
    // Captions every 0.3 s overlap their neighbours, plus one long caption and one empty one.
    for (int64_t i = 0; i < 9; ++i) p.segments.push_back(segment(i % 2 ? "b" : "a", i * 100000, i * 1000000, (i + 1) * 1000000));
    for (int64_t i = 0; i < 30; ++i) p.textItems.push_back(caption("c" + std::to_string(i), i * 300000, i * 300000 + 450000));
    p.textItems.push_back(caption("long", 500000, 8500000));
    p.textItems.push_back(caption("empty", 4500000, 4500000));
    p.colorStack = {look(std::nullopt, 2500000), look(6000000, std::nullopt), look(3000000, 3100000),
                    look(std::nullopt, std::nullopt)};
    // Run without and then with copyable sources, since copy runs change where windows are split.
    for (const auto& copyable : {SW::Copyables{}, copyableA()}) {
        RenderPlan resolved = p.resolved(RenderVariant::after);
        ResolvedTimeline t(resolved, tablesAB(), {});
        auto windows = SW::list(resolved, t, sourcesAB(), {}, RenderVariant::after, engine, copyable);
        ASSERT_GE(windows.size(), 9u);
        for (const auto& w : windows) {
            // Copy windows carry copy fingerprints, so only render windows are compared.
            if (w.copy) continue;
            EXPECT_EQ(w.fingerprint, SW::fingerprint({w.firstFrame, w.endFrame}, resolved, t, sourcesAB(), {},
                                                     RenderVariant::after, engine));
        }
    }
}

// A graded plan as the client sends it, decoded: the keys of its windows find
// every cached window, so reading its colour stack and sound otherwise must
// leave them as they are. Odd spellings of a filter's component count too.
TEST(SegmentWindows, KeysOfADecodedGradedPlanArePinned) {
    const std::string colour = R"([
        {"kind":"look","look":"warm_cinema","strength":0.35},
        {"kind":"correct","adjustments":{"exposure":0.2,"contrast":1.1,"CIToneCurve.inputPoint1.+0":0.3,
         "CIToneCurve.inputPoint1.01":0.25,"CIVibrance.inputAmount":0.4,"whiteGainRed":1.02,
         "whiteGainGreen":1,"whiteGainBlue":0.97,"CIHighlightShadowAdjust.inputRadius":3},"outEndUs":2500000},
        {"kind":"match","gains":{"r":1.02,"g":1,"b":0.97},"outStartUs":1000000,"outEndUs":null},
        {"kind":"grain","strength":0.3,"seed":42,"outStartUs":null}])";
    const std::string sound = R"({"tracks":[{"id":"v","role":"voice","assetId":"a","generated":null,
        "srcStartUs":0,"srcEndUs":5000000,"outStartUs":0,"outEndUs":5000000,"speed":1,
        "gain":[{"outUs":0,"gainDb":-3.5}],"isolation":{"wet":0.8},"note":"x"}],"targetLufs":-14,"truePeakDb":-1})";
    // The 5 s cut gives three windows, one per two-second bucket, and each key is pinned.
    const auto windows = windowsWithKeys(decodedCut(colour, sound),
                                         {"e1e2ae58830d365b2bef1b5e56710e99d7173920feef470b4485544566e025d6",
                                          "d2151ec54d15df8f3e8ee0b5a8c5e5260f1bb717c265d8b1783a066632bece23",
                                          "2ed9cd41399ed5dd95fb3dd4198a05dacfa7bbcb2c897e42dde39d357d3c0da9"});
    ASSERT_FALSE(windows.empty());
    // The adjustments are written back as they were sent, spellings and all.
    EXPECT_NE(windows[0].fingerprint.find(
                  R"({"adjustments":{"CIHighlightShadowAdjust.inputRadius":3,"CIToneCurve.inputPoint1.+0":0.3,)"
                  R"("CIToneCurve.inputPoint1.01":0.25,"CIVibrance.inputAmount":0.4,"contrast":1.1,"exposure":0.2,)"
                  R"("whiteGainBlue":0.97,"whiteGainGreen":1,"whiteGainRed":1.02},"kind":"correct",)"),
              std::string::npos)
        << windows[0].fingerprint;
}

// A plain cut, decoded as the client sends it: its keys and its first
// window's whole record stay as they are whatever the plan's types are named.
TEST(SegmentWindows, KeysAndRecordOfADecodedPlainPlanArePinned) {
    // An empty colour stack and no audio tracks.
    const auto windows = windowsWithKeys(decodedCut("[]", R"({"tracks":[],"targetLufs":null,"truePeakDb":-1})"),
                                         {"04782ef79b608d5cac7fb84bb91607c50afade8532b0980e687eb574b7a24666",
                                          "04a5aaa4b6a923be84ae9dde960233136aa7adce829fe89c9e403ca7cd37d1b3",
                                          "3780a6f7290b476241f166d7fc28cdc9f646f95b0a7431134d5deea9e11cc5ea"});
    ASSERT_FALSE(windows.empty());
    // In the after variant, flat framing is still recorded: a scale-1 keyframe at 0 and a held
    // copy at the window end, 2 000 000 µs.
    EXPECT_EQ(windows[0].fingerprint,
              R"({"color":[],"engine":"0.1.0.r1","fps":{"den":1,"num":30},"frames":60,"height":360,"overlays":[],)"
              R"("quality":"preview_1620_h264_16mbps",)"
              R"("source":"7898394f748ff3a9c8ead76d0ff4aea09b6ffb92f26b0b8d748eb120fd10d9a6","speed":1,)"
              R"("srcStartTicks":0,"text":[],"timescale":30000,"transform":[{"center":{"x":0.5,"y":0.5},"outUs":0,)"
              R"("scale":1},{"center":{"x":0.5,"y":0.5},"outUs":2000000,"scale":1}],"variant":"after","width":640})");
}
