/*
 * Saturation, brightness and contrast on straight gamma RGB, alpha untouched, built from three
 * plain amounts through its descriptor.
 */
#pragma once

#include "Core/Picture/PixelSteps/StepDescriptor.hpp"

namespace korvel {

// Saturation about luma, then brightness added, then contrast about 0.5,
// on gamma-encoded values.
class ColorControlsStep final : public PixelStep {
public:
    // The fallbacks 0, 1 and 1 leave a pixel as it was: v equals the channel and the contrast term
    // gives it back.
    static constexpr AmountSlot amounts[]{{"brightness", 0}, {"contrast", 1}, {"saturation", 1}};
    static const StepDescriptor descriptor;

    ColorControlsStep(float brightness, float contrast, float saturation)
        : brightness_(brightness), contrast_(contrast), saturation_(saturation) {}
    PixelDomain domain() const override { return PixelDomain::gammaStraight; }
    void run(float* rgba, int count, int, int) const override {
        for (int i = 0; i < count; ++i, rgba += 4) {
            // Luma is taken once from the unchanged channels, so all three share one pivot.
            float y = ColorMath::luma(rgba[0], rgba[1], rgba[2]);
            for (int c = 0; c < 3; ++c) {
                float v = y + (rgba[c] - y) * saturation_ + brightness_;
                // Nothing is clamped: contrast 2 takes v 0.75 to 1.0 and v 0.9 to 1.3.
                rgba[c] = (v - 0.5f) * contrast_ + 0.5f;
            }
        }
    }

private:
    float brightness_, contrast_, saturation_;
};

inline const StepDescriptor ColorControlsStep::descriptor{
    {},
    {amounts,
     [](std::span<const double> v) -> std::unique_ptr<PixelStep> {
         return std::make_unique<ColorControlsStep>(static_cast<float>(v[0]), static_cast<float>(v[1]),
                                                    static_cast<float>(v[2]));
     }},
};

} // namespace korvel
