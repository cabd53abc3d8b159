/*
 * Small picture helpers for the frame drawer: an opaque black canvas, a picture composited over a
 * transparent canvas, and a picture turned upright at the origin. The per-row work of each is
 * split into bands on the tile pool.
 */
#include "Adapters/Render/Drawing/DrawnPictures.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Picture/Compositing.hpp"
#include "Core/Picture/Orientation.hpp"

namespace korvel::DrawnPictures {

std::string frameText(int64_t frame) { return "Frame " + std::to_string(frame); }

RGBAImage opaqueBlack(const render::RenderCanvas& canvas) {
    RGBAImage out = RGBAImage::blank(0, 0, canvas.pixelWidth(), canvas.pixelHeight());
    Tiles::rows(0, out.height, [&](int from, int to) {
        float* p = out.row(from);
        // A band's rows are contiguous, so one pointer runs from the first pixel of row `from` to
        // the end of row `to - 1`.
        for (const float* end = out.row(to - 1) + static_cast<size_t>(out.width) * 4; p != end; p += 4) {
            p[0] = p[1] = p[2] = 0;
            p[3] = 1;
        }
    });
    return out;
}

RGBAImage onCanvas(const render::RenderCanvas& canvas, const RGBAImage& picture) {
    RGBAImage out = RGBAImage::transparent(0, 0, canvas.pixelWidth(), canvas.pixelHeight());
    Tiles::rows(0, out.height, [&](int from, int to) { Compositing::over(out, picture, from, to); });
    return out;
}

std::shared_ptr<const RGBAImage> upright(std::shared_ptr<const RGBAImage> picture, int orientation) {
    // Only orientations 2 to 8 turn the picture; any other value only moves it to (0, 0).
    bool turned = orientation >= 2 && orientation <= 8;
    // Nothing to do: the same shared picture is returned.
    if (!turned && picture->x == 0 && picture->y == 0) return picture;
    if (!turned) return std::make_shared<const RGBAImage>(Orientation::upright(*picture, orientation));
    // A turned picture gets a blank of the turned size first; its rows are then filled band by
    // band.
    auto out = std::make_shared<RGBAImage>(Orientation::uprightBlank(*picture, orientation));
    Tiles::rows(0, out->height, [&](int from, int to) { Orientation::uprightRows(*picture, orientation, *out, from, to); });
    return out;
}

} // namespace korvel::DrawnPictures
