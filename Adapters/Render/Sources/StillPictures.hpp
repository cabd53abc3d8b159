#pragma once

#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Media/StillImages.hpp"
#include "Core/Picture/RGBAImage.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvel {

// Still pictures of a render in the working space.
namespace StillPictures {

// Picture 0 of the file, upright, in premultiplied linear light taken off
// its codes as a BT.709 video's are (so a standard-range render gives the
// codes back), shrunk while it decodes so that its long edge is at most
// twice the canvas's: a picture that unpacks to gigapixels never sits
// whole in memory. Decoded through the library, which keeps it per file
// and size. Nothing when the file is not a picture an allowed loader reads.
std::optional<RGBAImage> decoded(SourceLibrary& library, const StillImages::Still& still, int64_t canvasLongEdge);

inline int64_t bound(int64_t canvasLongEdge) { return std::max<int64_t>(1, canvasLongEdge) * 2; }

} // namespace StillPictures
} // namespace korvel
