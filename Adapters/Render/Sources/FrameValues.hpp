#pragma once

namespace korvel {
namespace FrameConversion {

// What a frame is read as: a picture in the working space (linear BT.709,
// 1.0 = 203 cd/m2; HLG and PQ tone-mapped for an SDR output), or mask
// values as coded (only the YUV to RGB matrix applied).
enum class FrameValues { picture, mask };

} // namespace FrameConversion
} // namespace korvel
