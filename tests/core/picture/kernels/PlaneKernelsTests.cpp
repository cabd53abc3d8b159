// The ways into and out of the working space against scalar references: the
// standard-range curves as the per-pixel code had them, HLG as the picture
// converter computes it (display-referred, luminance-based system gamma),
// on each instruction set compiled in that this processor runs.
#include "Core/Picture/Color/ColorMath.hpp"
#include "Core/Picture/Kernels/PlaneKernels.hpp"

#include "tests/support/KernelChecks.hpp"

#include <gtest/gtest.h>
#include <hwy/tests/hwy_gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace korvel;

namespace {
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// BT.2020's luminance row, derived from its primaries and D65.
std::array<double, 3> luminance2020() {
    // Each row is an xy chromaticity: the red, green and blue primaries, then the white point;
    // each becomes an XYZ column scaled so its Y is 1.
    const double xy[4][2] = {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, {0.3127, 0.3290}};
    double m[3][3];
    for (int c = 0; c < 3; ++c) {
        // Column c holds the primary's X = x/y, Y = 1 and Z = (1 - x - y)/y, so the matrix maps
        // per-primary weights to XYZ.
        m[0][c] = xy[c][0] / xy[c][1];
        m[1][c] = 1;
        m[2][c] = (1 - xy[c][0] - xy[c][1]) / xy[c][1];
    }
    // The white's XYZ with Y = 1, which the weighted primaries must add up to.
    double w[3] = {xy[3][0] / xy[3][1], 1, (1 - xy[3][0] - xy[3][1]) / xy[3][1]};
    // Cramer's rule for the primaries' weights that make the white.
    auto det = [](double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    // The determinant of the primaries' matrix; it is nonzero as long as the three primaries do
    // not lie on one line.
    double whole = det(m);
    std::array<double, 3> s{};
    for (int c = 0; c < 3; ++c) {
        double t[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t[i][j] = j == c ? w[i] : m[i][j];
        s[static_cast<size_t>(c)] = det(t) / whole;
    }
    return s;
}

// Worked out once at start-up in double, and narrowed to float only where luma2020 uses it. It
// should land near the 0.2627 and 0.0593 given as kr and kb further down.
const std::array<double, 3> k2020 = luminance2020();
// HLG's constants for the log segment, shared by the curve in both directions below.
constexpr float a = 0.17883277f, b = 0.28466892f, c = 0.55991073f;

// Coded samples never convert to NaN; here it counts as black.
float hlgInverseOETF(float x) {
    // Negatives are floored at 0. Up to a signal of 0.5 the square segment gives x²/3. Above it
    // the exponential segment applies. Both give 1/12 at 0.5: 0.25/3 on one side and (exp((0.5 -
    // c)/a) + b)/12 on the other.
    x = std::isnan(x) ? 0.0f : std::max(x, 0.0f);
    return x <= 0.5f ? (x * x) * (1.0f / 3.0f) : (std::exp((x - c) / a) + b) / 12.0f;
}

// The inverse of hlgInverseOETF: sqrt(3x) up to 1/12, which gives 0.5 there, and the log segment
// above. For example, x = 1 gives a·ln(12 - b) + c ≈ 1.0.
float hlgOETF(float x) {
    x = std::max(x, 0.0f);
    return x <= 1.0f / 12.0f ? std::sqrt(3.0f * x) : a * std::log(12.0f * x - b) + c;
}

// The floor at FLT_MIN keeps std::pow's base positive. toTarget raises it to -1/6, and a zero or
// negative base would give infinity or NaN there.
float luma2020(float r, float g, float bl) {
    return std::max(static_cast<float>(k2020[0]) * r + static_cast<float>(k2020[1]) * g + static_cast<float>(k2020[2]) * bl,
                    FLT_MIN);
}

void multiply(const ColorMath::Matrix3& m, float& r, float& g, float& bl) {
    // All three rows are computed before anything is written back, so each row reads the original
    // r, g and b. The matrix is row-major.
    float nr = m[0] * r + m[1] * g + m[2] * bl, ng = m[3] * r + m[4] * g + m[5] * bl, nb = m[6] * r + m[7] * g + m[8] * bl;
    r = nr, g = ng, bl = nb;
}

std::vector<float> readReference(const std::vector<float> planes[3], const PlaneKernels::Reading& reading) {
    const ColorMath::Curve& curve = ColorMath::curve(ColorSpace::itur709);
    std::vector<float> out(planes[0].size() * 4);
    for (size_t i = 0; i < planes[0].size(); ++i) {
        float v[3] = {planes[0][i], planes[1][i], planes[2][i]};
        switch (reading.curve) {
        // Values pass through unchanged, as masks and linear light are already in the working
        // space.
        case PlaneKernels::SourceCurve::none: break;
        case PlaneKernels::SourceCurve::bt709:
            for (float& x : v) x = curve.decode(x);
            break;
        case PlaneKernels::SourceCurve::hlg: {
            for (float& x : v) x = hlgInverseOETF(x);
            // Display-referred system gamma of 1.2, applied as luminance^0.2 to all three
            // channels. 1000/203 then puts reference white at 1.0. For example, a grey signal of
            // 0.75 decodes to about 0.265. The system factor is 0.265^0.2 ≈ 0.767, which gives
            // 0.203, and ×4.926 ≈ 1.0.
            float system = std::pow(luma2020(v[0], v[1], v[2]), 1.2f - 1.0f);
            for (float& x : v) x = x * system * static_cast<float>(1000.0 / 203.0);
            multiply(ColorMath::bt2020ToBt709, v[0], v[1], v[2]);
            break;
        }
        }
        if (reading.wide && reading.curve != PlaneKernels::SourceCurve::hlg) multiply(ColorMath::bt2020ToBt709, v[0], v[1], v[2]);
        // The EETF maps the pixel's luminance in nits, with a 1000-nit source peak and 203-nit
        // white, and scales every channel by the same ratio. A luminance of zero or less is left
        // unscaled. Negatives are clipped afterwards either way.
        if (reading.toneMap) {
            float luma = ColorMath::luma(v[0], v[1], v[2]);
            if (luma > 0) {
                double nits = luma * 203.0;
                auto gain = static_cast<float>(ColorMath::eetf(nits, 1000, 203) / nits);
                for (float& x : v) x *= gain;
            }
            for (float& x : v) x = std::max(x, 0.0f);
        }
        // Each colour channel goes through sane, so non-finite inputs cannot reach the comparison.
        // Alpha is always 1.
        for (int k = 0; k < 3; ++k) out[i * 4 + static_cast<size_t>(k)] = ColorMath::sane(v[k]);
        out[i * 4 + 3] = 1;
    }
    return out;
}

// Gamma values of the target, per pixel.
std::array<float, 3> toTarget(const float* p, PlaneKernels::TargetCurve target) {
    // The reverse of the reading path. For BT.709, NaN becomes 0 and the value is clipped to [0,
    // 1] before encoding. For HLG, the gamut is widened, the value is scaled by 203/1000 and the
    // system gamma is undone with luma^(-1/6) before the OETF. Working white 1.0 becomes 0.203,
    // ×0.203^(-1/6) ≈ 0.265, which encodes to about 0.75.
    const ColorMath::Curve& curve = ColorMath::curve(ColorSpace::itur709);
    std::array<float, 3> v{p[0], p[1], p[2]};
    if (target == PlaneKernels::TargetCurve::bt709) {
        for (float& x : v) x = curve.encode(std::clamp(std::isnan(x) ? 0.0f : x, 0.0f, 1.0f));
    } else {
        for (float& x : v) x = ColorMath::sane(x);
        multiply(ColorMath::bt709ToBt2020, v[0], v[1], v[2]);
        for (float& x : v) x *= static_cast<float>(203.0 / 1000.0);
        float inverse = std::pow(luma2020(v[0], v[1], v[2]), (1.0f - 1.2f) / 1.2f);
        for (float& x : v) x = hlgOETF(x * inverse);
    }
    return v;
}

// A code as the converter's depth step makes it: nearest, held off the
// reserved codes at either end (0 and 255; 0-3 and 1020-1023).
struct Code {
    // exact is the unrounded code and code is the rounded, clamped integer that a kernel must
    // produce.
    double exact;
    int code;
};
Code codeOf(double v, bool chroma, int bits) {
    // One 8-bit step in the target depth: 1 for 8 bits and 4 for 10 bits.
    double unit = 1 << (bits - 8);
    // Luma is 16 + 219v and chroma is 128 + 224v, in 8-bit steps. For example, luma v = 1 gives
    // 235 at 8 bits and 64 + 876 = 940 at 10 bits. The clamp keeps codes in [1, 254] or [4, 1019].
    double exact = v * (chroma ? 224 : 219) * unit + (chroma ? 128 : 16) * unit;
    return {exact, static_cast<int>(std::clamp(std::nearbyint(exact), unit, double((1 << bits) - 1) - unit))};
}

// Equal codes, except by one where the exact value lies next to a half.
void expectCodes(const std::vector<int>& got, const std::vector<Code>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    int reported = 0;
    // At most five mismatches are reported per call, so a broken kernel does not flood the log.
    for (size_t i = 0; i < got.size() && reported < 5; ++i) {
        // The distance of the exact value's fraction from one half. Below 1e-3, float rounding in
        // a kernel can fall on either side, so a one-code difference is accepted there.
        double half = std::fabs(want[i].exact - std::floor(want[i].exact) - 0.5);
        bool near = half < 1e-3 && std::abs(got[i] - want[i].code) == 1;
        if (got[i] != want[i].code && !near) {
            ADD_FAILURE() << what << ", code " << i << ": " << got[i] << " where the reference gives " << want[i].code
                          << " (" << want[i].exact << ")";
            ++reported;
        }
    }
}

// Mostly what a converter gives (a little past black and white), some
// bright, tiny, zero, and values that are not numbers at all.
std::vector<float> randomValues(size_t count, unsigned seed, float low, float high) {
    // A fixed seed makes each run draw the same values.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> usual(low, high), tiny(-1e-3f, 1e-3f);
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<float> v(count);
    for (float& x : v) {
        int p = pick(rng);
        // Out of 100 draws: 84 ordinary, 8 tiny, 3 zero, one each of NaN, +inf and -inf, and 2
        // exactly 1.
        x = p < 84 ? usual(rng) : p < 92 ? tiny(rng) : p < 95 ? 0.0f : p == 95 ? nan : p == 96 ? inf : p == 97 ? -inf : 1.0f;
    }
    return v;
}

using KernelChecks::expectClose;

// Each TEST_P below runs once for every compiled instruction set that this processor supports.
class PlaneKernelTargets : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(PlaneKernelTargets);

// Counts that leave every remainder after whole vectors.
const int counts[] = {1, 3, 7, 15, 16, 17, 31, 1000};

TEST_P(PlaneKernelTargets, ReadingMatchesTheReferenceForEveryCurve) {
    struct Case {
        const char* name;
        PlaneKernels::Reading reading;
        float low, high;
    };
    using S = PlaneKernels::SourceCurve;
    // Reading's fields are the source curve, then wide, then tone map. The light case ranges up to
    // 6 because it is linear light above white.
    const Case cases[] = {
        {"mask", {S::none, false, false}, -0.5f, 1.5f},
        {"BT.709", {S::bt709, false, false}, -0.3f, 1.3f},
        {"BT.709 on BT.2020", {S::bt709, true, false}, -0.3f, 1.3f},
        {"HLG", {S::hlg, false, false}, -0.3f, 1.3f},
        {"HLG shown in standard range", {S::hlg, false, true}, -0.3f, 1.3f},
        {"PQ light shown in standard range", {S::none, false, true}, -0.5f, 6.0f},
    };
    for (const Case& k : cases) {
        for (int count : counts) {
            std::vector<float> planes[3];
            // Seeds differ by plane and by count, so the three planes never repeat one another.
            for (unsigned p = 0; p < 3; ++p) planes[p] = randomValues(static_cast<size_t>(count), 17u * p + static_cast<unsigned>(count), k.low, k.high);
            // Prefilled with -7, so any output the kernel fails to write shows up as a mismatch.
            std::vector<float> got(static_cast<size_t>(count) * 4, -7.0f);
            PlaneKernels::interleave(planes[0].data(), planes[1].data(), planes[2].data(), got.data(), count, k.reading);
            expectClose(got, readReference(planes, k.reading), std::string(k.name) + ", " + std::to_string(count) + " pixels");
        }
    }
}

TEST_P(PlaneKernelTargets, YCbCrRowsMatchTheReferenceForEveryDepthAndRange) {
    struct Case {
        int bits;
        bool fullRange;
        double kr, kb;
    };
    // The cases cover BT.709, BT.601 and BT.2020 weights over 8, 10 and 16 bits, in both limited
    // and full range.
    const Case cases[] = {{8, false, 0.2126, 0.0722}, {8, true, 0.299, 0.114}, {10, false, 0.2627, 0.0593}, {16, true, 0.2126, 0.0722}};
    for (const Case& k : cases) {
        PlaneKernels::Source source;
        source.bits = k.bits;
        source.fullRange = k.fullRange;
        PlaneKernels::ycbcrToRgb(k.kr, k.kb, source.matrix);
        // Even counts only, since each chroma row holds one sample for every two luma columns.
        for (int count : {2, 6, 16, 18, 30, 34, 1000}) {
            const auto n = static_cast<size_t>(count), half = n / 2;
            std::mt19937 rng(static_cast<unsigned>(count * k.bits));
            // Codes span the whole depth, including those outside the nominal limited range.
            std::uniform_int_distribution<int> code(0, (1 << k.bits) - 1);
            // Four chroma rows: rows 0 and 1 give the blue difference and rows 2 and 3 the red.
            // Each pair is blended vertically in between().
            std::vector<uint16_t> luma(n), chroma[4];
            for (auto& v : luma) v = static_cast<uint16_t>(code(rng));
            for (auto& c : chroma) {
                c.resize(half);
                for (auto& v : c) v = static_cast<uint16_t>(code(rng));
            }
            std::vector<uint8_t> luma8(luma.begin(), luma.end()), chroma8[4];
            for (size_t c = 0; c < 4; ++c) chroma8[c].assign(chroma[c].begin(), chroma[c].end());
            // At 8 bits the kernel is handed byte rows; above that it gets 16-bit rows.
            const void* y = k.bits > 8 ? static_cast<const void*>(luma.data()) : luma8.data();
            const void* rows[4];
            for (size_t c = 0; c < 4; ++c) rows[c] = k.bits > 8 ? static_cast<const void*>(chroma[c].data()) : chroma8[c].data();
            std::vector<float> got(n * 3, -7.0f), scratch(PlaneKernels::ycbcrScratch(count));
            // Output is planar, with R, G and B at offsets 0, n and 2n in one buffer.
            PlaneKernels::ycbcrRow(y, rows, count, source, got.data(), got.data() + n, got.data() + 2 * n, scratch.data());
            // The reference: codes to [0, 1] and [-1/2, 1/2], chroma sited,
            // then the matrix in double.
            double unit = 1 << (k.bits - 8), top = (1 << k.bits) - 1;
            // Full range divides by the top code. Limited range maps 16 to 235 (scaled by unit)
            // onto 0 to 1.
            auto lumaOf = [&](double v) { return k.fullRange ? v / top : (v - 16 * unit) / (219 * unit); };
            // Full-range chroma is centred on 2^(bits-1), which is 128 at 8 bits.
            auto chromaOf = [&](double v) { return k.fullRange ? (v - (1 << (k.bits - 1))) / top : (v - 128 * unit) / (224 * unit); };
            auto between = [&](int c, size_t j) {
                // Clamping j repeats the last chroma sample for the final odd column.
                j = std::min(j, half - 1);
                // Vertical siting: three quarters of the first row and one quarter of the second.
                return chromaOf(0.75 * chroma[2 * c][j] + 0.25 * chroma[2 * c + 1][j]);
            };
            // Even columns are co-sited with a chroma sample, and odd columns average the two
            // neighbours. For example, x = 3 averages samples 1 and 2.
            auto sited = [&](int c, size_t x) { return x % 2 == 0 ? between(c, x / 2) : (between(c, x / 2) + between(c, x / 2 + 1)) / 2; };
            double kg = 1 - k.kr - k.kb;
            std::vector<float> want(n * 3);
            for (size_t x = 0; x < n; ++x) {
                double l = lumaOf(luma[x]), u = sited(0, x), v = sited(1, x);
                // The inverse of the luma and colour-difference rows: R = Y + 2(1-kr)Cr, B = Y +
                // 2(1-kb)Cb, and G solves the luma equation for green.
                want[x] = static_cast<float>(l + 2 * (1 - k.kr) * v);
                want[n + x] = static_cast<float>(l - 2 * k.kb * (1 - k.kb) / kg * u - 2 * k.kr * (1 - k.kr) / kg * v);
                want[2 * n + x] = static_cast<float>(l + 2 * (1 - k.kb) * u);
            }
            expectClose(got, want, std::to_string(k.bits) + " bits" + (k.fullRange ? " full range, " : ", ") + std::to_string(count) + " columns");
        }
    }
}

// Luma weights, and the colour differences' scale to [-1/2, 1/2].
std::array<std::array<double, 3>, 3> ycbcr(bool bt2020) {
    double kr = bt2020 ? 0.2627 : 0.2126, kb = bt2020 ? 0.0593 : 0.0722, kg = 1 - kr - kb;
    // Each colour-difference row adds up to zero, so neutral greys get zero differences, and the
    // 0.5 entries bound them to [-1/2, 1/2].
    return {{{kr, kg, kb}, {-kr / (2 * (1 - kb)), -kg / (2 * (1 - kb)), 0.5}, {0.5, -kg / (2 * (1 - kr)), -kb / (2 * (1 - kr))}}};
}

TEST_P(PlaneKernelTargets, LumaRowsMatchTheReferenceForEveryTarget) {
    using T = PlaneKernels::TargetCurve;
    for (T target : {T::bt709, T::hlg}) {
        // HLG is coded at 10 bits and BT.709 at 8.
        const int bits = target == T::hlg ? 10 : 8;
        const auto m = ycbcr(target == T::hlg);
        for (int count : counts) {
            auto n = static_cast<size_t>(count);
            // Values reach 5, past working white, so BT.709 clipping and HLG's headroom are both
            // exercised. toTarget ignores the fourth value of each pixel.
            auto rgba = randomValues(n * 4, 5u + static_cast<unsigned>(count), -0.2f, 5.0f);
            std::vector<uint8_t> luma8(n, 7);
            std::vector<uint16_t> luma16(n, 7);
            std::vector<float> cb(n, -7.0f), cr(n, -7.0f);
            void* luma = bits > 8 ? static_cast<void*>(luma16.data()) : static_cast<void*>(luma8.data());
            // The luma buffer is prefilled with 7 and the differences with -7, so unwritten
            // outputs fail.
            PlaneKernels::lumaRow(rgba.data(), count, target, {bits}, luma, cb.data(), cr.data());
            std::vector<int> got;
            std::vector<Code> want;
            std::vector<float> wantCb, wantCr;
            for (size_t i = 0; i < n; ++i) {
                auto v = toTarget(rgba.data() + i * 4, target);
                auto row = [&](size_t k) { return m[k][0] * v[0] + m[k][1] * v[1] + m[k][2] * v[2]; };
                got.push_back(bits > 8 ? luma16[i] : luma8[i]);
                want.push_back(codeOf(row(0), false, bits));
                wantCb.push_back(static_cast<float>(row(1)));
                wantCr.push_back(static_cast<float>(row(2)));
            }
            std::string what = std::string(target == T::hlg ? "HLG" : "BT.709") + ", " + std::to_string(count) + " pixels";
            expectCodes(got, want, what + ", luma");
            expectClose(cb, wantCb, what + ", blue difference");
            expectClose(cr, wantCr, what + ", red difference");
        }
    }
}

TEST_P(PlaneKernelTargets, EncodedValuesGetTheCodesOfTheirLight) {
    // Straight BT.709 values over alphas opaque, all but opaque and not.
    const float alphas[] = {1, 1 - 1.0f / (1 << 20), 1 + 1.0f / (1 << 20), 0.6f, 0.05f, 0, 1, 1};
    const auto m = ycbcr(false);
    for (int count : counts) {
        auto n = static_cast<size_t>(count);
        auto rgba = randomValues(n * 4, 11u + static_cast<unsigned>(count), -0.2f, 1.3f);
        std::mt19937 rng(static_cast<unsigned>(count));
        for (size_t i = 0; i < n; ++i) rgba[i * 4 + 3] = alphas[rng() % std::size(alphas)];
        std::vector<uint8_t> luma(n, 7);
        std::vector<float> cb(n, -7.0f), cr(n, -7.0f);
        PlaneKernels::lumaRow(rgba.data(), count, PlaneKernels::TargetCurve::bt709Encoded, {8}, luma.data(), cb.data(), cr.data());
        std::vector<int> got(luma.begin(), luma.end());
        std::vector<Code> want;
        std::vector<float> wantCb, wantCr;
        for (size_t i = 0; i < n; ++i) {
            // The premultiplied light these values stand for, as bt709 takes it.
            float light[4];
            // The values are straight BT.709 signals: decode709 turns them into light, and the
            // alpha then premultiplies it. Alpha 0 gives black, which is code 16.
            for (size_t k = 0; k < 3; ++k) light[k] = ColorMath::decode709(rgba[i * 4 + k]) * rgba[i * 4 + 3];
            auto v = toTarget(light, PlaneKernels::TargetCurve::bt709);
            auto row = [&](size_t k) { return m[k][0] * v[0] + m[k][1] * v[1] + m[k][2] * v[2]; };
            want.push_back(codeOf(row(0), false, 8));
            wantCb.push_back(static_cast<float>(row(1)));
            wantCr.push_back(static_cast<float>(row(2)));
        }
        std::string what = "encoded BT.709, " + std::to_string(count) + " pixels";
        expectCodes(got, want, what + ", luma");
        expectClose(cb, wantCb, what + ", blue difference");
        expectClose(cr, wantCr, what + ", red difference");
    }
}

TEST_P(PlaneKernelTargets, SignalRowsCodeWhatTheWorkingSpaceGivesBack) {
    using T = PlaneKernels::TargetCurve;
    using S = PlaneKernels::SourceCurve;
    for (T target : {T::bt709, T::hlg}) {
        const bool hlg = target == T::hlg;
        const int bits = hlg ? 10 : 8;
        const auto m = ycbcr(hlg);
        for (int count : counts) {
            const auto n = static_cast<size_t>(count);
            // What a frame's matrix gives, a little past black and white.
            std::vector<float> planes[3];
            // Seeds depend on plane and count, so each plane differs.
            for (unsigned p = 0; p < 3; ++p) planes[p] = randomValues(n, 7u * p + 3u * n, -0.3f, 1.3f);
            std::vector<uint8_t> luma8(n, 7);
            std::vector<uint16_t> luma16(n, 7);
            std::vector<float> cb(n, -7.0f), cr(n, -7.0f);
            void* luma = hlg ? static_cast<void*>(luma16.data()) : static_cast<void*>(luma8.data());
            PlaneKernels::signalRow(planes[0].data(), planes[1].data(), planes[2].data(), count, target, {bits}, luma,
                                    cb.data(), cr.data());
            std::vector<int> got;
            std::vector<Code> want;
            std::vector<float> wantCb, wantCr;
            for (size_t i = 0; i < n; ++i) {
                std::array<double, 3> v{};
                for (size_t c = 0; c < 3; ++c) {
                    // The reference codes the signals directly through the matrix, with no curve.
                    // Non-finite values count as 0. BT.709 is clipped to [0, 1], while HLG is only
                    // floored at 0.
                    float x = std::isfinite(planes[c][i]) ? planes[c][i] : 0.0f;
                    v[c] = hlg ? std::max(x, 0.0f) : std::clamp(x, 0.0f, 1.0f);
                }
                auto row = [&](size_t k) { return m[k][0] * v[0] + m[k][1] * v[1] + m[k][2] * v[2]; };
                got.push_back(hlg ? luma16[i] : luma8[i]);
                want.push_back(codeOf(row(0), false, bits));
                wantCb.push_back(static_cast<float>(row(1)));
                wantCr.push_back(static_cast<float>(row(2)));
            }
            std::string what = std::string(hlg ? "HLG" : "BT.709") + ", " + std::to_string(count) + " pixels";
            expectCodes(got, want, what + ", luma");
            expectClose(cb, wantCb, what + ", blue difference");
            expectClose(cr, wantCr, what + ", red difference");

            // The same as the way through the working space: read with the
            // target's own curve, then coded with it.
            std::vector<float> light(n * 4);
            // Reading with the target's own curve and coding back should reproduce the direct
            // codes.
            PlaneKernels::interleave(planes[0].data(), planes[1].data(), planes[2].data(), light.data(), count,
                                     {hlg ? S::hlg : S::bt709, false, false});
            std::vector<uint8_t> through8(n, 7);
            std::vector<uint16_t> through16(n, 7);
            std::vector<float> throughCb(n), throughCr(n);
            void* through = hlg ? static_cast<void*>(through16.data()) : static_cast<void*>(through8.data());
            PlaneKernels::lumaRow(light.data(), count, target, {bits}, through, throughCb.data(), throughCr.data());
            for (size_t i = 0; i < n; ++i) {
                // Inside the curve's range; at black the way through brings a
                // channel back as a trace of the primaries' round trip, which
                // HLG's square root lifts (the frames' test bounds it).
                bool inside = true;
                // Every channel must lie in [0.05, 1]; pixels outside that range are not compared.
                for (const auto& plane : planes) inside = inside && plane[i] >= 0.05f && plane[i] <= 1.0f;
                if (!inside) continue;
                int a = hlg ? luma16[i] : luma8[i], b = hlg ? through16[i] : through8[i];
                // A round trip may land one code away from the direct path.
                EXPECT_LE(std::abs(a - b), 1) << what << ", luma " << i;
                EXPECT_NEAR(cb[i], throughCb[i], 1e-4) << what << ", blue difference " << i;
                EXPECT_NEAR(cr[i], throughCr[i], 1e-4) << what << ", red difference " << i;
            }
        }
    }
}

TEST_P(PlaneKernelTargets, ChromaRowsFilterDownAndAcrossAsTheReference) {
    for (int bits : {8, 10}) {
        for (int half : {1, 2, 7, 8, 9, 17, 500}) {
            const int count = half * 2;
            const auto n = static_cast<size_t>(count);
            std::vector<float> rows[4];
            // Values reach ±0.6, past the chroma range, so clamping to codes is tested.
            for (unsigned k = 0; k < 4; ++k) rows[k] = randomValues(n, 31u * k + n, -0.6f, 0.6f);
            for (auto& row : rows)
                for (float& v : row) v = std::isfinite(v) ? v : 0.25f;
            const float* picked[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
            // Scratch is one column wider than the row.
            std::vector<float> scratch(n + 1);
            std::vector<uint8_t> out8(static_cast<size_t>(half), 7);
            std::vector<uint16_t> out16(static_cast<size_t>(half), 7);
            void* out = bits > 8 ? static_cast<void*>(out16.data()) : static_cast<void*>(out8.data());
            PlaneKernels::chromaRow(picked, count, {bits}, out, scratch.data());
            auto down = [&](int x) {
                // Vertical filter 1-3-3-1 over the four rows, divided by 8. Columns outside the
                // row are clamped to its edge.
                auto at = static_cast<size_t>(std::clamp(x, 0, count - 1));
                return (rows[0][at] + 3.0 * rows[1][at] + 3.0 * rows[2][at] + rows[3][at]) / 8;
            };
            std::vector<int> got;
            std::vector<Code> want;
            for (int j = 0; j < half; ++j) {
                got.push_back(bits > 8 ? out16[static_cast<size_t>(j)] : out8[static_cast<size_t>(j)]);
                // Horizontal filter 1-2-1 centred on even columns. At j = 0 the left tap clamps to
                // column 0, giving (3·down(0) + down(1))/4.
                want.push_back(codeOf((down(2 * j - 1) + 2 * down(2 * j) + down(2 * j + 1)) / 4, true, bits));
            }
            expectCodes(got, want, std::to_string(bits) + " bits, " + std::to_string(count) + " columns");
        }
    }
}

TEST_P(PlaneKernelTargets, ReferenceWhiteAndBlackLandOnTheirCodes) {
    // White at the working space's 1.0: 100% of BT.709, 75% of HLG's signal.
    const float white[8] = {1, 1, 1, 1, 0, 0, 0, 1};
    uint8_t luma8[2];
    uint16_t luma16[2];
    float cb[2], cr[2];
    PlaneKernels::lumaRow(white, 2, PlaneKernels::TargetCurve::bt709, {8}, luma8, cb, cr);
    // White and black land on 235 and 16 at 8 bits.
    EXPECT_EQ(luma8[0], 235);
    EXPECT_EQ(luma8[1], 16);
    PlaneKernels::lumaRow(white, 2, PlaneKernels::TargetCurve::hlg, {10}, luma16, cb, cr);
    // 75% of HLG's 10-bit range: 0.75 × 876 + 64 = 721. The tolerance of 1.5 absorbs rounding
    // through the curve.
    EXPECT_NEAR(luma16[0], 0.75 * 876 + 64, 1.5);
    EXPECT_EQ(luma16[1], 64);
    // Neutral pixels must give zero colour differences on both targets.
    for (float v : {cb[0], cb[1], cr[0], cr[1]}) EXPECT_NEAR(v, 0.0f, 1e-6f);
}

} // namespace
