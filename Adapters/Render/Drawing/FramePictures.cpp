/*
 * Turns a frame drawn on its own into an 8-bit RGB picture of the requested size. framePicture
 * picks one of three paths: a shrunk clip's rows are coded and turned upright band by band, a
 * straight signal is clamped and scaled to bytes, and otherwise gammaPicture codes a float RGBA
 * image through the gamma table. Every path starts from blankRGB, so pixels the frame does not
 * cover stay black. Tiles::rows splits the source rows across threads.
 */
#include "Adapters/Render/Drawing/FramePictures.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Picture/GammaCodes.hpp"
#include "Core/Picture/Orientation.hpp"

#include <algorithm>
#include <vector>

namespace korvel {

namespace {
// A black RGB picture of that size, for the codes to be written into.
Picture blankRGB(RenderSize size) {
    Picture p;
    p.width = size.width;
    p.height = size.height;
    p.bands = 3;
    // Zero-filled, so every uncovered pixel is black.
    p.pixels.assign(static_cast<size_t>(size.width * size.height * 3), 0);
    return p;
}

// A row of RGBA values to its RGB codes.
void codeRow(const CodeKernels::Table& table, const float* rgba, int width, uint8_t* rgb) {
    // Reused by each thread across rows and calls; it holds four codes per pixel, and the alpha
    // code is dropped when copying.
    thread_local std::vector<uint8_t> codes;
    codes.resize(static_cast<size_t>(width) * 4);
    CodeKernels::codes(rgba, width * 4, table, codes.data());
    for (int x = 0; x < width; ++x) std::copy_n(&codes[static_cast<size_t>(x) * 4], 3, rgb + static_cast<size_t>(x) * 3);
}
} // namespace

Picture gammaPicture(const RGBAImage& image, RenderSize size) {
    const CodeKernels::Table& table = GammaCodes::table();
    Picture p = blankRGB(size);
    // The columns of the image on the picture.
    const int from = static_cast<int>(std::clamp<int64_t>(-image.x, 0, image.width));
    const int to = static_cast<int>(std::clamp<int64_t>(size.width - image.x, from, image.width));
    // Nothing overlaps, for example when image.x = 60 on a 50-wide picture (to clamps to 0).
    if (from == to) return p;
    Tiles::rows(0, image.height, [&](int first, int last) {
        for (int y = first; y < last; ++y) {
            const int64_t py = y + image.y;
            // Rows above or below the picture are skipped.
            if (py < 0 || py >= size.height) continue;
            // The destination column image.x + from is never negative, because from was clamped to
            // -image.x.
            codeRow(table, image.row(y) + static_cast<size_t>(from) * 4, to - from,
                    &p.pixels[static_cast<size_t>((py * size.width + image.x + from) * 3)]);
        }
    });
    return p;
}

namespace {
// A shrunk clip's picture coded as its stored rows are read, each pixel put
// where turning it upright puts it: the canvas is never held in floats.
// The codes are gammaPicture's of the canvas that would be drawn.
Picture shrunkPicture(const FramePipeline::Drawn::Shrunk& shrunk, RenderSize size) {
    const CodeKernels::Table& table = GammaCodes::table();
    const FrameConversion::PictureRows& read = shrunk.rows;
    const int w = read.width(), h = read.height();
    Picture p = blankRGB(size);
    const Orientation::Pixels<uint8_t> upright{p.pixels.data(), static_cast<ptrdiff_t>(size.width) * 3, 3, 0, 0, size.width,
                                               size.height};
    Tiles::rows(0, h, [&](int from, int to) {
        // Rows are read and coded in bands of up to 16 before turning.
        constexpr int band = 16;
        thread_local std::vector<float> rows;
        thread_local std::vector<uint8_t> codes;
        const size_t line = static_cast<size_t>(w) * 4;
        rows.resize(band * line);
        codes.resize(band * line);
        for (int y0 = from; y0 < to; y0 += band) {
            const int y1 = std::min(y0 + band, to);
            for (int y = y0; y < y1; ++y) read.row(y, rows.data() + static_cast<size_t>(y - y0) * line);
            CodeKernels::codes(rows.data(), static_cast<int>(static_cast<size_t>(y1 - y0) * line), table, codes.data());
            // The stored view starts at row y0, so the turn maps coordinates of the whole stored
            // picture.
            const Orientation::Pixels<const uint8_t> stored{codes.data(), static_cast<ptrdiff_t>(line), 4, 0, y0, w, y1 - y0};
            // uprightPart gives where stored rows y0 to y1 land once upright.
            Orientation::turn(shrunk.orientation, w, h, stored, upright,
                              Orientation::uprightPart(shrunk.orientation, w, h, {0, y0, w, y1}));
        }
    });
    return p;
}
} // namespace

Picture framePicture(const FramePipeline::Drawn& drawn, RenderSize size) {
    // A shrunk clip is checked first, then a straight signal; anything else is a drawn image.
    if (drawn.shrunk) return shrunkPicture(*drawn.shrunk, size);
    if (!drawn.signal) return gammaPicture(drawn.image, size);
    const FrameConversion::SignalRows& rows = *drawn.signal;
    Picture p = blankRGB(size);
    // Only the overlap of the signal and the picture is written.
    const int width = static_cast<int>(std::min<int64_t>(rows.width(), size.width));
    const int height = static_cast<int>(std::min<int64_t>(rows.height(), size.height));
    Tiles::rows(0, height, [&](int from, int to) {
        // Each task holds full-width planar rows, because row() fills whole rows.
        std::vector<float> signal(static_cast<size_t>(rows.width()) * 3);
        float* r = signal.data();
        float* g = r + rows.width();
        float* b = g + rows.width();
        // Held to [0, 1]; what is not a number is 0.
        auto code = [](float v) { return static_cast<uint8_t>((v > 0 ? (v < 1 ? v : 1.0f) : 0.0f) * 255.0f + 0.5f); };
        for (int y = from; y < to; ++y) {
            rows.row(y, r, g, b);
            uint8_t* out = &p.pixels[static_cast<size_t>(y * size.width * 3)];
            for (int x = 0; x < width; ++x, out += 3) {
                out[0] = code(r[x]);
                out[1] = code(g[x]);
                out[2] = code(b[x]);
            }
        }
    });
    return p;
}

} // namespace korvel
