// The frame converter's vector loops against their scalar references, on
// each instruction set compiled in that this processor runs (the baseline too).
#include "Core/Picture/Kernels/ConvertKernels.hpp"

#include <gtest/gtest.h>
#include <hwy/tests/hwy_gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

using namespace korvel;

namespace {
// Each TEST_P on this fixture is instantiated once per Highway target that is both compiled in and
// supported here, so the vector entry points run on every such instruction set in turn.
class ConvertTargets : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ConvertTargets);

// BT.709 in video range and BT.601 in full range, as the converter derives them.
ConvertKernels::Matrix matrixOf(double kr, double kb, bool full) {
    // For BT.709, kg = 1 - 0.2126 - 0.0722 = 0.7152. The four coefficients that follow are 1.8556,
    // about 0.1873, about 0.4681 and 1.5748. Each product is taken in double and cast to float
    // before the division by the float kg, so both loops are handed identical float values.
    const float kg = static_cast<float>(1 - kr - kb);
    return {full ? 0.0f : 16.0f,
            full ? 1.0f : 255.0f / 219.0f,
            full ? 1.0f : 255.0f / 224.0f,
            static_cast<float>(2 * (1 - kb)),
            static_cast<float>(2 * (1 - kb) * kb) / kg,
            static_cast<float>(2 * (1 - kr) * kr) / kg,
            static_cast<float>(2 * (1 - kr))};
}
// Index 0 is video-range BT.709 and index 1 is full-range BT.601. The short-run test below uses
// only the first.
const ConvertKernels::Matrix matrices[] = {matrixOf(0.2126, 0.0722, false), matrixOf(0.299, 0.114, true)};
} // namespace

TEST_P(ConvertTargets, BgraIsTheReferenceForEveryCode) {
    // Every whole code, then averages of 36 and of 9 codes and plain
    // fractions, which land near the rounding points.
    std::vector<float> y, u, v;
    // 1 << 24 = 16,777,216 codes, one for each (y, u, v) triple of whole byte values. For example,
    // c = 513 gives y = 1, u = 2, v = 0.
    for (int c = 0; c < (1 << 24); ++c) {
        y.push_back(float(c & 255));
        u.push_back(float((c >> 8) & 255));
        v.push_back(float(c >> 16));
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sum36(0, 36 * 255), sum9(0, 9 * 255);
    std::uniform_real_distribution<float> any(-1.0f, 256.0f);
    // sum36 / 36 gives multiples of 1/36 over [0, 255], and sum9 / 9 gives multiples of 1/9. v is
    // drawn from [-1, 256), so it reaches past both ends of the byte range.
    for (int i = 0; i < 1 << 20; ++i) {
        y.push_back(float(sum36(rng)) * (1.0f / 36));
        u.push_back(float(sum9(rng)) * (1.0f / 9));
        v.push_back(any(rng));
    }
    // 16,777,216 + 1,048,576 = 17,825,792 pixels, which still fits in an int.
    const int count = static_cast<int>(y.size());
    for (const auto& m : matrices) {
        std::vector<uint8_t> out(size_t(count) * 4), want(out.size());
        ConvertKernels::bgra(y.data(), u.data(), v.data(), count, m, out.data());
        ConvertKernels::bgraReference(y.data(), u.data(), v.data(), count, m, want.data());
        // std::mismatch finds the first differing byte, and dividing its offset by four names the
        // pixel. EXPECT_TRUE rather than ASSERT lets the second matrix run even after a failure.
        const auto differ = std::mismatch(out.begin(), out.end(), want.begin());
        EXPECT_TRUE(differ.first == out.end()) << "pixel " << (differ.first - out.begin()) / 4;
    }
}

TEST_P(ConvertTargets, BgraOfShortRunsIsTheReference) {
    // Black, white and a mid grey in video range, then counts that leave
    // every remainder after whole vectors.
    const float y[] = {16, 235, 126};
    const float c[] = {128, 128, 128};
    uint8_t pixels[12];
    // Only the reference is pinned here. With neutral chroma at 128, y = 16 maps to 0, y = 235 to
    // 255, and y = 126 to (126 - 16) × 255 / 219 ≈ 128.08, which rounds to 128. The fourth byte of
    // every pixel is 255.
    ConvertKernels::bgraReference(y, c, c, 3, matrices[0], pixels);
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 12),
              (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 128, 128, 128, 255}));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> code(0.0f, 255.0f);
    for (int count : {1, 3, 7, 15, 16, 17, 31, 33, 1000}) {
        std::vector<float> yy(static_cast<size_t>(count)), u(yy.size()), v(yy.size());
        for (size_t i = 0; i < yy.size(); ++i) yy[i] = code(rng), u[i] = code(rng), v[i] = code(rng);
        std::vector<uint8_t> out(size_t(count) * 4), want(out.size());
        ConvertKernels::bgra(yy.data(), u.data(), v.data(), count, matrices[0], out.data());
        ConvertKernels::bgraReference(yy.data(), u.data(), v.data(), count, matrices[0], want.data());
        EXPECT_EQ(out, want) << count;
    }
}

TEST_P(ConvertTargets, ColumnSumsAreTheReference) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    // Counts with every remainder; up to the 257 rows whose sums of 255 still hold.
    for (int count : {1, 5, 31, 32, 33, 64, 100, 1920}) {
        for (int rows : {1, 2, 6, 60, 257}) {
            // Rows are padded 13 bytes past count with random bytes. A kernel that summed beyond
            // count columns would then differ from the reference.
            const ptrdiff_t stride = count + 13;
            std::vector<uint8_t> plane(size_t(stride) * size_t(rows));
            for (uint8_t& b : plane) b = uint8_t(byte(rng));
            // The two vectors start from different fill values (1 and 2). A column that one
            // function leaves unwritten therefore cannot match by accident.
            std::vector<uint16_t> sums(size_t(count), 1), want(sums.size(), 2);
            ConvertKernels::columnSums(plane.data(), stride, rows, count, sums.data());
            ConvertKernels::columnSumsReference(plane.data(), stride, rows, count, want.data());
            EXPECT_EQ(sums, want) << count << " x " << rows;
            // An all-255 plane must sum to rows × 255 per column. At 257 rows that is 65,535, the
            // largest uint16_t value, so nothing may wrap.
            std::fill(plane.begin(), plane.end(), uint8_t{255});
            ConvertKernels::columnSums(plane.data(), stride, rows, count, sums.data());
            EXPECT_EQ(sums, std::vector<uint16_t>(size_t(count), uint16_t(rows * 255))) << count << " x " << rows;
        }
    }
}

TEST_P(ConvertTargets, PremultiplyIsTheReference) {
    // Every 16-bit alpha code, values past either end, not-a-number and the
    // infinities, over colours that are not all in [0, 1]; odd counts leave tails.
    std::vector<float> alpha;
    // There are 65,536 alphas, c / 65535, so exactly 0 and exactly 1 are both included.
    for (int c = 0; c <= 65535; ++c) alpha.push_back(float(c) / 65535.0f);
    for (float odd : {-0.5f, 1.5f, -0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()})
        alpha.push_back(odd);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> colour(-0.25f, 4.0f);
    std::vector<float> rgba(alpha.size() * 4);
    // Colours are drawn from [-0.25, 4), and every pixel's fourth value starts at 1.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 1.0f : colour(rng);
    // The first count covers every pixel. Each shorter count takes the last count alphas, which
    // are the odd values, so count 7 pairs the alphas 1, -0.5, 1.5, -0, NaN, inf and -inf with the
    // first seven pixels.
    for (int count : {static_cast<int>(alpha.size()), 1, 3, 7, 17}) {
        std::vector<float> out(rgba.begin(), rgba.begin() + 4 * count), want = out;
        ConvertKernels::premultiply(alpha.data() + alpha.size() - count, out.data(), count);
        ConvertKernels::premultiplyReference(alpha.data() + alpha.size() - count, want.data(), count);
        const auto differ = std::mismatch(out.begin(), out.end(), want.begin());
        EXPECT_TRUE(differ.first == out.end()) << count << " pixels, pixel " << (differ.first - out.begin()) / 4;
    }
}

TEST(PremultiplyReference, TakesAlphaAndScalesColour) {
    const float alpha[] = {0.5f, 0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
    float rgba[] = {0.8f, 0.4f, 0.2f, 1, 0.8f, 0.4f, 0.2f, 1, 0.8f, 0.4f, 0.2f, 1, 0.8f, 0.4f, 0.2f, 1, 0.8f, 0.4f, 0.2f, 1};
    // The expectations spell out the reference's rules. Alpha 0.5 halves the colour and is stored
    // as the fourth value. Alpha 0 and NaN give all zeros. Alpha 2 leaves the pixel as alpha 1
    // does.
    ConvertKernels::premultiplyReference(alpha, rgba, 5);
    const float want[] = {0.4f, 0.2f, 0.1f, 0.5f, 0, 0, 0, 0, 0.8f, 0.4f, 0.2f, 1, 0, 0, 0, 0, 0.8f, 0.4f, 0.2f, 1};
    for (int i = 0; i < 20; ++i) EXPECT_FLOAT_EQ(rgba[i], want[i]) << i;
}
