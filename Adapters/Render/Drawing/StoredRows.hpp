#pragma once

#include "Adapters/Render/Drawing/RenderCanvas.hpp"
#include "Adapters/Render/Sources/PictureRows.hpp"
#include "Core/Picture/RGBAImage.hpp"
#include "Core/Timeline/Framing.hpp"

#include <optional>

namespace korvel::StoredRows {

// A turned clip's picture upright, converted a band of stored rows at a
// time straight into its place: the frame is never held whole as stored.
RGBAImage upright(const FrameConversion::PictureRows& read, int orientation);

// The shrunk road: the part of a clip's stored rows under the canvas, where
// `fitted` shrinks the window of its upright picture, brought to the
// canvas's size (stored sides) in their own coding; turned upright, that is
// what `fitted` draws. Nothing where `fitted` would not shrink. Throws
// SystemError when the converter refuses it.
std::optional<FrameConversion::PictureRows> shrunk(const FrameConversion::PictureRows& read, int orientation,
                                                   const SourceWindow& window, const render::RenderCanvas& canvas);

} // namespace korvel::StoredRows
