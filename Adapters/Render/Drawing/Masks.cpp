/*
 * Helpers for coverage, opacity and mask refinement. Images are addressed in canvas coordinates
 * through their x and y offsets. The rounded-rectangle clip and the scaling multiply values in
 * place, touching only colour when colourOnly is set. upsampled() lays the mask over the picture's
 * rectangle and refines it against the picture in tall bands.
 */
#include "Adapters/Render/Drawing/Masks.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Picture/Compositing.hpp"
#include "Core/Picture/GuidedUpsample.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::Masks {

void clipToRoundedRect(RGBAImage& image, const render::Rect& rect, double radius, bool colourOnly) {
    for (int y = 0; y < image.height; ++y) {
        float* p = image.row(y);
        double cy = image.y + y + 0.5;
        for (int x = 0; x < image.width; ++x, p += 4) {
            double cx = image.x + x + 0.5;
            // A rounded-box signed distance measured at the pixel centre. It is negative inside
            // and positive outside.
            double qx = std::max(std::fabs(cx - rect.midX()) - (rect.width * 0.5 - radius), 0.0);
            double qy = std::max(std::fabs(cy - rect.midY()) - (rect.height * 0.5 - radius), 0.0);
            double inner = std::min(std::max(std::fabs(cx - rect.midX()) - rect.width * 0.5,
                                             std::fabs(cy - rect.midY()) - rect.height * 0.5), 0.0);
            double distance = std::hypot(qx, qy) - radius + inner;
            // Coverage is 0.5 minus the distance, clamped. A centre exactly on the edge gets 0.5,
            // and one a pixel further inside gets full coverage.
            float cover = static_cast<float>(std::clamp(0.5 - distance, 0.0, 1.0));
            for (int c = 0; c < (colourOnly ? 3 : 4); ++c) p[c] *= cover;
        }
    }
}

void scale(RGBAImage& image, float factor, bool colourOnly) {
    for (size_t i = 0; i < image.pixels.size(); i += 4)
        for (int c = 0; c < (colourOnly ? 3 : 4); ++c) image.pixels[i + c] *= factor;
}

RGBAImage upsampled(const RGBAImage& mask, const RGBAImage& picture, double ratio) {
    // If either image is empty, the mask is returned unchanged.
    if (mask.empty() || picture.empty()) return mask;
    // A mask already over the picture's rectangle is refined as it is: its
    // values were made sane when it was drawn.
    const bool over = mask.x == picture.x && mask.y == picture.y && mask.width == picture.width &&
                      mask.height == picture.height;
    RGBAImage copy;
    if (!over) {
        copy = RGBAImage::transparent(picture.x, picture.y, picture.width, picture.height);
        // A mask with a different rectangle is first composited over a transparent image the size
        // of the picture.
        Tiles::rows(copy.y, copy.y + copy.height, [&](int from, int to) { Compositing::over(copy, mask, from, to); });
    }
    const RGBAImage& m = over ? mask : copy;
    // The radius grows as the mask gets coarser. Ratio 0.5 gives 6, ratio 0.1 would give 30 and is
    // clamped to 24, and ratios below 0.01 are treated as 0.01.
    int radius = static_cast<int>(std::clamp(std::ceil(3.0 / std::max(ratio, 0.01)), 1.0, 24.0));
    RGBAImage out = RGBAImage::blank(picture.x, picture.y, picture.width, picture.height);
    // Each band pays for margins of twice the radius: bands are kept tall.
    Tiles::bands(0, out.height, 64, [&](int from, int to) {
        GuidedUpsample::refineRows(m, picture, radius, 0.05f * 0.05f, out, from, to);
    });
    return out;
}

} // namespace korvel::Masks
