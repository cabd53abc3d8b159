#include "Core/Picture/Orientation.hpp"

#include <algorithm>
#include <cstddef>

namespace korvel::Orientation {

bool swapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

int inverse(int orientation) { return orientation == 6 ? 8 : orientation == 8 ? 6 : orientation; }

Pixel storedPixel(int orientation, int64_t w, int64_t h, int64_t x, int64_t y) {
    switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
    }
}

void uprightRows(const RGBAImage& p, int orientation, RGBAImage& out, int from, int to) {
    // Each upright pixel is a fixed step from its neighbours in the stored
    // picture; a quarter turn reads stored columns, so the rows go in tiles
    // whose stored rows and upright rows both stay in the cache.
    const Pixel origin = storedPixel(orientation, p.width, p.height, 0, 0);
    const Pixel right = storedPixel(orientation, p.width, p.height, 1, 0);
    const Pixel down = storedPixel(orientation, p.width, p.height, 0, 1);
    const auto rowFloats = static_cast<ptrdiff_t>(p.width) * 4;
    const ptrdiff_t stepX = (right.y - origin.y) * rowFloats + (right.x - origin.x) * 4;
    const ptrdiff_t stepY = (down.y - origin.y) * rowFloats + (down.x - origin.x) * 4;
    const float* start = p.pixels.data() + origin.y * rowFloats + origin.x * 4;
    constexpr int tile = 64;
    for (int y0 = from; y0 < to; y0 += tile) {
        const int y1 = std::min(y0 + tile, to);
        for (int x0 = 0; x0 < out.width; x0 += tile) {
            const int x1 = std::min(x0 + tile, out.width);
            for (int y = y0; y < y1; ++y) {
                float* d = out.row(y) + static_cast<ptrdiff_t>(x0) * 4;
                const float* s = start + y * stepY + x0 * stepX;
                for (int x = x0; x < x1; ++x, d += 4, s += stepX) std::copy_n(s, 4, d);
            }
        }
    }
}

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
