#pragma once

// How preview windows are encoded. Every setting that shapes a window's
// bytes lives here, and the render id that names them in each window's
// fingerprint: a change here that alters the bytes raises the revision.

#include "Adapters/Render/Outputs/VideoEncoding.hpp"
#include "Core/Plan/RenderPlan.hpp"

#include <cstdint>
#include <string>

namespace korvel {

namespace PreviewEncoding {
// Windows are drawn fitted into this long edge.
inline constexpr int64_t longEdge = 1620;
// The bit rate at a 16:9 picture of the long edge; others scale by area.
inline constexpr int64_t referenceHeight = 912;
inline constexpr int64_t referenceBitrate = 16'000'000;
inline constexpr int64_t minimumBitrate = 2'000'000;
// The rate is held, with a buffer of this many seconds of it.
inline constexpr int64_t rateBufferSeconds = 2;
inline constexpr const char* preset = "veryfast";
inline constexpr const char* profile = "high";

// The size a window is rendered at: fitted into the long edge, odd sides down.
RenderSize size(const Canvas& canvas);
// Scaled by area from the reference, kept within the minimum and the reference.
int64_t bitrate(RenderSize size);
// H.264 without reordering, a keyframe at every window's start, the rate held.
VideoEncoding encoding(RenderSize size, const FrameGrid& grid);
// The engine's render id at its render revision, folded into every window's fingerprint.
std::string renderId();
} // namespace PreviewEncoding

} // namespace korvel
