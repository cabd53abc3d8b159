/*
 * Decodes and encodes the params and results of the text measure and text layout methods, one JSON
 * key per field in a fixed order. Measure items write issue through writeOrNull, so the key is
 * there even when no issue was found. Every other field goes through the plain write.
 */
#include "Core/Wire/TextMethodTypes.hpp"

namespace korvel {

// A measure request carries only the plan.
TextMeasureParams TextMeasureParams::decode(const JSONReader& in) {
    TextMeasureParams p;
    in.read("plan", p.plan);
    return p;
}

void TextMeasureParams::encode(JSONWriter& out) const { out.write("plan", plan); }

// lines, scale and overflowPx are read as sent, with no range check here.
TextMeasure TextMeasure::decode(const JSONReader& in) {
    TextMeasure m;
    in.read("id", m.id);
    in.read("lines", m.lines);
    in.read("scale", m.scale);
    in.read("overflowPx", m.overflowPx);
    in.read("issue", m.issue);
    return m;
}

void TextMeasure::encode(JSONWriter& out) const {
    out.write("id", id);
    out.write("lines", lines);
    out.write("scale", scale);
    out.write("overflowPx", overflowPx);
    // This is the only field in the document that goes through writeOrNull.
    out.writeOrNull("issue", issue);
}

TextMeasureResult TextMeasureResult::decode(const JSONReader& in) {
    TextMeasureResult r;
    in.read("items", r.items);
    return r;
}

void TextMeasureResult::encode(JSONWriter& out) const { out.write("items", items); }

TextLayoutParams TextLayoutParams::decode(const JSONReader& in) {
    TextLayoutParams p;
    in.read("plan", p.plan);
    // ids lists which text items to lay out, read in the order sent.
    in.read("ids", p.ids);
    return p;
}

void TextLayoutParams::encode(JSONWriter& out) const {
    out.write("plan", plan);
    out.write("ids", ids);
}

TextLayoutItem TextLayoutItem::decode(const JSONReader& in) {
    TextLayoutItem i;
    in.read("id", i.id);
    in.read("x", i.x);
    in.read("y", i.y);
    in.read("width", i.width);
    in.read("height", i.height);
    in.read("scale", i.scale);
    // rows is a list decoded through TextLayoutRow's own reading.
    in.read("rows", i.rows);
    return i;
}

void TextLayoutItem::encode(JSONWriter& out) const {
    out.write("id", id);
    out.write("x", x);
    out.write("y", y);
    out.write("width", width);
    out.write("height", height);
    out.write("scale", scale);
    out.write("rows", rows);
}

TextLayoutResult TextLayoutResult::decode(const JSONReader& in) {
    TextLayoutResult r;
    in.read("items", r.items);
    return r;
}

void TextLayoutResult::encode(JSONWriter& out) const { out.write("items", items); }

} // namespace korvel
