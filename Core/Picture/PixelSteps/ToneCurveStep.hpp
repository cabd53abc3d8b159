#pragma once

#include "Core/Picture/PixelSteps/StepDescriptor.hpp"

#include <array>
#include <utility>
#include <vector>

namespace korvel {

// A tone curve on every colour channel: the monotone cubic (Fritsch-Carlson)
// through the points sorted by x, flat outside them.
class ToneCurveStep final : public PixelStep {
public:
    // Five points, by default on the diagonal.
    static constexpr FilterSlot inputs[]{{"inputPoint0", true, {0, 0}},
                                              {"inputPoint1", true, {0.25, 0.25}},
                                              {"inputPoint2", true, {0.5, 0.5}},
                                              {"inputPoint3", true, {0.75, 0.75}},
                                              {"inputPoint4", true, {1, 1}}};
    static const StepDescriptor descriptor;
    static const std::array<std::pair<double, double>, 5>& defaults();

    explicit ToneCurveStep(std::vector<std::pair<double, double>> points);
    PixelDomain domain() const override { return PixelDomain::gammaStraight; }
    void run(float* rgba, int count, int, int) const override;

    // The curve itself, exactly.
    double value(double x) const;

private:
    float lookUp(float x) const;
    std::vector<double> xs_, ys_, slopes_;
    static constexpr int steps = 1024;
    std::vector<float> table_;
    float x0_ = 0, x1_ = 1;
};

inline const StepDescriptor ToneCurveStep::descriptor{
    {"CIToneCurve", inputs, {},
     [](FilterValues v, const StepPicture&) -> std::unique_ptr<PixelStep> {
         std::vector<std::pair<double, double>> points;
         for (const auto& point : v) points.emplace_back(point[0], point[1]);
         return std::make_unique<ToneCurveStep>(std::move(points));
     }},
    {},
};

} // namespace korvel
