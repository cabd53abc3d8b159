/*
 * Turns a Picture upright through Orientation::turn in one call, with `bands` bytes a pixel; codes
 * outside 2 to 8 give an unchanged copy.
 */
#include "korvel-engine/Picture.hpp"

#include "Core/Picture/Orientation.hpp"


namespace korvel {

Picture Picture::oriented(int orientation) const {
    if (orientation < 2 || orientation > 8) return *this;
    Picture out;
    out.bands = bands;
    bool swapped = Orientation::swapsSides(orientation);
    out.width = swapped ? height : width;
    out.height = swapped ? width : height;
    out.pixels.resize(pixels.size());
    // Each pixel is `bands` bytes, so rows are width × bands bytes apart.
    const auto px = static_cast<ptrdiff_t>(bands);
    Orientation::turn(orientation, width, height, {pixels.data(), static_cast<ptrdiff_t>(width) * px, px, 0, 0, width, height},
                      {out.pixels.data(), static_cast<ptrdiff_t>(out.width) * px, px, 0, 0, out.width, out.height},
                      {0, 0, out.width, out.height});
    return out;
}

} // namespace korvel
