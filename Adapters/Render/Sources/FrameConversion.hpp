#pragma once

#include "korvel-engine/Picture.hpp"
#include "Core/Wire/AssetMethodTypes.hpp"
#include "Core/Wire/ExportMethodTypes.hpp"
#include "Core/Picture/Kernels/PlaneKernels.hpp"
#include "Core/Picture/RGBAImage.hpp"
#include "Core/Picture/RenderSize.hpp"
#include "Core/Timeline/PixelRecipe.hpp"

#include <memory>
#include <optional>

struct AVFrame;

namespace korvel {

// Decoded frames brought to the engine's pictures: everyday 4:2:0 frames row
// by row in vector code, others through zimg (libswscale for layouts zimg
// does not read).
namespace FrameConversion {

// What a frame is read as: a picture in the working space (linear BT.709,
// 1.0 = 203 cd/m2; HLG and PQ tone-mapped for an SDR output), or mask
// values as coded (only the YUV to RGB matrix applied).
enum class FrameValues { picture, mask };

// An 8-bit RGB picture of the given size, in the frame's own coding.
// Throws SystemError when its pixel format can't be converted.
Picture picture(const AVFrame& frame, RenderSize size);

// The frame at its own size in the working space (or as mask values),
// read with `color` (the container's tags) before the frame's own, else
// BT.709. Throws SystemError when its pixel format can't be converted.
RGBAImage converted(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output,
                    FrameValues values);
// The same of the frame first resized to `size` in its own coding, as
// `picture` resizes: a small picture without converting every pixel.
RGBAImage converted(const AVFrame& frame, RenderSize size, const std::optional<AssetColor>& color, DynamicRange output,
                    FrameValues values);

// A frame's R'G'B' signal read straight from its planes, a row at a time,
// upright; it holds its own reference to the frame's buffers.
class SignalRows {
public:
    struct State;
    explicit SignalRows(std::shared_ptr<const State> state);
    // The upright picture's.
    int width() const;
    int height() const;
    // Upright row `y`: width() values into each of r, g and b. On any thread.
    void row(int y, float* r, float* g, float* b) const;
    // The frame itself when its planes already are the stream's coding
    // (8-bit 4:2:0 with the BT.709 matrix for a BT.709 stream, 10-bit 4:2:0
    // with the BT.2020 matrix for an HLG one, video range): the encoder takes
    // them as they are, turned upright as orientation() says. Else null.
    const AVFrame* encodedPlanes() const;
    // The orientation code its stored planes are shown with.
    int orientation() const;

private:
    std::shared_ptr<const State> state_;
};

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

// The frame's signal, when reading it into the working space and coding
// that with `target` would give it back, held to the target's range: the
// everyday layout read directly, HLG on BT.2020 primaries kept as HLG or
// BT.709 coded as BT.709. Nothing for any other reading. Its rows are
// those of the picture shown with the orientation code (1 as stored; see
// Orientation), read where they are stored.
std::optional<SignalRows> signal(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output,
                                 PlaneKernels::TargetCurve target, int orientation = 1);

// How a frame of square pixels reads, as pictureRows and signal decide it:
// only its layout, size and tags are looked at, so a frame's header alone
// (a track's first frame's coding) tells it.
SourceReading reading(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output);

} // namespace FrameConversion
} // namespace korvel
