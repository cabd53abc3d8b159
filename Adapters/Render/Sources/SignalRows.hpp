#pragma once

#include "Core/Wire/AssetMethodTypes.hpp"
#include "Core/Wire/ExportMethodTypes.hpp"
#include "Core/Picture/Kernels/PlaneKernels.hpp"

#include <memory>
#include <optional>

struct AVFrame;

namespace korvel {
namespace FrameConversion {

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

// The frame's signal, when reading it into the working space and coding
// that with `target` would give it back, held to the target's range: the
// everyday layout read directly, HLG on BT.2020 primaries kept as HLG or
// BT.709 coded as BT.709. Nothing for any other reading. Its rows are
// those of the picture shown with the orientation code (1 as stored; see
// Orientation), read where they are stored.
std::optional<SignalRows> signal(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output,
                                 PlaneKernels::TargetCurve target, int orientation = 1);

} // namespace FrameConversion
} // namespace korvel
