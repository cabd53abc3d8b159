/*
 * Reads, writes and checks colour stack entries: decode picks the kind from its "kind" string and
 * reads only that kind's fields, encode writes the same shape back, and check validates only looks
 * and corrections.
 */
#include "Core/Plan/ColorStackEntry.hpp"

#include "Core/ClientText.hpp"
#include "Core/Picture/Color/LookCube.hpp"

#include <algorithm>

namespace korvel {

RgbGains RgbGains::decode(const JSONReader& in) {
    RgbGains g;
    in.read("r", g.r);
    in.read("g", g.g);
    in.read("b", g.b);
    return g;
}

void RgbGains::encode(JSONWriter& out) const {
    out.write("r", r);
    out.write("g", g);
    out.write("b", b);
}

// Example: bounds 1000 and 2000 make t = 1000 active and t = 2000 inactive; with no bounds every t
// is active.
bool ColorStackEntry::isActive(int64_t t) const {
    return (!outStartUs || t >= *outStartUs) && (!outEndUs || t < *outEndUs);
}

void ColorStackEntry::checkLook(const std::string& look) {
    const auto& names = LookCube::names();
    if (std::find(names.begin(), names.end(), look) == names.end()) {
        throw EngineFailure::invalidParams("The look " + ClientText::quoted(look) + " does not exist.");
    }
}

void ColorStackEntry::check() const {
    // Match and grain entries have nothing to check here.
    if (const auto* l = look()) checkLook(l->look);
    else if (const auto* c = correct()) c->adjustments.check();
}

ColorStackEntry ColorStackEntry::decode(const JSONReader& in) {
    ColorStackEntry step;
    // The bounds come first, so a wrongly typed bound is reported even
    // when the kind is missing.
    in.read("outStartUs", step.outStartUs);
    in.read("outEndUs", step.outEndUs);
    std::string kind;
    in.read("kind", kind);
    if (kind == "look") {
        Look look{};
        in.read("look", look.look);
        in.read("strength", look.strength);
        step.kind = std::move(look);
    } else if (kind == "correct") {
        std::map<std::string, double> adjustments;
        in.read("adjustments", adjustments);
        // Only the amounts are read here; the stages are derived at once, but an unknown name is
        // refused only when check() runs.
        step.kind = Correct{ColorAdjustments(std::move(adjustments))};
    } else if (kind == "match") {
        Match match;
        in.read("gains", match.gains);
        step.kind = match;
    } else if (kind == "grain") {
        Grain grain{};
        in.read("strength", grain.strength);
        in.read("seed", grain.seed);
        step.kind = grain;
    } else {
        // An unknown kind is reported against the "kind" field, quoted as client text.
        in.corrupted("kind", "Unknown color step " + ClientText::quoted(kind));
    }
    return step;
}

void ColorStackEntry::encode(JSONWriter& out) const {
    if (const auto* l = look()) {
        out.write("kind", std::string("look"));
        out.write("look", l->look);
        out.write("strength", l->strength);
    } else if (const auto* c = correct()) {
        out.write("kind", std::string("correct"));
        // Writes the amounts as given, not the derived stages, so decoding the output rebuilds an
        // equal entry.
        out.write("adjustments", c->adjustments.given());
    } else if (const auto* m = match()) {
        out.write("kind", std::string("match"));
        out.write("gains", m->gains);
    } else if (const auto* g = grain()) {
        out.write("kind", std::string("grain"));
        out.write("strength", g->strength);
        out.write("seed", g->seed);
    }
    // Bounds follow every kind's fields and are written as null when unset.
    out.writeOrNull("outStartUs", outStartUs);
    out.writeOrNull("outEndUs", outEndUs);
}

} // namespace korvel
