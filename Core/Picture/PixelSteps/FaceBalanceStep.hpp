#pragma once

#include "Core/Picture/PixelSteps/StepDescriptor.hpp"

namespace korvel {

// Face balance in YIQ on gamma-encoded values: every pixel's (I, Q) moves by
// strength x (target - measured face colour), the target skin tone being
// warmer as warmth rises (0.5 is a neutral skin).
class FaceBalanceStep final : public PixelStep {
public:
    static constexpr double defaultOrigI = 0.103905;
    static constexpr double defaultOrigQ = 0.0176465;
    static constexpr double defaultStrength = 0.5;
    static constexpr double defaultWarmth = 0.5;
    static constexpr FilterSlot origI{"inputOrigI", false, {defaultOrigI, 0}};
    static constexpr FilterSlot origQ{"inputOrigQ", false, {defaultOrigQ, 0}};
    static constexpr FilterSlot strength{"inputStrength", false, {defaultStrength, 0}};
    static constexpr FilterSlot warmth{"inputWarmth", false, {defaultWarmth, 0}};
    static constexpr FilterSlot inputs[]{origI, origQ, strength, warmth};
    // As plain amounts the balance is made only where a strength is given.
    static constexpr AmountSlot amounts[]{{"faceBalanceOrigI", defaultOrigI},
                                          {"faceBalanceOrigQ", defaultOrigQ},
                                          {"faceBalanceStrength", defaultStrength, true},
                                          {"faceBalanceWarmth", defaultWarmth}};
    static const StepDescriptor descriptor;

    FaceBalanceStep(double origI, double origQ, double strength, double warmth);
    PixelDomain domain() const override { return PixelDomain::gammaStraight; }
    void run(float* rgba, int count, int, int) const override;

    static double targetI(double warmth) { return 0.04 + 0.16 * warmth; }
    static double targetQ(double warmth) { return 0.03 - 0.02 * warmth; }

private:
    float shiftI_, shiftQ_;
};

inline const StepDescriptor FaceBalanceStep::descriptor{
    {"CIFaceBalance", inputs, {},
     [](FilterValues v, const StepPicture&) -> std::unique_ptr<PixelStep> {
         return std::make_unique<FaceBalanceStep>(v[0][0], v[1][0], v[2][0], v[3][0]);
     }},
    {amounts,
     [](std::span<const double> v) -> std::unique_ptr<PixelStep> {
         return std::make_unique<FaceBalanceStep>(v[0], v[1], v[2], v[3]);
     }},
};

} // namespace korvel
