#pragma once

// The everyday layout's rows read straight from its planes in vector code,
// without the converter's whole-frame planes in between.

#include "Core/Picture/Kernels/PlaneKernels.hpp"
#include "Core/Picture/RGBAImage.hpp"

struct AVFrame;

namespace korvel {
namespace FrameConversion {

struct PlanarFormat;
struct Intake;

// Row y's R'G'B' from the planes of the everyday layout, the edge chroma row repeated.
void signalRowOf(const AVFrame& frame, const PlaneKernels::Source& source, int y, float* r, float* g, float* b,
                 float* scratch);

// Row y in the working space, read directly from the planes.
void directRow(const AVFrame& frame, const PlaneKernels::Source& source, const PlaneKernels::Reading& reading, int y,
               float* rgba);

// The whole frame in the working space, its rows shared out over the tiles.
void readDirectly(const AVFrame& frame, const PlanarFormat& in, const Intake& intake, RGBAImage& out);

} // namespace FrameConversion
} // namespace korvel
