/*
 * Multiplies straight gamma RGB by a gain per channel, alpha untouched, built from three plain
 * amounts.
 */
#pragma once

#include "Core/Picture/PixelSteps/StepDescriptor.hpp"

namespace korvel {

// Per-channel gains on gamma-encoded values (white balance, colour match).
class GainsStep final : public PixelStep {
public:
    // A white balance takes all three gains or none.
    static constexpr AmountSlot amounts[]{
        {"whiteGainRed", 1, true}, {"whiteGainGreen", 1, true}, {"whiteGainBlue", 1, true}};
    static const StepDescriptor descriptor;

    GainsStep(float r, float g, float b) : r_(r), g_(g), b_(b) {}
    PixelDomain domain() const override { return PixelDomain::gammaStraight; }
    // No clamp: a gain of 1.2 takes 0.9 to 1.08, and 1 leaves a channel as it was.
    void run(float* rgba, int count, int, int) const override {
        for (int i = 0; i < count; ++i, rgba += 4) {
            rgba[0] *= r_;
            rgba[1] *= g_;
            rgba[2] *= b_;
        }
    }

private:
    float r_, g_, b_;
};

// The filter form is left empty, so only the three amounts, cast to float, make this step.
inline const StepDescriptor GainsStep::descriptor{
    {},
    {amounts,
     [](std::span<const double> v) -> std::unique_ptr<PixelStep> {
         return std::make_unique<GainsStep>(static_cast<float>(v[0]), static_cast<float>(v[1]),
                                            static_cast<float>(v[2]));
     }},
};

} // namespace korvel
