/*
 * Tests for Grading, which applies a plan's colour stack (corrections, looks, grain and matches)
 * to an RGBAImage at a given time and frame, and for two neighbours, BackgroundFills and
 * Transitions::flash. Most tests grade a 32 by 18 ramp through the graded helper and compare the
 * result with the plain ramp, with pixel steps built by hand and run through Tiles::run, or with
 * pinned SHA-256 digests of the raw floats. Other tests count the work Grading caches: look cubes
 * are made lazily, once per look and strength, and grain tiles are made once per seed with their
 * cache bounded by Grain::maxTiles. The grain tests also check that frames holding the same source
 * frame reuse one grain time.
 */
#include "Adapters/Render/Drawing/BackgroundFills.hpp"
#include "Adapters/Render/Drawing/Grading.hpp"
#include "Adapters/Render/Drawing/Transitions.hpp"
#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Digest.hpp"
#include "Core/Picture/PixelSteps/ColorControlsStep.hpp"
#include "Core/Picture/PixelSteps/ExposureStep.hpp"
#include "Core/Picture/PixelSteps/FaceBalanceStep.hpp"
#include "Core/Picture/PixelSteps/GainsStep.hpp"
#include "Core/Picture/PixelSteps/HighlightShadowStep.hpp"
#include "Core/Picture/PixelSteps/ToneCurveStep.hpp"
#include "Core/Picture/PixelSteps/VibranceStep.hpp"
#include "tests/adapters/render/PictureFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvel;
using namespace korvel::pictures;

namespace {
// Every grading test here works on 576 pixels of four floats each, so exact per-float comparisons
// stay cheap.
constexpr int W = 32, H = 18;
const render::RenderCanvas canvas(RenderSize{W, H});
// A still-input timeline for a plan of the canvas size with no extra inputs; Grading needs one
// even when no entry reads it.
ResolvedTimeline timeline() { return stillInputs(plan(W, H), {}).timeline; }

// Builds a Correct entry from adjustment names to values. Leaving either bound empty leaves that
// side of the entry's output window unset.
ColorStackEntry correct(std::map<std::string, double> adjustments, std::optional<int64_t> from = {},
                  std::optional<int64_t> to = {}) {
    ColorStackEntry s;
    s.kind = ColorStackEntry::Correct{std::move(adjustments)};
    s.outStartUs = from;
    s.outEndUs = to;
    return s;
}

// The image is taken by value, so each call grades its own fresh ramp unless a picture is passed
// in. The frame index handed to Grading is always 0.
RGBAImage graded(const std::vector<ColorStackEntry>& steps, int64_t atUs = 0, RGBAImage image = ramp(W, H)) {
    ResolvedTimeline t = timeline();
    Grading grading(steps, ColorRecipe{}, canvas, t);
    grading.graded(image, atUs, 0);
    return image;
}
} // namespace

// Each look and strength of the plan has its cube made once, when a frame
// first needs it, however many frames and steps ask for it; grain tiles are kept to their bound.
TEST(Grading, EachLooksCubeIsMadeOncePerRun) {
    ResolvedTimeline t = timeline();
    ColorStackEntry warm = fixtures::look(std::nullopt, std::nullopt), cool = fixtures::look(0, 100'000);
    warm.kind = ColorStackEntry::Look{"warm_cinema", 1};
    cool.kind = ColorStackEntry::Look{"cool_film", 0.35};
    // The warm look appears twice at the same strength, so the two warm entries must share one
    // cube; with the cool one that makes the expected two.
    Grading grading({warm, cool, warm}, ColorRecipe{}, canvas, t);
    // No cube exists before a frame asks for one.
    EXPECT_EQ(grading.cubesMade(), 0u);
    RGBAImage picture = RGBAImage::blank(0, 0, 4, 4);
    for (int64_t frame = 0; frame < 40; ++frame) {
        PixelChain chain(ColorRecipe{}.gammaSpace());
        // Times are microseconds at 30 fps, so frame 3 lands on 100'000, the cool entry's end;
        // only the first frames fall in its window.
        grading.graded(picture, frame * 1'000'000 / 30, frame, chain);
    }
    EXPECT_EQ(grading.cubesMade(), 2u) << "one per look and strength";
    Grading later({warm}, ColorRecipe{}, canvas, t);
    // Twenty seeds are asked for directly, and the cache must still hold no more than its bound.
    for (int64_t seed = 0; seed < 20; ++seed) later.grain().tile(seed);
    EXPECT_EQ(later.grain().cachedTiles(), Grain::maxTiles);
}

// A plan's grain tiles are made once however many seeds it has: frame after
// frame asks for every one of them.
TEST(Grading, EveryGrainSeedOfThePlanIsMadeOnce) {
    std::vector<ColorStackEntry> steps;
    // There are three times maxTiles entries, but seed % 12 leaves only 12 distinct seeds, hence
    // 12 cached tiles after one frame.
    for (int64_t seed = 0; seed < 3 * static_cast<int64_t>(Grain::maxTiles); ++seed) {
        ColorStackEntry grain;
        grain.kind = ColorStackEntry::Grain{0.1, seed % 12};
        steps.push_back(grain);
    }
    ResolvedTimeline t = timeline();
    Grading grading(steps, ColorRecipe{}, canvas, t);
    RGBAImage image = ramp(W, H);
    grading.graded(image, 0, 0);
    EXPECT_EQ(grading.grain().cachedTiles(), 12u);
    const auto first = grading.grain().tile(0);
    grading.graded(image, 33333, 1);
    // The second frame must hand back the tile kept from the first rather than build it again.
    EXPECT_EQ(grading.grain().tile(0), first) << "the tile was made again";
}

TEST(Grading, StepsApplyFromTheirStartUntilTheirEnd) {
    // The window is half-open. At 1000 the exposure of 1 doubles the value (2^1), while at 999 and
    // at 2000 the ramp is left as it is.
    ColorStackEntry bounded = correct({{"exposure", 1}}, 1000, 2000);
    RGBAImage plain = ramp(W, H);
    EXPECT_NEAR(graded({bounded}, 1000).pixels[0], plain.pixels[0] * 2, 1e-6);
    EXPECT_NEAR(graded({bounded}, 2000).pixels[0], plain.pixels[0], 1e-6);
    EXPECT_NEAR(graded({bounded}, 999).pixels[0], plain.pixels[0], 1e-6);
}

TEST(Grading, ABadFilterInputIsSkippedNotACrash) {
    RGBAImage plain = ramp(W, H);
    // Each map is malformed in its own way: empty, a non-amount input, an index on a scalar, three
    // parts for a point, a point with no parts, an index on the radius, and warmth alone. Every
    // value must stay within 1e-4 of the ramp.
    for (const auto& adjustments : std::vector<std::map<std::string, double>>{
             {},
             {{"CIVibrance.inputImage", 1}},
             {{"CIVibrance.inputAmount.0", 0.5}, {"CIVibrance.inputAmount.1", 0.7}},
             {{"CIToneCurve.inputPoint1.0", 0.2}, {"CIToneCurve.inputPoint1.1", 0.8}, {"CIToneCurve.inputPoint1.2", 0.1}},
             {{"CIToneCurve.inputPoint2", 0.5}},
             {{"CIHighlightShadowAdjust.inputRadius.3", 4}},
             {{"faceBalanceWarmth", 0.9}}, // without a strength: nothing
         }) {
        RGBAImage out = graded({correct(adjustments)});
        for (size_t i = 0; i < out.pixels.size(); ++i) ASSERT_NEAR(out.pixels[i], plain.pixels[i], 1e-4);
    }
    // A well-shaped tone curve point does act.
    RGBAImage curved = graded({correct({{"CIToneCurve.inputPoint2.0", 0.5}, {"CIToneCurve.inputPoint2.1", 0.8}})});
    // This reads the red channel at x = W/2 of the first row. Moving point 2 from (0.5, 0.5) to
    // (0.5, 0.8) brightens mid-ramp values by more than 0.01.
    EXPECT_GT(curved.pixels[static_cast<size_t>(W / 2) * 4], plain.pixels[static_cast<size_t>(W / 2) * 4] + 0.01f);
    // A highlight and shadow with a radius runs on the blurred base.
    RGBAImage lifted = graded({correct({{"CIHighlightShadowAdjust.inputRadius", 3}, {"CIHighlightShadowAdjust.inputShadowAmount", 1}})});
    // A radius of 3 with a full shadow amount lifts the darkest pixel.
    EXPECT_GT(lifted.pixels[0], plain.pixels[0]);
}

// Each name of a correction, its defaults and the order of the steps,
// against the steps made by hand.
TEST(Grading, EveryCorrectionNameMakesItsStepWithItsDefaults) {
    using Steps = std::vector<std::shared_ptr<PixelStep>>;
    auto gains = [](float r, float g, float b) { return std::make_shared<GainsStep>(r, g, b); };
    auto balance = [](double i, double q, double s, double w) { return std::make_shared<FaceBalanceStep>(i, q, s, w); };
    auto controls = [](float b, float c, float s) { return std::make_shared<ColorControlsStep>(b, c, s); };
    auto vibrance = [](float a) { return std::make_shared<VibranceStep>(a); };
    auto lift = [](float s, float h) { return std::make_shared<HighlightShadowStep>(s, h); };
    // Points 2 and 3 stay on the identity line, so a case only sets points 0, 1 and 4; the cases
    // show point 1 defaulting to (0.25, 0.25).
    auto curve = [](std::pair<double, double> p0, std::pair<double, double> p1, std::pair<double, double> p4) {
        return std::make_shared<ToneCurveStep>(std::vector<std::pair<double, double>>{p0, p1, {0.5, 0.5}, {0.75, 0.75}, p4});
    };
    const double origI = 0.103905, origQ = 0.0176465;
    struct Case {
        std::map<std::string, double> adjustments;
        Steps steps;
    };
    // Each case pairs adjustments with the exact steps they must yield. Unset brightness, contrast
    // and saturation default to 0, 1 and 1, and unset shadow and highlight amounts default to 0
    // and 1. NaN or infinite amounts fall back to those defaults, and an indexed vibrance amount
    // yields no step.
    const std::vector<Case> cases{
        {{{"whiteGainRed", 1.1}, {"whiteGainGreen", 0.9}, {"whiteGainBlue", 1.2}}, {gains(1.1f, 0.9f, 1.2f)}},
        {{{"exposure", 0.5}}, {std::make_shared<ExposureStep>(0.5)}},
        {{{"faceBalanceStrength", 0.7}}, {balance(origI, origQ, 0.7, 0.5)}},
        {{{"faceBalanceOrigI", 0.2}, {"faceBalanceOrigQ", 0.05}, {"faceBalanceStrength", 0.7}, {"faceBalanceWarmth", 0.9}},
         {balance(0.2, 0.05, 0.7, 0.9)}},
        {{{"brightness", 0.1}}, {controls(0.1f, 1, 1)}},
        {{{"contrast", 1.3}}, {controls(0, 1.3f, 1)}},
        {{{"saturation", 0.5}}, {controls(0, 1, 0.5f)}},
        {{{"vibrance", 0.6}}, {vibrance(0.6f)}},
        {{{"shadowAmount", 0.5}}, {lift(0.5f, 1)}},
        {{{"highlightAmount", 0.4}}, {lift(0, 0.4f)}},
        {{{"shadowAmount", NAN}, {"highlightAmount", INFINITY}}, {lift(0, 1)}},
        {{{"CIFaceBalance.inputStrength", 0.7}}, {balance(origI, origQ, 0.7, 0.5)}},
        {{{"CIFaceBalance.inputOrigI", 0.2}, {"CIFaceBalance.inputOrigQ", 0.05}, {"CIFaceBalance.inputWarmth", 0.9}},
         {balance(0.2, 0.05, 0.5, 0.9)}},
        {{{"CIVibrance.inputAmount", 0.6}}, {vibrance(0.6f)}},
        {{{"CIVibrance.inputAmount.0", 0.6}}, {}},
        {{{"CIToneCurve.inputPoint1.0", 0.25}, {"CIToneCurve.inputPoint1.1", 0.4}}, {curve({0, 0}, {0.25, 0.4}, {1, 1})}},
        {{{"CIToneCurve.inputPoint0.0", 0.1}, {"CIToneCurve.inputPoint0.1", 0.2}, {"CIToneCurve.inputPoint4.0", 0.9},
          {"CIToneCurve.inputPoint4.1", 0.8}},
         {curve({0.1, 0.2}, {0.25, 0.25}, {0.9, 0.8})}},
        {{{"CIHighlightShadowAdjust.inputShadowAmount", 0.5}}, {lift(0.5f, 1)}},
        {{{"CIHighlightShadowAdjust.inputHighlightAmount", 0.4}, {"CIHighlightShadowAdjust.inputRadius", 0}},
         {lift(0, 0.4f)}},
        // White gains first, then the filters in their order, then the plain amounts.
        {{{"whiteGainRed", 1.1}, {"whiteGainGreen", 0.9}, {"whiteGainBlue", 1.2}, {"exposure", 0.5},
          {"CIVibrance.inputAmount", 0.6}, {"vibrance", 0.3}, {"brightness", 0.1}, {"shadowAmount", 0.2},
          {"faceBalanceStrength", 0.4}, {"CIToneCurve.inputPoint1.0", 0.25}, {"CIToneCurve.inputPoint1.1", 0.4},
          {"CIFaceBalance.inputStrength", 0.3}, {"CIHighlightShadowAdjust.inputShadowAmount", 0.2}},
         {gains(1.1f, 0.9f, 1.2f), balance(origI, origQ, 0.3, 0.5), vibrance(0.6f), curve({0, 0}, {0.25, 0.4}, {1, 1}),
          lift(0.2f, 1), std::make_shared<ExposureStep>(0.5), balance(origI, origQ, 0.4, 0.5), controls(0.1f, 1, 1),
          vibrance(0.3f), lift(0.2f, 1)}},
    };
    // Shares the hand-made steps with the chain, which wants to own them.
    struct Borrowed final : PixelStep {
        // Holds a shared reference so the same hand-made step can be compared across cases while
        // the chain owns only the wrapper.
        std::shared_ptr<PixelStep> step;
        explicit Borrowed(std::shared_ptr<PixelStep> s) : step(std::move(s)) {}
        PixelDomain domain() const override { return step->domain(); }
        // Forwards both the pixel domain and the run, so the chain treats the wrapper exactly like
        // the wrapped step.
        void run(float* rgba, int count, int x, int y) const override { step->run(rgba, count, x, y); }
    };
    for (const Case& c : cases) {
        RGBAImage expected = ramp(W, H);
        PixelChain chain(ColorRecipe{}.gammaSpace());
        for (const auto& step : c.steps) chain.add(std::make_unique<Borrowed>(step));
        // Runs the expected chain over the image tiled, the same way graded output is produced, so
        // results must match bit for bit.
        Tiles::run(expected, chain);
        RGBAImage out = graded({correct(c.adjustments)});
        ASSERT_EQ(out.pixels.size(), expected.pixels.size());
        size_t differing = 0;
        // Counts floats that differ at all; no tolerance is allowed.
        for (size_t i = 0; i < out.pixels.size(); ++i) differing += out.pixels[i] != expected.pixels[i];
        EXPECT_EQ(differing, 0u) << ::testing::PrintToString(c.adjustments);
    }
}

TEST(Grading, HeldFramesCarryTheSameGrain) {
    RenderPlan p = plan(W, H);
    // Segment "v" plays at half speed (the last argument), so output frames repeat source frames.
    p.segments = {fixtures::segment("v", 0, 0, 1000000, 0.5)};
    ResolvedTimeline t(p, {{"v", fixtures::table(30, 1, 60)}}, {});
    Grain grain(t, ColorRecipe{}, canvas);
    bool held = false;
    // Finds any pair of adjacent output frames showing the same source frame; the grain time for
    // both must be the same so the grain does not flicker on a held frame.
    for (int64_t f = 0; f + 1 < 20; ++f) {
        if (t.sourceFrame(f) == t.sourceFrame(f + 1)) {
            held = true;
            EXPECT_EQ(grain.sourceUs(f), grain.sourceUs(f + 1));
        }
    }
    EXPECT_TRUE(held);
    // Output frame 2 at half speed shows source frame 1, which is 1/30 s, or 33333 µs truncated.
    EXPECT_EQ(grain.sourceUs(2), 33333); // source frame 1 of a 30 fps table at half speed
}

TEST(BackgroundFills, FillsByKind) {
    RGBAImage behind = ramp(W, H);
    // One decoded asset, "photo", an 8 by 8 solid; the fill must stretch it to reach the canvas's
    // far corner.
    BackgroundFills fills({{"photo", std::make_shared<const RGBAImage>(solid(8, 8, 0.1f, 0.2f, 0.3f))}}, {}, std::nullopt,
                          Placement{canvas, ColorRecipe{}});
    // Every fill is asked for at frame 12 with no decoded frames, which is the frame number that
    // shows up in the missing-asset failure.
    auto fill = [&](BackgroundFill::Kind kind) { return fills.image(BackgroundFill{kind}, behind, 12, noFrames); };
    RGBAImage none = fill(BackgroundFill::None{});
    // No fill gives opaque black.
    EXPECT_EQ(at(none, 3, 3)[3], 1.0f);
    EXPECT_EQ(at(none, 3, 3)[0], 0.0f);
    RGBAImage grey = fill(BackgroundFill::Gray{});
    EXPECT_NEAR(at(grey, 20, 5)[0], at(grey, 20, 5)[1], 1e-5);
    RGBAImage white = fill(BackgroundFill::Solid{"#FFFFFF"});
    EXPECT_NEAR(at(white, 0, 0)[2], 1.0f, 1e-5);
    RGBAImage photo = fill(BackgroundFill::Asset{"photo"});
    EXPECT_NEAR(at(photo, W - 1, H - 1)[2], 0.3f, 1e-6);
    // An absurd blur radius is held to the canvas diagonal, and every output value must still be
    // finite.
    RGBAImage blurred = fill(BackgroundFill::Blur{1e12}); // held at the canvas diagonal
    for (float v : blurred.pixels) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(failureOf([&] { fill(BackgroundFill::Asset{"gone"}); }),
              EngineFailure(-32603, "Frame 12 has no decoded background."));
    // A colour without the leading # and six hex digits is rejected rather than read.
    EXPECT_EQ(failureOf([&] { fill(BackgroundFill::Solid{"fff"}); }), EngineFailure(-32602, "fff is not a color like #rrggbb."));
}

TEST(Transitions, FlashSteps) {
    Transitions t{canvas};
    RGBAImage picture = solid(W, H, 0.2f, 0.2f, 0.2f);
    struct Case {
        int64_t step, length;
        float expected;
    };
    // The flash fades from white to the picture: at step s of length L, red is 0.2 + 0.8 × (1 −
    // s/L), so step 2 of 4 gives 0.6. Steps past the end, and a length of 0, leave the picture's
    // 0.2.
    for (const auto& c : std::vector<Case>{{0, 4, 1}, {4, 4, 0.2f}, {2, 4, 0.6f}, {9, 4, 0.2f}, {0, 0, 0.2f}}) {
        EXPECT_NEAR(at(t.flash(picture, c.step, c.length), 1, 1)[0], c.expected, 1e-6) << c.step << "/" << c.length;
    }
}

// The pixels of a graded picture, for stacks as a client sends them: the
// road from the plan's text to the steps of a frame must keep every bit.
TEST(Grading, PixelsOfGradedStacksArePinned) {
    struct Case {
        std::string stack;
        bool needsPicture;
        std::string digest;
    };
    // Stacks go in as client JSON text; the digests pin the exact floats produced at time 0 and
    // frame 3.
    const std::vector<Case> cases{
        {R"([{"kind":"look","look":"warm_cinema","strength":0.35}])", false,
         "64539a927e3dea988af30ab9b45765ce64363ab489229f379c1076c76b8d2936"},
        {R"([{"kind":"correct","adjustments":{"exposure":0.2,"contrast":1.1,"saturation":0.95,"vibrance":0.3,)"
         R"("whiteGainRed":1.1,"whiteGainGreen":0.9,"whiteGainBlue":1.2,"shadowAmount":0.2,"faceBalanceStrength":0.4}}])",
         false,
         "f832b5cd59a3bf35e2f8c85156bedfc567ea58cca6dfcc138dea5067c2e553be"},
        {R"([{"kind":"correct","adjustments":{"CIToneCurve.inputPoint1.+0":0.25,"CIToneCurve.inputPoint1.01":0.4,)"
         R"("CIVibrance.inputAmount":0.6,"CIFaceBalance.inputStrength":0.3,"CIFaceBalance.inputWarmth":0.7,)"
         R"("CIHighlightShadowAdjust.inputShadowAmount":0.2}}])",
         false,
         "c7baeb670f28833f8c3e402cde99714737a999bb58667cae4251c4d5d278494c"},
        {R"([{"kind":"correct","adjustments":{"CIHighlightShadowAdjust.inputRadius":3,)"
         R"("CIHighlightShadowAdjust.inputShadowAmount":1,"highlightAmount":0.6}}])",
         true,
         "128b3334f9b59850abfbecb7c3715da5ecce00d7c95ef21333271e9167f31f9c"},
        {R"([{"kind":"correct","adjustments":{"CIVibrance.inputImage":1,"CIToneCurve.inputPoint2":0.5,"brightness":0.1}}])",
         false,
         "42357dbce973fdf77c889f34aba9b7dfebacd3c592c01ad00404b27a066d26d0"},
        {R"([{"kind":"match","gains":{"r":1.02,"g":1,"b":0.97}},{"kind":"grain","strength":0.3,"seed":42},)"
         R"({"kind":"look","look":"cool_film","strength":1},{"kind":"correct","adjustments":{"exposure":-0.3},"outEndUs":5}])",
         false,
         "2227ef9ac85665a0b071935b162b0846f4869408f0a4fb1a5dc3a1226df652b3"},
    };
    for (const Case& c : cases) {
        std::vector<ColorStackEntry> steps;
        const JSONValue stack = JSONValue::parsing(c.stack);
        // Each array element is decoded into an entry the same way a plan's stack would be.
        for (const auto& step : *stack.arrayPtr()) steps.push_back(decoded<ColorStackEntry>(step));
        ResolvedTimeline t = timeline();
        Grading grading(steps, ColorRecipe{}, canvas, t);
        // Only the case with a highlight-shadow radius needs the picture itself at time 0.
        EXPECT_EQ(grading.needsPicture(0), c.needsPicture) << c.stack;
        RGBAImage image = ramp(W, H);
        // Frame index 3 feeds the grain case's per-frame variation; the last case's exposure ends
        // at 5 µs, so it still applies at time 0.
        grading.graded(image, 0, 3);
        const auto* bytes = reinterpret_cast<const char*>(image.pixels.data());
        // The hash covers the raw bytes of every float, so a change in any bit of any channel
        // changes the digest.
        EXPECT_EQ(Digest::sha256(std::string_view(bytes, image.pixels.size() * sizeof(float))), c.digest) << c.stack;
    }
}
