#pragma once

#include "Adapters/Render/Drawing/FramePipeline.hpp"
#include "Core/Picture/GammaCodes.hpp"
#include "Core/Picture/RGBAImage.hpp"
#include "Core/Picture/RenderSize.hpp"
#include "korvel-engine/Picture.hpp"

namespace korvel {

// Working space to 8-bit BT.709-coded RGB, as a picture file carries it.
Picture gammaPicture(const RGBAImage& image, RenderSize size);
// A frame drawn on its own to 8-bit BT.709-coded RGB: its signal's codes
// where it was read straight, else its picture's (a shrunk clip's coded as
// it is read and turned, as gammaPicture codes the canvas it would draw).
Picture framePicture(const FramePipeline::Drawn& drawn, RenderSize size);

} // namespace korvel
