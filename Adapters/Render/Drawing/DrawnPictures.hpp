#pragma once

#include "Adapters/Render/Drawing/RenderCanvas.hpp"
#include "Core/Picture/RGBAImage.hpp"
#include "korvel-engine/Jobs.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace korvel::DrawnPictures {

// The canvas, black and opaque.
RGBAImage opaqueBlack(const render::RenderCanvas& canvas);
// The picture over a transparent canvas.
RGBAImage onCanvas(const render::RenderCanvas& canvas, const RGBAImage& picture);
// The picture upright at (0, 0); shared as it is when it already is.
std::shared_ptr<const RGBAImage> upright(std::shared_ptr<const RGBAImage> picture, int orientation);

// "Frame N", as the drawer's internal errors name a frame.
std::string frameText(int64_t frame);
// What a frame the recipe reads one way offers that way: a frame whose
// reading was checked against its source's never lacks it.
template <class T> T offered(std::optional<T> read, int64_t frame) {
    if (!read) throw EngineFailure::internalError(frameText(frame) + " does not read as its source.");
    return std::move(*read);
}
} // namespace korvel::DrawnPictures
