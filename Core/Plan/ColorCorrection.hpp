#pragma once

#include "Core/Picture/PixelSteps/CorrectionSteps.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel {

// The vocabulary of a correction step: plain amounts, and dotted keys
// "<filter>.<input>[.<component>]" for four colour filters, both read from
// the descriptors of the steps they make.
namespace ColorCorrection {

const std::set<std::string>& plainAmounts();
// Also the order in which the filters are applied.
const std::vector<std::string>& allowedFilters();
// The input keys each allowed filter has (its image input included).
const std::set<std::string>& inputKeys(const std::string& filter);

struct FilterKey {
    std::string filter;
    std::string input;
    std::optional<int64_t> component;
    bool operator==(const FilterKey&) const = default;

    static std::optional<FilterKey> parse(const std::string& text);
};

// The sentence that refuses a correction: for the smallest name that is
// neither plain nor a filter input, then for one or two of the three white
// gains; nothing for a correction that may be drawn.
std::optional<std::string> refusal(const std::map<std::string, double>& adjustments);

// One filter with the inputs the dotted keys set: a plain number for a
// single entry without a component, else the values ordered by component.
struct FilterInput {
    std::vector<double> values;
    bool scalar = false;
    bool operator==(const FilterInput&) const = default;
};
struct FilterCall {
    std::string filter;
    std::map<std::string, FilterInput> inputs;
    bool operator==(const FilterCall&) const = default;
};
std::vector<FilterCall> filterCalls(const std::map<std::string, double>& adjustments);

// The correction's stages with their values, in their order. A stage given
// an input or amount in the wrong shape is left out, as is one none of whose
// amounts is given (or a required one is not).
std::vector<CorrectionSteps::StageValues> stages(const std::map<std::string, double>& adjustments);
// Whether the steps of stages() would ask for the picture under them.
bool readsPicture(const std::map<std::string, double>& adjustments);

} // namespace ColorCorrection
} // namespace korvel
