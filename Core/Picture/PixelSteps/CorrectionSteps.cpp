/*
 * Lists the correction stages in the order they apply and builds one stage's step from its stored
 * values.
 */
#include "Core/Picture/PixelSteps/CorrectionSteps.hpp"

#include "Core/Picture/PixelSteps/ColorControlsStep.hpp"
#include "Core/Picture/PixelSteps/ExposureStep.hpp"
#include "Core/Picture/PixelSteps/FaceBalanceStep.hpp"
#include "Core/Picture/PixelSteps/GainsStep.hpp"
#include "Core/Picture/PixelSteps/HighlightShadowStep.hpp"
#include "Core/Picture/PixelSteps/ToneCurveStep.hpp"
#include "Core/Picture/PixelSteps/VibranceStep.hpp"

#include <array>

namespace korvel::CorrectionSteps {

// Built once on first call. FaceBalance, Vibrance and HighlightShadow each appear twice, once per
// form, their filter forms before the plain amounts.
std::span<const Stage> inOrder() {
    // The white balance comes before everything else; the filters follow, then the plain amounts.
    static const std::array<Stage, 10> stages{{
        {&GainsStep::descriptor, StepForm::amounts},
        {&FaceBalanceStep::descriptor, StepForm::filter},
        {&VibranceStep::descriptor, StepForm::filter},
        {&ToneCurveStep::descriptor, StepForm::filter},
        {&HighlightShadowStep::descriptor, StepForm::filter},
        {&ExposureStep::descriptor, StepForm::amounts},
        {&FaceBalanceStep::descriptor, StepForm::amounts},
        {&ColorControlsStep::descriptor, StepForm::amounts},
        {&VibranceStep::descriptor, StepForm::amounts},
        {&HighlightShadowStep::descriptor, StepForm::amounts},
    }};
    return stages;
}

// The filter form gets its inputs and the picture under it; the amounts form gets only its amounts
// and never reads `picture`.
std::unique_ptr<PixelStep> StageValues::make(const StepPicture& picture) const {
    if (stage.form == StepForm::filter) return stage.step->filter.make(inputs, picture);
    return stage.step->amounts.make(amounts);
}

} // namespace korvel::CorrectionSteps
