#pragma once

// A frame's planes as zimg reads them: their layout, size and coding.
// Included by the conversion's .cpp files only, so zimg stays out of every
// other header.

#include <zimg.h>

#include <optional>

struct AVFrame;

namespace korvel {
namespace FrameConversion {

struct PlanarFormat {
    zimg_pixel_type_e type;
    unsigned depth;
    unsigned subW, subH;
    bool grey;
    bool rgb = false;   // R'G'B' planes, in the frame's planes as `plane` says
    bool alpha = false; // an alpha plane, full resolution, at `plane[3]`
    int plane[4] = {0, 1, 2, 3}; // the frame's plane of each of zimg's
};

// The frame's layout when zimg reads its planes as they are (planar,
// little-endian, one depth, at most 16 bits; or a grey plane alone), else
// nothing.
std::optional<PlanarFormat> planarFormat(const AVFrame& frame);

bool isFullRange(const AVFrame& frame);

// The frame's matrix and range as zimg takes them: R'G'B' planes have
// neither but full range; a grey plane no matrix.
void codingOf(zimg_image_format& src, const AVFrame& frame, const PlanarFormat& in, bool fullRange);

// The frame's own planes as zimg reads them; the colour family's matrix
// and range are the caller's.
zimg_image_format sourceFormat(const AVFrame& frame, const PlanarFormat& in);

} // namespace FrameConversion
} // namespace korvel
