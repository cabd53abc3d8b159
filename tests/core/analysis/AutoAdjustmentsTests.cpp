/*
 * Checks what AutoAdjustments::propose suggests for synthetic horizontal ramps: a tone curve only
 * when the used range is narrow but not flat, vibrance only at low saturation, a face balance only
 * when face boxes are given, and nothing for a buffer too short for its size. The helpers build
 * the ramps, read a curve back as a piecewise-linear map, and look up a filter by name.
 */
#include "Core/Analysis/AutoAdjustments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace korvel;

namespace {
// Every row runs linearly from lo at x = 0 to hi at x = w - 1. The byte at offset 2 carries the
// level, and offsets 1 and 0 are dimmed by saturation / 2 and by saturation, so a saturation of 0
// gives three equal bytes. Offset 3 is 255, and w must exceed 1.
std::vector<uint8_t> gradient(int64_t w, int64_t h, int lo, int hi, double saturation) {
    std::vector<uint8_t> px(size_t(w * h * 4));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            double v = lo + (hi - lo) * double(x) / double(w - 1);
            uint8_t* p = &px[size_t((y * w + x) * 4)];
            p[2] = uint8_t(v);
            p[1] = uint8_t(v * (1 - saturation / 2));
            p[0] = uint8_t(v * (1 - saturation));
            p[3] = 255;
        }
    return px;
}

// A level through the curve's points, linear between them.
double through(const AutoAdjustments::Filter& curve, double x) {
    // Each input holds a point's level in and level out. An x at or below the first segment's end,
    // even below its start, is extrapolated along that segment, and an x past the last point takes
    // the last output.
    for (size_t k = 0; k + 1 < curve.inputs.size(); ++k) {
        const auto& a = curve.inputs[k].values;
        const auto& b = curve.inputs[k + 1].values;
        if (x <= b[0]) return a[1] + (b[1] - a[1]) * (x - a[0]) / (b[0] - a[0]);
    }
    return curve.inputs.back().values[1];
}

const AutoAdjustments::Filter* find(const std::vector<AutoAdjustments::Filter>& fs, const std::string& name) {
    for (const auto& f : fs)
        if (f.name == name) return &f;
    return nullptr;
}
} // namespace

TEST(AutoAdjustments, ADullFlatFrameGetsACurveAndVibrance) {
    auto px = gradient(64, 36, 90, 160, 0.05);
    auto proposal = AutoAdjustments::propose(px, 64, 36, 64 * 4);
    const auto* curve = find(proposal, "CIToneCurve");
    ASSERT_TRUE(curve);
    ASSERT_EQ(curve->inputs.size(), 5u);
    // The curve spreads the used range: the frame's levels mapped through the
    // points (linear between them) cover most of the scale.
    auto mapped = [&](double x) { return through(*curve, x); };
    EXPECT_EQ(curve->inputs[0].key, "inputPoint0");
    EXPECT_TRUE(curve->inputs[0].isVector);
    // Levels just inside the ramp's ends are 66/255 ≈ 0.26 apart and must end up more than 0.3
    // apart.
    double low = mapped(92 / 255.0), high = mapped(158 / 255.0);
    EXPECT_GT(high - low, 0.3);
    for (size_t k = 0; k + 1 < curve->inputs.size(); ++k) EXPECT_LE(curve->inputs[k].values[1], curve->inputs[k + 1].values[1]);
    EXPECT_TRUE(find(proposal, "CIVibrance"));
    EXPECT_FALSE(find(proposal, "CIFaceBalance"));
}

TEST(AutoAdjustments, OnlyWhatThePictureLacksIsProposed) {
    // A full grey ramp needs no curve; a colourful frame no vibrance.
    auto ramp = gradient(64, 36, 0, 255, 0);
    auto forRamp = AutoAdjustments::propose(ramp, 64, 36, 64 * 4);
    EXPECT_FALSE(find(forRamp, "CIToneCurve"));
    EXPECT_TRUE(find(forRamp, "CIVibrance"));
    auto colourful = gradient(64, 36, 90, 160, 0.6);
    EXPECT_FALSE(find(AutoAdjustments::propose(colourful, 64, 36, 64 * 4), "CIVibrance"));
}

TEST(AutoAdjustments, FacesBringAFaceBalance) {
    auto px = gradient(64, 36, 0, 255, 0.6);
    std::vector<NormalizedBox> faces{{0.4, 0.2, 0.2, 0.3}};
    auto proposal = AutoAdjustments::propose(px, 64, 36, 64 * 4, faces);
    const auto* balance = find(proposal, "CIFaceBalance");
    ASSERT_TRUE(balance);
    for (const auto& input : balance->inputs) EXPECT_TRUE(std::isfinite(input.values[0]));
}

TEST(AutoAdjustments, ShortBuffersGiveNothing) {
    std::vector<uint8_t> px(10);
    // Ten bytes cannot hold 36 rows of 256 bytes.
    EXPECT_TRUE(AutoAdjustments::propose(px, 64, 36, 256).empty());
}

// Fades, blanks and title grounds keep their level: no curve and no lift of
// their ends, whatever that level is.
TEST(AutoAdjustments, AFlatPictureKeepsItsLevel) {
    struct Case {
        const char* what;
        int lo, hi;
        double saturation;
    } cases[] = {{"black", 0, 0, 0}, {"grey", 128, 128, 0}, {"white", 255, 255, 0},
                 {"grey with grain", 126, 130, 0}, {"a coloured ground", 140, 142, 0.5}};
    for (const auto& c : cases) {
        auto proposal = AutoAdjustments::propose(gradient(64, 36, c.lo, c.hi, c.saturation), 64, 36, 64 * 4);
        EXPECT_FALSE(find(proposal, "CIToneCurve")) << c.what;
        EXPECT_FALSE(find(proposal, "CIHighlightShadowAdjust")) << c.what;
    }
}

// A narrow range is spread about its middle, and by a bounded gain.
TEST(AutoAdjustments, ANarrowRangeIsSpreadGently) {
    auto proposal = AutoAdjustments::propose(gradient(64, 36, 120, 140, 0), 64, 36, 64 * 4);
    const auto* curve = find(proposal, "CIToneCurve");
    ASSERT_TRUE(curve);
    auto mapped = [&](double x) { return through(*curve, x); };
    const double lo = 120 / 255.0, hi = 140 / 255.0;
    // A span of 20/255 ≈ 0.078 must spread past 0.118 but by at most mostGain times, with its
    // midpoint kept within 0.05.
    EXPECT_LE(mapped(hi) - mapped(lo), AutoAdjustments::mostGain * (hi - lo) + 1e-9);
    EXPECT_GT(mapped(hi) - mapped(lo), 1.5 * (hi - lo));
    EXPECT_NEAR(mapped((lo + hi) / 2), (lo + hi) / 2, 0.05);
}
