/*
 * Gaussian blurs of RGBA float pictures and single-channel planes, run through OpenCV mats that
 * share the pictures' storage, plus an elliptical erosion. Every entry point first passes sigma
 * through `bounded`. A sigma of 0.3 or less changes nothing. Up to 4, a two-pass separable
 * Gaussian runs on the tile pool. Above 4, the picture is shrunk by ceil(sigma / 4) with area
 * averaging, blurred with a sigma scaled to the shrink, and stretched back linearly. `Field` keeps
 * such a shrunk blur with bilinear taps so that full-size pixels can be read from it;
 * `gaussianOnCanvas` builds the shrunk copy straight from the picture drawn over transparent
 * black, so the full canvas is never made.
 */
#include "Adapters/Render/Drawing/Blur.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Picture/Color/ColorMath.hpp"
#include "Core/Picture/Compositing.hpp"
#include "Core/Picture/GaussianBlur.hpp"
#include "Core/Picture/Kernels/Kernels.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace korvel::Blur {

namespace {
// Below this sigma the kernel barely reaches a neighbour, so the picture is left as it is.
bool blurs(double sigma) { return sigma > 0.3; }
bool shrinks(double sigma) { return sigma > 4; }

// Shrink factor, for example sigma 10 gives ceil(2.5) = 3 and sigma 4.1 gives 2; sigma 4 and below
// gives 1.
int factorOf(double sigma) { return shrinks(sigma) ? static_cast<int>(std::ceil(sigma / 4)) : 1; }

// The Gaussian of `from` into `to` of its size (`to` may be `from`), edge
// pixels repeated, its bands on the pool.
void gaussianInto(const cv::Mat& from, cv::Mat& to, double sx, double sy) {
    // When `to` is `from`, size and type already match and nothing is reallocated. The column pass
    // reads only `across`, so writing the result over the source is fine.
    to.create(from.size(), from.type());
    const GaussianBlur::Plan plan = GaussianBlur::plan(from.cols, from.rows, from.channels(), sx, sy, BlurEdge::repeated);
    // Scratch of one float per channel per pixel, taken from and given back to the shared buffer
    // pool.
    FrameBuffers::Floats across = FrameBuffers::take(from.total() * static_cast<size_t>(from.channels()));
    Tiles::rows(0, plan.height, [&](int a, int b) { GaussianBlur::alongRows(plan, from.ptr<float>(), across.data(), a, b); });
    // A separate second pass, because each column band reads rows of `across` that other bands of
    // the row pass wrote.
    Tiles::rows(0, plan.height, [&](int a, int b) { GaussianBlur::downColumns(plan, across.data(), to.ptr<float>(), a, b); });
    FrameBuffers::keep(std::move(across));
}

// The blur at full size `cols` x `rows` of a picture already shrunk.
void blurReduced(cv::Mat& reduced, int cols, int rows, double sigma) {
    // Sigma is scaled on each axis by the shrink actually made, since the sizes were floored:
    // sigma 10 with 1000 columns shrunk to 333 gives 3.33 along rows.
    gaussianInto(reduced, reduced, sigma * reduced.cols / cols, sigma * reduced.rows / rows);
}

// A wide Gaussian of a picture is smooth: it is blurred on a copy shrunk so
// that the kernel stays near 4 pixels, and brought back linearly.
cv::Mat reducedBlur(const cv::Mat& m, double sigma) {
    int factor = factorOf(sigma);
    // The max keeps a side shorter than the factor from becoming zero.
    cv::Size small(std::max(1, m.cols / factor), std::max(1, m.rows / factor));
    cv::Mat reduced;
    cv::resize(m, reduced, small, 0, 0, cv::INTER_AREA);
    blurReduced(reduced, m.cols, m.rows, sigma);
    return reduced;
}

// `to` may be `from`.
void blurInto(const cv::Mat& from, cv::Mat& to, double sigma) {
    if (!blurs(sigma)) {
        if (from.data != to.data) from.copyTo(to);
    } else if (!shrinks(sigma)) {
        gaussianInto(from, to, sigma, sigma);
    } else {
        // The result goes to `to`'s existing size, so callers must size `to` first; it reads a new
        // mat, so `to` may be `from`.
        cv::resize(reducedBlur(from, sigma), to, to.size(), 0, 0, cv::INTER_LINEAR);
    }
}

// Non-finite or negative sigmas mean no blur; the rest are capped at the limit, and a negative
// limit counts as 0. For example, sigma 50 with limit 20 gives 20, and NaN gives 0.
double bounded(double sigma, double limit) {
    if (!std::isfinite(sigma) || sigma < 0) return 0;
    return std::min(sigma, std::max(limit, 0.0));
}

// The mat shares the image's storage: writes through it land in the image.
cv::Mat view(const RGBAImage& image) {
    return cv::Mat(image.height, image.width, CV_32FC4, const_cast<float*>(image.pixels.data()));
}
} // namespace

// A shrunk picture read at full size: each output column and row keeps a source index and a weight
// toward the next source sample.
Field::Field(RGBAImage reduced, int width, int height) : reduced_(std::move(reduced)), width_(width), height_(height) {
    // Half-pixel centres, the first and last samples repeated outward: the
    // same taps as OpenCV's linear resize.
    auto taps = [](int from, int to) {
        std::vector<Tap> out(static_cast<size_t>(std::max(to, 0)));
        double scale = static_cast<double>(from) / to;
        for (int d = 0; d < to; ++d) {
            // Source position of output centre d. From 250 to 1000 the scale is 0.25: d = 3 gives
            // 0.375, so index 0 with weight 0.375, and d = 0 gives -0.375, clamped to index 0 with
            // weight 0.
            auto f = static_cast<float>((d + 0.5) * scale - 0.5);
            int s = static_cast<int>(std::floor(f));
            f -= static_cast<float>(s);
            if (s < 0) s = 0, f = 0;
            // At the last sample the weight is 0, so the sample past it is never read.
            if (s >= from - 1) s = from - 1, f = 0;
            out[static_cast<size_t>(d)] = {s, f};
        }
        return out;
    };
    // An empty field keeps no taps.
    if (reduced_.empty()) return;
    columns_ = taps(reduced_.width, width);
    rows_ = taps(reduced_.height, height);
}

void Field::at(int x, int y, float out[4]) const { row(y, x, x + 1, out); }

// Bilinear blend of the four samples around each output pixel, written as 4 floats per pixel from
// column `from` up to `to`.
void Field::row(int y, int from, int to, float* out) const {
    const Tap cy = rows_[static_cast<size_t>(y)];
    const float* top = reduced_.row(cy.index);
    // A zero weight never reads the next row, which keeps the last row in bounds.
    const float* bottom = cy.weight != 0 ? reduced_.row(cy.index + 1) : top;
    const float b0 = 1 - cy.weight, b1 = cy.weight;
    for (int x = from; x < to; ++x, out += 4) {
        const Tap cx = columns_[static_cast<size_t>(x)];
        // The next pixel is 4 floats on; with a zero weight the offset is 0, so the same pixel is
        // read again and the right edge stays in the row.
        const int nextX = cx.weight != 0 ? 4 : 0;
        const float* t = top + static_cast<size_t>(cx.index) * 4;
        const float* b = bottom + static_cast<size_t>(cx.index) * 4;
        const float a0 = 1 - cx.weight, a1 = cx.weight;
        // In a local, so that the four values are worked out as one vector.
        float v[4];
        for (int c = 0; c < 4; ++c) v[c] = (t[c] * a0 + t[c + nextX] * a1) * b0 + (b[c] * a0 + b[c + nextX] * a1) * b1;
        std::copy_n(v, 4, out);
    }
}

RGBAImage gaussian(const RGBAImage& image, double sigma, double limit) {
    sigma = bounded(sigma, limit);
    // A copy of the input comes back when nothing is to be blurred; otherwise the output keeps the
    // input's origin.
    if (image.empty() || !blurs(sigma)) return image;
    RGBAImage out = RGBAImage::blank(image.x, image.y, image.width, image.height);
    cv::Mat to = view(out);
    blurInto(view(image), to, sigma);
    return out;
}

Field field(const RGBAImage& image, double sigma, double limit) {
    sigma = bounded(sigma, limit);
    if (image.empty()) return {};
    // Without a shrink, the taps are identity: with from equal to to, position d maps to index d
    // with weight 0.
    if (!shrinks(sigma)) return Field(gaussian(image, sigma, limit), image.width, image.height);
    cv::Mat reduced = reducedBlur(view(image), sigma);
    // The shrunk blur is copied into a picture at origin (0, 0), which the field keeps.
    RGBAImage small = RGBAImage::blank(0, 0, reduced.cols, reduced.rows);
    cv::Mat to = view(small);
    reduced.copyTo(to);
    return Field(std::move(small), image.width, image.height);
}

namespace {
// OpenCV's INTER_AREA weights from `from` pixels to `to` along one axis, for
// a scale that is not whole: each shrunk pixel the mean of what it covers,
// source pixels it covers in part weighed by the part. In target order.
struct AreaTap {
    int target, source;
    float weight;
};
// From 10 to 3 the scale is 3.33. Target 0 takes sources 0 to 2 at 0.3 each and source 3 at 0.1.
// Target 1 takes source 3 at 0.2, sources 4 and 5 at 0.3 each, and source 6 at 0.2. Each target's
// weights sum to 1.
std::vector<AreaTap> areaTaps(int from, int to) {
    std::vector<AreaTap> taps;
    const double scale = 1.0 / (static_cast<double>(to) / from);
    for (int d = 0; d < to; ++d) {
        // `cell` clips the last cell at the edge, so its weights still divide by the area it
        // really covers.
        double f1 = d * scale, f2 = f1 + scale, cell = std::min(scale, from - f1);
        int s1 = static_cast<int>(std::ceil(f1)), s2 = static_cast<int>(std::floor(f2));
        s2 = std::min(s2, from - 1);
        s1 = std::min(s1, s2);
        // Slivers under 1e-3 of a pixel, left by rounding, get no tap.
        if (s1 - f1 > 1e-3) taps.push_back({d, s1 - 1, static_cast<float>((s1 - f1) / cell)});
        for (int s = s1; s < s2; ++s) taps.push_back({d, s, static_cast<float>(1.0 / cell)});
        if (f2 - s2 > 1e-3) taps.push_back({d, s2, static_cast<float>(std::min(std::min(f2 - s2, 1.0), cell) / cell)});
    }
    return taps;
}

// Canvas row y of the picture over transparent black, as drawing it there
// gives it; the picture covers the columns [x0, x1) of `width`.
void canvasRow(const RGBAImage& picture, int x0, int x1, int y, int width, float* line) {
    std::fill_n(line, static_cast<size_t>(width) * 4, 0.0f);
    // Rows outside the picture, or a picture with no visible columns, stay transparent black.
    if (y < picture.y || y >= picture.y + picture.height || x0 >= x1) return;
    float* d = line + static_cast<size_t>(x0) * 4;
    Kernels::over(d, Compositing::at(picture, x0, y), x1 - x0);
    Kernels::sanitise(d, static_cast<size_t>(x1 - x0) * 4);
}

// The same added into `sums`, f pixels to each of its pixels.
void addCanvasRow(const RGBAImage& picture, int x0, int x1, int y, int f, float* sums) {
    const float* s = Compositing::at(picture, x0, y);
    for (int x = x0; x < x1;) {
        float* q = sums + static_cast<size_t>(x / f) * 4;
        // In a local, so that the four channels add as one vector.
        float sum[4] = {q[0], q[1], q[2], q[3]};
        // Pixels up to the next multiple of f share one sum. With f = 3 and x = 4, the run ends at
        // 6 or at x1.
        for (const int end = std::min(x1, (x / f + 1) * f); x < end; ++x, s += 4) {
            // Over transparent black, the destination adds 0 times (1 - alpha). That is 0 for a
            // finite alpha and NaN for an infinite or NaN one.
            const float keep = 0.0f * (1 - s[3]);
            for (int c = 0; c < 4; ++c) {
                float v = s[c] + keep;
                // v - v is 0 only for a finite v, so an infinite or NaN channel adds nothing.
                sum[c] += v - v == 0 ? v : 0.0f;
            }
        }
        std::copy_n(sum, 4, q);
    }
}
} // namespace

RGBAImage gaussianOnCanvas(const RGBAImage& picture, int width, int height, double sigma, double limit) {
    sigma = bounded(sigma, limit);
    const int f = factorOf(sigma);
    // With no shrink, or a canvas smaller than the factor on a side (its shrunk copy would have no
    // pixels), the full canvas is composited and blurred directly.
    if (f == 1 || width < f || height < f) {
        RGBAImage canvas = RGBAImage::transparent(0, 0, width, height);
        Tiles::rows(0, height, [&](int from, int to) { Compositing::over(canvas, picture, from, to); });
        return gaussian(canvas, sigma, limit);
    }
    // The shrunk copy as the full-size canvas would give it, each pixel of
    // the canvas the picture over transparent black.
    RGBAImage reduced = RGBAImage::transparent(0, 0, width / f, height / f);
    // The picture's columns clipped to the canvas; `inside` then skips rows the picture does not
    // cover, which are all zeros.
    const int x0 = std::clamp(picture.x, 0, width), x1 = std::clamp(picture.x + picture.width, 0, width);
    auto inside = [&](int y) { return y >= picture.y && y < picture.y + picture.height && x0 < x1; };
    // For whole multiples, area averaging is a plain f x f box mean.
    if (width % f == 0 && height % f == 0) {
        // Each pixel the mean of the f x f it stands for.
        const float share = 1.0f / static_cast<float>(f * f);
        Tiles::rows(0, reduced.height, [&](int from, int to) {
            for (int r = from; r < to; ++r) {
                float* o = reduced.row(r);
                for (int j = 0; j < f; ++j)
                    if (inside(r * f + j)) addCanvasRow(picture, x0, x1, r * f + j, f, o);
                for (int i = 0; i < reduced.width * 4; ++i) o[i] *= share;
            }
        });
    } else {
        // Rows weighed along, then the weighted rows summed, as OpenCV sums them.
        const std::vector<AreaTap> across = areaTaps(width, reduced.width), down = areaTaps(height, reduced.height);
        // Index of the first down tap for each shrunk row; rows with no tap keep down.size(), so
        // their loop does not run.
        std::vector<size_t> firstDown(static_cast<size_t>(reduced.height) + 1, down.size());
        // Walking backward leaves the smallest index per target. Taps come in target order, so row
        // r's taps run on from there.
        for (size_t k = down.size(); k-- > 0;) firstDown[static_cast<size_t>(down[k].target)] = k;
        Tiles::rows(0, reduced.height, [&](int from, int to) {
            // Each band has its own scratch, so concurrent bands share no writes.
            std::vector<float> line(static_cast<size_t>(width) * 4), sums(static_cast<size_t>(reduced.width) * 4);
            for (int r = from; r < to; ++r) {
                float* o = reduced.row(r);
                bool first = true;
                for (size_t k = firstDown[static_cast<size_t>(r)]; k < down.size() && down[k].target == r; ++k) {
                    const int y = down[k].source;
                    // A source row feeding two shrunk rows is built again for each.
                    canvasRow(picture, x0, x1, y, width, line.data());
                    std::fill(sums.begin(), sums.end(), 0.0f);
                    for (const AreaTap& t : across) {
                        float* d = sums.data() + static_cast<size_t>(t.target) * 4;
                        const float* v = line.data() + static_cast<size_t>(t.source) * 4;
                        for (int c = 0; c < 4; ++c) d[c] = d[c] + v[c] * t.weight;
                    }
                    const float beta = down[k].weight;
                    for (size_t i = 0; i < sums.size(); ++i) o[i] = first ? sums[i] * beta : o[i] + sums[i] * beta;
                    first = false;
                }
            }
        });
    }
    cv::Mat small = view(reduced);
    // Blur the shrunk canvas with sigma scaled to it, then stretch it linearly to the full canvas.
    blurReduced(small, width, height, sigma);
    RGBAImage out = RGBAImage::blank(0, 0, width, height);
    cv::Mat to = view(out);
    cv::resize(small, to, to.size(), 0, 0, cv::INTER_LINEAR);
    return out;
}

RGBAImage gaussianStretched(const RGBAImage& picture, int left, int top, int right, int bottom, int width, int height,
                            double sigma, double limit) {
    sigma = bounded(sigma, limit);
    // The crop is clamped into the picture and never inverted; for example, left -5 becomes 0.
    left = std::clamp(left, 0, picture.width), right = std::clamp(right, left, picture.width);
    top = std::clamp(top, 0, picture.height), bottom = std::clamp(bottom, top, picture.height);
    // An empty crop or target gives a transparent picture of the asked size.
    if (width <= 0 || height <= 0 || right <= left || bottom <= top) return RGBAImage::transparent(0, 0, width, height);
    cv::Mat part = view(picture)(cv::Rect(left, top, right - left, bottom - top));
    const int f = factorOf(sigma);
    cv::Mat reduced;
    // One area resize both stretches the crop to the target and shrinks it by f. With f = 1 it
    // goes straight to the full size.
    cv::resize(part, reduced, cv::Size(std::max(1, width / f), std::max(1, height / f)), 0, 0, cv::INTER_AREA);
    RGBAImage out = RGBAImage::blank(0, 0, width, height);
    cv::Mat to = view(out);
    if (f == 1) {
        // With f = 1 the stretched crop is only blurred, or copied when sigma is 0.3 or less.
        blurInto(reduced, to, sigma);
        return out;
    }
    blurReduced(reduced, width, height, sigma);
    cv::resize(reduced, to, to.size(), 0, 0, cv::INTER_LINEAR);
    return out;
}

// The factor the shrunk copies use, so callers can shrink a picture to width / f and height / f
// themselves for `reducedField`.
int reduction(double sigma, double limit) { return factorOf(bounded(sigma, limit)); }

Field reducedField(RGBAImage reduced, int width, int height, double sigma, double limit) {
    sigma = bounded(sigma, limit);
    if (reduced.empty()) return {};
    // Without a shrink, `reduced` is taken as the full-size picture and blurred whole.
    if (!shrinks(sigma)) return field(reduced, sigma, limit);
    cv::Mat m = view(reduced);
    // The given picture is blurred in place at the sigma scaled from the full size.
    blurReduced(m, width, height, sigma);
    return Field(std::move(reduced), width, height);
}

std::vector<float> gaussian(const std::vector<float>& plane, int width, int height, double sigma, double limit) {
    sigma = bounded(sigma, limit);
    // A copy of the plane comes back when it has no pixels or nothing is to be blurred.
    if (width <= 0 || height <= 0 || !blurs(sigma)) return plane;
    std::vector<float> out(plane.size());
    cv::Mat to(height, width, CV_32FC1, out.data());
    blurInto(cv::Mat(height, width, CV_32FC1, const_cast<float*>(plane.data())), to, sigma);
    return out;
}

namespace {
void erode(cv::Mat& m, double radius) {
    // The radius is capped at 256 and rounded: 2.6 gives r = 3, a 7 x 7 ellipse. Edge pixels are
    // repeated outward.
    int r = static_cast<int>(std::lround(std::min(radius, 256.0)));
    cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
    cv::erode(m, m, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
}
} // namespace

RGBAImage eroded(const RGBAImage& image, double radius) {
    RGBAImage out = image;
    // Written as !(>= 0.5) so that NaN also returns the copy unchanged; below 0.5 the rounded
    // radius would be 0, a 1 x 1 kernel.
    if (out.empty() || !(radius >= 0.5)) return out;
    cv::Mat m(out.height, out.width, CV_32FC4, out.pixels.data());
    erode(m, radius);
    return out;
}

std::vector<float> eroded(const std::vector<float>& plane, int width, int height, double radius) {
    std::vector<float> out = plane;
    // Same bounds as the RGBA version, on one float per pixel.
    if (width <= 0 || height <= 0 || !(radius >= 0.5)) return out;
    cv::Mat m(height, width, CV_32FC1, out.data());
    erode(m, radius);
    return out;
}

} // namespace korvel::Blur
