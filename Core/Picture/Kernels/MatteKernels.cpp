/*
 * Lays a picture over a fill through a mask, one row of RGBA float pixels at a time, with the
 * mask's red value hardened into an interior coverage `in`. Weigh writes the picture weighted by
 * in^4 for the caller to blur. Blend writes the result for solid and outside pixels into `out` and
 * stores `in` per pixel. Pull then rewrites only the partly covered pixels of that same `out`,
 * using the blurred row, so it must run after blend. Each pass has a Highway vector kernel
 * compiled per instruction set and a scalar reference; the vector kernels hand a row's last
 * stretch, shorter than a vector, to the reference, so the two must use the same formulas.
 */
#include "Core/Picture/Kernels/MatteKernels.hpp"

#include "Core/Picture/Color/ColorMath.hpp"

#undef HWY_TARGET_INCLUDE
// Makes foreach_target include this file again once for each enabled target, so the code between
// HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is built per target and the HWY_ONCE part only
// once.
#define HWY_TARGET_INCLUDE "Core/Picture/Kernels/MatteKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace korvel::MatteKernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// Gives zero for NaN and both infinities: x - x is 0 only for finite x, and NaN compares unequal
// to everything.
HWY_INLINE V sane(D d, V x) { return hn::IfThenElseZero(hn::Eq(hn::Sub(x, x), hn::Zero(d)), x); }

// What of the fill shows behind the subject: all of it outside, and inside
// through the picture's own clear parts (a video or still with alpha).
HWY_INLINE V fillShare(D d, V in, V alpha) {
    // NaN alpha becomes 0 before the clamp to [0, 1], which gives a share of 1. Example: in 0.5
    // and alpha 1 give 0.5; alpha 0 gives 1 whatever `in` is.
    V a = hn::Min(hn::Max(sane(d, alpha), hn::Zero(d)), hn::Set(d, 1.0f));
    return hn::Sub(hn::Set(d, 1.0f), hn::Mul(in, a));
}

// The mask's red value x 1.02, held to [0, 1].
HWY_INLINE V hardened(D d, V red) {
    V v = hn::Mul(sane(d, red), hn::Set(d, 1.02f));
    // Red 0.5 gives 0.51, and any red from about 0.9804 up reaches exactly 1, the only value at
    // which a pixel counts as solid. Zero, negative and NaN red give 0.
    return hn::IfThenElseZero(hn::Gt(v, hn::Zero(d)), hn::IfThenElse(hn::Lt(v, hn::Set(d, 1.0f)), v, hn::Set(d, 1.0f)));
}

// Whole vectors of n pixels are deinterleaved into one vector per channel. Colour and alpha all
// take in^4; for example, in 0.51 gives about 0.0677. Blurring this row and dividing colour by
// alpha therefore averages the picture weighted toward the interior.
void Weigh(float* HWY_RESTRICT out, const float* HWY_RESTRICT picture, const float* HWY_RESTRICT mask, int count) {
    const D d;
    const int n = static_cast<int>(hn::Lanes(d));
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0f);
    int i = 0;
    for (; i + n <= count; i += n) {
        V mr, mg, mb, ma, s0, s1, s2, s3;
        hn::LoadInterleaved4(d, mask + 4 * i, mr, mg, mb, ma);
        hn::LoadInterleaved4(d, picture + 4 * i, s0, s1, s2, s3);
        V in = hardened(d, mr);
        V m2 = hn::Mul(in, in);
        V m4 = hn::Mul(m2, m2);
        V keep = hn::Mul(zero, hn::Sub(one, s3));
        hn::StoreInterleaved4(hn::Mul(sane(d, hn::Add(s0, keep)), m4), hn::Mul(sane(d, hn::Add(s1, keep)), m4),
                              hn::Mul(sane(d, hn::Add(s2, keep)), m4), m4, d, out + 4 * i);
    }
    // The remaining count % n pixels go through the scalar reference, with every pointer offset
    // past the pixels already done.
    if (i < count) weighReference(out + 4 * i, picture + 4 * i, mask + 4 * i, count - i);
}

// `solid` holds only where in^4 reaches 1, that is, where `in` is exactly 1. There the colour is
// the picture's. Elsewhere colour contributes 0 and only the fill shows, weighted by fillShare,
// which pull later replaces for partial pixels. Alpha always takes the picture's alpha times `in`.
// Example: with in 1 and picture alpha 0.25, colour is picture + fill × 0.75.
void Blend(float* HWY_RESTRICT out, float* HWY_RESTRICT inside, const float* HWY_RESTRICT picture,
           const float* HWY_RESTRICT mask, const float* HWY_RESTRICT fill, int count) {
    const D d;
    const int n = static_cast<int>(hn::Lanes(d));
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0f);
    int i = 0;
    for (; i + n <= count; i += n) {
        V mr, mg, mb, ma, s0, s1, s2, s3, p0, p1, p2, p3;
        hn::LoadInterleaved4(d, mask + 4 * i, mr, mg, mb, ma);
        hn::LoadInterleaved4(d, picture + 4 * i, s0, s1, s2, s3);
        hn::LoadInterleaved4(d, fill + 4 * i, p0, p1, p2, p3);
        V in = hardened(d, mr);
        V m2 = hn::Mul(in, in);
        auto solid = hn::Ge(hn::Mul(m2, m2), one);
        V keep = hn::Mul(zero, hn::Sub(one, s3));
        V out_ = fillShare(d, in, s3);
        auto mix = [&](V f, V p) { return sane(d, hn::Add(hn::Mul(f, in), hn::Mul(p, out_))); };
        V f0 = hn::IfThenElseZero(solid, sane(d, hn::Add(s0, keep)));
        V f1 = hn::IfThenElseZero(solid, sane(d, hn::Add(s1, keep)));
        V f2 = hn::IfThenElseZero(solid, sane(d, hn::Add(s2, keep)));
        V f3 = sane(d, hn::Add(s3, keep));
        hn::StoreInterleaved4(mix(f0, p0), mix(f1, p1), mix(f2, p2), mix(f3, p3), d, out + 4 * i);
        // `inside` holds one float per pixel, so it steps by i while the RGBA buffers step by 4 ×
        // i.
        hn::StoreU(in, d, inside + i);
    }
    if (i < count) blendReference(out + 4 * i, inside + i, picture + 4 * i, mask + 4 * i, fill + 4 * i, count - i);
}

// Pull reads `out` back, because only lanes with 0 < in and in^4 < 1 change; every other lane
// keeps the value blend stored.
void Pull(float* HWY_RESTRICT out, const float* HWY_RESTRICT picture, const float* HWY_RESTRICT mask,
          const float* HWY_RESTRICT fill, const float* HWY_RESTRICT blurred, int count) {
    const D d;
    const int n = static_cast<int>(hn::Lanes(d));
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0f), least = hn::Set(d, 1e-6f);
    int i = 0;
    for (; i + n <= count; i += n) {
        V mr, mg, mb, ma;
        hn::LoadInterleaved4(d, mask + 4 * i, mr, mg, mb, ma);
        V in = hardened(d, mr);
        V m2 = hn::Mul(in, in);
        V m4 = hn::Mul(m2, m2);
        auto partial = hn::And(hn::Gt(in, zero), hn::Lt(m4, one));
        // A vector with no partial lane is skipped without loading the other rows or storing,
        // which leaves `out` untouched there.
        if (hn::AllFalse(d, partial)) continue;
        V s0, s1, s2, s3, p0, p1, p2, p3, c0, c1, c2, c3, o0, o1, o2, o3;
        hn::LoadInterleaved4(d, picture + 4 * i, s0, s1, s2, s3);
        hn::LoadInterleaved4(d, fill + 4 * i, p0, p1, p2, p3);
        hn::LoadInterleaved4(d, blurred + 4 * i, c0, c1, c2, c3);
        hn::LoadInterleaved4(d, out + 4 * i, o0, o1, o2, o3);
        V keep = hn::Mul(zero, hn::Sub(one, s3));
        // 0 where nothing of the interior reaches (no 0 / 0).
        auto reached = hn::Ge(c3, least);
        // `rest` is how much of the colour comes from the blurred estimate. Example: in 0.51 gives
        // in^4 of about 0.068, so about 93% estimate and 7% picture.
        V rest = hn::Sub(one, m4), outside = fillShare(d, in, s3);
        auto colour = [&](V s, V blur, V under, V kept) {
            V b = sane(d, hn::Add(s, keep));
            // blur / c3 is the in^4-weighted average colour near the pixel, because `blurred` is
            // the blur of weigh's output. It is taken only where c3 is at least 1e-6, and is 0
            // elsewhere.
            V estimate = hn::IfThenElseZero(reached, sane(d, hn::Div(blur, c3)));
            V f = sane(d, hn::Add(hn::Mul(b, m4), hn::Mul(estimate, rest)));
            return hn::IfThenElse(partial, sane(d, hn::Add(hn::Mul(f, in), hn::Mul(under, outside))), kept);
        };
        V a = sane(d, hn::Add(s3, keep));
        // Alpha leaves out the estimate: it is the picture's alpha times `in` plus the fill's
        // alpha through the outside share.
        V alpha = hn::IfThenElse(partial, sane(d, hn::Add(hn::Mul(a, in), hn::Mul(p3, outside))), o3);
        hn::StoreInterleaved4(colour(s0, c0, p0, o0), colour(s1, c1, p1, o1), colour(s2, c2, p2, o2), alpha, d,
                              out + 4 * i);
    }
    // Pixels past the last whole vector go through the scalar reference.
    if (i < count) pullReference(out + 4 * i, picture + 4 * i, mask + 4 * i, fill + 4 * i, blurred + 4 * i, count - i);
}

} // namespace korvel::MatteKernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace korvel::MatteKernels {

// These are the per-target function tables that HWY_DYNAMIC_DISPATCH picks from at run time.
HWY_EXPORT(Blend);
HWY_EXPORT(Weigh);
HWY_EXPORT(Pull);

namespace {
// 1.02 as the single-precision constant it is written as.
inline float hardened(float red) {
    float v = ColorMath::sane(red) * 1.02f;
    // This uses the same clamp as the vector version; NaN compares false and gives 0.
    return v > 0 ? (v < 1 ? v : 1.0f) : 0.0f;
}
// As the vector fillShare.
inline float fillShare(float in, float alpha) {
    const float a = ColorMath::sane(alpha);
    // NaN alpha becomes 0 and the rest is clamped to [0, 1] before the share is taken.
    return 1 - in * (a > 0 ? (a < 1 ? a : 1.0f) : 0.0f);
}
} // namespace

void blend(float* out, float* inside, const float* picture, const float* mask, const float* fill, int count) {
    // Runs the Blend kernel built for the best target this processor supports.
    HWY_DYNAMIC_DISPATCH(Blend)(out, inside, picture, mask, fill, count);
}

// mask[0] is the red value. `inside[i]` is indexed from the row start it is given, while the RGBA
// pointers advance by 4 per pixel.
void blendReference(float* out, float* inside, const float* picture, const float* mask, const float* fill, int count) {
    for (int i = 0; i < count; ++i, out += 4, picture += 4, mask += 4, fill += 4) {
        float in = hardened(mask[0]);
        float m2 = in * in;
        bool solid = m2 * m2 >= 1;
        float keep = 1 - picture[3];
        for (int c = 0; c < 4; ++c) {
            float b = ColorMath::sane(picture[c] + 0.0f * keep);
            // Alpha (c == 3) always keeps the picture's value; colour keeps it only when the pixel
            // is solid.
            float f = c == 3 || solid ? b : 0.0f;
            out[c] = ColorMath::sane(f * in + fill[c] * fillShare(in, picture[3]));
        }
        inside[i] = in;
    }
}

void pull(float* out, const float* picture, const float* mask, const float* fill, const float* blurred, int count) {
    // Runs the Pull kernel for the current processor.
    HWY_DYNAMIC_DISPATCH(Pull)(out, picture, mask, fill, blurred, count);
}

void pullReference(float* out, const float* picture, const float* mask, const float* fill, const float* blurred,
                   int count) {
    for (int i = 0; i < count; ++i, out += 4, picture += 4, mask += 4, fill += 4, blurred += 4) {
        float in = hardened(mask[0]);
        float m2 = in * in, m4 = m2 * m2;
        // Uses the same partial test as the vector kernel; other pixels of `out` keep what blend
        // wrote.
        if (!(in > 0 && m4 < 1)) continue;
        float keep = 1 - picture[3];
        float d = blurred[3];
        for (int c = 0; c < 4; ++c) {
            float b = ColorMath::sane(picture[c] + 0.0f * keep);
            float f = b;
            if (c < 3) {
                // Below 1e-6 of blurred weight the estimate is 0, so no near-0 division happens.
                float estimate = d >= 1e-6f ? ColorMath::sane(blurred[c] / d) : 0.0f;
                f = ColorMath::sane(b * m4 + estimate * (1 - m4));
            }
            out[c] = ColorMath::sane(f * in + fill[c] * fillShare(in, picture[3]));
        }
    }
}

void weigh(float* out, const float* picture, const float* mask, int count) {
    // Runs the Weigh kernel for the current processor.
    HWY_DYNAMIC_DISPATCH(Weigh)(out, picture, mask, count);
}

void weighReference(float* out, const float* picture, const float* mask, int count) {
    for (int i = 0; i < count; ++i, out += 4, picture += 4, mask += 4) {
        float in = hardened(mask[0]);
        float m2 = in * in;
        float m4 = m2 * m2;
        float keep = 1 - picture[3];
        // Same formula as Weigh: colour times in^4, and alpha in^4.
        for (int c = 0; c < 3; ++c) out[c] = ColorMath::sane(picture[c] + 0.0f * keep) * m4;
        out[3] = m4;
    }
}

} // namespace korvel::MatteKernels
#endif
