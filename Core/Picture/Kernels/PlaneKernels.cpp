/*
 * Moves picture rows between decoded video planes, a float RGBA working space and video-range
 * Y'CbCr codes. On the way in, ycbcrRow turns 8- or 16-bit luma and two rows of each colour
 * difference into R'G'B' planes through a nine-value matrix such as ycbcrToRgb builds. interleave
 * then decodes BT.709 or HLG, optionally converts BT.2020 primaries and tone maps, producing RGBA
 * with alpha 1. On the way out, lumaRow encodes RGBA to the target curve, storing luma codes and
 * full-resolution Cb and Cr floats; chromaRow filters four such rows into one row of half-width
 * chroma codes. signalRow does lumaRow's job from R'G'B' planes without a curve. Each public
 * function picks a Highway kernel for the processor at run time.
 */
#include "Core/Picture/Kernels/PlaneKernels.hpp"

#include "Core/Picture/Color/ColorMath.hpp"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>

#undef HWY_TARGET_INCLUDE
// Has foreach_target include this file once per enabled target, so the kernels below are built for
// each instruction set.
#define HWY_TARGET_INCLUDE "Core/Picture/Kernels/PlaneKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace korvel::PlaneKernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// Wide enough for the widest vector of any target.
constexpr size_t mostLanes = 16;

using ColorMath::alpha709;
using ColorMath::beta709;
using ColorMath::hlgA;
using ColorMath::hlgB;
using ColorMath::hlgC;
// The HLG system gamma: decoding multiplies by luma^(γ − 1), and encoding by luma^((1 − γ) / γ) to
// undo it.
constexpr float hlgGamma = 1.2f;
// BT.2020 luminance as the converter derives it from the primaries.
constexpr float kr2020 = 0.26270021f, kg2020 = 0.67799807f, kb2020 = 0.05930172f;
// Display light over the working space's 1.0 (203 of 1000 cd/m2).
constexpr float hlgToWorking = static_cast<float>(1000.0 / 203.0);
// The inverse of hlgToWorking: working 1.0 becomes 0.203 of the HLG display peak.
constexpr float workingToHlg = static_cast<float>(203.0 / 1000.0);
// Nits that map to working 1.0; together with hlgPeak, they set the tone map's knee and table.
constexpr float referenceWhite = 203.0f;
constexpr double hlgPeak = 1000.0;

// R'G'B' to Y'CbCr rows, from each matrix's luma weights.
struct YCbCr {
    // Each row holds the weights on R', G' and B' for one output.
    float y[3], cb[3], cr[3];
};
// The Cb and Cr rows each sum to 0, so greys carry no colour difference, and they reach 0.5 at
// pure blue and pure red. For BT.709 (kr 0.2126, kb 0.0722, kg 0.7152) the Cb row is about
// −0.1146, −0.3854, 0.5.
constexpr YCbCr ycbcr(double kr, double kb) {
    const double kg = 1 - kr - kb;
    return {{float(kr), float(kg), float(kb)},
            {float(-kr / (2 * (1 - kb))), float(-kg / (2 * (1 - kb))), 0.5f},
            {0.5f, float(-kg / (2 * (1 - kr))), float(-kb / (2 * (1 - kr)))}};
}
constexpr YCbCr bt709Matrix = ycbcr(0.2126, 0.0722);
constexpr YCbCr bt2020Matrix = ycbcr(0.2627, 0.0593);

// log2 and 2^x without a division: the exponent's bits, and polynomials
// (Chebyshev fits, within 2e-8) on the mantissa brought to [1/sqrt 2, sqrt 2)
// and on the fraction in [-1/2, 1/2].
HWY_INLINE V log2(D d, V x) {
    // e is the unbiased exponent. m is the mantissa, set into [1, 2) by giving it 1.0's exponent
    // bits, then halved with e raised when above √2, so t = m − 1 stays within about [−0.29,
    // 0.41]. The Horner loop builds p so that t × p ≈ log2(1 + t). Example: 8 gives e 3, m 1 and t
    // 0, so the result is 3. The input is expected to be a positive normal float, and an infinite
    // x is returned as it is.
    const hn::RebindToSigned<D> di;
    auto bits = hn::BitCast(di, x);
    V e = hn::ConvertTo(d, hn::Sub(hn::ShiftRight<23>(bits), hn::Set(di, 127)));
    V m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(di, 0x007FFFFF)), hn::Set(di, 0x3F800000)));
    auto above = hn::Gt(m, hn::Set(d, 1.41421356f));
    m = hn::IfThenElse(above, hn::Mul(m, hn::Set(d, 0.5f)), m);
    e = hn::IfThenElse(above, hn::Add(e, hn::Set(d, 1.0f)), e);
    V t = hn::Sub(m, hn::Set(d, 1.0f));
    V p = hn::Set(d, 0.12310968f);
    for (float c : {-0.20586188f, 0.21607823f, -0.23916988f, 0.28790326f, -0.36069327f, 0.48091075f, -0.72134747f,
                    1.44269500f}) {
        p = hn::MulAdd(p, t, hn::Set(d, c));
    }
    return hn::IfThenElse(hn::IsInf(x), x, hn::MulAdd(t, p, e));
}

// n is x rounded and held to [−126, 127]; f = x − n lies in [−0.5, 0.5], where the polynomial
// gives 2^f. 2^n is built by writing n + 127 into the exponent bits. Example: 3.5 rounds to 4
// (half to even), f is −0.5, p is about 0.7071, and times 16 gives about 11.31. x from 128 up
// gives infinity, and x below −126 gives 0.
HWY_INLINE V exp2(D d, V x) {
    const hn::RebindToSigned<D> di;
    V n = hn::Min(hn::Max(hn::Round(x), hn::Set(d, -126.0f)), hn::Set(d, 127.0f));
    V f = hn::Sub(x, n);
    V p = hn::Set(d, 0.00015461445f);
    for (float c : {0.0013400428f, 0.0096180567f, 0.055503272f, 0.24022651f, 0.69314721f, 1.0f}) {
        p = hn::MulAdd(p, f, hn::Set(d, c));
    }
    V scale = hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(hn::ConvertTo(di, n), hn::Set(di, 127))));
    V v = hn::Mul(p, scale);
    v = hn::IfThenElse(hn::Ge(x, hn::Set(d, 128.0f)), hn::Set(d, std::numeric_limits<float>::infinity()), v);
    return hn::IfThenZeroElse(hn::Lt(x, hn::Set(d, -126.0f)), v);
}

// Computes e^x as 2^(x × log2 e).
HWY_INLINE V exp(D d, V x) { return exp2(d, hn::Mul(x, hn::Set(d, 1.44269504f))); }
// Computes ln x as log2 x × ln 2.
HWY_INLINE V log(D d, V x) { return hn::Mul(log2(d, x), hn::Set(d, 0.69314718f)); }

// x^p for x > 0.
HWY_INLINE V power(D d, V x, float p) { return exp2(d, hn::Mul(hn::Set(d, p), log2(d, x))); }

// Gives zero for NaN and both infinities, because x − x is 0 only for finite x.
HWY_INLINE V finite(D d, V x) { return hn::IfThenElseZero(hn::Eq(hn::Sub(x, x), hn::Zero(d)), x); }

// The standard-range curves are odd around 0, so extended values survive;
// NaN becomes 0 and infinities stay.
template <class F>
HWY_INLINE V odd(D d, V x, F magnitude) {
    V m = hn::Abs(x);
    // Infinity skips the magnitude curve, so it stays infinite instead of passing through the
    // polynomials.
    V v = hn::IfThenElse(hn::IsInf(m), m, magnitude(m));
    v = hn::IfThenElse(hn::Lt(x, hn::Zero(d)), hn::Neg(v), v);
    return hn::IfThenZeroElse(hn::IsNaN(x), v);
}

HWY_INLINE V decode709(D d, V x) {
    return odd(d, x, [d](V m) {
        // Below beta709 × 4.5 the linear segment divides by 4.5; above it the value is ((m +
        // alpha709 − 1) / alpha709)^(1 / 0.45). base is computed for every lane but kept only on
        // the upper branch.
        V base = hn::Mul(hn::Add(m, hn::Set(d, alpha709 - 1)), hn::Set(d, 1.0f / alpha709));
        return hn::IfThenElse(hn::Lt(m, hn::Set(d, beta709 * 4.5f)), hn::Mul(m, hn::Set(d, 1.0f / 4.5f)),
                              power(d, base, 1.0f / 0.45f));
    });
}

// On [0, 1] only.
HWY_INLINE V encode709(D d, V m) {
    // Both branches are computed, and the linear one (× 4.5) is kept below beta709. This inverts
    // decode709's magnitude curve; callers clamp to [0, 1] first.
    V curved = hn::Sub(hn::Mul(hn::Set(d, alpha709), power(d, m, 0.45f)), hn::Set(d, alpha709 - 1));
    return hn::IfThenElse(hn::Lt(m, hn::Set(d, beta709)), hn::Mul(m, hn::Set(d, 4.5f)), curved);
}

// The curves' upper branches cost a logarithm or an exponential; vectors
// whose lanes all lie on the lower one skip them.
HWY_INLINE V hlgInverseOETF(D d, V x) {
    // Negatives count as 0. The lower branch x² / 3 gives 1/12 at x 0.5, the level at which
    // hlgOETF switches branches.
    x = hn::Max(x, hn::Zero(d));
    V low = hn::Mul(hn::Mul(x, x), hn::Set(d, 1.0f / 3.0f));
    auto upper = hn::Gt(x, hn::Set(d, 0.5f));
    if (hn::AllFalse(d, upper)) return low;
    V high = hn::Mul(hn::Add(exp(d, hn::Mul(hn::Sub(x, hn::Set(d, hlgC)), hn::Set(d, 1.0f / hlgA))), hn::Set(d, hlgB)),
                     hn::Set(d, 1.0f / 12.0f));
    return hn::IfThenElse(upper, high, low);
}

// Negatives count as 0. The result is sqrt(3x) up to x = 1/12, where it reaches 0.5, and a ×
// ln(12x − b) + c above that.
HWY_INLINE V hlgOETF(D d, V x) {
    x = hn::Max(x, hn::Zero(d));
    V low = hn::Sqrt(hn::Mul(hn::Set(d, 3.0f), x));
    auto upper = hn::Gt(x, hn::Set(d, 1.0f / 12.0f));
    if (hn::AllFalse(d, upper)) return low;
    V high = hn::Add(hn::Mul(hn::Set(d, hlgA), log(d, hn::Sub(hn::Mul(hn::Set(d, 12.0f), x), hn::Set(d, hlgB)))),
                     hn::Set(d, hlgC));
    return hn::IfThenElse(upper, high, low);
}

HWY_INLINE V luma2020(D d, V r, V g, V b) {
    V y = hn::Add(hn::Add(hn::Mul(hn::Set(d, kr2020), r), hn::Mul(hn::Set(d, kg2020), g)), hn::Mul(hn::Set(d, kb2020), b));
    // Luma is floored at FLT_MIN so that black still gives power a positive normal input for its
    // log2.
    return hn::Max(y, hn::Set(d, FLT_MIN));
}

// m is row-major: the new red is m[0]·r + m[1]·g + m[2]·b, and so on. All three results are formed
// before any is written back, because each row reads all three inputs.
HWY_INLINE void apply(D d, const ColorMath::Matrix3& m, V& r, V& g, V& b) {
    V nr = hn::Add(hn::Add(hn::Mul(hn::Set(d, m[0]), r), hn::Mul(hn::Set(d, m[1]), g)), hn::Mul(hn::Set(d, m[2]), b));
    V ng = hn::Add(hn::Add(hn::Mul(hn::Set(d, m[3]), r), hn::Mul(hn::Set(d, m[4]), g)), hn::Mul(hn::Set(d, m[5]), b));
    V nb = hn::Add(hn::Add(hn::Mul(hn::Set(d, m[6]), r), hn::Mul(hn::Set(d, m[7]), g)), hn::Mul(hn::Set(d, m[8]), b));
    r = nr, g = ng, b = nb;
}

// Source light at or below this many cd/m2 is left as it is by the EETF.
double kneeNits() {
    // Works in the PQ domain: reference white is taken as a fraction of the peak's PQ code, and
    // the knee sits at 1.5 times that fraction less 0.5, scaled back by the peak's code and
    // decoded to nits.
    double top = ColorMath::pqEncode(hlgPeak);
    double maxLum = ColorMath::pqEncode(referenceWhite) / top;
    return ColorMath::pqDecode((1.5 * maxLum - 0.5) * top);
}

// The tone map's gain over luma from the knee to the source's peak, taken
// from the curve in double at evenly spaced points: linear between them it
// stays within 1e-6 of the curve, and a picture's bright pixels cost a
// gather, not four powers each. Above the peak every light maps to the same
// output, so the gain is that over the light.
struct GainTable {
    // 4096 samples span the range from the knee to the peak, inclusive at both ends.
    static constexpr int points = 4096;
    // kneeLuma and peakLuma are in working units (nits / 203). scale turns luma above the knee
    // into a table position, and ceiling is the output luma for any light above the peak.
    float kneeLuma, peakLuma, scale, ceiling;
    HWY_ALIGN float gain[points];
    GainTable() {
        const double knee = kneeNits();
        kneeLuma = static_cast<float>(knee / referenceWhite);
        peakLuma = static_cast<float>(hlgPeak / referenceWhite);
        // step spreads points − 1 intervals over the knee-to-peak range in nits, so gain[0] sits
        // at the knee and gain[4095] at the peak.
        const double step = (hlgPeak - knee) / (points - 1);
        for (int i = 0; i < points; ++i) {
            const double nits = knee + i * step;
            // Each entry is output over input nits, so multiplying all three channels by it
            // applies the curve while keeping their ratios.
            gain[i] = static_cast<float>(ColorMath::eetf(nits, hlgPeak, referenceWhite) / nits);
        }
        // The number of table positions per working-luma unit, so luma at peakLuma lands on
        // position 4095.
        scale = static_cast<float>((points - 1) / (double(peakLuma) - double(kneeLuma)));
        // The curve is sampled at twice the peak and divided by referenceWhite, giving working
        // units.
        ceiling = static_cast<float>(ColorMath::eetf(2 * hlgPeak, hlgPeak, referenceWhite) / referenceWhite);
    }
};

const GainTable& gainTable() {
    // The table is built on first use; C++ makes this static's initialisation thread-safe, so
    // concurrent rows share one table.
    static const GainTable table;
    return table;
}

// The gain of each lane's luma, 1 at or below the knee (and for NaN).
HWY_INLINE V toneMapGain(D d, V luma, const GainTable& table) {
    const hn::RebindToSigned<D> di;
    // t is the fractional table position; NaN becomes 0, and t is held to [0, 4095].
    V t = hn::Mul(hn::Sub(luma, hn::Set(d, table.kneeLuma)), hn::Set(d, table.scale));
    t = hn::Min(hn::Max(hn::IfThenZeroElse(hn::IsNaN(t), t), hn::Zero(d)), hn::Set(d, float(GainTable::points - 1)));
    // The index is capped at 4094 so that index + 1 stays in the table. At t 4095 this gives index
    // 4094 and f 1, which is exactly the last entry. Example: t 10.25 gives index 10, f 0.25 and
    // gain g0 + 0.25 × (g1 − g0).
    auto index = hn::Min(hn::ConvertTo(di, t), hn::Set(di, GainTable::points - 2)); // truncates: t is not negative
    V f = hn::Sub(t, hn::ConvertTo(d, index));
    V g0 = hn::GatherIndex(d, table.gain, index);
    V g1 = hn::GatherIndex(d, table.gain, hn::Add(index, hn::Set(di, 1)));
    V gain = hn::MulAdd(f, hn::Sub(g1, g0), g0);
    // Above the peak the gain is ceiling / luma, so every such pixel leaves with luma equal to
    // ceiling.
    gain = hn::IfThenElse(hn::Gt(luma, hn::Set(d, table.peakLuma)), hn::Div(hn::Set(d, table.ceiling), luma), gain);
    return hn::IfThenElse(hn::Gt(luma, hn::Set(d, table.kneeLuma)), gain, hn::Set(d, 1.0f));
}

// The curve and flags arrive as plain values through dispatch. The table is fetched only when
// toneMap is set, and only dereferenced then.
void Interleave(const float* HWY_RESTRICT r, const float* HWY_RESTRICT g, const float* HWY_RESTRICT b,
                float* HWY_RESTRICT rgba, int count, int curveValue, bool wide, bool toneMap) {
    const D d;
    const size_t n = hn::Lanes(d);
    const auto curve = static_cast<SourceCurve>(curveValue);
    const V one = hn::Set(d, 1.0f);
    const GainTable* table = toneMap ? &gainTable() : nullptr;
    // Each block turns n pixels from three planes into interleaved RGBA with alpha 1.
    auto block = [&](const float* pr, const float* pg, const float* pb, float* out) {
        V cr = hn::LoadU(d, pr), cg = hn::LoadU(d, pg), cb = hn::LoadU(d, pb);
        switch (curve) {
        case SourceCurve::none: break;
        case SourceCurve::bt709: cr = decode709(d, cr), cg = decode709(d, cg), cb = decode709(d, cb); break;
        // HLG goes from signal to scene light, then applies the system gamma as luma^(γ − 1) in
        // BT.2020, scales so that 203 nits is working 1.0, and converts to BT.709 primaries.
        // Because of that conversion, the wide flag is not applied again below.
        case SourceCurve::hlg: {
            cr = hlgInverseOETF(d, cr), cg = hlgInverseOETF(d, cg), cb = hlgInverseOETF(d, cb);
            V system = power(d, luma2020(d, cr, cg, cb), hlgGamma - 1.0f);
            V scale = hn::Set(d, hlgToWorking);
            cr = hn::Mul(hn::Mul(cr, system), scale), cg = hn::Mul(hn::Mul(cg, system), scale),
            cb = hn::Mul(hn::Mul(cb, system), scale);
            apply(d, ColorMath::bt2020ToBt709, cr, cg, cb);
            break;
        }
        }
        if (wide && curve != SourceCurve::hlg) apply(d, ColorMath::bt2020ToBt709, cr, cg, cb);
        if (!toneMap) {
            // Without tone mapping, negative and above-1 values are kept; only NaN and infinities
            // become 0.
            hn::StoreInterleaved4(finite(d, cr), finite(d, cg), finite(d, cb), one, d, out);
            return;
        }
        // Uses BT.709 weights, since the values are now in BT.709 primaries. Blocks with no lane
        // above the knee skip the table lookups.
        V luma = hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2126f), cr), hn::Mul(hn::Set(d, 0.7152f), cg)),
                         hn::Mul(hn::Set(d, 0.0722f), cb));
        if (!hn::AllFalse(d, hn::Gt(luma, hn::Set(d, table->kneeLuma)))) {
            V gain = toneMapGain(d, luma, *table);
            cr = hn::Mul(cr, gain), cg = hn::Mul(cg, gain), cb = hn::Mul(cb, gain);
        }
        // What the standard gamut can't show is clipped, not wrapped.
        V zero = hn::Zero(d);
        hn::StoreInterleaved4(finite(d, hn::Max(cr, zero)), finite(d, hn::Max(cg, zero)), finite(d, hn::Max(cb, zero)),
                              one, d, out);
    };
    // A negative count converts nothing.
    const size_t total = static_cast<size_t>(std::max(count, 0));
    size_t i = 0;
    for (; i + n <= total; i += n) block(r + i, g + i, b + i, rgba + 4 * i);
    if (i == total) return;
    // The rest through padded copies, so it takes the same arithmetic.
    HWY_ALIGN float rest[3][mostLanes] = {};
    HWY_ALIGN float out[4 * mostLanes];
    // left is below n here; the min also bounds it by the size of the tail buffers.
    const size_t left = std::min(total - i, mostLanes);
    for (size_t k = 0; k < left; ++k) rest[0][k] = r[i + k], rest[1][k] = g[i + k], rest[2][k] = b[i + k];
    block(rest[0], rest[1], rest[2], out);
    // Only the left real pixels are copied out; the zero-padded lanes are dropped.
    std::copy(out, out + 4 * left, rgba + 4 * i);
}

// Loads n codes of type In, widens them to 32-bit integers and converts them to float.
template <class In>
HWY_INLINE V loadCodes(D d, const In* p) {
    const hn::RebindToSigned<D> di;
    const hn::Rebind<In, D> du;
    return hn::ConvertTo(d, hn::PromoteTo(di, hn::LoadU(du, p)));
}

// chroma holds four rows (Cb nearer, Cb other, Cr nearer, Cr other), each count / 2 samples wide.
// full[0] is Cb and full[1] is Cr, matching the matrix's second and third columns. scratch is
// split into two half-width rows and then two full-width rows, each with spare room for the vector
// loads.
template <class In>
void YCbCrRowOf(const In* HWY_RESTRICT luma, const In* const* chroma, int count, const Source& source,
                float* HWY_RESTRICT r, float* HWY_RESTRICT g, float* HWY_RESTRICT b, float* HWY_RESTRICT scratch) {
    const D d;
    const auto n = static_cast<int>(hn::Lanes(d));
    const int half = count / 2;
    // unit is 2^(bits − 8), so bits is at least 8 here: unit is 1 for 8-bit codes and 4 for 10-bit
    // codes.
    const float unit = static_cast<float>(1 << (source.bits - 8));
    const float top = static_cast<float>((1 << source.bits) - 1);
    // Video range maps luma 16·unit..235·unit to 0..1 and chroma 128·unit ± 112·unit to ±0.5. Full
    // range divides by the top code, with chroma centred on 2^(bits − 1). Example, 10-bit video:
    // luma 64 gives 0, luma 940 gives 1, and chroma 512 gives 0.
    const float lumaOffset = source.fullRange ? 0 : 16 * unit, lumaScale = source.fullRange ? 1 / top : 1 / (219 * unit);
    const float chromaOffset = source.fullRange ? static_cast<float>(1 << (source.bits - 1)) : 128 * unit;
    const float chromaScale = source.fullRange ? 1 / top : 1 / (224 * unit);
    // Sited between two chroma rows: 3/4 of the nearer, 1/4 of the other;
    // on the even columns, halfway between two chroma columns on the odd.
    const int stride = half + 2 * n + 1;
    // With both full rows, the scratch totals about 3·count + 8n + 2 floats for an even count.
    // That fits ycbcrScratch's 3·count + 256 for vectors of up to 16 lanes.
    float* between[2] = {scratch, scratch + stride};
    float* full[2] = {scratch + 2 * stride, scratch + 2 * stride + count + 2 * n};
    for (int c = 0; c < 2; ++c) {
        const In* nearer = chroma[2 * c];
        const In* other = chroma[2 * c + 1];
        float* v = between[c];
        int j = 0;
        for (; j + n <= half; j += n) {
            V mixed = hn::Add(hn::Mul(hn::Set(d, 0.75f), loadCodes(d, nearer + j)), hn::Mul(hn::Set(d, 0.25f), loadCodes(d, other + j)));
            hn::StoreU(hn::Mul(hn::Sub(mixed, hn::Set(d, chromaOffset)), hn::Set(d, chromaScale)), d, v + j);
        }
        for (; j < half; ++j) {
            float mixed = 0.75f * static_cast<float>(nearer[j]) + 0.25f * static_cast<float>(other[j]);
            v[j] = (mixed - chromaOffset) * chromaScale;
        }
        // Repeats the last chroma value so that the final odd column averages with itself. This
        // needs half ≥ 1, that is, count ≥ 2.
        v[half] = v[half - 1];
        float* f = full[c];
        j = 0;
        for (; j + n <= half; j += n) {
            V here = hn::LoadU(d, v + j), next = hn::LoadU(d, v + j + 1);
            // Even columns take the sample, and odd columns the mean of it and the next. Example:
            // v of 0.1, 0.3 gives 0.1, 0.2, 0.3, 0.3.
            hn::StoreInterleaved2(here, hn::Mul(hn::Set(d, 0.5f), hn::Add(here, next)), d, f + 2 * j);
        }
        for (; j < half; ++j) f[2 * j] = v[j], f[2 * j + 1] = 0.5f * (v[j] + v[j + 1]);
    }
    // The matrix is nine floats, row-major over (Y, Cb, Cr), in the layout ycbcrToRgb builds.
    const float* m = source.matrix;
    int x = 0;
    for (; x + n <= count; x += n) {
        V y = hn::Mul(hn::Sub(loadCodes(d, luma + x), hn::Set(d, lumaOffset)), hn::Set(d, lumaScale));
        V u = hn::LoadU(d, full[0] + x), w = hn::LoadU(d, full[1] + x);
        auto row = [&](const float* k) { return hn::Add(hn::Add(hn::Mul(hn::Set(d, k[0]), y), hn::Mul(hn::Set(d, k[1]), u)), hn::Mul(hn::Set(d, k[2]), w)); };
        hn::StoreU(row(m), d, r + x);
        hn::StoreU(row(m + 3), d, g + x);
        hn::StoreU(row(m + 6), d, b + x);
    }
    for (; x < count; ++x) {
        float y = (static_cast<float>(luma[x]) - lumaOffset) * lumaScale, u = full[0][x], w = full[1][x];
        r[x] = m[0] * y + m[1] * u + m[2] * w;
        g[x] = m[3] * y + m[4] * u + m[5] * w;
        b[x] = m[6] * y + m[7] * u + m[8] * w;
    }
}

void YCbCrRow(const void* luma, const void* const* chroma, int count, const Source& source, float* r, float* g, float* b,
              float* scratch) {
    // More than 8 bits means 16-bit samples in memory; otherwise the samples are bytes.
    if (source.bits > 8) {
        const auto* c = reinterpret_cast<const uint16_t* const*>(chroma);
        YCbCrRowOf(static_cast<const uint16_t*>(luma), c, count, source, r, g, b, scratch);
    } else {
        const auto* c = reinterpret_cast<const uint8_t* const*>(chroma);
        YCbCrRowOf(static_cast<const uint8_t*>(luma), c, count, source, r, g, b, scratch);
    }
}

// Working-space light (or, for bt709Encoded, straight BT.709 values) to
// the target's gamma values.
HWY_INLINE void toTarget(D d, TargetCurve curve, V& cr, V& cg, V& cb, V a) {
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0f);
    // NaN becomes 0, and the value is then held to [0, 1].
    auto clamped = [&](V x) { return hn::Min(hn::Max(hn::IfThenZeroElse(hn::IsNaN(x), x), zero), one); };
    if (curve == TargetCurve::bt709Encoded) {
        // Alpha this near 1 moves no value by a thousandth of a code.
        auto opaque = hn::Le(hn::Abs(hn::Sub(a, one)), hn::Set(d, 1.0f / 65536));
        // Opaque lanes are only clamped. Any other lane is decoded, multiplied by alpha in linear
        // light, clamped and encoded again. That work runs only when at least one lane is not
        // opaque.
        V er = clamped(cr), eg = clamped(cg), eb = clamped(cb);
        if (!hn::AllTrue(d, opaque)) {
            auto light = [&](V x) { return encode709(d, clamped(hn::Mul(decode709(d, x), a))); };
            er = hn::IfThenElse(opaque, er, light(cr)), eg = hn::IfThenElse(opaque, eg, light(cg)),
            eb = hn::IfThenElse(opaque, eb, light(cb));
        }
        cr = er, cg = eg, cb = eb;
    } else if (curve == TargetCurve::hlg) {
        // HLG replaces non-finite values with 0, converts BT.709 to BT.2020 primaries and scales
        // working 1.0 to 0.203 of the peak. luma^((1 − γ) / γ) then undoes the decoder's system
        // gamma before the OETF. Values above 1 are not clamped here.
        cr = finite(d, cr), cg = finite(d, cg), cb = finite(d, cb);
        apply(d, ColorMath::bt709ToBt2020, cr, cg, cb);
        V scale = hn::Set(d, workingToHlg);
        cr = hn::Mul(cr, scale), cg = hn::Mul(cg, scale), cb = hn::Mul(cb, scale);
        V inverse = power(d, luma2020(d, cr, cg, cb), (1.0f - hlgGamma) / hlgGamma);
        cr = hlgOETF(d, hn::Mul(cr, inverse)), cg = hlgOETF(d, hn::Mul(cg, inverse)), cb = hlgOETF(d, hn::Mul(cb, inverse));
    } else {
        // Other targets clamp working light to [0, 1] and encode it with BT.709.
        cr = encode709(d, clamped(cr)), cg = encode709(d, clamped(cg)), cb = encode709(d, clamped(cb));
    }
}

// Video-range codes of `bits` from values in [0, 1] (luma) or [-1/2, 1/2]
// (colour differences), rounded to nearest and held to the codes a picture
// may use: the lowest and highest (0 and 255 in 8 bits, 0-3 and 1020-1023
// in 10) are the interface's timing marks, which HLG's highlights and wide
// colours would otherwise reach.
template <class Out>
HWY_INLINE void storeCodes(D d, V v, const Codes& codes, bool chroma, Out* HWY_RESTRICT out) {
    const hn::RebindToSigned<D> di;
    const hn::Rebind<Out, D> du;
    // step is the size of one 8-bit code at this depth. The clamp keeps codes within [step, 2^bits
    // − 1 − step]. Example, 10-bit luma: 1.0 gives 940, while 1.1 gives 1027.6, which rounds to
    // 1028 and is held to 1019.
    const int step = 1 << (codes.bits - 8);
    const float unit = static_cast<float>(step);
    V scaled = hn::MulAdd(v, hn::Set(d, (chroma ? 224.0f : 219.0f) * unit), hn::Set(d, (chroma ? 128.0f : 16.0f) * unit));
    auto code = hn::NearestInt(scaled);
    code = hn::Min(hn::Max(code, hn::Set(di, step)), hn::Set(di, (1 << codes.bits) - 1 - step));
    // DemoteTo narrows the 32-bit codes to Out, and n codes are written.
    hn::StoreU(hn::DemoteTo(du, code), du, out);
}

// HLG targets take BT.2020 weights and the rest take BT.709. Luma goes straight to codes, while Cb
// and Cr stay as full-resolution floats for chromaRow to filter down.
template <class Out>
void LumaRowOf(const float* HWY_RESTRICT rgba, int count, TargetCurve curve, const Codes& codes, Out* HWY_RESTRICT luma,
               float* HWY_RESTRICT cb, float* HWY_RESTRICT cr) {
    const D d;
    const size_t n = hn::Lanes(d);
    const YCbCr m = curve == TargetCurve::hlg ? bt2020Matrix : bt709Matrix;
    auto block = [&](const float* in, Out* y, float* pb, float* pr) {
        V r, g, b, a;
        hn::LoadInterleaved4(d, in, r, g, b, a);
        toTarget(d, curve, r, g, b, a);
        auto row = [&](const float* k) {
            return hn::Add(hn::Add(hn::Mul(hn::Set(d, k[0]), r), hn::Mul(hn::Set(d, k[1]), g)), hn::Mul(hn::Set(d, k[2]), b));
        };
        storeCodes(d, row(m.y), codes, false, y);
        hn::StoreU(row(m.cb), d, pb);
        hn::StoreU(row(m.cr), d, pr);
    };
    const size_t total = static_cast<size_t>(std::max(count, 0));
    size_t i = 0;
    for (; i + n <= total; i += n) block(rgba + 4 * i, luma + i, cb + i, cr + i);
    if (i == total) return;
    // The tail goes through zero-padded copies, and only the left real results are written back.
    HWY_ALIGN float rest[4 * mostLanes] = {};
    HWY_ALIGN float out[2][mostLanes];
    HWY_ALIGN Out y[mostLanes];
    const size_t left = std::min(total - i, mostLanes);
    std::copy(rgba + 4 * i, rgba + 4 * (i + left), rest);
    block(rest, y, out[0], out[1]);
    for (size_t k = 0; k < left; ++k) luma[i + k] = y[k], cb[i + k] = out[0][k], cr[i + k] = out[1][k];
}

void LumaRow(const float* HWY_RESTRICT rgba, int count, int curveValue, const Codes& codes, void* luma, float* cb, float* cr) {
    const auto curve = static_cast<TargetCurve>(curveValue);
    if (codes.bits > 8) {
        // Depths above 8 bits write 16-bit luma codes; otherwise bytes.
        LumaRowOf(rgba, count, curve, codes, static_cast<uint16_t*>(luma), cb, cr);
    } else {
        LumaRowOf(rgba, count, curve, codes, static_cast<uint8_t*>(luma), cb, cr);
    }
}

// Gives the same outputs as LumaRowOf, but from separate R', G', B' planes taken as already
// encoded: no curve or alpha is applied.
template <class Out>
void SignalRowOf(const float* HWY_RESTRICT r, const float* HWY_RESTRICT g, const float* HWY_RESTRICT b, int count,
                 bool hlg, const Codes& codes, Out* HWY_RESTRICT luma, float* HWY_RESTRICT cb, float* HWY_RESTRICT cr) {
    const D d;
    const size_t n = hn::Lanes(d);
    const YCbCr m = hlg ? bt2020Matrix : bt709Matrix;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0f);
    // Non-finite and negative values become 0. Values above 1 are kept only for HLG, and
    // storeCodes then limits their luma codes.
    auto held = [&](V x) {
        x = hn::Max(finite(d, x), zero);
        return hlg ? x : hn::Min(x, one);
    };
    auto block = [&](const float* pr, const float* pg, const float* pb, Out* y, float* pcb, float* pcr) {
        V vr = held(hn::LoadU(d, pr)), vg = held(hn::LoadU(d, pg)), vb = held(hn::LoadU(d, pb));
        auto row = [&](const float* k) {
            return hn::Add(hn::Add(hn::Mul(hn::Set(d, k[0]), vr), hn::Mul(hn::Set(d, k[1]), vg)), hn::Mul(hn::Set(d, k[2]), vb));
        };
        storeCodes(d, row(m.y), codes, false, y);
        hn::StoreU(row(m.cb), d, pcb);
        hn::StoreU(row(m.cr), d, pcr);
    };
    const size_t total = static_cast<size_t>(std::max(count, 0));
    size_t i = 0;
    for (; i + n <= total; i += n) block(r + i, g + i, b + i, luma + i, cb + i, cr + i);
    if (i == total) return;
    HWY_ALIGN float rest[3][mostLanes] = {};
    HWY_ALIGN float out[2][mostLanes];
    HWY_ALIGN Out y[mostLanes];
    const size_t left = std::min(total - i, mostLanes);
    for (size_t k = 0; k < left; ++k) rest[0][k] = r[i + k], rest[1][k] = g[i + k], rest[2][k] = b[i + k];
    block(rest[0], rest[1], rest[2], y, out[0], out[1]);
    for (size_t k = 0; k < left; ++k) luma[i + k] = y[k], cb[i + k] = out[0][k], cr[i + k] = out[1][k];
}

void SignalRow(const float* HWY_RESTRICT r, const float* HWY_RESTRICT g, const float* HWY_RESTRICT b, int count,
               int curveValue, const Codes& codes, void* luma, float* cb, float* cr) {
    // HLG is the only curve that changes anything here; every other target curve takes the BT.709
    // path.
    const bool hlg = static_cast<TargetCurve>(curveValue) == TargetCurve::hlg;
    if (codes.bits > 8) {
        SignalRowOf(r, g, b, count, hlg, codes, static_cast<uint16_t*>(luma), cb, cr);
    } else {
        SignalRowOf(r, g, b, count, hlg, codes, static_cast<uint8_t*>(luma), cb, cr);
    }
}

// rows are four consecutive full-resolution rows of one colour difference, and the output holds
// one code per two columns. scratch must hold count + 1 floats, from column[-1] through
// column[count − 1].
template <class Out>
void ChromaRowOf(const float* const* rows, int count, const Codes& codes, Out* HWY_RESTRICT out, float* HWY_RESTRICT scratch) {
    const D d;
    const size_t n = hn::Lanes(d);
    const auto total = static_cast<size_t>(std::max(count, 0));
    const V outer = hn::Set(d, 0.125f), inner = hn::Set(d, 0.375f);
    // Down first: [1 3 3 1] / 8 between the rows, one slot to the left kept
    // for the edge column repeated.
    float* column = scratch + 1;
    size_t x = 0;
    for (; x + n <= total; x += n) {
        // Example: rows 0, 1, 1, 0 give 0.375 + 0.375 = 0.75.
        V v = hn::Add(hn::Mul(outer, hn::Add(hn::LoadU(d, rows[0] + x), hn::LoadU(d, rows[3] + x))),
                      hn::Mul(inner, hn::Add(hn::LoadU(d, rows[1] + x), hn::LoadU(d, rows[2] + x))));
        hn::StoreU(v, d, column + x);
    }
    for (; x < total; ++x) column[x] = 0.125f * (rows[0][x] + rows[3][x]) + 0.375f * (rows[1][x] + rows[2][x]);
    // Copies the first column to its left, so chroma column 0 sees itself as its left neighbour.
    column[-1] = column[0];
    // Across: [1 2 1] / 4 around each even column, where chroma is sited.
    const size_t half = total / 2;
    const V quarter = hn::Set(d, 0.25f), middle = hn::Set(d, 0.5f);
    auto at = [&](const float* even, Out* o) {
        V centre, right, before, unused;
        // Deinterleaving from an even column splits it into centre (even) and right (odd) values;
        // starting one column earlier, the even lanes are the column before. Example: before 0.2,
        // centre 0.4 and right 0.6 give 0.25 × 0.8 + 0.5 × 0.4 = 0.4.
        hn::LoadInterleaved2(d, even, centre, right);
        hn::LoadInterleaved2(d, even - 1, before, unused);
        storeCodes(d, hn::Add(hn::Mul(quarter, hn::Add(before, right)), hn::Mul(middle, centre)), codes, true, o);
    };
    size_t j = 0;
    // Each full vector reads up to column[2(j + n) − 1], which stays within the row while j + n ≤
    // half.
    for (; j + n <= half; j += n) at(column + 2 * j, out + j);
    if (j == half) return;
    // The tail copies 2·left + 1 values, starting at column[2j − 1], into a zero-padded buffer, so
    // the same loads stay in bounds.
    HWY_ALIGN float rest[2 * mostLanes + 1] = {};
    HWY_ALIGN Out codesOut[mostLanes];
    const size_t left = std::min(half - j, mostLanes);
    std::copy(column + 2 * j - 1, column + 2 * (j + left), rest);
    at(rest + 1, codesOut);
    // Only the left real codes are copied out.
    std::copy(codesOut, codesOut + left, out + j);
}

void ChromaRow(const float* const* rows, int count, const Codes& codes, void* out, float* scratch) {
    if (codes.bits > 8) {
        ChromaRowOf(rows, count, codes, static_cast<uint16_t*>(out), scratch);
    } else {
        ChromaRowOf(rows, count, codes, static_cast<uint8_t*>(out), scratch);
    }
}

} // namespace korvel::PlaneKernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace korvel::PlaneKernels {

// These are the per-target function tables that HWY_DYNAMIC_DISPATCH picks from.
HWY_EXPORT(Interleave);
HWY_EXPORT(YCbCrRow);
HWY_EXPORT(LumaRow);
HWY_EXPORT(SignalRow);
HWY_EXPORT(ChromaRow);

void interleave(const float* r, const float* g, const float* b, float* rgba, int count, const Reading& reading) {
    // Reading's curve is passed through dispatch as an int.
    HWY_DYNAMIC_DISPATCH(Interleave)(r, g, b, rgba, count, static_cast<int>(reading.curve), reading.wide, reading.toneMap);
}

// Inverts the ycbcr rows, row-major over (Y, Cb, Cr): R = Y + 2(1 − kr)·Cr, B = Y + 2(1 − kb)·Cb,
// and G comes from both differences over kg. For BT.709 the red and blue factors are 1.5748 and
// 1.8556.
void ycbcrToRgb(double kr, double kb, float matrix[9]) {
    const double kg = 1 - kr - kb;
    const double rows[9] = {1, 0, 2 * (1 - kr), 1, -2 * kb * (1 - kb) / kg, -2 * kr * (1 - kr) / kg, 1, 2 * (1 - kb), 0};
    for (int i = 0; i < 9; ++i) matrix[i] = static_cast<float>(rows[i]);
}

// The floats YCbCrRow needs: 3·count plus 256 spare. Example: 1920 pixels give 6016, of which 5890
// are used with 16-lane vectors.
size_t ycbcrScratch(int count) { return static_cast<size_t>(std::max(count, 0)) * 3 + 256; }

void ycbcrRow(const void* luma, const void* const chroma[4], int count, const Source& source, float* r, float* g, float* b,
              float* scratch) {
    // The chroma row order is Cb nearer, Cb other, Cr nearer, Cr other.
    HWY_DYNAMIC_DISPATCH(YCbCrRow)(luma, chroma, count, source, r, g, b, scratch);
}

void lumaRow(const float* rgba, int count, TargetCurve curve, const Codes& codes, void* luma, float* cb, float* cr) {
    // The target curve is passed through dispatch as an int.
    HWY_DYNAMIC_DISPATCH(LumaRow)(rgba, count, static_cast<int>(curve), codes, luma, cb, cr);
}

void signalRow(const float* r, const float* g, const float* b, int count, TargetCurve curve, const Codes& codes, void* luma,
               float* cb, float* cr) {
    HWY_DYNAMIC_DISPATCH(SignalRow)(r, g, b, count, static_cast<int>(curve), codes, luma, cb, cr);
}

void chromaRow(const float* const rows[4], int count, const Codes& codes, void* out, float* scratch) {
    // scratch needs at least count + 1 floats.
    HWY_DYNAMIC_DISPATCH(ChromaRow)(rows, count, codes, out, scratch);
}

} // namespace korvel::PlaneKernels
#endif
