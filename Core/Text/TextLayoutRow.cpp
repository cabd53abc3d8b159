/*
 * Reads and writes a laid-out row as JSON, one key per field, with the same ten keys in the same
 * order in both directions. decode and encode must change together whenever a field is added.
 */
#include "Core/Text/TextLayoutRow.hpp"

namespace korvel {

TextLayoutRow TextLayoutRow::decode(const JSONReader& in) {
    TextLayoutRow r;
    in.read("planLine", r.planLine);
    in.read("x", r.x);
    in.read("y", r.y);
    in.read("width", r.width);
    in.read("height", r.height);
    in.read("fontSize", r.fontSize);
    in.read("lineHeight", r.lineHeight);
    in.read("letterSpacing", r.letterSpacing);
    in.read("wordSpacing", r.wordSpacing);
    in.read("uppercase", r.uppercase);
    return r;
}

void TextLayoutRow::encode(JSONWriter& out) const {
    out.write("planLine", planLine);
    out.write("x", x);
    out.write("y", y);
    out.write("width", width);
    out.write("height", height);
    out.write("fontSize", fontSize);
    out.write("lineHeight", lineHeight);
    out.write("letterSpacing", letterSpacing);
    out.write("wordSpacing", wordSpacing);
    out.write("uppercase", uppercase);
}

} // namespace korvel
