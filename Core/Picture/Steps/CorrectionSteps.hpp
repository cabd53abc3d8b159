#pragma once

#include "Core/Picture/Steps/StepDescriptor.hpp"

#include <span>

namespace korvel {

// The steps a colour correction is made of, in the order they apply: each
// step either in its filter form or in its plain-amount form.
namespace CorrectionSteps {

enum class StepForm { filter, amounts };

struct Stage {
    const StepDescriptor* step;
    StepForm form;
};

std::span<const Stage> inOrder();

} // namespace CorrectionSteps
} // namespace korvel
