/*
 * Reads and writes the style, shadow and highlight records as JSON, and checks a style against
 * what the engine carries. The family table is indexed by FontFamily value, so each entry must sit
 * at its enumerator's position. checkFace compares a requested face against that entry. The colour
 * checks pass each colour to HexColor::components and keep nothing it returns.
 */
#include "Core/Plan/TextStyle.hpp"

#include "Core/Plan/HexColor.hpp"

#include <array>

namespace korvel {

TextShadow TextShadow::decode(const JSONReader& in) {
    TextShadow s;
    in.read("offsetYPct", s.offsetYPct);
    in.read("blurPct", s.blurPct);
    in.read("color", s.color);
    in.read("opacity", s.opacity);
    return s;
}

void TextShadow::encode(JSONWriter& out) const {
    out.write("offsetYPct", offsetYPct);
    out.write("blurPct", blurPct);
    out.write("color", color);
    out.write("opacity", opacity);
}

TextStyle TextStyle::decode(const JSONReader& in) {
    TextStyle s;
    in.read("font", s.font);
    in.read("weight", s.weight);
    in.read("italic", s.italic);
    in.read("sizePct", s.sizePct);
    in.read("lineHeight", s.lineHeight);
    in.read("letterSpacingEm", s.letterSpacingEm);
    in.read("color", s.color);
    in.read("shadow", s.shadow);
    return s;
}

void TextStyle::encode(JSONWriter& out) const {
    out.write("font", font);
    out.write("weight", weight);
    out.write("italic", italic);
    out.write("sizePct", sizePct);
    out.write("lineHeight", lineHeight);
    out.write("letterSpacingEm", letterSpacingEm);
    out.write("color", color);
    out.write("shadow", shadow);
}

TextHighlight TextHighlight::decode(const JSONReader& in) {
    TextHighlight h;
    in.read("background", h.background);
    in.read("color", h.color);
    return h;
}

void TextHighlight::encode(JSONWriter& out) const {
    out.write("background", background);
    out.write("color", color);
}

namespace {

// In the order of FontFamily.
constexpr std::array<FontFamilyFacts, 15> families{{
    {"Inter", 100, 900, false},
    {"Playfair Display", 400, 900, true},
    {"IBM Plex Mono", 400, 400, false},
    {"Montserrat", 100, 900, false},
    {"Poppins", 700, 700, false},
    {"Oswald", 200, 700, false},
    {"Anton", 400, 400, false},
    {"Bebas Neue", 400, 400, false},
    {"Space Grotesk", 300, 700, false},
    {"DM Serif Display", 400, 400, false},
    {"Lora", 400, 700, false},
    {"Abril Fatface", 400, 400, false},
    {"Caveat", 400, 700, false},
    {"Pacifico", 400, 400, false},
    {"Bangers", 400, 400, false},
}};

} // namespace

// at() throws std::out_of_range for a value past the fifteen entries instead of reading beyond the
// table.
const FontFamilyFacts& FontFamilyFacts::of(FontFamily family) { return families.at(static_cast<size_t>(family)); }

void FontFamilyFacts::checkFace(FontFamily family, int64_t weight, bool italic) {
    const FontFamilyFacts& face = of(family);
    const std::string name(face.name);
    // Italic must match exactly: a family carried upright refuses italic, and one carried in
    // italic only, as Playfair Display is here, refuses upright. This is tested before weight.
    if (italic != face.italic) {
        throw EngineFailure::invalidParams(name + (face.italic ? " is bundled in italic only." : " is bundled upright only."));
    }
    // Both ends are inclusive. Example: Poppins spans 700 to 700, so weight 400 is refused with
    // "Poppins is bundled in weights 700 to 700, not 400."
    if (weight < face.lowestWeight || weight > face.highestWeight) {
        throw EngineFailure::invalidParams(name + " is bundled in weights " + std::to_string(face.lowestWeight) + " to " +
                                           std::to_string(face.highestWeight) + ", not " + std::to_string(weight) + ".");
    }
}

void TextStyle::checkColors() const {
    HexColor::components(color);
    // The shadow's colour is checked only when a shadow is set, and after the text's colour.
    if (shadow) HexColor::components(shadow->color);
}

void TextHighlight::check() const {
    HexColor::components(background);
    HexColor::components(color);
}

} // namespace korvel
