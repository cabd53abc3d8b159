#pragma once

#include "Core/Protocol/Contract.hpp"

#include <cstdint>

namespace korvel {

// One visual row of a laid-out text item, as the text layout method answers
// with it; y from the canvas top, x and width include the padding.
struct TextLayoutRow {
    int64_t planLine = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double fontSize = 0;
    double lineHeight = 0;
    double letterSpacing = 0;
    double wordSpacing = 0;
    bool uppercase = false;

    bool operator==(const TextLayoutRow&) const = default;
    static TextLayoutRow decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
