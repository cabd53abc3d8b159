/*
 * Builds the settings for preview encodes: a picture size fitted to the canvas, a bitrate scaled
 * from that size, the H.264 encoding that uses both, and an identifier for the render. size feeds
 * bitrate, and both feed encoding.
 */
#include "Adapters/Render/Outputs/PreviewEncoding.hpp"

#include "Core/Protocol/Engine.hpp"
#include "Core/Timeline/WideMath.hpp"
#include "Core/Windows/SegmentWindows.hpp"

#include <algorithm>

namespace korvel::PreviewEncoding {

RenderSize size(const Canvas& canvas) {
    // Odd sides are rounded down and kept at least 2, so 641 becomes 640 and 1 becomes 2.
    RenderSize s = RenderSize::fitting(canvas.width, canvas.height, longEdge);
    // 4:2:0 pictures need even sides.
    s.width = std::max<int64_t>(2, s.width - s.width % 2);
    s.height = std::max<int64_t>(2, s.height - s.height % 2);
    return s;
}

int64_t bitrate(RenderSize size) {
    constexpr int64_t referenceArea = longEdge * referenceHeight;
    // The rate grows with the area, kept between minimumBitrate and referenceBitrate. The products
    // are wide, so large sizes can't overflow.
    WideMath::Wide b = WideMath::mul(WideMath::mul(size.width, size.height), referenceBitrate);
    if (b < WideMath::mul(minimumBitrate, referenceArea)) return minimumBitrate;
    if (b >= WideMath::mul(referenceBitrate, referenceArea)) return referenceBitrate;
    return static_cast<int64_t>(b / referenceArea);
}

VideoEncoding encoding(RenderSize size, const FrameGrid& grid) {
    VideoEncoding e;
    e.codec = VideoEncoding::Codec::h264;
    e.profile = profile;
    e.bitrate = bitrate(size);
    // Each window starts on a keyframe of its own, so it decodes alone.
    e.keyframeIntervalSeconds = static_cast<double>(SegmentWindows::segmentUs) / 1'000'000;
    // Pictures are never reordered.
    e.allowsReordering = false;
    e.size = size;
    e.grid = grid;
    e.dynamicRange = DynamicRange::sdr;
    e.preset = preset;
    e.threads = encoderThreads;
    return e;
}

// Adds drawingRevision after a ".d" to the engine's render id.
std::string renderId() { return Engine::renderId(Engine::renderRevision) + ".d" + std::to_string(drawingRevision); }

} // namespace korvel::PreviewEncoding
