/*
 * Checks the per-pixel steps, compositing blends, guided mask upsampling and orientation mapping.
 * Each step is wrapped alone in a PixelChain and run in place over a swatch of premultiplied
 * pixels. Neutral settings are expected to return the swatch within 1/1024, and other settings
 * must move it in the expected direction. The orientation tests tie every code from 1 to 8 to
 * storedPixel: whole-picture turns, turns done in row ranges, coded pictures of any band count,
 * inverse codes, and points and boxes.
 */
#include "Core/Picture/Compositing.hpp"
#include "Core/Picture/GuidedUpsample.hpp"
#include "Core/Picture/Color/LookCube.hpp"
#include "Core/Picture/Orientation.hpp"
#include "korvel-engine/Picture.hpp"
#include "Core/Picture/PixelChain.hpp"
#include "Core/Picture/PixelSteps/ColorControlsStep.hpp"
#include "Core/Picture/PixelSteps/CubeStep.hpp"
#include "Core/Picture/PixelSteps/ExposureStep.hpp"
#include "Core/Picture/PixelSteps/FaceBalanceStep.hpp"
#include "Core/Picture/PixelSteps/GainsStep.hpp"
#include "Core/Picture/PixelSteps/GrainStep.hpp"
#include "Core/Picture/PixelSteps/HighlightShadowStep.hpp"
#include "Core/Picture/PixelSteps/ToneCurveStep.hpp"
#include "Core/Picture/PixelSteps/VibranceStep.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

using namespace korvel;

namespace {
// Premultiplied linear pixels covering the range of a picture, alpha 1 and 0.5.
std::vector<float> swatch() {
    std::vector<float> px;
    // 4 × 3 × 3 × 2 = 72 pixels. Each colour is multiplied by its alpha, so half-transparent
    // pixels are premultiplied.
    for (float r : {0.0f, 0.05f, 0.3f, 0.9f})
        for (float g : {0.0f, 0.2f, 0.7f})
            for (float b : {0.01f, 0.5f, 1.0f})
                for (float a : {1.0f, 0.5f}) px.insert(px.end(), {r * a, g * a, b * a, a});
    return px;
}

// px is taken by value, so the step changes only this copy and the caller keeps the original to
// compare with.
std::vector<float> through(std::unique_ptr<PixelStep> step, std::vector<float> px, ColorSpace space = ColorSpace::itur709) {
    PixelChain chain(space);
    chain.add(std::move(step));
    // The pixel count is four floats per pixel.
    chain.run(px.data(), static_cast<int>(px.size() / 4), 0, 0);
    return px;
}

void expectSame(const std::vector<float>& a, const std::vector<float>& b, float tolerance, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    // ASSERT_NEAR stops at the first differing value, so one broken case reports once.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << what << " at " << i;
}
} // namespace

TEST(PixelSteps, NeutralSettingsAreTheIdentity) {
    auto px = swatch();
    const float within = 1.0f / 1024;
    struct Case {
        const char* what;
        std::unique_ptr<PixelStep> step;
    };
    std::vector<Case> cases;
    // A 33-size cube built at strength 0 is expected to leave every pixel unchanged.
    cases.push_back({"look at strength 0", std::make_unique<CubeStep>(
                                               std::make_shared<const std::vector<float>>(LookCube::values("warm_cinema", 0)), 33)});
    cases.push_back({"gains of 1", std::make_unique<GainsStep>(1, 1, 1)});
    cases.push_back({"exposure 0", std::make_unique<ExposureStep>(0)});
    cases.push_back({"colour controls at defaults", std::make_unique<ColorControlsStep>(0, 1, 1)});
    cases.push_back({"vibrance 0", std::make_unique<VibranceStep>(0)});
    cases.push_back({"default tone curve", std::make_unique<ToneCurveStep>(std::vector<std::pair<double, double>>(
                                               ToneCurveStep::defaults().begin(), ToneCurveStep::defaults().end()))});
    cases.push_back({"shadow 0, highlight 1", std::make_unique<HighlightShadowStep>(0, 1)});
    cases.push_back({"face balance at its target",
                     std::make_unique<FaceBalanceStep>(FaceBalanceStep::targetI(0.3), FaceBalanceStep::targetQ(0.3), 1, 0.3)});
    // Each case's step is moved into its chain, so the case list is used up after one pass.
    for (auto& c : cases) expectSame(through(std::move(c.step), px), px, within, c.what);
    // Also through the HLG gamma space, where the gamut widens and back.
    expectSame(through(std::make_unique<GainsStep>(1, 1, 1), px, ColorSpace::itur2100HLG), px, within, "HLG round trip");
}

TEST(PixelSteps, ExposureIsCappedAndControlsMoveThePicture) {
    // One stop doubles the gain. The cap is ±16 stops, so huge values give 2^16 = 65536 and its
    // reciprocal, and NaN gives a gain of 1.
    EXPECT_FLOAT_EQ(ExposureStep(1).gain(), 2.0f);
    EXPECT_FLOAT_EQ(ExposureStep(1e9).gain(), 65536.0f);
    EXPECT_FLOAT_EQ(ExposureStep(-1e9).gain(), 1.0f / 65536.0f);
    EXPECT_FLOAT_EQ(ExposureStep(std::nan("")).gain(), 1.0f);
    // Saturation 0 is grey: all channels equal.
    auto grey = through(std::make_unique<ColorControlsStep>(0, 1, 0), swatch());
    for (size_t i = 0; i < grey.size(); i += 4) {
        EXPECT_NEAR(grey[i], grey[i + 1], 1e-5);
        EXPECT_NEAR(grey[i + 1], grey[i + 2], 1e-5);
    }
    // Vibrance lifts a dull colour more than a vivid one.
    std::vector<float> dull{0.4f, 0.3f, 0.3f, 1}, vivid{0.9f, 0.05f, 0.05f, 1};
    // Spread is red minus green, the colour a vibrance step widens.
    auto spread = [](const std::vector<float>& p) { return p[0] - p[1]; };
    auto d = through(std::make_unique<VibranceStep>(1), dull), v = through(std::make_unique<VibranceStep>(1), vivid);
    // The dull pixel starts at a spread of 0.1 and the vivid one at 0.85. The dull one's relative
    // growth must be the larger.
    EXPECT_GT(spread(d) / spread(dull), spread(v) / spread(vivid));
}

TEST(PixelSteps, ToneCurveIsMonotoneAndFlatOutside) {
    // The points are given out of x order. The values checked below are those of the points sorted
    // by x.
    ToneCurveStep curve({{0.75, 0.9}, {0.0, 0.1}, {0.25, 0.2}, {1.0, 0.95}, {0.5, 0.5}});
    // Below the first point and above the last, the curve holds the end points' outputs.
    EXPECT_DOUBLE_EQ(curve.value(-1), 0.1);
    EXPECT_DOUBLE_EQ(curve.value(2), 0.95);
    EXPECT_DOUBLE_EQ(curve.value(0.5), 0.5);
    double before = -1;
    // Sampled in steps of 0.01, each value must be no lower than the one before.
    for (double x = 0; x <= 1; x += 0.01) {
        EXPECT_GE(curve.value(x), before);
        before = curve.value(x);
    }
}

TEST(PixelSteps, SoftLightAndGrainGrey) {
    // A source of 0.5 leaves the backdrop; darker darkens, lighter lightens.
    for (float b : {0.0f, 0.2f, 0.5f, 0.9f, 1.0f}) EXPECT_FLOAT_EQ(GrainStep::softLight(b, 0.5f), b);
    EXPECT_LT(GrainStep::softLight(0.5f, 0.2f), 0.5f);
    EXPECT_GT(GrainStep::softLight(0.5f, 0.8f), 0.5f);
    // Strength 0 makes the grain a flat 0.5: the picture is unchanged.
    auto tile = std::make_shared<std::vector<float>>(512 * 512);
    // The tile's grain values are mapped to bytes and then to [0, 1], filling a 512 × 512 grid.
    auto values = GrainGrid::tile(3);
    for (size_t i = 0; i < tile->size(); ++i) (*tile)[i] = GrainGrid::byteOf(values[i]) / 255.0f;
    auto px = swatch();
    // Strength 0 must leave the swatch within 1/1024; strength 1 must change it.
    expectSame(through(std::make_unique<GrainStep>(tile, GrainOffset{5, 9}, 1.5, 0, 100), px), px, 1.0f / 1024, "grain 0");
    EXPECT_NE(through(std::make_unique<GrainStep>(tile, GrainOffset{5, 9}, 1.5, 1, 100), px), px);
}

TEST(PixelSteps, ResultsAreSanitised) {
    // NaN and infinity must both come out finite.
    std::vector<float> px{NAN, 0.5f, INFINITY, 1};
    auto out = through(std::make_unique<GainsStep>(1, 1, 1), px);
    for (float v : out) EXPECT_TRUE(std::isfinite(v));
}

TEST(Compositing, DivideByAnEmptyMaskGivesZeroNotNaN) {
    RGBAImage a = RGBAImage::transparent(0, 0, 2, 1), b = RGBAImage::transparent(0, 0, 2, 1);
    a.pixels = {0.5f, 0.5f, 0.5f, 1, 0, 0, 0, 0};
    b.pixels = {0.5f, 0.25f, 1, 1, 0, 0, 0, 0};
    RGBAImage out = RGBAImage::transparent(0, 0, 2, 1);
    Compositing::divide(a, b, out, 0, 1);
    // Channel by channel, a divided by b: 0.5/0.5 = 1, 0.5/0.25 = 2 and 0.5/1 = 0.5. The
    // transparent pixel divides zero by zero and must give 0.
    EXPECT_EQ(out.pixels, (FrameFloats{1, 2, 0.5f, 1, 0, 0, 0, 0}));
}

TEST(Compositing, DissolveHalfwayIsTheMean) {
    RGBAImage a = RGBAImage::transparent(0, 0, 1, 1), b = RGBAImage::transparent(0, 0, 1, 1);
    a.pixels = {0.2f, 0.4f, 0.6f, 1};
    b.pixels = {1, 0, 0.2f, 1};
    RGBAImage out = RGBAImage::transparent(0, 0, 1, 1);
    Compositing::dissolve(a, b, 0.5f, out, 0, 1);
    // At 0.5 every channel, alpha included, is the mean of the two.
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(out.pixels[c], (a.pixels[c] + b.pixels[c]) / 2);
}

TEST(GuidedUpsample, SnapsACoarseEdgeToThePicture) {
    // A picture with a sharp vertical edge at x = 16 and a mask that knows it
    // only at a quarter of the resolution.
    RGBAImage picture = RGBAImage::transparent(0, 0, 32, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x)
            for (int c = 0; c < 3; ++c) picture.row(y)[x * 4 + c] = x < 16 ? 0.9f : 0.05f, picture.row(y)[x * 4 + 3] = 1;
    RGBAImage coarse = RGBAImage::transparent(0, 0, 8, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) coarse.row(y)[x * 4] = x < 4 ? 1.0f : 0.0f;
    // Upsampling factor 4 with a regulariser of 0.0025. The picture's edge guides where the mask
    // switches.
    RGBAImage refined = GuidedUpsample::refined(coarse, picture, 4, 0.0025f);
    // Linear upsampling alone gives 0.875 and 0.125 there.
    EXPECT_GT(refined.row(4)[14 * 4], 0.875f + 0.01f);
    EXPECT_LT(refined.row(4)[17 * 4], 0.125f - 0.01f);
}

// Larger than the tiles the copy goes in, neither side a multiple of them:
// every code puts each upright pixel where storedPixel says, whole or in
// row ranges.
TEST(Orientation, EveryCodeReadsTheStoredPixelInTilesAndParts) {
    RGBAImage p = RGBAImage::blank(0, 0, 131, 70);
    // Each float is its own index, so any value found in the wrong place gives itself away. All
    // indices stay exact in float at this size.
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<float>(i);
    for (int code = 1; code <= 8; ++code) {
        RGBAImage whole = Orientation::upright(p, code);
        // Code 1 is not split into parts, so the check on parts applies only to codes 2 to 8.
        RGBAImage parts = code >= 2 ? Orientation::uprightBlank(p, code) : RGBAImage{};
        // Ranges of 37 rows. The last range is cut at the picture's height.
        for (int from = 0; code >= 2 && from < parts.height; from += 37)
            Orientation::uprightRows(p, code, parts, from, std::min(from + 37, parts.height));
        ASSERT_EQ(whole.width, Orientation::swapsSides(code) ? 70 : 131) << code;
        ASSERT_EQ(whole.height, Orientation::swapsSides(code) ? 131 : 70) << code;
        int wrong = 0;
        for (int y = 0; y < whole.height; ++y) {
            for (int x = 0; x < whole.width; ++x) {
                const auto s = Orientation::storedPixel(code, p.width, p.height, x, y);
                const float* want = p.row(static_cast<int>(s.y)) + s.x * 4;
                for (int c = 0; c < 4; ++c) {
                    // Each differing channel adds one to wrong.
                    wrong += whole.row(y)[x * 4 + c] != want[c];
                    if (code >= 2) wrong += parts.row(y)[x * 4 + c] != want[c];
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "code " << code;
    }
}

// A coded picture of any number of bands turns as the working space's
// pictures do: every code puts each upright pixel where storedPixel says.
TEST(Orientation, EveryCodeTurnsACodedPictureOfAnyBands) {
    for (int bands : {1, 3, 4}) {
        Picture p;
        p.width = 131;
        p.height = 70;
        p.bands = bands;
        p.pixels.resize(static_cast<size_t>(p.width * p.height * bands));
        // The bands are interleaved per pixel, so a turn must move all of a pixel's bands
        // together.
        for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<uint8_t>(i * 7 + i / 251);
        for (int code = 1; code <= 8; ++code) {
            const Picture up = p.oriented(code);
            ASSERT_EQ(up.width, Orientation::swapsSides(code) ? 70 : 131) << code;
            int wrong = 0;
            for (int64_t y = 0; y < up.height; ++y)
                for (int64_t x = 0; x < up.width; ++x) {
                    const auto s = Orientation::storedPixel(code, p.width, p.height, x, y);
                    for (int c = 0; c < bands; ++c)
                        wrong += up.pixels[static_cast<size_t>((y * up.width + x) * bands + c)] !=
                                 p.pixels[static_cast<size_t>((s.y * p.width + s.x) * bands + c)];
                }
            EXPECT_EQ(wrong, 0) << "code " << code << ", " << bands << " bands";
        }
    }
}

// The inverse code sends each upright pixel back where it is stored.
TEST(Orientation, TheInverseCodeUndoesEachCode) {
    // A 3 × 2 picture is small enough to check every pixel of every code.
    const int64_t w = 3, h = 2;
    for (int code = 1; code <= 8; ++code) {
        SCOPED_TRACE(code);
        const int64_t uw = Orientation::swapsSides(code) ? h : w, uh = Orientation::swapsSides(code) ? w : h;
        for (int64_t y = 0; y < uh; ++y)
            for (int64_t x = 0; x < uw; ++x) {
                const Orientation::Pixel stored = Orientation::storedPixel(code, w, h, x, y);
                // The inverse code, applied on the upright size, must take each stored pixel back
                // to its upright position.
                EXPECT_EQ(Orientation::storedPixel(Orientation::inverse(code), uw, uh, stored.x, stored.y), (Orientation::Pixel{x, y}));
            }
    }
}

// Points and boxes follow the pixels: whatever road turns a picture (the
// kernel, the drawer's windows, the analyzers' face boxes), an upright
// pixel's box is the box of the stored pixel it shows.
TEST(Orientation, BoxesAndPointsGoWhereTheirPixelsGo) {
    // Two sizes, one with odd sides on both axes.
    const std::pair<int64_t, int64_t> sizes[] = {{5, 3}, {7, 4}};
    for (const auto& [w, h] : sizes)
        for (int code = 1; code <= 8; ++code) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", code " + std::to_string(code));
            const bool swapped = Orientation::swapsSides(code);
            const int64_t uw = swapped ? h : w, uh = swapped ? w : h;
            for (int64_t y = 0; y < uh; ++y)
                for (int64_t x = 0; x < uw; ++x) {
                    const Orientation::Pixel s = Orientation::storedPixel(code, w, h, x, y);
                    const Orientation::Point centre =
                        Orientation::storedPoint(code, double(w), double(h), x + 0.5, y + 0.5);
                    EXPECT_EQ(centre, (Orientation::Point{s.x + 0.5, s.y + 0.5})) << x << "," << y;
                    const Orientation::Box box =
                        Orientation::storedBox(code, {double(x) / uw, double(y) / uh, 1.0 / uw, 1.0 / uh});
                    EXPECT_NEAR(box.x, double(s.x) / w, 1e-12);
                    EXPECT_NEAR(box.y, double(s.y) / h, 1e-12);
                    EXPECT_NEAR(box.w, 1.0 / w, 1e-12);
                    EXPECT_NEAR(box.h, 1.0 / h, 1e-12);
                }
        }
    // A face box found upright, turned back to the frame as stored.
    const Orientation::Box upright{0.1, 0.2, 0.3, 0.4};
    const std::pair<int, Orientation::Box> cases[] = {
        {1, {0.1, 0.2, 0.3, 0.4}}, {6, {0.2, 0.6, 0.4, 0.3}}, {8, {0.4, 0.1, 0.4, 0.3}}, {3, {0.6, 0.4, 0.3, 0.4}},
        {2, {0.6, 0.2, 0.3, 0.4}}, {4, {0.1, 0.4, 0.3, 0.4}}, {5, {0.2, 0.1, 0.4, 0.3}}, {7, {0.4, 0.6, 0.4, 0.3}},
    };
    for (const auto& [code, want] : cases) {
        const Orientation::Box got = Orientation::storedBox(code, upright);
        EXPECT_NEAR(got.x, want.x, 1e-12) << code;
        EXPECT_NEAR(got.y, want.y, 1e-12) << code;
        EXPECT_NEAR(got.w, want.w, 1e-12) << code;
        EXPECT_NEAR(got.h, want.h, 1e-12) << code;
    }
}

TEST(Orientation, QuarterTurnsMovePixels) {
    RGBAImage p = RGBAImage::transparent(0, 0, 2, 1);
    // A red pixel on the left and a green one on the right.
    p.pixels = {1, 0, 0, 1, 0, 1, 0, 1};
    // Code 6 turns the 2 × 1 row into a 1 × 2 column.
    RGBAImage right = Orientation::upright(p, 6);
    ASSERT_EQ(right.width, 1);
    ASSERT_EQ(right.height, 2);
    EXPECT_EQ(right.row(0)[0], 1.0f); // the left pixel comes to the top
    RGBAImage down = Orientation::upright(p, 3);
    // Code 3 swaps the two pixels, so the green one comes first and its second channel is 1.
    EXPECT_EQ(down.row(0)[1], 1.0f);
}
