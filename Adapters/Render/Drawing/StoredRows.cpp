/*
 * Turns a clip's stored rows into its upright picture, and picks and resamples the stored part
 * that `fitted` would shrink. `upright` splits the stored rows among workers with Tiles::rows.
 * Each worker reads bands of 16 stored rows into a buffer it keeps for itself, then turns each
 * band straight into its place in the upright image. `shrunk` works out the stored rectangle under
 * the canvas through `shrunkPart`, then lets the reader resample it at the canvas's size.
 */
#include "Adapters/Render/Drawing/StoredRows.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Picture/Orientation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvel::StoredRows {

namespace {
// The part of a picture stored w x h under the canvas where `fitted` shrinks
// the window of its upright picture, and the size (stored sides) it is
// brought to. Nothing where `fitted` would not shrink.
struct ShrunkPart {
    FrameConversion::PictureRows::Part part;
    RenderSize size;
};
std::optional<ShrunkPart> shrunkPart(int storedWidth, int storedHeight, int orientation, const SourceWindow& window,
                                     const render::RenderCanvas& canvas) {
    // Canvas width over window width is the scale `fitted` uses: a 1920-wide canvas on a 3840-wide
    // window gives s = 0.5. Scales of 1 or more, and scales within 0.0005 of 1, take the ordinary
    // road.
    const double s = canvas.width / window.width;
    if (!(s < 1) || std::fabs(s - 1) < 0.0005) return std::nullopt;
    const int width = canvas.pixelWidth(), height = canvas.pixelHeight();
    const double w = storedWidth, h = storedHeight;
    const auto a = Orientation::storedPoint(orientation, w, h, window.x, window.y);
    // The window's far corner is the canvas's pixel extent at scale s, in upright picture
    // coordinates; each corner is mapped back to stored coordinates on its own.
    const auto b = Orientation::storedPoint(orientation, w, h, window.x + width / s, window.y + height / s);
    // A turn can swap or mirror the corners, so the lesser coordinate and the absolute span give
    // the same axis-aligned rectangle for every orientation.
    const FrameConversion::PictureRows::Part part{std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x),
                                                    std::fabs(b.y - a.y)};
    const bool swapped = Orientation::swapsSides(orientation);
    // The resampling happens before the turn, so for a quarter turn the canvas's sides are given
    // swapped.
    return ShrunkPart{part, swapped ? RenderSize{height, width} : RenderSize{width, height}};
}
} // namespace

RGBAImage upright(const FrameConversion::PictureRows& read, int orientation) {
    const int w = read.width(), h = read.height();
    const bool swapped = Orientation::swapsSides(orientation);
    RGBAImage image = RGBAImage::blank(0, 0, swapped ? h : w, swapped ? w : h);
    // Each pixel is 4 floats of 4 bytes, hence the 16-byte pixel step and a row stride of width ×
    // 16.
    const Orientation::Pixels<uint8_t> upright{reinterpret_cast<uint8_t*>(image.pixels.data()),
                                               static_cast<ptrdiff_t>(image.width) * 16, 16, 0, 0, image.width, image.height};
    Tiles::rows(0, h, [&](int from, int to) {
        constexpr int band = 16;
        // The buffer lives per worker thread and is reused across bands and calls; it holds at
        // most one band of stored rows, never the whole frame.
        thread_local std::vector<float> rows;
        rows.resize(static_cast<size_t>(band) * static_cast<size_t>(w) * 4);
        for (int y0 = from; y0 < to; y0 += band) {
            const int y1 = std::min(y0 + band, to);
            for (int y = y0; y < y1; ++y) read.row(y, rows.data() + static_cast<size_t>(y - y0) * static_cast<size_t>(w) * 4);
            const Orientation::Pixels<const uint8_t> stored{reinterpret_cast<const uint8_t*>(rows.data()),
                                                            static_cast<ptrdiff_t>(w) * 16, 16, 0, y0, w, y1 - y0};
            Orientation::turn(orientation, w, h, stored, upright, Orientation::uprightPart(orientation, w, h, {0, y0, w, y1}));
        }
    });
    return image;
}

std::optional<FrameConversion::PictureRows> shrunk(const FrameConversion::PictureRows& read, int orientation,
                                                   const SourceWindow& window, const render::RenderCanvas& canvas) {
    const auto shrunk = shrunkPart(read.width(), read.height(), orientation, window, canvas);
    if (!shrunk) return std::nullopt;
    return read.resampled(shrunk->part, shrunk->size);
}

} // namespace korvel::StoredRows
