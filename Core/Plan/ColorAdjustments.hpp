#pragma once

#include "Core/Picture/PixelSteps/CorrectionSteps.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The adjustments of a correction step, read once with the plan: the names
// and amounts as the client sent them (written back and fingerprinted as
// they came), the stages they make, and the sentence that refuses them.
class ColorAdjustments {
public:
    ColorAdjustments() = default;
    ColorAdjustments(std::map<std::string, double> given);

    const std::map<std::string, double>& given() const { return given_; }
    // -32602 for the smallest name that is neither plain nor a filter input,
    // then for one or two of the three white gains.
    void check() const;
    // The steps, in their order, appended to `chain`; a step that needs the
    // picture under it asks `picture`. Expects a checked correction.
    void appendSteps(PixelChain& chain, const StepPicture& picture) const;
    // Whether appendSteps() asks for the picture.
    bool readsPicture() const { return readsPicture_; }

    // The rest follows from the names and amounts.
    bool operator==(const ColorAdjustments& other) const { return given_ == other.given_; }

private:
    std::map<std::string, double> given_;
    std::vector<CorrectionSteps::StageValues> stages_;
    std::optional<std::string> refusal_;
    bool readsPicture_ = false;
};

} // namespace korvel
