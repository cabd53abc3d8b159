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
inline constexpr const char* preset = "veryfast";
inline constexpr const char* profile = "high";
// The encoder's frame threads, whatever the machine and its load: x264's
// bytes depend on their count, and a window's bytes on its key alone. Four
// code faster than a window is drawn, and four windows at once hold little
// more than when they shared the cores' threads. The
// rate is an average with no buffer held: x264 holds a buffer across frame
// threads by how far each has got, so its bytes would follow the timing.
inline constexpr int encoderThreads = 4;

// The revision of the drawing and of these settings, raised whenever a
// change to either alters a rendered window's bytes for the same plan: the
// handshake's render revision stays as the protocol fixes it, and this one
// in every window's key makes windows cached by an earlier build miss. 1
// was the drawing of builds before it was in the key.
inline constexpr int64_t drawingRevision = 2;

// The size a window is rendered at: fitted into the long edge, odd sides down.
RenderSize size(const Canvas& canvas);
// Scaled by area from the reference, kept within the minimum and the reference.
int64_t bitrate(RenderSize size);
// H.264 without reordering, a keyframe at every window's start, on fixed threads.
VideoEncoding encoding(RenderSize size, const FrameGrid& grid);
// The engine's render id at its render revision and its drawing revision,
// folded into every window's fingerprint: "0.1.0.r1.d2".
std::string renderId();
} // namespace PreviewEncoding

} // namespace korvel
