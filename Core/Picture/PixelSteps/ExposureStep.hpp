/*
 * Scales premultiplied linear RGB by 2^EV, alpha untouched, built from one plain amount.
 */
#pragma once

#include "Core/Picture/PixelSteps/StepDescriptor.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

// Exposure in stops on linear light. Client values beyond 16 EV are held
// there: 2^EV soon overflows a float.
class ExposureStep final : public PixelStep {
public:
    static constexpr double maxStops = 16;
    static constexpr AmountSlot amounts[]{{"exposure", 0, true}};
    static const StepDescriptor descriptor;

    // A non-finite EV counts as 0, a gain of 1; the clamp keeps the gain within 2^-16 to 65536.
    explicit ExposureStep(double ev)
        : gain_(static_cast<float>(std::exp2(std::clamp(std::isfinite(ev) ? ev : 0.0, -maxStops, maxStops)))) {}
    PixelDomain domain() const override { return PixelDomain::linearPremultiplied; }
    void run(float* rgba, int count, int, int) const override {
        for (int i = 0; i < count; ++i, rgba += 4) {
            // Multiplying premultiplied values scales the light alone, so alpha is left as is.
            rgba[0] *= gain_;
            rgba[1] *= gain_;
            rgba[2] *= gain_;
        }
    }
    float gain() const { return gain_; }

private:
    float gain_;
};

inline const StepDescriptor ExposureStep::descriptor{
    {},
    {amounts, [](std::span<const double> v) -> std::unique_ptr<PixelStep> { return std::make_unique<ExposureStep>(v[0]); }},
};

} // namespace korvel
