/*
 * Runs three per-pixel plane loops as vector code: byte sums down columns, float Y'CbCr to opaque
 * BGRA bytes, and premultiplying RGBA floats by a clamped alpha plane. Highway's foreach_target
 * includes this file again for each target, so the code between HWY_BEFORE_NAMESPACE and
 * HWY_AFTER_NAMESPACE is built once per instruction set. Each vector loop handles whole vectors
 * only and passes the shorter tail to its scalar reference. The lowercase entry points are
 * compiled once under HWY_ONCE, and HWY_DYNAMIC_DISPATCH picks the best built target on each call.
 */
#include "Core/Picture/Kernels/ConvertKernels.hpp"

#include <algorithm>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Core/Picture/Kernels/ConvertKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace korvel::ConvertKernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void ColumnSums(const uint8_t* HWY_RESTRICT plane, ptrdiff_t stride, int rows, int count, uint16_t* HWY_RESTRICT sums) {
    const hn::ScalableTag<uint16_t> d;
    // d8 has as many lanes as d, so each LoadU reads n bytes of a row and PromoteTo widens them to
    // 16 bits.
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const int n = static_cast<int>(hn::Lanes(d));
    int x = 0;
    // Each run of columns summed in registers down all the rows.
    for (; x + n <= count; x += n) {
        auto sum = hn::Zero(d);
        const uint8_t* p = plane + x;
        // The 16-bit adds wrap modulo 65536, as the reference's uint16_t cast does. With 257 rows
        // of 255 the sum is 65535; a 258th row would wrap.
        for (int k = 0; k < rows; ++k, p += stride) sum = hn::Add(sum, hn::PromoteTo(d, hn::LoadU(d8, p)));
        hn::StoreU(sum, d, sums + x);
    }
    // Fewer than n columns remain here; the reference zeroes and fills only those sums.
    if (x < count) columnSumsReference(plane + x, stride, rows, count - x, sums + x);
}

void Bgra(const float* HWY_RESTRICT y, const float* HWY_RESTRICT u, const float* HWY_RESTRICT v, int count,
          const Matrix& m, uint8_t* HWY_RESTRICT out) {
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const hn::RebindToUnsigned<decltype(d)> du;
    const int n = static_cast<int>(hn::Lanes(d));
    const auto yOffset = hn::Set(d, m.yOffset), yScale = hn::Set(d, m.yScale), cScale = hn::Set(d, m.cScale);
    const auto cbToB = hn::Set(d, m.cbToB), cbToG = hn::Set(d, m.cbToG), crToG = hn::Set(d, m.crToG),
               crToR = hn::Set(d, m.crToR);
    const auto mid = hn::Set(d, 128.0f), half = hn::Set(d, 0.5f), zero = hn::Zero(d), top = hn::Set(d, 255.0f);
    // On a little-endian machine, b in the low byte and this 0xFF in the top byte store as bytes
    // B, G, R, 255, the order bgraReference writes.
    const auto alpha = hn::Set(du, 0xFF000000u);
    // Clamped first, so the truncation is the scalar cast's.
    auto byte = [&](auto value) {
        // 0.5 is added, then the value is clamped to 0..255, and ConvertTo truncates, so halves
        // round up as in the scalar path. For example, 127.5 becomes 128, 254.8 becomes 255 and -3
        // becomes 0.
        return hn::BitCast(du, hn::ConvertTo(di, hn::Min(hn::Max(hn::Add(value, half), zero), top)));
    };
    int i = 0;
    for (; i + n <= count; i += n) {
        const auto yy = hn::Mul(hn::Sub(hn::LoadU(d, y + i), yOffset), yScale);
        const auto cb = hn::Mul(hn::Sub(hn::LoadU(d, u + i), mid), cScale);
        const auto cr = hn::Mul(hn::Sub(hn::LoadU(d, v + i), mid), cScale);
        const auto b = byte(hn::Add(yy, hn::Mul(cbToB, cb)));
        const auto g = byte(hn::Sub(hn::Sub(yy, hn::Mul(cbToG, cb)), hn::Mul(crToG, cr)));
        const auto r = byte(hn::Add(yy, hn::Mul(crToR, cr)));
        // Each channel's byte already sits in the low 8 bits of its lane, so the shifts place it
        // without masking.
        const auto pixel = hn::Or(hn::Or(b, hn::ShiftLeft<8>(g)), hn::Or(hn::ShiftLeft<16>(r), alpha));
        hn::StoreU(pixel, du, reinterpret_cast<uint32_t*>(out + 4 * i));
    }
    if (i < count) bgraReference(y + i, u + i, v + i, count - i, m, out + 4 * i);
}

void Premultiply(const float* HWY_RESTRICT alpha, float* HWY_RESTRICT rgba, int count) {
    const hn::ScalableTag<float> d;
    const int n = static_cast<int>(hn::Lanes(d));
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f);
    int i = 0;
    for (; i + n <= count; i += n) {
        const auto raw = hn::LoadU(d, alpha + i);
        // Eq(raw, raw) is false only for NaN, which is zeroed before the clamp, matching the
        // reference's failing >= test. For example, 1.7 becomes 1 and -0.2 becomes 0.
        const auto a0 = hn::Min(hn::Max(hn::IfThenElseZero(hn::Eq(raw, raw), raw), zero), one);
        hn::Vec<decltype(d)> r, g, b, opaque;
        // The loaded fourth channel is discarded; a0 is stored as the new alpha.
        hn::LoadInterleaved4(d, rgba + 4 * i, r, g, b, opaque);
        hn::StoreInterleaved4(hn::Mul(r, a0), hn::Mul(g, a0), hn::Mul(b, a0), a0, d, rgba + 4 * i);
    }
    if (i < count) premultiplyReference(alpha + i, rgba + 4 * i, count - i);
}

} // namespace korvel::ConvertKernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace korvel::ConvertKernels {

HWY_EXPORT(ColumnSums);
HWY_EXPORT(Bgra);
HWY_EXPORT(Premultiply);

void columnSums(const uint8_t* plane, ptrdiff_t stride, int rows, int count, uint16_t* sums) {
    HWY_DYNAMIC_DISPATCH(ColumnSums)(plane, stride, rows, count, sums);
}

void columnSumsReference(const uint8_t* plane, ptrdiff_t stride, int rows, int count, uint16_t* sums) {
    // The loop below only adds, so the sums must start at zero.
    std::fill(sums, sums + count, uint16_t{0});
    for (int k = 0; k < rows; ++k, plane += stride)
        for (int x = 0; x < count; ++x) sums[x] = uint16_t(sums[x] + plane[x]);
}

void bgra(const float* y, const float* u, const float* v, int count, const Matrix& m, uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(Bgra)(y, u, v, count, m, out);
}

void bgraReference(const float* y, const float* u, const float* v, int count, const Matrix& m, uint8_t* out) {
    // The clamp comes before the cast, so out-of-range values saturate instead of wrapping; +0.5
    // then truncation rounds halves up.
    auto byte = [](float value) { return static_cast<uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f)); };
    for (int i = 0; i < count; ++i, out += 4) {
        const float yy = (y[i] - m.yOffset) * m.yScale;
        const float cb = (u[i] - 128.0f) * m.cScale, cr = (v[i] - 128.0f) * m.cScale;
        out[0] = byte(yy + m.cbToB * cb);
        out[1] = byte(yy - m.cbToG * cb - m.crToG * cr);
        out[2] = byte(yy + m.crToR * cr);
        out[3] = 255;
    }
}

void premultiply(const float* alpha, float* rgba, int count) { HWY_DYNAMIC_DISPATCH(Premultiply)(alpha, rgba, count); }

void premultiplyReference(const float* alpha, float* rgba, int count) {
    for (int i = 0; i < count; ++i, rgba += 4) {
        // This keeps alpha within [0, 1], so the colour is never scaled by more than 1 or by a
        // negative factor.
        const float a = alpha[i] >= 0.0f ? std::min(alpha[i], 1.0f) : 0.0f; // NaN fails the test
        rgba[0] *= a;
        rgba[1] *= a;
        rgba[2] *= a;
        rgba[3] = a;
    }
}

} // namespace korvel::ConvertKernels
#endif
