#pragma once

// A frame's way into the working space. Included by the conversion's .cpp
// files only, so zimg stays out of every other header.

#include "Adapters/Render/Sources/FrameValues.hpp"
#include "Adapters/Render/Sources/PlanarFormat.hpp"
#include "Core/Wire/AssetMethodTypes.hpp"
#include "Core/Wire/ExportMethodTypes.hpp"
#include "Core/Picture/Kernels/PlaneKernels.hpp"

#include <zimg.h>

#include <optional>

namespace korvel {
namespace FrameConversion {

// How a frame comes into the working space: the converter's formats, and
// the curve it is taken off with by the direct road or after the converter.
struct Intake {
    zimg_image_format src, dst;
    PlaneKernels::Reading curve;
    bool direct = false;
};

// The frame's intake, read with `tags` (the container's) before its own
// tags, else BT.709.
Intake intakeOf(const AVFrame& frame, const PlanarFormat& in, const std::optional<AssetColor>& tags, DynamicRange output,
                FrameValues values);

// The kernels' source for planes read directly (`intake.direct` only).
PlaneKernels::Source directSource(const PlanarFormat& in, const zimg_image_format& src);

// Whether a frame read directly with `intake` gives back its own signal
// coded with `target`.
bool givesSignal(const Intake& intake, PlaneKernels::TargetCurve target);

} // namespace FrameConversion
} // namespace korvel
