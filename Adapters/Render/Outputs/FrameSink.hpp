#pragma once

#include "Adapters/Render/Outputs/VideoEncoder.hpp"

#include <cstdint>

namespace korvel {

// Takes the drawn frames of a window in order; index 0 is the window's first.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void take(const EncoderPicture& picture, int64_t index) = 0;
};

} // namespace korvel
