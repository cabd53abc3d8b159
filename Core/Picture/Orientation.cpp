/*
 * Maps between a picture's upright frame and its stored frame for orientation codes, and copies
 * stored pixels into upright buffers. turnOf holds the one table; storedPixel, storedPoint and
 * storedBox apply it to whole pixels, corner-measured points and fractional boxes, and uprightPart
 * runs it backwards through inverse. turn reduces a code to a starting byte offset and two byte
 * steps, then copies in 64-pixel tiles. upright, uprightBlank and uprightRows wrap turn for
 * 16-byte pixels; the blank-then-rows pair lets a caller fill row bands separately.
 */
#include "Core/Picture/Orientation.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace korvel::Orientation {

// Example, code 6: swap then mirrorsY, so upright (x, y) reads stored (y, h - 1 - x), and upright
// (0, 0) shows stored (0, h - 1).
Turn turnOf(int orientation) {
    switch (orientation) {
    case 2: return {false, true, false};
    case 3: return {false, true, true};
    case 4: return {false, false, true};
    case 5: return {true, false, false};
    case 6: return {true, false, true};
    case 7: return {true, true, true};
    case 8: return {true, true, false};
    default: return {};
    }
}

bool swapsSides(int orientation) { return turnOf(orientation).swapsSides; }

// Only 6 and 8 undo each other; each other code here maps back with itself.
int inverse(int orientation) { return orientation == 6 ? 8 : orientation == 8 ? 6 : orientation; }

// Mirrors use w - 1 and h - 1 because pixel indices run from 0; w and h are the stored sides.
Pixel storedPixel(int orientation, int64_t w, int64_t h, int64_t x, int64_t y) {
    const Turn t = turnOf(orientation);
    Pixel p = t.swapsSides ? Pixel{y, x} : Pixel{x, y};
    if (t.mirrorsX) p.x = w - 1 - p.x;
    if (t.mirrorsY) p.y = h - 1 - p.y;
    return p;
}

// Points run from edge to edge, so a mirror is w - x and the point 0 lands on w.
Point storedPoint(int orientation, double w, double h, double x, double y) {
    const Turn t = turnOf(orientation);
    Point p = t.swapsSides ? Point{y, x} : Point{x, y};
    if (t.mirrorsX) p.x = w - p.x;
    if (t.mirrorsY) p.y = h - p.y;
    return p;
}

// Sides are fractions, so a mirror puts the box's origin at 1 - x - w: x 0.1, w 0.3 becomes 0.6.
Box storedBox(int orientation, const Box& b) {
    const Turn t = turnOf(orientation);
    Box s = t.swapsSides ? Box{b.y, b.x, b.h, b.w} : b;
    if (t.mirrorsX) s.x = 1 - s.x - s.w;
    if (t.mirrorsY) s.y = 1 - s.y - s.h;
    return s;
}

// Maps the first and last stored pixels through the inverse code, treating the upright picture as
// the stored one; min and max undo any reversal, and + 1 makes the result half-open again.
// Example: code 6, stored 4 × 3, stored pixel (0, 0) gives upright [2, 3) × [0, 1).
Rect uprightPart(int orientation, int64_t w, int64_t h, const Rect& stored) {
    if (stored.empty()) return {};
    const bool swapped = swapsSides(orientation);
    const int64_t uw = swapped ? h : w, uh = swapped ? w : h;
    const int back = inverse(orientation);
    const Pixel a = storedPixel(back, uw, uh, stored.left, stored.top);
    const Pixel b = storedPixel(back, uw, uh, stored.right - 1, stored.bottom - 1);
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1};
}

namespace {
// Bytes fixes the memcpy size at compile time; 0 means the runtime `bytes` is used. Tiles are 64 ×
// 64 upright pixels.
template <size_t Bytes>
void copyTiles(const uint8_t* stored, ptrdiff_t stepX, ptrdiff_t stepY, ptrdiff_t origin, const Pixels<uint8_t>& to,
               const Rect& part, size_t bytes) {
    constexpr int64_t tile = 64;
    for (int64_t y0 = part.top; y0 < part.bottom; y0 += tile) {
        const int64_t y1 = std::min(y0 + tile, part.bottom);
        for (int64_t x0 = part.left; x0 < part.right; x0 += tile) {
            const int64_t x1 = std::min(x0 + tile, part.right);
            for (int64_t y = y0; y < y1; ++y) {
                uint8_t* d = to.data + (y - to.top) * to.line + (x0 - to.left) * to.pixel;
                const uint8_t* s = stored + (origin + y * stepY + x0 * stepX);
                for (int64_t x = x0; x < x1; ++x, d += to.pixel, s += stepX) std::memcpy(d, s, Bytes ? Bytes : bytes);
            }
        }
    }
}
} // namespace

// The part is first clipped to what `to` holds, so nothing outside the upright buffer is written.
void turn(int orientation, int64_t w, int64_t h, const Pixels<const uint8_t>& from, const Pixels<uint8_t>& to, Rect part) {
    part.left = std::max(part.left, to.left);
    part.top = std::max(part.top, to.top);
    part.right = std::min(part.right, to.left + to.width);
    part.bottom = std::min(part.bottom, to.top + to.height);
    if (part.empty()) return;
    // Each upright pixel is a fixed step from its neighbours in the stored
    // picture, counted from the stored pixel that upright (0, 0) shows.
    const Pixel o = storedPixel(orientation, w, h, 0, 0);
    // Example, code 6: o is (0, h - 1), r is (0, h - 2) and d is (1, h - 1), so stepX is minus a
    // stored line and stepY is plus one stored pixel.
    const Pixel r = storedPixel(orientation, w, h, 1, 0);
    const Pixel d = storedPixel(orientation, w, h, 0, 1);
    const ptrdiff_t stepX = (r.y - o.y) * from.line + (r.x - o.x) * from.pixel;
    const ptrdiff_t stepY = (d.y - o.y) * from.line + (d.x - o.x) * from.pixel;
    // A byte offset from from.data, which is the pixel at (from.left, from.top).
    const ptrdiff_t origin = (o.y - from.top) * from.line + (o.x - from.left) * from.pixel;
    // Only the first to.pixel bytes of each stored pixel are copied, whatever from.pixel is.
    const auto bytes = static_cast<size_t>(to.pixel);
    // Common sizes get a constant-size copy; 16 is one RGBA pixel of these pictures.
    switch (bytes) {
    case 1: return copyTiles<1>(from.data, stepX, stepY, origin, to, part, bytes);
    case 2: return copyTiles<2>(from.data, stepX, stepY, origin, to, part, bytes);
    case 3: return copyTiles<3>(from.data, stepX, stepY, origin, to, part, bytes);
    case 4: return copyTiles<4>(from.data, stepX, stepY, origin, to, part, bytes);
    case 16: return copyTiles<16>(from.data, stepX, stepY, origin, to, part, bytes);
    default: return copyTiles<0>(from.data, stepX, stepY, origin, to, part, bytes);
    }
}

namespace {
// Pixels 16 bytes each, rows width × 16 bytes, the extent at (0, 0).
Pixels<const uint8_t> storedOf(const RGBAImage& p) {
    return {reinterpret_cast<const uint8_t*>(p.pixels.data()), static_cast<ptrdiff_t>(p.width) * 16, 16, 0, 0, p.width,
            p.height};
}
} // namespace

// `out` must already have the upright size; only upright rows [from, to) are written, so separate
// ranges touch separate rows.
void uprightRows(const RGBAImage& p, int orientation, RGBAImage& out, int from, int to) {
    const Pixels<uint8_t> upright{reinterpret_cast<uint8_t*>(out.pixels.data()), static_cast<ptrdiff_t>(out.width) * 16, 16,
                                  0, 0, out.width, out.height};
    turn(orientation, p.width, p.height, storedOf(p), upright, {0, from, out.width, to});
}

// Codes outside 2 to 8, 1 among them, give a copy whose offset alone is reset to (0, 0).
RGBAImage upright(const RGBAImage& p, int orientation) {
    if (orientation < 2 || orientation > 8) {
        RGBAImage out = p;
        out.x = out.y = 0;
        return out;
    }
    RGBAImage out = uprightBlank(p, orientation);
    uprightRows(p, orientation, out, 0, out.height);
    return out;
}

RGBAImage uprightBlank(const RGBAImage& p, int orientation) {
    const bool swapped = swapsSides(orientation);
    return RGBAImage::blank(0, 0, swapped ? p.height : p.width, swapped ? p.width : p.height);
}

} // namespace korvel::Orientation
