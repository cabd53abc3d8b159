/*
 * Checks a text item against the plan before it is drawn, tells whether it is still arriving at a
 * given time, and reads and writes it, its lines and its runs as JSON. check runs its tests in a
 * fixed order: entrance binding, colours, highlight, sizes, then font face. The first failure
 * found is the one reported. entranceIn settles the entrance from the item's name and its runs'
 * enterUs, and isArriving uses that entrance's durations.
 */
#include "Core/Plan/TextItem.hpp"

#include "Core/ClientText.hpp"

#include <cmath>

namespace korvel {

bool TextItem::isArriving(int64_t atUs, const TextEntrance& e) const {
    // Widened so that times near the ends of the 64-bit range compare exactly.
    using Wide = __int128;
    // The fade ends at outStartUs plus the fade's duration, and any earlier time counts as
    // arriving, including times before outStartUs.
    if (Wide{atUs} < Wide{outStartUs} + Wide{e.fade.durationUs}) return true;
    for (const auto& line : lines) {
        for (const auto& run : line.runs) {
            // Equivalent to atUs < enterUs + durationUs. Example: enterUs 1,000,000, durationUs
            // 300,000 and atUs 1,200,000 give 900,000 < 1,000,000, so the run is still entering.
            // Untimed runs never keep the item arriving.
            if (run.enterUs && Wide{atUs} - Wide{e.durationUs} < Wide{*run.enterUs}) return true;
        }
    }
    return false;
}

TextRun TextRun::decode(const JSONReader& in) {
    TextRun r;
    in.read("text", r.text);
    in.read("outStartUs", r.outStartUs);
    in.read("outEndUs", r.outEndUs);
    in.read("keyword", r.keyword);
    in.read("enterUs", r.enterUs);
    return r;
}

void TextRun::encode(JSONWriter& out) const {
    out.write("text", text);
    out.write("outStartUs", outStartUs);
    out.write("outEndUs", outEndUs);
    out.write("keyword", keyword);
    out.write("enterUs", enterUs);
}

TextLine TextLine::decode(const JSONReader& in) {
    TextLine l;
    in.read("runs", l.runs);
    in.read("role", l.role);
    return l;
}

void TextLine::encode(JSONWriter& out) const {
    out.write("runs", runs);
    out.write("role", role);
}

TextItem TextItem::decode(const JSONReader& in) {
    TextItem t;
    in.read("id", t.id);
    in.read("role", t.role);
    in.read("outStartUs", t.outStartUs);
    in.read("outEndUs", t.outEndUs);
    in.read("lines", t.lines);
    in.read("box", t.box);
    in.read("style", t.style);
    in.read("activeWordHighlight", t.activeWordHighlight);
    in.read("highlight", t.highlight);
    in.read("entrance", t.entrance);
    return t;
}

void TextItem::encode(JSONWriter& out) const {
    out.write("id", id);
    out.write("role", role);
    out.write("outStartUs", outStartUs);
    out.write("outEndUs", outEndUs);
    out.write("lines", lines);
    out.write("box", box);
    out.write("style", style);
    out.write("activeWordHighlight", activeWordHighlight);
    out.write("highlight", highlight);
    out.write("entrance", entrance);
}

} // namespace korvel

namespace korvel {

std::optional<TextEntrance> TextItem::entranceIn(const std::map<std::string, TextEntrance>& table) const {
    bool anyTimed = false;
    bool anyUntimed = false;
    for (const auto& line : lines) {
        // Sets whichever flag matches this run; an item with no runs sets neither.
        for (const auto& run : line.runs) (run.enterUs ? anyTimed : anyUntimed) = true;
    }
    if (entrance) {
        auto found = table.find(*entrance);
        // An unknown name is reported before an untimed run, so an item with both faults fails as
        // unknownEntrance.
        if (found == table.end()) throw TextEntranceFailure{TextEntranceFailure::Kind::unknownEntrance, *entrance};
        if (anyUntimed) throw TextEntranceFailure{TextEntranceFailure::Kind::runWithoutTime, {}};
        return found->second;
    }
    if (anyTimed) throw TextEntranceFailure{TextEntranceFailure::Kind::runWithTimeButNoEntrance, {}};
    return std::nullopt;
}

} // namespace korvel

namespace korvel {

void TextItem::checkSizes(double width, double height, double unit) const {
    const auto tooLarge = [&] { return EngineFailure::invalidParams("Text item " + ClientText::quoted(id) + " is too large to lay out."); };
    // The normalized box in pixels of this picture; x and y are tested only for being finite,
    // while width and height are also tested for sign.
    const double sides[] = {box.x * width, box.y * height, box.w * width, box.h * height};
    const double base = unit * style.sizePct;
    for (double v : sides) {
        if (!std::isfinite(v)) throw tooLarge();
    }
    // Finiteness is tested before sign, so an infinite size reads as too large rather than
    // negative.
    if (!std::isfinite(base) || !std::isfinite(base * style.lineHeight) || !std::isfinite(base * style.letterSpacingEm)) {
        throw tooLarge();
    }
    if (sides[2] < 0 || sides[3] < 0 || base < 0 || style.lineHeight < 0) {
        throw EngineFailure::invalidParams("Text item " + ClientText::quoted(id) + " has a negative size.");
    }
    // Example: unit 10 and sizePct 2000 give a base of 20,000, which is finite and not negative
    // but past largestFontPx.
    if (base > largestFontPx) throw tooLarge();
    // Counts bytes across every run of every line.
    size_t bytes = 0;
    for (const auto& line : lines) {
        for (const auto& run : line.runs) bytes += run.text.size();
    }
    if (bytes > largestTextBytes) throw tooLarge();
}

void TextItem::check(const std::map<std::string, TextEntrance>& table, const Canvas& canvas) const {
    try {
        // Called only for its throw; the entrance it returns is not needed here.
        entranceIn(table);
    } catch (const TextEntranceFailure& failure) {
        throw EngineFailure::invalidParams(failure.sentence(id));
    }
    style.checkColors();
    (highlight ? *highlight : TextHighlight::standard()).check();
    const auto width = static_cast<double>(canvas.width), height = static_cast<double>(canvas.height);
    checkSizes(width, height, TextMetrics::unit(canvas.width, canvas.height));
    FontFamilyFacts::checkFace(style.font, style.weight, style.italic);
}

} // namespace korvel
