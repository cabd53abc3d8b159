#pragma once

#include "Core/Picture/RGBAImage.hpp"

#include <cstddef>
#include <cstdint>

namespace korvel::Orientation {

// Orientation codes as still pictures carry them: 1 as stored, 2 mirrored
// left to right, 3 upside down, 4 mirrored top to bottom, 5 transposed, 6
// shown turned a quarter clockwise, 7 transversed, 8 a quarter
// counter-clockwise. Other codes are taken as 1.

// How a code turns, in the stored picture's terms: an upright point (x, y)
// is read at (y, x) when the sides are swapped, then mirrored across the
// stored width, the stored height or both. The one table every mapping
// below derives from, whether of pixels, points or boxes.
struct Turn {
    bool swapsSides = false;
    bool mirrorsX = false;
    bool mirrorsY = false;
};
Turn turnOf(int orientation);

// Whether the upright picture's sides are the stored picture's swapped.
bool swapsSides(int orientation);
// The code that turns the upright picture back as it is stored: where each
// stored pixel goes is the stored pixel of this code.
int inverse(int orientation);

struct Pixel {
    int64_t x = 0, y = 0;
    bool operator==(const Pixel&) const = default;
};
// The stored pixel that the upright pixel (x, y) shows, for a picture
// stored `width` × `height`.
Pixel storedPixel(int orientation, int64_t width, int64_t height, int64_t x, int64_t y);
// The stored point that the upright point (x, y) shows, measured from the
// picture's corner rather than a pixel's centre: storedPixel for a picture
// drawn at any scale.
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
Point storedPoint(int orientation, double width, double height, double x, double y);

// A box as fractions of a picture's sides, origin at the top left.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box&) const = default;
};
// The stored box that the upright box shows.
Box storedBox(int orientation, const Box& upright);

// Pixels of a picture in memory: `data` is the pixel at (left, top), rows
// `line` bytes apart, pixels `pixel` bytes apart; `width` × `height` of
// them are held there.
template <class Byte>
struct Pixels {
    Byte* data = nullptr;
    ptrdiff_t line = 0;
    ptrdiff_t pixel = 0;
    int64_t left = 0, top = 0, width = 0, height = 0;
};
struct Rect {
    int64_t left = 0, top = 0, right = 0, bottom = 0; // [left, right) × [top, bottom)
    bool empty() const { return right <= left || bottom <= top; }
};

// The upright rectangle that the stored rectangle `stored` of a picture
// stored `width` × `height` shows.
Rect uprightPart(int orientation, int64_t width, int64_t height, const Rect& stored);

// The one kernel that turns stored pixels upright. For a picture stored
// `width` × `height`, fills the upright rectangle `part` (as far as
// `upright` holds it) with the first `upright.pixel` bytes of the stored
// pixel each shows, read from `stored`, which holds every stored pixel
// that part shows. A quarter turn goes in tiles, so both the stored rows
// and the upright rows it touches stay in cache.
void turn(int orientation, int64_t width, int64_t height, const Pixels<const uint8_t>& stored,
          const Pixels<uint8_t>& upright, Rect part);

// The picture turned upright, its extent at (0, 0).
RGBAImage upright(const RGBAImage& picture, int orientation);
// The same in parts, for a caller that runs them side by side: the blank
// picture of the upright size (codes 2 to 8), then its rows [from, to).
RGBAImage uprightBlank(const RGBAImage& picture, int orientation);
void uprightRows(const RGBAImage& picture, int orientation, RGBAImage& out, int from, int to);

} // namespace korvel::Orientation
