#pragma once

#include "Adapters/Render/Drawing/RenderCanvas.hpp"
#include "Core/Picture/RGBAImage.hpp"

namespace korvel::Masks {

// Coverage of a rounded rectangle, one pixel of antialiasing at its edge,
// multiplied into the picture (its colour alone for a mask's coverage).
void clipToRoundedRect(RGBAImage& image, const render::Rect& rect, double radius, bool colourOnly);
// The picture's values (its colour alone for a mask's) scaled by an opacity.
void scale(RGBAImage& image, float factor, bool colourOnly);
// The placed mask snapped to the placed picture's edges, over its rectangle:
// `ratio` is how much smaller the mask was than the picture it cuts.
RGBAImage upsampled(const RGBAImage& mask, const RGBAImage& picture, double ratio);

} // namespace korvel::Masks
