#pragma once

#include "Core/Picture/PixelSteps/StepDescriptor.hpp"

#include <cmath>

#include <memory>
#include <vector>

namespace korvel {

// Highlight and shadow: a luma gain from a base luma (the pixel's own, or a
// blurred plane of the canvas when a radius asks for one). Shadows lift
// (or sink) dark bases, highlights below 1 pull bright bases down; shadow 0
// with highlight 1 is the identity.
class HighlightShadowStep final : public PixelStep {
public:
    static constexpr FilterSlot radius{"inputRadius", false, {0, 0}};
    static constexpr FilterSlot shadow{"inputShadowAmount", false, {0, 0}};
    static constexpr FilterSlot highlight{"inputHighlightAmount", false, {1, 0}};
    static constexpr FilterSlot inputs[]{radius, shadow, highlight};
    static constexpr AmountSlot amounts[]{{"shadowAmount", 0}, {"highlightAmount", 1}};
    static const StepDescriptor descriptor;

    // `base`: canvas-sized gamma-encoded luma (row-major), or null.
    HighlightShadowStep(float shadow, float highlight, std::shared_ptr<const std::vector<float>> base = nullptr,
                        int canvasWidth = 0)
        : shadow_(shadow), highlight_(highlight), base_(std::move(base)), width_(canvasWidth) {}
    PixelDomain domain() const override { return PixelDomain::gammaStraight; }
    void run(float* rgba, int count, int x, int y) const override;

    // The new luma of a pixel of luma y over a base luma.
    static float adjusted(float y, float base, float shadow, float highlight);

private:
    float shadow_, highlight_;
    std::shared_ptr<const std::vector<float>> base_;
    int width_;
};

inline const StepDescriptor HighlightShadowStep::descriptor{
    {"CIHighlightShadowAdjust", inputs, radius.name,
     [](FilterValues v, const StepPicture& picture) -> std::unique_ptr<PixelStep> {
         const double radius = v[0][0];
         std::shared_ptr<const std::vector<float>> base;
         if (std::isfinite(radius) && radius > 0) base = picture.blurredLuma(radius);
         return std::make_unique<HighlightShadowStep>(static_cast<float>(v[1][0]), static_cast<float>(v[2][0]),
                                                      std::move(base), picture.width);
     }},
    // A plain amount that is no number is left at its fallback.
    {amounts,
     [](std::span<const double> v) -> std::unique_ptr<PixelStep> {
         const double shadow = std::isfinite(v[0]) ? v[0] : amounts[0].fallback;
         const double highlight = std::isfinite(v[1]) ? v[1] : amounts[1].fallback;
         return std::make_unique<HighlightShadowStep>(static_cast<float>(shadow), static_cast<float>(highlight));
     }},
};

} // namespace korvel
