#pragma once

#include "Core/Wire/AssetMethodTypes.hpp"
#include "Core/Wire/ExportMethodTypes.hpp"
#include "Core/Picture/RenderSize.hpp"

#include <memory>
#include <optional>

struct AVFrame;

namespace korvel {
namespace FrameConversion {

// A frame's pixels in the working space a row at a time, as `converted`
// gives them, for pictures whose planes it reads directly; it holds its own
// reference to the frame's buffers.
class PictureRows {
public:
    struct State;
    explicit PictureRows(std::shared_ptr<const State> state);
    int width() const;
    int height() const;
    // Row `y`: width() RGBA pixels into `rgba`. On any thread.
    void row(int y, float* rgba) const;

    // Whether a smaller drawing of it is better resampled in the frame's own
    // coding first: HDR, whose reading costs the most of every pixel.
    bool shrinksInItsCoding() const;
    // The stored rectangle `part` (pixels, fractions allowed) brought to
    // `size` in the frame's own coding, Lanczos as a shrinking drawing
    // resamples, then read the same way: what a smaller drawing of that part
    // shows, for the cost of its size and not the frame's. Throws
    // SystemError when the converter refuses it.
    struct Part {
        double left = 0, top = 0, width = 0, height = 0;
    };
    PictureRows resampled(const Part& part, RenderSize size) const;

private:
    std::shared_ptr<const State> state_;
};

// The frame's picture row by row, where `converted` reads its planes
// directly; nothing for any other layout or reading.
std::optional<PictureRows> pictureRows(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output);

} // namespace FrameConversion
} // namespace korvel
