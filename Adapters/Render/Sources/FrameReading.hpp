#pragma once

#include "Core/Wire/AssetMethodTypes.hpp"
#include "Core/Wire/ExportMethodTypes.hpp"
#include "Core/Timeline/PixelRecipe.hpp"

#include <optional>

struct AVFrame;

namespace korvel {
namespace FrameConversion {

// How a frame of square pixels reads, as pictureRows and signal decide it:
// only its layout, size and tags are looked at, so a frame's header alone
// (a track's first frame's coding) tells it.
SourceReading reading(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output);

} // namespace FrameConversion
} // namespace korvel
