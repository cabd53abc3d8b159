/*
 * Applies vibrance to spans of gamma-encoded pixels and describes how a correction builds the
 * step. The filter form takes inputAmount and the plain form takes the required vibrance amount.
 */
#pragma once

#include "Core/Picture/PixelSteps/StepDescriptor.hpp"

#include <algorithm>

namespace korvel {

// Vibrance: saturation about luma with a gain of 1 + amount x (1 - (max -
// min)), so dull colours move more than vivid ones.
class VibranceStep final : public PixelStep {
public:
    static constexpr FilterSlot amount{"inputAmount", false, {0, 0}};
    static constexpr FilterSlot inputs[]{amount};
    static constexpr AmountSlot amounts[]{{"vibrance", 0, true}};
    static const StepDescriptor descriptor;

    explicit VibranceStep(float amount) : amount_(amount) {}
    PixelDomain domain() const override { return PixelDomain::gammaStraight; }
    void run(float* rgba, int count, int, int) const override {
        for (int i = 0; i < count; ++i, rgba += 4) {
            float r = rgba[0], g = rgba[1], b = rgba[2];
            float spread = std::max({r, g, b}) - std::min({r, g, b});
            // E.g. r, g, b = 0.6, 0.5, 0.4 gives a spread of 0.2, and an amount of 0.5 gives a
            // gain of 1.4; a spread of 1 always keeps a gain of 1, and a negative amount pulls
            // colours toward grey.
            float gain = 1 + amount_ * (1 - spread);
            float y = ColorMath::luma(r, g, b);
            // Each channel's distance from luma is multiplied by the gain; alpha is not touched.
            rgba[0] = y + (r - y) * gain;
            rgba[1] = y + (g - y) * gain;
            rgba[2] = y + (b - y) * gain;
        }
    }

private:
    float amount_;
};

inline const StepDescriptor VibranceStep::descriptor{
    {"CIVibrance", inputs, {},
     [](FilterValues v, const StepPicture&) -> std::unique_ptr<PixelStep> {
         // The filter form reads component 0 of its one number input.
         return std::make_unique<VibranceStep>(static_cast<float>(v[0][0]));
     }},
    {amounts,
     [](std::span<const double> v) -> std::unique_ptr<PixelStep> {
         return std::make_unique<VibranceStep>(static_cast<float>(v[0]));
     }},
};

} // namespace korvel
