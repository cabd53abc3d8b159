#pragma once

#include "Core/Picture/PixelSteps/StepDescriptor.hpp"

#include <array>
#include <memory>
#include <span>
#include <vector>

namespace korvel {

// The steps a colour correction is made of, in the order they apply: each
// step either in its filter form or in its plain-amount form.
namespace CorrectionSteps {

enum class StepForm { filter, amounts };

struct Stage {
    const StepDescriptor* step;
    StepForm form;
    bool operator==(const Stage&) const = default;
};

std::span<const Stage> inOrder();

// One stage with every input of its form, given or fallen back, in the order
// of its descriptor: read from a correction once, made into a step per frame.
struct StageValues {
    Stage stage;
    std::vector<std::array<double, 2>> inputs; // the filter form's
    std::vector<double> amounts;               // the amounts form's
    bool operator==(const StageValues&) const = default;

    // A filter that reads the picture under it asks `picture`.
    std::unique_ptr<PixelStep> make(const StepPicture& picture) const;
};

} // namespace CorrectionSteps
} // namespace korvel
