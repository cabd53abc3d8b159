#pragma once

// One zimg conversion of a frame's planes, shared by every road through the
// converter. Included by the conversion's .cpp files only.

#include "Adapters/Render/Sources/PlanarFormat.hpp"
#include "Adapters/Render/Sources/ZimgGraphs.hpp"

#include <zimg.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace korvel {
namespace FrameConversion {

// Runs one zimg conversion of the frame's planes into new planes of
// `outputSampleBytes` per sample: one plane for grey, else three, and its
// alpha plane fourth when `dst` has one. Input planes off 64-byte
// boundaries, or smaller than `src` says, are copied first.
std::vector<std::unique_ptr<ZimgGraphs::Plane>> convertPlanes(const AVFrame& frame, const PlanarFormat& in,
                                                              const zimg_image_format& src, const zimg_image_format& dst,
                                                              const zimg_graph_builder_params& params,
                                                              size_t outputSampleBytes);

} // namespace FrameConversion
} // namespace korvel
