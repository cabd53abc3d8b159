/*
 * Draws pictures into canvas rectangles at a uniform scale s with offset (tx, ty), so a source
 * point p lands at s*p + t. Each draw fills a blank image sized to the rectangle's whole-pixel
 * box. An unscaled whole-pixel move copies rows, a shrink uses a Lanczos plan of taps kept per
 * thread, and an enlargement samples bilinearly. The contained and covered forms choose s and t
 * for fitting inside or covering. The Shrunk forms stream source rows through a RowReader instead
 * of a whole picture and return nothing wherever drawn would not shrink, so callers fall back. The
 * Stretched forms fold an independent per-axis resize into one composed plan.
 */
#include "Adapters/Render/Drawing/Placement.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Picture/Bilinear.hpp"
#include "Core/Picture/Compositing.hpp"
#include "Core/Picture/Kernels/Kernels.hpp"
#include "Core/Picture/Kernels/ResampleKernels.hpp"
#include "Core/Picture/Lanczos.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <utility>
#include <vector>
#include <cmath>

namespace korvel {

namespace {
int64_t nearest(double v) { return static_cast<int64_t>(std::llround(v)); }

struct PixelBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// A rectangle in whole pixels, inside the canvas. A rectangle without area
// (or not a number) covers nothing.
PixelBox pixels(const render::Rect& r, const render::RenderCanvas& canvas) {
    // Negated comparisons also reject NaN sizes, which would pass a plain <= 0 test.
    if (!(r.width > 0) || !(r.height > 0) || !std::isfinite(r.x) || !std::isfinite(r.y) ||
        !std::isfinite(r.width) || !std::isfinite(r.height)) {
        return {};
    }
    // Edges are rounded and clamped separately: x -10.4 with width 100 on a 1920-wide canvas gives
    // x0 = 0 and x1 = round(89.6) = 90.
    auto clampTo = [](double v, double hi) { return static_cast<int>(std::clamp(std::round(v), 0.0, hi)); };
    PixelBox b{clampTo(r.x, canvas.width), clampTo(r.y, canvas.height), clampTo(r.maxX(), canvas.width),
               clampTo(r.maxY(), canvas.height)};
    return b;
}
// The taps of a drawing depend only on its geometry, which stays the same
// frame after frame: the last few of this thread are kept, one list per kind
// of drawing. Shared, since this thread may take up other drawings while it
// waits for the bands.
struct PlanKey {
    // The scale and offset, then the picture and output boxes; plannedStretched also stores the
    // middle size among the boxes.
    std::array<double, 4> affine;
    std::array<int, 10> boxes;
    bool clampEdges;
    bool operator==(const PlanKey&) const = default;
};
using KeptPlans = std::deque<std::pair<PlanKey, std::shared_ptr<const Lanczos::Plan>>>;

template <class Make>
std::shared_ptr<const Lanczos::Plan> keptPlan(KeptPlans& kept, const PlanKey& key, Make make) {
    // A linear search over at most four entries; a hit is returned without being moved to the
    // front.
    for (const auto& [k, plan] : kept)
        if (k == key) return plan;
    constexpr size_t keep = 4;
    // When full, the oldest inserted plan is dropped; callers still holding it keep it alive
    // through the shared pointer.
    if (kept.size() == keep) kept.pop_back();
    kept.emplace_front(key, make());
    return kept.front().second;
}

std::shared_ptr<const Lanczos::Plan> planned(const RGBAImage& picture, double sx, double sy, double tx, double ty,
                                             bool clampEdges, const RGBAImage& out) {
    // One list for plain plans, separate from the stretched ones, so the two kinds never evict
    // each other.
    thread_local KeptPlans kept;
    // The two trailing zeros fill the box slots that the stretched key uses for the middle size.
    PlanKey key{{sx, sy, tx, ty},
                {picture.x, picture.y, picture.width, picture.height, out.x, out.y, out.width, out.height, 0, 0},
                clampEdges};
    return keptPlan(kept, key, [&] {
        return std::make_shared<const Lanczos::Plan>(Lanczos::plan(picture, sx, sy, tx, ty, clampEdges, out));
    });
}

// The taps of `outer` (over a picture of `middle` samples) applied to those
// of `inner` (over one of `size`): the two resamplings as one, edge samples
// repeated as the draws repeat them. The first taps only grow, as the
// drawing expects.
Lanczos::Plan::Axis composed(const Lanczos::Plan::Axis& outer, int middle, const Lanczos::Plan::Axis& inner, int size) {
    const size_t count = outer.first.size();
    Lanczos::Plan::Axis a;
    a.first.assign(count, 0);
    std::vector<int> last(count, 0);
    // Visits every source sample k feeding output o with the product of both weights, skipping
    // zero weights. Middle and source indices are clamped into range, so edge samples repeat and
    // no tap reaches outside the picture.
    auto each = [&](size_t o, auto&& use) {
        for (int t = 0; t < outer.taps; ++t) {
            float w2 = outer.weights[o * static_cast<size_t>(outer.taps) + static_cast<size_t>(t)];
            if (w2 == 0) continue;
            const size_t j = static_cast<size_t>(std::clamp(outer.first[o] + t, 0, middle - 1));
            for (int u = 0; u < inner.taps; ++u) {
                float w1 = inner.weights[j * static_cast<size_t>(inner.taps) + static_cast<size_t>(u)];
                if (w1 != 0) use(std::clamp(inner.first[j] + u, 0, size - 1), static_cast<double>(w2) * w1);
            }
        }
    };
    for (size_t o = 0; o < count; ++o) {
        int lo = size, hi = -1;
        each(o, [&](int k, double) { lo = std::min(lo, k), hi = std::max(hi, k); });
        // An output fed only by zero weights gets a one-tap span at the previous start, so its
        // weights stay zero and the starts do not fall back.
        if (hi < lo) lo = hi = o > 0 ? a.first[o - 1] : 0;
        a.first[o] = lo;
        last[o] = hi;
    }
    // A backward pass makes the starts non-decreasing: starts 4, 3, 6 become 3, 3, 6. The first
    // output's span is widened on the left by a zero weight.
    for (size_t o = count; o-- > 1;) a.first[o - 1] = std::min(a.first[o - 1], a.first[o]);
    // The shared tap count is the widest span after the starts were lowered.
    for (size_t o = 0; o < count; ++o) a.taps = std::max(a.taps, last[o] - a.first[o] + 1);
    a.weights.assign(count * static_cast<size_t>(a.taps), 0.0f);
    std::vector<double> sum(static_cast<size_t>(a.taps));
    for (size_t o = 0; o < count; ++o) {
        std::fill(sum.begin(), sum.end(), 0.0);
        // Weights of the same source sample reached through different middle samples are summed
        // into one tap.
        each(o, [&](int k, double w) { sum[static_cast<size_t>(k - a.first[o])] += w; });
        for (int t = 0; t < a.taps; ++t)
            a.weights[o * static_cast<size_t>(a.taps) + static_cast<size_t>(t)] = static_cast<float>(sum[static_cast<size_t>(t)]);
    }
    a.grouped = Kernels::groupedWeights(a.weights.data(), a.taps, static_cast<int>(count));
    return a;
}

// The plan of a picture stretched to width x height and then drawn, kept
// like the others.
std::shared_ptr<const Lanczos::Plan> plannedStretched(const RGBAImage& picture, int width, int height, double s,
                                                      double tx, double ty, bool clampEdges, const RGBAImage& out) {
    thread_local KeptPlans kept;
    PlanKey key{{s, tx, ty, 0},
                {picture.x, picture.y, picture.width, picture.height, width, height, out.x, out.y, out.width, out.height},
                clampEdges};
    return keptPlan(kept, key, [&] {
        // Only the geometry of the middle picture matters: it is never drawn.
        RGBAImage middle;
        middle.width = width;
        middle.height = height;
        const double sx = static_cast<double>(width) / picture.width, sy = static_cast<double>(height) / picture.height;
        // The inner plan resizes each axis on its own and removes the picture's offset; it always
        // clamps edges because the stretch covers the middle picture exactly.
        Lanczos::Plan inner = Lanczos::plan(picture, sx, sy, -sx * picture.x, -sy * picture.y, true, middle);
        Lanczos::Plan outer = Lanczos::plan(middle, s, s, tx, ty, clampEdges, out);
        auto plan = std::make_shared<Lanczos::Plan>();
        // The edge handling of both steps is already folded in by the clamped indices in composed.
        plan->clampEdges = true;
        plan->columns = composed(outer.columns, width, inner.columns, picture.width);
        plan->rows = composed(outer.rows, height, inner.rows, picture.height);
        return std::shared_ptr<const Lanczos::Plan>(std::move(plan));
    });
}

// Where `contained` puts a picture of ew x eh at (x, y) into the rectangle.
struct Containment {
    double s, tx, ty;
    render::Rect inside;
};

Containment containment(double x, double y, double ew, double eh, const render::Rect& r) {
    // The smaller ratio fits the picture inside. A 400x200 picture in a 300x300 rectangle at 0,0
    // gets s = 0.75, tx = 0 and ty = 75, and only the 300x150 band at y 75 is drawn.
    double s = std::min(r.height / eh, r.width / ew);
    double tx = r.midX() - s * (x + ew / 2);
    double ty = r.midY() - s * (y + eh / 2);
    // Only the picture's own scaled extent carries anything.
    render::Rect extent{tx + s * x, ty + s * y, s * ew, s * eh};
    render::Rect inside{std::max(extent.x, r.x), std::max(extent.y, r.y), 0, 0};
    inside.width = std::min(extent.maxX(), r.maxX()) - inside.x;
    inside.height = std::min(extent.maxY(), r.maxY()) - inside.y;
    return {s, tx, ty, inside};
}

// Where `covered` puts a picture of ew x eh at (x, y): scaled to cover the
// rectangle, centred on it.
Containment covering(double x, double y, double ew, double eh, const render::Rect& r) {
    // The larger ratio covers: the same 400x200 picture in 300x300 gets s = 1.5, is 600x300, and
    // is shifted by tx = -150 so its centre meets the rectangle's; the overflow falls outside the
    // drawn box.
    const double s = std::max(r.width / ew, r.height / eh);
    return {s, r.midX() - s * (x + ew / 2), r.midY() - s * (y + eh / 2), r};
}

// The picture over the backdrop over a transparent canvas, a row at a time:
// each row is cleared just before it is drawn on, while it is in the cache.
RGBAImage overBackdrop(const render::RenderCanvas& canvas, const RGBAImage& backdrop, const RGBAImage& placed) {
    // The output spans the whole canvas in pixels, starting at its origin.
    RGBAImage out = RGBAImage::blank(0, 0, canvas.pixelWidth(), canvas.pixelHeight());
    Tiles::rows(0, out.height, [&](int from, int to) {
        for (int y = from; y < to; ++y) {
            std::fill_n(out.row(y), static_cast<size_t>(out.width) * 4, 0.0f);
            Compositing::over(out, backdrop, y, y + 1);
            Compositing::over(out, placed, y, y + 1);
        }
    });
    return out;
}
} // namespace

RGBAImage Placement::drawnStretched(const RGBAImage& picture, int width, int height, double s, double tx, double ty,
                                    const render::Rect& rect, bool clampEdges, bool tolerant) const {
    PixelBox box = pixels(rect, canvas);
    // Any empty or invalid input gives an empty image, as drawn does.
    if (box.empty() || picture.empty() || width <= 0 || height <= 0 || !(s > 0) || !std::isfinite(s)) return RGBAImage{};
    const bool same = tolerant && std::fabs(s - 1) < 0.0005;
    // An offset picture also counts as resized, since stretched would have to move it to the
    // origin.
    const bool resized = picture.width != width || picture.height != height || picture.x != 0 || picture.y != 0;
    // The scalar references, copies and enlargements take the two steps.
    if (Kernels::references() || same || s >= 1 || !resized) {
        return drawn(stretched(picture, width, height), s, tx, ty, rect, clampEdges, tolerant);
    }
    // The output sits at the rectangle's pixel box in canvas coordinates.
    RGBAImage out = RGBAImage::blank(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
    std::shared_ptr<const Lanczos::Plan> plan = plannedStretched(picture, width, height, s, tx, ty, clampEdges, out);
    Tiles::rows(out.y, out.y + out.height, [&](int from, int to) { Lanczos::draw(*plan, picture, out, from, to); });
    return out;
}

RGBAImage Placement::fittedStretched(const RGBAImage& picture, int width, int height, const SourceWindow& window) const {
    // The window's width maps to the canvas width, and the offsets put the window's corner at the
    // canvas origin.
    double s = canvas.width / window.width;
    return drawnStretched(picture, width, height, s, -window.x * s, -window.y * s, canvas.rect, true, true);
}

RGBAImage Placement::placedExactlyStretched(const RGBAImage& picture, int width, int height, const SourceWindow& window,
                                            const RGBAImage& backdrop) const {
    double s = canvas.width / window.width;
    // The target has the stretched picture's own proportions, so containment returns scale s and
    // draws over all of the target; no edges are repeated and no rounding of s applies.
    render::Rect target{-window.x * s, -window.y * s, s * width, s * height};
    Containment c = containment(0, 0, width, height, target);
    RGBAImage placed = width > 0 && height > 0 && !picture.empty()
                           ? drawnStretched(picture, width, height, c.s, c.tx, c.ty, c.inside, false, false)
                           : RGBAImage{};
    return overBackdrop(canvas, backdrop, placed);
}

RGBAImage Placement::drawn(const RGBAImage& picture, double s, double tx, double ty, const render::Rect& rect,
                           bool clampEdges, bool tolerant, const Then& then) const {
    PixelBox box = pixels(rect, canvas);
    if (box.empty() || picture.empty() || !(s > 0) || !std::isfinite(s)) return RGBAImage{};
    bool same = tolerant && std::fabs(s - 1) < 0.0005;
    if (same) s = 1;
    // With tolerance, a scale such as 1.0003 is taken as exactly 1; with tx 12.0 the rows are
    // copied, while tx 12.5 goes to the bilinear branch.
    const bool copies = same && tx == std::round(tx) && ty == std::round(ty);
    // Every pixel is written below, missed ones as transparent.
    RGBAImage out = RGBAImage::blank(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
    if (copies) {
        // Whole-pixel moves copy, row by row.
        const int dx = static_cast<int>(tx), dy = static_cast<int>(ty);
        const int left = out.x, right = out.x + out.width;
        // The canvas columns the picture covers, clamped to the output. For a picture at x 0 that
        // is 100 wide, moved by dx -20 onto an output spanning 0 to 1920, in0 is 0 and in1 is 80,
        // and source columns 20 to 99 are copied.
        const int in0 = std::clamp(dx + picture.x, left, right), in1 = std::clamp(dx + picture.x + picture.width, left, right);
        auto band = [&](int from, int to) {
            for (int y = from; y < to; ++y) {
                float* d = out.row(y - out.y);
                int sy = y - dy - picture.y;
                // With clamped edges, rows beyond the picture repeat its first or last row;
                // without them they are left transparent.
                if (clampEdges) sy = std::clamp(sy, 0, picture.height - 1);
                if (sy < 0 || sy >= picture.height) {
                    std::fill_n(d, static_cast<size_t>(out.width) * 4, 0.0f);
                    continue;
                }
                const float* srow = picture.row(sy);
                const float* first = srow;
                const float* last = srow + static_cast<size_t>(picture.width - 1) * 4;
                // Columns left of the picture repeat its first pixel or stay transparent; the loop
                // after the copy does the same with the last pixel on the right.
                for (int x = left; x < in0; ++x, d += 4) {
                    if (clampEdges) std::copy_n(first, 4, d);
                    else std::fill_n(d, 4, 0.0f);
                }
                const size_t inside = static_cast<size_t>(in1 - in0) * 4;
                if (inside > 0) std::copy_n(srow + static_cast<size_t>(in0 - dx - picture.x) * 4, inside, d);
                d += inside;
                for (int x = in1; x < right; ++x, d += 4) {
                    if (clampEdges) std::copy_n(last, 4, d);
                    else std::fill_n(d, 4, 0.0f);
                }
            }
        };
        // The callback runs on each band just after it is drawn, while its rows are still fresh.
        Tiles::rows(out.y, out.y + out.height, [&](int from, int to) {
            band(from, to);
            if (then) then(out, from, to);
        });
        return out;
    }
    // Shrinks use the kept Lanczos taps; enlargements and unit scales with fractional offsets are
    // sampled bilinearly.
    if (s < 1) {
        std::shared_ptr<const Lanczos::Plan> plan = planned(picture, s, s, tx, ty, clampEdges, out);
        Tiles::rows(out.y, out.y + out.height, [&](int from, int to) {
            Lanczos::draw(*plan, picture, out, from, to);
            if (then) then(out, from, to);
        });
    } else {
        Tiles::rows(out.y, out.y + out.height, [&](int from, int to) {
            Bilinear::draw(picture, s, tx, ty, clampEdges, out, from, to);
            if (then) then(out, from, to);
        });
    }
    return out;
}

RGBAImage Placement::fitted(const RGBAImage& picture, const SourceWindow& window, const Then& then) const {
    double s = canvas.width / window.width;
    return drawn(picture, s, -window.x * s, -window.y * s, canvas.rect, true, true, then);
}

std::optional<RGBAImage> Placement::fittedShrunk(const RowReader& row, int width, int height, const SourceWindow& window,
                                                 const Then& then) const {
    const double s = canvas.width / window.width;
    return drawnShrunk(row, width, height, s, -window.x * s, -window.y * s, canvas.rect, true, true, then);
}

std::optional<RGBAImage> Placement::coveredShrunk(const RowReader& row, int width, int height,
                                                  const render::Rect& r) const {
    // A picture with no area has no placement, and the caller falls back.
    if (width <= 0 || height <= 0) return std::nullopt;
    Containment c = covering(0, 0, width, height, r);
    // Same edge and tolerance settings as covered, so both paths draw alike.
    return drawnShrunk(row, width, height, c.s, c.tx, c.ty, r, true, true);
}

std::optional<RGBAImage> Placement::containedShrunk(const RowReader& row, int width, int height,
                                                    const render::Rect& r) const {
    if (width <= 0 || height <= 0) return std::nullopt;
    Containment c = containment(0, 0, width, height, r);
    // Same settings as contained: only the picture's own extent is drawn, without repeated edges.
    return drawnShrunk(row, width, height, c.s, c.tx, c.ty, c.inside, false, false);
}

std::optional<RGBAImage> Placement::drawnShrunk(const RowReader& row, int width, int height, double s, double tx,
                                                double ty, const render::Rect& rect, bool clampEdges, bool tolerant,
                                                const Then& then) const {
    // As `drawn` decides it.
    const PixelBox box = pixels(rect, canvas);
    if (box.empty() || width <= 0 || height <= 0 || !(s > 0) || !std::isfinite(s)) return std::nullopt;
    // Nothing is returned wherever drawn would not use a Lanczos plan: a scale within 0.0005 of 1
    // when tolerant, or any enlargement. The caller must then read the whole picture.
    if ((tolerant && std::fabs(s - 1) < 0.0005) || !(s < 1)) return std::nullopt;
    RGBAImage picture; // its geometry only
    picture.width = width;
    picture.height = height;
    RGBAImage out = RGBAImage::blank(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
    // Shares its kept plans with drawn, since the key depends only on geometry.
    std::shared_ptr<const Lanczos::Plan> plan = planned(picture, s, s, tx, ty, clampEdges, out);
    const size_t rowFloats = static_cast<size_t>(width) * 4;
    // Bands taller than the drawing's usual ones: the source rows two bands
    // share are read by both, and fewer bands read fewer of them twice.
    Tiles::bands(out.y, out.y + out.height, 64, [&](int from, int to) {
        Lanczos::Rows rows{nullptr, 0, width, height};
        FrameBuffers::Floats band;
        // rowsRead gives the inclusive range of source rows this band needs. They are read into a
        // buffer borrowed from FrameBuffers and returned after the draw. When no rows are needed,
        // the base stays null.
        if (auto read = Lanczos::rowsRead(*plan, height, out, from, to)) {
            const auto [first, last] = *read;
            band = FrameBuffers::take(static_cast<size_t>(last - first + 1) * rowFloats);
            for (int y = first; y <= last; ++y) row(y, band.data() + static_cast<size_t>(y - first) * rowFloats);
            rows.base = band.data();
            rows.first = first;
        }
        Lanczos::draw(*plan, rows, out, from, to);
        if (!band.empty()) FrameBuffers::keep(std::move(band));
        if (then) then(out, from, to);
    });
    return out;
}

bool Placement::fittedShrinks(const SourceWindow& window) const {
    // As `drawnShrunk` decides it.
    const double s = canvas.width / window.width;
    // Matches drawnShrunk with tolerance for the whole canvas. A 1920-wide canvas and a 3840-wide
    // window give s = 0.5, which shrinks. A window 1920.5 wide gives s ≈ 0.99974, within 0.0005 of
    // 1, which does not.
    return !pixels(canvas.rect, canvas).empty() && s > 0 && std::isfinite(s) && std::fabs(s - 1) >= 0.0005 && s < 1;
}

bool Placement::fitsAsIs(int width, int height, const SourceWindow& window) const {
    // As `fitted` and `drawn` decide it: the copy of whole rows, moved by nothing.
    const double s = canvas.width / window.width;
    const bool same = std::fabs(s - 1) < 0.0005;
    const PixelBox box = pixels(canvas.rect, canvas);
    // True only when fitted would produce a plain row copy with no shift and its box spans exactly
    // width x height from the origin.
    return same && -window.x * s == 0 && -window.y * s == 0 && box.x0 == 0 && box.y0 == 0 && box.x1 == width &&
           box.y1 == height;
}

RGBAImage Placement::placedExactly(const RGBAImage& picture, const SourceWindow& window,
                                   const RGBAImage& backdrop) const {
    double s = canvas.width / window.width;
    // The target keeps the picture's proportions, so contained draws it at scale s over the whole
    // target.
    render::Rect target{-window.x * s, -window.y * s, s * picture.width, s * picture.height};
    RGBAImage placed = contained(picture, target);
    return overBackdrop(canvas, backdrop, placed);
}

RGBAImage Placement::covered(const RGBAImage& picture, const render::Rect& r) const {
    if (picture.empty()) return RGBAImage{};
    // The picture's own x and y count as its origin, so an offset picture is placed by where it
    // actually lies.
    Containment c = covering(picture.x, picture.y, picture.width, picture.height, r);
    return drawn(picture, c.s, c.tx, c.ty, r, true, true);
}

RGBAImage Placement::contained(const RGBAImage& picture, const render::Rect& r) const {
    if (picture.empty()) return RGBAImage{};
    Containment c = containment(picture.x, picture.y, picture.width, picture.height, r);
    return drawn(picture, c.s, c.tx, c.ty, c.inside, false, false);
}

RGBAImage Placement::stretched(const RGBAImage& picture, int width, int height) {
    if (picture.empty() || width <= 0 || height <= 0) return RGBAImage{};
    // A picture already of that size at the origin is returned as it is.
    if (picture.width == width && picture.height == height && picture.x == 0 && picture.y == 0) return picture;
    RGBAImage out = RGBAImage::blank(0, 0, width, height);
    // Each axis scales on its own: 1920x1080 into 640x640 gives sx = 1/3 and sy ≈ 0.593. A Lanczos
    // plan is used even when an axis grows.
    double sx = static_cast<double>(width) / picture.width, sy = static_cast<double>(height) / picture.height;
    std::shared_ptr<const Lanczos::Plan> plan = planned(picture, sx, sy, -sx * picture.x, -sy * picture.y, true, out);
    Tiles::rows(0, height, [&](int from, int to) { Lanczos::draw(*plan, picture, out, from, to); });
    return out;
}

std::optional<Placement::Crop> Placement::partOf(int pictureWidth, int pictureHeight, const NormalizedRect& w) {
    const double W = pictureWidth, H = pictureHeight;
    auto n = [](double v) { return std::isfinite(v) ? nearest(v) : 0; };
    // Edges are rounded to whole pixels, and non-finite ones become 0. On a 1920-wide picture, x
    // 0.25 with w 0.5 gives left 480 and right 1440, a crop 960 wide.
    int64_t left = n(w.x * W), right = n((w.x + w.w) * W), top = n(w.y * H), bottom = n((w.y + w.h) * H);
    // A window narrower than a pixel still keeps one pixel in each direction.
    int64_t width = std::max<int64_t>(right - left, 1), height = std::max<int64_t>(bottom - top, 1);
    // The crop keeps what of it lies on the picture.
    int64_t x0 = std::clamp<int64_t>(left, 0, pictureWidth), y0 = std::clamp<int64_t>(top, 0, pictureHeight);
    int64_t x1 = std::clamp<int64_t>(left + width, 0, pictureWidth);
    int64_t y1 = std::clamp<int64_t>(top + height, 0, pictureHeight);
    // A window wholly off the picture, such as x 1.2, clamps to zero width and gives no crop.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return Crop{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

RGBAImage Placement::part(const RGBAImage& picture, const NormalizedRect& w) {
    const std::optional<Crop> crop = partOf(picture.width, picture.height, w);
    // When nothing of the window lies on the picture, a single transparent pixel stands in so
    // callers still get a non-empty image.
    if (!crop) return RGBAImage::transparent(0, 0, 1, 1);
    RGBAImage out = RGBAImage::transparent(0, 0, crop->width, crop->height);
    for (int y = 0; y < crop->height; ++y) {
        std::copy_n(picture.row(crop->y + y) + static_cast<size_t>(crop->x) * 4, static_cast<size_t>(crop->width) * 4,
                    out.row(y));
    }
    return out;
}

} // namespace korvel
