#pragma once

#include "Core/Picture/PixelChain.hpp"

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace korvel {

// What a step may ask of the picture under it: the picture's luma as it
// stands at the step, blurred by a radius in pixels, and its width.
struct StepPicture {
    std::function<std::shared_ptr<const std::vector<float>>(double radius)> blurredLuma;
    int width = 0;
};

// One input of a step named as a filter, "<filter>.<input>": a number, or a
// point given as its components 0 (x) and 1 (y); the fallback when left out.
struct FilterSlot {
    std::string_view name;
    bool point = false;
    std::array<double, 2> fallback{};
};

// One plain amount of a correction ("vibrance"), its fallback when left out.
// A step is made when every required amount is given, or any of them where
// none is required.
struct AmountSlot {
    std::string_view name;
    double fallback = 0;
    bool required = false;
};

// Every filter also has this input; a correction that sets it skips the filter.
inline constexpr std::string_view imageInput = "inputImage";

using FilterValues = std::span<const std::array<double, 2>>;

// A pointwise pixel step as a correction names it: as a filter with inputs,
// as plain amounts, or both. A form without a name or amounts is absent.
struct StepDescriptor {
    struct Filter {
        std::string_view name;
        std::span<const FilterSlot> inputs;
        // The input that, finite and positive, makes the step read the picture under it.
        std::string_view pictureInput;
        // Every input, given or fallen back, in the order of `inputs`.
        std::unique_ptr<PixelStep> (*make)(FilterValues values, const StepPicture& picture) = nullptr;
    };
    struct Amounts {
        std::span<const AmountSlot> amounts;
        // Every amount, given or fallen back, in the order of `amounts`.
        std::unique_ptr<PixelStep> (*make)(std::span<const double> values) = nullptr;
    };
    Filter filter;
    Amounts amounts;
};

} // namespace korvel
