/*
 * Scalar transfer curves (BT.709, HLG and PQ), the BT.2390 EETF and the 709/2020 primary matrices.
 * Curve fills its encode and decode tables from the scalar functions in its constructor and falls
 * back to them outside the tables. curve() keeps one Curve per space for the whole process.
 */
#include "Core/Picture/Color/ColorMath.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::ColorMath {

namespace {
constexpr float referenceWhite = 203.0f;
constexpr float hlgPeak = 1000.0f;
constexpr float hlgGamma = 1.2f;

float hlgOETF(float e) {
    // The two branches meet at e = 1/12: the square root of 3/12 is 0.5, and since b = 1 - 4a and
    // c = 0.5 - a ln(4a), the log branch also gives 0.5 there.
    return e <= 1.0f / 12.0f ? std::sqrt(3.0f * e) : hlgA * std::log(12.0f * e - hlgB) + hlgC;
}
float hlgInverseOETF(float v) {
    return v <= 0.5f ? v * v / 3.0f : (std::exp((v - hlgC) / hlgA) + hlgB) / 12.0f;
}
} // namespace

float encode709(float l) {
    // Odd extension: a negative value mirrors the positive curve.
    if (l < 0) return -encode709(-l);
    // Below beta the curve is linear; the power branch gives exactly 1 at l = 1.
    return l < beta709 ? 4.5f * l : alpha709 * std::pow(l, 0.45f) - (alpha709 - 1);
}

float decode709(float v) {
    if (v < 0) return -decode709(-v);
    // beta * 4.5 is the encoded value where the two branches meet.
    return v < beta709 * 4.5f ? v / 4.5f : std::pow((v + (alpha709 - 1)) / alpha709, 1.0f / 0.45f);
}

float encodeHLG(float l) {
    if (l < 0) return -encodeHLG(-l);
    // Display light relative to the peak, back through the system gamma to
    // scene light, then the camera curve.
    float display = l * referenceWhite / hlgPeak;
    // Worked through for l = 1: display light is 0.203, scene light is about 0.265, and the result
    // encodes to about 0.75.
    float scene = std::pow(display, 1.0f / hlgGamma);
    return hlgOETF(scene);
}

float decodeHLG(float v) {
    if (v < 0) return -decodeHLG(-v);
    float scene = hlgInverseOETF(v);
    // At v = 1, scene light is 1, so the peak decodes to 1000 / 203, about 4.93 in the working
    // space.
    return std::pow(scene, hlgGamma) * hlgPeak / referenceWhite;
}

namespace {
constexpr double m1 = 2610.0 / 16384.0;
constexpr double m2 = 2523.0 / 4096.0 * 128.0;
constexpr double c1 = 3424.0 / 4096.0;
constexpr double c2 = 2413.0 / 4096.0 * 32.0;
constexpr double c3 = 2392.0 / 4096.0 * 32.0;
} // namespace

double pqEncode(double nits) {
    // Light is normalised to 10000 cd/m2; anything brighter clamps to the top signal.
    double y = std::clamp(nits / 10000.0, 0.0, 1.0);
    double p = std::pow(y, m1);
    return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

double pqDecode(double signal) {
    double e = std::pow(std::clamp(signal, 0.0, 1.0), 1.0 / m2);
    // The max keeps the base from going negative for signals just above 0, where e falls below c1.
    double y = std::pow(std::max(e - c1, 0.0) / (c2 - c3 * e), 1.0 / m1);
    return y * 10000.0;
}

double eetf(double nits, double sourcePeak, double targetPeak) {
    // The negated test also sends NaN to 0.
    if (!(nits > 0)) return 0;
    if (targetPeak >= sourcePeak) return nits;
    double sourceTop = pqEncode(sourcePeak);
    // PQ values are scaled so that 1 is the source peak.
    double e1 = pqEncode(nits) / sourceTop;
    double maxLum = pqEncode(targetPeak) / sourceTop;
    // The knee: for maxLum 0.8, ks is 0.7. Below ks the value passes through, and from ks to 1 a
    // Hermite spline bends it onto maxLum.
    double ks = 1.5 * maxLum - 0.5;
    double e2 = e1;
    if (e1 > ks && e1 <= 1) {
        double t = (e1 - ks) / (1 - ks);
        double t2 = t * t, t3 = t2 * t;
        e2 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * maxLum;
    } else if (e1 > 1) {
        e2 = maxLum;
    }
    return pqDecode(e2 * sourceTop);
}

const Matrix3 bt709ToBt2020{0.6274040f, 0.3292820f, 0.0433136f, 0.0690970f, 0.9195400f,
                            0.0113612f, 0.0163916f, 0.0880132f, 0.8955950f};
const Matrix3 bt2020ToBt709{1.6604910f, -0.5876411f, -0.0728499f, -0.1245505f, 1.1328999f,
                            -0.0083494f, -0.0181508f, -0.1005789f, 1.1187297f};

// Each table has steps * top + 1 entries, 16385 and 8193, so that lookUp's i + 1 stays in range
// for every `at` below top * steps. The encode table reaches linear 16.
Curve::Curve(ColorSpace space)
    : space_(space), encodeTable_(static_cast<size_t>(steps * encodeTop) + 1),
      decodeTable_(static_cast<size_t>(steps * decodeTop) + 1) {
    // Encoding is steep near black: its table is spaced by the square root.
    for (size_t i = 0; i < encodeTable_.size(); ++i) {
        float root = static_cast<float>(i) / steps;
        float l = root * root;
        encodeTable_[i] = space == ColorSpace::itur709 ? encode709(l) : encodeHLG(l);
    }
    for (size_t i = 0; i < decodeTable_.size(); ++i) {
        float v = static_cast<float>(i) / steps;
        decodeTable_[i] = space == ColorSpace::itur709 ? decode709(v) : decodeHLG(v);
    }
}

float Curve::exactEncode(float l) const {
    // Only NaN differs from itself, and it maps to 0.
    if (l != l) return 0.0f;
    return space_ == ColorSpace::itur709 ? encode709(l) : encodeHLG(l);
}

float Curve::exactDecode(float v) const {
    if (v != v) return 0.0f;
    return space_ == ColorSpace::itur709 ? decode709(v) : decodeHLG(v);
}

const Curve& curve(ColorSpace space) {
    // Function-local statics are built once, on the first call, with thread-safe initialisation;
    // that first call builds both curves.
    static const Curve sdr(ColorSpace::itur709);
    static const Curve hlg(ColorSpace::itur2100HLG);
    return space == ColorSpace::itur709 ? sdr : hlg;
}

} // namespace korvel::ColorMath
