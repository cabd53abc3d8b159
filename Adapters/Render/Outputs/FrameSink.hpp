#pragma once

#include "Adapters/Render/Outputs/VideoEncoder.hpp"
#include "Core/Timeline/PixelRecipe.hpp"

#include <cstdint>

namespace korvel {

// Takes the drawn frames of a window in order; index 0 is the window's first.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void take(const EncoderPicture& picture, int64_t index) = 0;
    // The road the picture `index` came by, told before it is taken.
    virtual void took(const PixelRun& road, int64_t index) {
        (void)road;
        (void)index;
    }
};

} // namespace korvel
