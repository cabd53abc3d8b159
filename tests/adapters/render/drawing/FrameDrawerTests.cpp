/*
 * Tests the drawer that turns a render plan and its inputs into one RGBA picture per frame number.
 * Each test builds a plan and inputs with the shared fixtures (plan, stillInputs, solid, range),
 * constructs a FrameDrawer with those inputs and a LayerTracks map, and sometimes calls preflight
 * first so plan errors surface before drawing. It then calls picture(frame, range, source frames)
 * and checks chosen pixels, or compares a thrown EngineFailure's code and sentence through
 * failureOf. The cases cover transitions, overlay order and grading, text lookup by time, frame
 * timings, background replacement behind mattes, mask stretching, and agreement between the
 * reference and fast kernels.
 */
#include "Adapters/Render/Drawing/FrameDrawer.hpp"
#include "Adapters/Render/Drawing/FramePictures.hpp"
#include "Core/Picture/Kernels/Kernels.hpp"
#include "tests/adapters/render/PictureFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace korvel;
using namespace korvel::pictures;

namespace {
// A 16:9 canvas, small enough for cheap whole-picture loops; the mask-stretching test relies on
// this ratio when it expects row 9 of 36.
constexpr int W = 64, H = 36;

// Times are microseconds, so 0 to 2000000 is two seconds. The fixture's second argument is always
// passed as 0 here.
Segment stillSegment(const std::string& id, int64_t fromUs, int64_t toUs) { return fixtures::segment(id, 0, fromUs, toUs); }

// Checks all four channels, labelling a failure with its purpose and channel; a tolerance of 0
// demands exact equality.
void expectPixel(const RGBAImage& image, int x, int y, std::array<float, 4> rgba, float tolerance, const char* what) {
    const float* p = at(image, x, y);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(p[c], rgba[static_cast<size_t>(c)], tolerance) << what << " channel " << c;
}
} // namespace

// With no segment and no stills, the picture still takes the plan's canvas size and stays opaque
// black.
TEST(FrameDrawer, AFrameWithoutASegmentIsOpaqueBlack) {
    FrameDrawer drawer(stillInputs(plan(W, H), {}), {});
    RGBAImage picture = drawer.picture(3, range(3, std::nullopt), noFrames);
    ASSERT_EQ(picture.width, W);
    ASSERT_EQ(picture.height, H);
    expectPixel(picture, 10, 10, {0, 0, 0, 1}, 0, "black");
}

// The still already has the canvas size, so any resampling or grading would show up in this
// element-by-element comparison at 1e-6.
TEST(FrameDrawer, AStillFillingTheCanvasIsDrawnAsItIs) {
    RenderPlan p = plan(W, H);
    p.segments = {stillSegment("a", 0, 2000000)};
    RGBAImage still = ramp(W, H);
    FrameDrawer drawer(stillInputs(p, {{"a", still}}), {});
    drawer.preflight();
    RGBAImage picture = drawer.picture(5, range(5, 0), noFrames);
    ASSERT_EQ(picture.pixels.size(), still.pixels.size());
    for (size_t i = 0; i < still.pixels.size(); ++i) ASSERT_NEAR(picture.pixels[i], still.pixels[i], 1e-6) << i;
}

TEST(FrameDrawer, TransitionsBlendTheTwoClips) {
    RenderPlan p = plan(W, H);
    Segment second = stillSegment("b", 1000000, 2000000);
    RenderPlan smooth = p, fast = p, flash = p;
    // The same segment is changed on each pass and copied into each plan by value, so every plan
    // gets its own style. Pointer identity picks the style.
    for (auto* plan : {&smooth, &fast, &flash}) {
        second.transitionIn = TransitionIn{plan == &smooth ? TransitionStyle::smooth
                                           : plan == &fast ? TransitionStyle::fast
                                                           : TransitionStyle::flash,
                                           100000};
        plan->segments = {stillSegment("a", 0, 1000000), second};
    }
    std::map<std::string, RGBAImage> stills{{"a", solid(W, H, 1, 0, 0)}, {"b", solid(W, H, 0, 0, 1)}};
    // Three frames of transition from frame 30: the second has progress 2 / 4.
    FrameDrawer dissolve(stillInputs(smooth, stills), {});
    // The 100000 µs transition resolves to 3 frames, starting at frame 30 (one second in).
    ASSERT_EQ(dissolve.inputs().timeline.segments[1].transition->frames, 3);
    // Progress is (step + 1) / (frames + 1). Frame 31 is step 1, giving 2/4, so red and blue are
    // both 0.5.
    RGBAImage half = dissolve.picture(31, range(31, 1, true), noFrames);
    expectPixel(half, 20, 20, {0.5f, 0, 0.5f, 1}, 1e-6f, "dissolve halfway is the mean");
    // Frame 30 is step 0, giving 1/4, so 0.75 of the outgoing red and 0.25 of the incoming blue.
    RGBAImage first = dissolve.picture(30, range(30, 1, true), noFrames);
    expectPixel(first, 20, 20, {0.75f, 0, 0.25f, 1}, 1e-6f, "first frame at 1 / 4");
    // The range's third argument says whether the transition runs; when it is false, frame 31
    // shows only the incoming clip.
    RGBAImage notRunning = dissolve.picture(31, range(31, 1, false), noFrames);
    expectPixel(notRunning, 20, 20, {0, 0, 1, 1}, 0, "incoming alone");

    FrameDrawer push(stillInputs(fast, stills), {});
    RGBAImage pushed = push.picture(31, range(31, 1, true), noFrames);
    // At half progress the split lies at the canvas middle. Pixels two left and one right of it
    // are checked, which keeps clear of the boundary column.
    expectPixel(pushed, W / 2 - 2, 10, {1, 0, 0, 1}, 1e-6f, "outgoing on the left half");
    expectPixel(pushed, W / 2 + 1, 10, {0, 0, 1, 1}, 1e-6f, "incoming on the right half");

    FrameDrawer white(stillInputs(flash, stills), {});
    expectPixel(white.picture(30, range(30, 1, true), noFrames), 5, 5, {1, 1, 1, 1}, 1e-6f, "flash starts white");
    RGBAImage later = white.picture(31, range(31, 1, true), noFrames);
    // Red and green at 2/3 over full blue: white is mixed into the incoming blue at weight 2/3.
    expectPixel(later, 5, 5, {2 / 3.0f, 2 / 3.0f, 1, 1}, 1e-6f, "flash after one of three steps");
}

// The range's fourth argument lists the overlays to draw. Both stills are flat 0.2 grey, so
// stretching them into their rects changes nothing, and only grading can move the colour.
TEST(FrameDrawer, LayoutsAreGradedLogosAreNot) {
    RenderPlan p = plan(W, H);
    VideoOverlay layout = fixtures::overlay("grey", 0, 2000000, 0, 2000000);
    layout.role = VideoOverlayRole::layout;
    layout.rect = {0, 0, 0.5, 1};
    VideoOverlay logo = layout;
    logo.role = VideoOverlayRole::logo;
    logo.rect = {0.5, 0, 0.5, 1};
    p.videoOverlays = {logo, layout}; // the logo first in the list, still on top of the grading
    ColorStackEntry look;
    look.kind = ColorStackEntry::Look{"warm_cinema", 1};
    p.colorStack = {look};
    FrameDrawer drawer(stillInputs(p, {{"grey", solid(8, 8, 0.2f, 0.2f, 0.2f)}}), {});
    drawer.preflight();
    RGBAImage picture = drawer.picture(0, range(0, std::nullopt, false, {0, 1}), noFrames);
    const float* graded = at(picture, 10, 10);
    // The warm look must lift red above blue by more than 0.01 on the left-half layout.
    EXPECT_GT(graded[0], graded[2] + 0.01f) << "the warm look reddens the layout";
    // The logo sits on the right half and must stay at its source grey.
    expectPixel(picture, W - 10, 10, {0.2f, 0.2f, 0.2f, 1}, 1e-5f, "the logo keeps its colour");
}

// Each picture draws one overlay by index over the black canvas, so every edge case is checked
// alone.
TEST(FrameDrawer, OverlayEdgeCasesDrawSensibly) {
    RenderPlan p = plan(W, H);
    VideoOverlay faded = fixtures::overlay("white", 0, 2000000, 0, 2000000);
    faded.rect = {0, 0, 1, 1};
    faded.opacity = 7; // held at 1
    VideoOverlay flat = faded;
    flat.rect = {0.2, 0.2, 0, 0.5}; // no area: draws nothing
    VideoOverlay round = faded;
    round.opacity = 0.5;
    round.cornerRadiusPct = 1000; // held at half the shorter side
    p.videoOverlays = {faded, flat, round};
    FrameDrawer drawer(stillInputs(p, {{"white", solid(8, 8, 1, 1, 1)}}), {});
    // An opacity of 7 is held at 1, so the white overlay covers the pixel fully.
    expectPixel(drawer.picture(0, range(0, std::nullopt, false, {0}), noFrames), 3, 3, {1, 1, 1, 1}, 1e-6f, "opacity held at 1");
    // A rect with zero width leaves its centre area black.
    expectPixel(drawer.picture(0, range(0, std::nullopt, false, {1}), noFrames), 20, 15, {0, 0, 0, 1}, 0, "no area");
    RGBAImage rounded = drawer.picture(0, range(0, std::nullopt, false, {2}), noFrames);
    // The radius is held at half the shorter side, so the very corner falls outside the shape.
    expectPixel(rounded, 0, 0, {0, 0, 0, 1}, 1e-6f, "corner cut away");
    // White at 0.5 opacity over black gives 0.5 in each colour channel.
    expectPixel(rounded, W / 2, H / 2, {0.5f, 0.5f, 0.5f, 1}, 1e-6f, "half opacity inside");
}

TEST(FrameDrawer, MissingPicturesFailWithTheirSentences) {
    RenderPlan p = plan(W, H);
    p.segments = {stillSegment("a", 0, 2000000)};
    RenderInputs noStill = stillInputs(p, {{"a", solid(4, 4, 1, 1, 1)}});
    // Clearing stills after stillInputs built them leaves the photo segment without a picture.
    noStill.stills.clear();
    FrameDrawer photo(noStill, {});
    EXPECT_EQ(failureOf([&] { photo.picture(12, range(12, 0), noFrames); }),
              EngineFailure(-32603, "Frame 12 has no picture for its photo."));

    RenderPlan v = plan(W, H);
    v.segments = {fixtures::segment("v", 0, 0, 1000000)};
    RenderInputs video;
    video.plan = v;
    video.size = {W, H};
    // The video segment resolves against a table, but noFrames supplies no decoded frame, so
    // drawing it must fail with the frame number in the sentence.
    video.timeline = ResolvedTimeline(v, {{"v", fixtures::table(30, 1, 60)}}, {});
    FrameDrawer clip(video, {});
    EXPECT_EQ(failureOf([&] { clip.picture(3, range(3, 0), noFrames); }),
              EngineFailure(-32603, "Frame 3 has no decoded source for its clip."));

    RenderPlan o = plan(W, H);
    o.videoOverlays = {fixtures::overlay("v", 0, 1000000, 0, 1000000)};
    // Reuses the video inputs with a plan whose only video is an overlay, so the failure names the
    // overlay instead of the clip.
    RenderInputs overlay = video;
    overlay.plan = o;
    overlay.timeline = ResolvedTimeline(o, {{"v", fixtures::table(30, 1, 60)}}, {});
    FrameDrawer over(overlay, {});
    EXPECT_EQ(failureOf([&] { over.picture(4, range(4, std::nullopt, false, {0}), noFrames); }),
              EngineFailure(-32603, "Frame 4 has no decoded overlay."));
}

// Preflight reports only the first failure in colour-stack order, then the background colour. A
// bad look before a later one wins, and a white balance with only a red gain fails before the look
// after it.
TEST(FrameDrawer, PreflightRaisesPlanFailuresInOrder) {
    auto stepLook = [](std::string name) {
        ColorStackEntry s;
        s.kind = ColorStackEntry::Look{std::move(name), 1};
        return s;
    };
    ColorStackEntry badCorrection;
    badCorrection.kind = ColorStackEntry::Correct{std::map<std::string, double>{{"whiteGainRed", 1.1}}};
    struct Case {
        std::vector<ColorStackEntry> steps;
        std::optional<std::string> color;
        EngineFailure expected;
    };
    // The last case expects failureOf to give code 0 and "no failure" when preflight throws
    // nothing; mixed-case hex digits are accepted, while five digits are not.
    std::vector<Case> cases{
        {{stepLook("warm_cinema"), stepLook("sepia"), stepLook("noir")}, std::nullopt,
         {-32602, "The look sepia does not exist."}},
        {{badCorrection, stepLook("noir")}, std::nullopt, {-32602, "A white balance needs a gain for red, green and blue."}},
        {{stepLook("cool_film")}, "#12345", {-32602, "#12345 is not a color like #rrggbb."}},
        {{stepLook("cool_film")}, "#A0b0C0", {0, "no failure"}},
    };
    for (const auto& c : cases) {
        RenderPlan p = plan(W, H);
        p.colorStack = c.steps;
        // The background is added only for cases that give a colour, and it spans the first
        // second.
        if (c.color) p.background = PlanBackground{BackgroundFill{BackgroundFill::Solid{*c.color}}, "m", 0, 1000000};
        FrameDrawer drawer(stillInputs(p, {}), {});
        EXPECT_EQ(failureOf([&] { drawer.preflight(); }), c.expected);
    }
}

TEST(FrameDrawer, TextOutsideItsTimeAddsNothingAndAWindowKeepsOnlyItsText) {
    RenderPlan p = plan(W, H);
    p.textItems = {fixtures::caption("early", 0, 500000), fixtures::caption("late", 1500000, 2000000)};
    RenderInputs inputs = stillInputs(p, {});
    // The FrameRange window of frames 0 to 30 keeps only text that overlaps it. "early" (0 to 0.5
    // s) stays and "late" (1.5 to 2 s) is dropped.
    FrameDrawer windowed(inputs, {}, FrameRange{0, 30});
    ASSERT_EQ(windowed.textItems().size(), 1u);
    EXPECT_EQ(windowed.textItems()[0].id, "early");
    // Frame 20 is at 0.67 s, after "early" has ended, so nothing is drawn even within the window.
    RGBAImage picture = windowed.picture(20, range(20, std::nullopt), noFrames);
    expectPixel(picture, 5, 5, {0, 0, 0, 1}, 0, "no text at 0.67 s");
}

TEST(FrameDrawer, AFrameLooksOnlyAtTheTextOfItsTime) {
    // A long plan drawn whole, as an export draws it: a caption every 100 ms
    // for 100 s, then one over two of them, drawn after them in plan order.
    auto captioned = [](std::string id, int64_t fromUs, int64_t toUs, double y) {
        TextItem item = fixtures::caption(std::move(id), fromUs, toUs);
        item.style.weight = 700;
        item.style.sizePct = 20;
        item.style.lineHeight = 1.2;
        item.box.y = y;
        return item;
    };
    RenderPlan p = plan(160, 90, 101000000);
    // 1000 back-to-back captions of 100 ms, each ending exactly when the next starts.
    for (int64_t i = 0; i < 1000; ++i) p.textItems.push_back(captioned("c" + std::to_string(i), i * 100000, (i + 1) * 100000, 0.6));
    p.textItems.push_back(captioned("long", 50000000, 50200000, 0.5));
    FrameDrawer drawer(stillInputs(p, {}), {});
    struct Case {
        int64_t frame;
        std::vector<std::string> shown;
    };
    // Frame 1500 is 50 s, where c500 and "long" both begin. Frame 1505 is about 50.17 s, inside
    // c501. Frame 3000 is 100 s, where c999 has just ended.
    const Case cases[] = {
        {0, {"c0"}},
        {3, {"c1"}}, // 100 ms: the first has ended as the second begins
        {1500, {"c500", "long"}},
        {1505, {"c501", "long"}},
        {2999, {"c999"}},
        {3000, {}},
    };
    for (const auto& c : cases) {
        // textItemsLooked counts the items examined. Allowing at most 3 per frame means a frame
        // must not scan all 1001 items.
        const size_t looked = drawer.textItemsLooked();
        const RGBAImage drawn = drawer.picture(c.frame, range(c.frame, std::nullopt), noFrames);
        EXPECT_LE(drawer.textItemsLooked() - looked, 3u) << "frame " << c.frame;
        // The same frame drawn from a plan holding only what it shows.
        RenderPlan only = plan(160, 90, 101000000);
        for (const auto& item : p.textItems)
            if (std::find(c.shown.begin(), c.shown.end(), item.id) != c.shown.end()) only.textItems.push_back(item);
        ASSERT_EQ(only.textItems.size(), c.shown.size());
        // A drawer given only the expected items must produce identical pixels, which proves both
        // which items were drawn and their plan order.
        const RGBAImage alone = FrameDrawer(stillInputs(only, {}), {}).picture(c.frame, range(c.frame, std::nullopt), noFrames);
        EXPECT_EQ(drawn.pixels, alone.pixels) << "frame " << c.frame;
        bool lit = false;
        // Steps by 4 over RGBA and checks red, since white caption text lights every channel over
        // black.
        for (size_t i = 0; i < drawn.pixels.size(); i += 4) lit = lit || drawn.pixels[i] > 0.5f;
        EXPECT_EQ(lit, !c.shown.empty()) << "frame " << c.frame;
    }
}

TEST(FrameDrawer, TimeOfAFrameAndTimings) {
    RenderPlan p = plan(W, H);
    p.canvas.fps = {30000, 1001};
    FrameDrawer drawer(stillInputs(p, {}), {});
    // Frame 1 is at 1001 / 30000 s = 33366.67 µs, rounded to 33367.
    EXPECT_EQ(drawer.atUs(1), 33367); // 33366.67 rounds up
    EXPECT_NEAR(drawer.timings().frameMilliseconds, 1001.0 / 30, 1e-9);
    // Against a frame budget of about 33.37 ms, 40 ms counts as late and 10 ms does not.
    drawer.noteFrame(40);
    drawer.noteFrame(10);
    FrameTimings t = drawer.timings();
    EXPECT_EQ(t.frames, 2);
    EXPECT_EQ(t.late, 1);
    EXPECT_DOUBLE_EQ(t.slowestMilliseconds, 40);
}

TEST(FrameDrawer, TextLiesOnTopOfTheGradedPicture) {
    RenderPlan p = plan(320, 180);
    TextItem hello = fixtures::caption("hello", 0, 1000000);
    hello.style.weight = 700;
    hello.style.sizePct = 20;
    hello.style.lineHeight = 1.2;
    p.textItems = {hello};
    ColorStackEntry look;
    look.kind = ColorStackEntry::Look{"cool_film", 1};
    p.colorStack = {look};
    FrameDrawer drawer(stillInputs(p, {}), {});
    drawer.preflight();
    // After preflight the text inputs hold one validated item.
    EXPECT_EQ(drawer.inputs().text->validated->count(), 1u);
    RGBAImage picture = drawer.picture(3, range(3, std::nullopt), noFrames);
    float brightest = 0;
    for (size_t i = 0; i < picture.pixels.size(); i += 4) brightest = std::max(brightest, picture.pixels[i + 1]);
    // Green above 0.9 means the white text was not tinted by the cool look, so it was drawn after
    // grading.
    EXPECT_GT(brightest, 0.9f) << "white text over the black frame";
    // Frame 45 is 1.5 s, past the caption's one-second end; every pixel's green must stay near
    // zero.
    RGBAImage later = drawer.picture(45, range(45, std::nullopt), noFrames);
    for (size_t i = 0; i < later.pixels.size(); i += 4) ASSERT_LT(later.pixels[i + 1], 0.05f) << "no text after its end";
}

TEST(FrameDrawer, PreflightResolvesEntrancesEveryTime) {
    RenderPlan p = plan(320, 180);
    TextItem item = fixtures::caption("late", 0, 1000000);
    item.entrance = "nope";
    p.textItems = {item};
    FrameDrawer drawer(stillInputs(p, {}), {});
    EngineFailure failure = failureOf([&] { drawer.preflight(); });
    EXPECT_EQ(failure.code, -32602);
    // rfind with position 0 is a starts-with test, because the rest of the sentence comes from the
    // entrance lookup.
    EXPECT_EQ(failure.message.rfind("Text item late can't enter: ", 0), 0u) << failure.message;
}

namespace {

// A red still clip whose background is replaced by green behind the matte
// decoded as track 5.
struct MattedClip {
    RenderInputs inputs;
    LayerTracks tracks;
};
// A red canvas-sized still over a full two-second green background. An empty IndexedVideo serves
// as the matte for asset "a", and mask key 0 maps to source track 5, where the tests add mask
// frames.
MattedClip mattedClip() {
    RenderPlan p = plan(W, H);
    p.segments = {stillSegment("a", 0, 2000000)};
    p.background = PlanBackground{BackgroundFill{BackgroundFill::Solid{"#00FF00"}}, "m", 0, 2000000};
    MattedClip clip{stillInputs(p, {{"a", solid(W, H, 1, 0, 0)}}), {}};
    clip.inputs.matte = std::make_shared<const IndexedVideo>();
    clip.inputs.matteAssetId = "a";
    clip.tracks.masks[0] = 5;
    return clip;
}

} // namespace

// The range's fifth argument marks the background as active for the frame.
TEST(FrameDrawer, BackgroundReplacementBehindTheStoredMatte) {
    const MattedClip clip = mattedClip();
    FrameDrawer drawer(clip.inputs, clip.tracks);
    drawer.preflight();
    // Left half of the mask is the subject; the right half shows the fill.
    RGBAImage mask = solid(W, H, 0, 0, 0);
    // Sets red, green and blue to 1 on the left half only, making it the subject; the black right
    // half lets the fill through.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W / 2; ++x) mask.row(y)[x * 4] = mask.row(y)[x * 4 + 1] = mask.row(y)[x * 4 + 2] = 1;
    auto maskFrame = std::make_shared<const RGBAImage>(mask);
    SourceFrames source;
    source.add(5, maskFrame);
    RGBAImage picture = drawer.picture(2, range(2, 0, false, {}, true), source);
    expectPixel(picture, 4, 10, {1, 0, 0, 1}, 1e-4f, "subject");
    expectPixel(picture, W - 4, 10, {0, 1, 0, 1}, 1e-4f, "fill");
    // Every value must be finite, so blending at the mask's hard edge cannot produce NaN or
    // infinity.
    for (float v : picture.pixels) ASSERT_TRUE(std::isfinite(v));
    // Outside the background's frames the clip is drawn as it is, mask or not.
    expectPixel(drawer.picture(2, range(2, 0, false, {}, false), noFrames), W - 4, 10, {1, 0, 0, 1}, 0, "no replacement");
    // With the background active but no decoded frames, the missing mask becomes a failure instead
    // of a silent fallback.
    EXPECT_EQ(failureOf([&] { drawer.picture(2, range(2, 0, false, {}, true), noFrames); }),
              EngineFailure(-32603, "Frame 2 has no decoded mask."));
}

// A matteKey with no mask frame for the overlay fails at drawing time, naming the layout.
TEST(FrameDrawer, AMattedOverlayWithoutItsMaskFails) {
    RenderPlan p = plan(W, H);
    VideoOverlay layout = fixtures::overlay("pic", 0, 2000000, 0, 2000000);
    layout.matteKey = "k";
    p.videoOverlays = {layout};
    FrameDrawer drawer(stillInputs(p, {{"pic", solid(8, 8, 1, 1, 1)}}), {});
    EXPECT_EQ(failureOf([&] { drawer.picture(7, range(7, std::nullopt, false, {0}), noFrames); }),
              EngineFailure(-32603, "Frame 7 has no decoded mask for its layout."));
}

TEST(FrameDrawer, MasksOfAnotherAspectAreStretchedToTheirPicture) {
    // A square mask over a 16:9 picture: its top quarter is the subject, so
    // the subject ends a quarter down the picture (row 9 of 36), not where
    // one scale for both axes (row 16) or a crop (row 2) would put it.
    RGBAImage mask = solid(128, 128, 0, 0, 0);
    // The top 32 of 128 rows form the subject, a quarter of the height.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 128; ++x) mask.row(y)[x * 4] = mask.row(y)[x * 4 + 1] = mask.row(y)[x * 4 + 2] = 1;
    auto maskFrame = std::make_shared<const RGBAImage>(mask);

    const MattedClip clip = mattedClip();
    FrameDrawer clipDrawer(clip.inputs, clip.tracks);

    RenderPlan overlayPlan = plan(W, H);
    VideoOverlay layout = fixtures::overlay("pic", 0, 2000000, 0, 2000000);
    layout.rect = {0, 0, 1, 1};
    layout.matteKey = "k";
    overlayPlan.videoOverlays = {layout};
    RenderInputs overlayInputs = stillInputs(overlayPlan, {{"pic", solid(W, H, 1, 0, 0)}});
    // The overlay's key gets an entry so drawing reaches the mask; track 5 serves both drawers.
    overlayInputs.overlayMattes.emplace("k", OverlayMatte{std::make_shared<const IndexedVideo>(), false});
    LayerTracks overlayTracks;
    overlayTracks.overlayMasks[0] = 5;
    FrameDrawer overlayDrawer(overlayInputs, overlayTracks);

    SourceFrames source;
    source.add(5, maskFrame);
    struct Case {
        const char* what;
        RGBAImage picture;
        std::array<float, 4> outside;
    };
    for (const auto& c : std::vector<Case>{
             {"clip", clipDrawer.picture(2, range(2, 0, false, {}, true), source), {0, 1, 0, 1}},
             {"overlay", overlayDrawer.picture(2, range(2, std::nullopt, false, {0}), source), {0, 0, 0, 1}}}) {
        // Rows 1 and 5 lie inside the stretched quarter. The 0.02 tolerance allows for smoothing
        // from resampling.
        for (int y : {1, 5}) expectPixel(c.picture, W / 2, y, {1, 0, 0, 1}, 0.02f, c.what);
        // Rows 13, 20 and 34 are past row 9. The clip shows its green fill there, while the
        // overlay shows the black canvas.
        for (int y : {13, 20, 34}) expectPixel(c.picture, W / 2, y, c.outside, 0.02f, c.what);
    }
}

TEST(FrameDrawer, AZoomedOutClipsBlurredBackdropLooksAsTheCanvasSizedBlurDoes) {
    // The backdrop's blur shrinks the picture itself where the scalar road
    // first covers the canvas with it; the matted clip on top is the same.
    struct Case {
        int width, height, clipWidth, clipHeight;
        double zoom;
        bool matte;
    };
    // The cases cover a clip larger than the canvas, odd canvas sizes without a background, and a
    // clip smaller than the canvas.
    for (Case c : {Case{480, 270, 960, 540, 0.7, true}, Case{482, 271, 700, 525, 0.6, false},
                   Case{400, 225, 301, 169, 0.8, true}}) {
        RenderPlan p = plan(c.width, c.height);
        p.segments = {stillSegment("a", 0, 2000000)};
        p.segments[0].transform.keyframes = {TransformKeyframe{0, {0.5, 0.5}, c.zoom}};
        if (c.matte) p.background = PlanBackground{BackgroundFill{BackgroundFill::Blur{4}}, "m", 0, 2000000};
        RGBAImage clip = RGBAImage::blank(0, 0, c.clipWidth, c.clipHeight);
        for (int y = 0; y < c.clipHeight; ++y)
            for (int x = 0; x < c.clipWidth; ++x) {
                float* px = clip.row(y) + x * 4;
                // A checkerboard of 11 by 7 cells in red, a sine wave in green and a diagonal ramp
                // in blue give the blur fine detail to differ on.
                px[0] = ((x / 11 + y / 7) % 2) ? 0.9f : 0.05f;
                px[1] = 0.5f + 0.5f * std::sin(x * 0.05f + y * 0.03f);
                px[2] = static_cast<float>(x + y) / (c.clipWidth + c.clipHeight);
                px[3] = 1;
            }
        RenderInputs inputs = stillInputs(p, {{"a", clip}});
        inputs.matte = std::make_shared<const IndexedVideo>();
        inputs.matteAssetId = "a";
        LayerTracks tracks;
        tracks.masks[0] = 5;
        FrameDrawer drawer(inputs, tracks);
        drawer.preflight();
        // A soft disc at a third of the clip's size.
        RGBAImage mask = solid(c.clipWidth / 3, c.clipHeight / 3, 0, 0, 0);
        for (int y = 0; y < mask.height; ++y)
            for (int x = 0; x < mask.width; ++x) {
                // d is the distance from the centre in units of each side. v is 1 up to d = 0.30,
                // falls to 0 at d = 0.35, and is 0 beyond, giving a soft disc.
                double d = std::hypot((x - mask.width / 2.0) / mask.width, (y - mask.height / 2.0) / mask.height);
                float v = static_cast<float>(std::clamp((0.35 - d) * 20, 0.0, 1.0));
                mask.row(y)[x * 4] = mask.row(y)[x * 4 + 1] = mask.row(y)[x * 4 + 2] = v;
            }
        auto maskFrame = std::make_shared<const RGBAImage>(mask);
        SourceFrames source;
        source.add(5, maskFrame);

        // useReferences is process-wide. It is switched back to false after the reference picture
        // so the second picture and later tests take the fast path.
        Kernels::useReferences(true);
        RGBAImage reference = drawer.picture(2, range(2, 0, false, {}, c.matte), source);
        Kernels::useReferences(false);
        RGBAImage fast = drawer.picture(2, range(2, 0, false, {}, c.matte), source);
        ASSERT_EQ(fast.pixels.size(), reference.pixels.size());
        double squares = 0;
        for (size_t i = 0; i < fast.pixels.size(); ++i) {
            double d = std::clamp(fast.pixels[i], 0.0f, 1.0f) - std::clamp(reference.pixels[i], 0.0f, 1.0f);
            squares += d * d;
        }
        // Peak value 1, so an MSE of 1e-4 gives 40 dB. The 1e-30 floor keeps identical pictures
        // from taking the log of infinity.
        double psnr = 10 * std::log10(1 / std::max(squares / static_cast<double>(fast.pixels.size()), 1e-30));
        EXPECT_GE(psnr, 40) << c.width << "x" << c.height << " decibels";
        // The frame really shows a backdrop: its corner is neither black nor clear.
        const float* corner = at(fast, 1, 1);
        // In every case, with or without a background, the corner must be lit and opaque, so a
        // backdrop really was drawn.
        EXPECT_GT(corner[0] + corner[1] + corner[2], 0.05f);
        EXPECT_NEAR(corner[3], 1, 1e-4);
        // The clip itself, in the middle of the frame, is drawn as before.
        Picture a = gammaPicture(fast, {c.width, c.height}), b = gammaPicture(reference, {c.width, c.height});
        int worst = 0;
        for (int y = c.height * 2 / 5; y < c.height * 3 / 5; ++y)
            for (int x = c.width * 2 / 5; x < c.width * 3 / 5; ++x)
                for (int k = 0; k < 3; ++k) {
                    // Row-major index: a pixel's start is (y × width + x) × bands, plus the
                    // channel.
                    size_t i = (static_cast<size_t>(y) * c.width + x) * static_cast<size_t>(a.bands) + static_cast<size_t>(k);
                    worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
                }
        EXPECT_LE(worst, 1) << c.width << "x" << c.height << " code values apart";
    }
}
