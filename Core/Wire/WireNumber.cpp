/*
 * Rounds numbers for the wire and reads and writes the small shared records: spans, rectangles and
 * the analysis header. Every encoder writes its keys in a fixed order, and its decoder reads the
 * same keys. analysisHeader fills a header from a kind and stamps it with the running engine's
 * version. PlainJSON::text produces canonical JSON text with every slash escaped.
 */
#include "Core/Wire/WireNumber.hpp"

#include "Core/Protocol/Engine.hpp"

#include <cmath>

namespace korvel {

namespace WireNumber {

double db(double value) {
    // Infinities and NaN come back unchanged. For example, -3.456 scales to -345.6, rounds to -346
    // and gives -3.46.
    if (!std::isfinite(value)) return value;
    return std::round(value * 100) / 100;
}

double fraction(double value) {
    // NaN comes back unchanged; anything at or below 0, -infinity included, gives 0, and anything
    // above 1 gives 1. For example, 0.123456 scales to 12345.6, rounds to 12346 and gives 0.12346.
    if (std::isnan(value)) return value;
    if (value <= 0) return 0;
    if (value > 1) return 1;
    return std::round(value * 100'000) / 100'000;
}

} // namespace WireNumber

SpanRecord SpanRecord::decode(const JSONReader& in) {
    SpanRecord s;
    in.read("startUs", s.startUs);
    in.read("endUs", s.endUs);
    return s;
}

void SpanRecord::encode(JSONWriter& out) const {
    out.write("startUs", startUs);
    out.write("endUs", endUs);
}

// Each coordinate is clamped and rounded on its own, so x + w can still exceed 1.
RectRecord RectRecord::of(double x, double y, double w, double h) {
    return {WireNumber::fraction(x), WireNumber::fraction(y), WireNumber::fraction(w), WireNumber::fraction(h)};
}

RectRecord RectRecord::decode(const JSONReader& in) {
    RectRecord r;
    in.read("x", r.x);
    in.read("y", r.y);
    in.read("w", r.w);
    in.read("h", r.h);
    return r;
}

void RectRecord::encode(JSONWriter& out) const {
    out.write("x", x);
    out.write("y", y);
    out.write("w", w);
    out.write("h", h);
}

AnalysisHeader AnalysisHeader::decode(const JSONReader& in) {
    AnalysisHeader h;
    in.read("kind", h.kind);
    in.read("assetId", h.assetId);
    in.read("contentHash", h.contentHash);
    in.read("engineVersion", h.engineVersion);
    in.read("fingerprint", h.fingerprint);
    return h;
}

void AnalysisHeader::encode(JSONWriter& out) const {
    out.write("kind", kind);
    out.write("assetId", assetId);
    out.write("contentHash", contentHash);
    out.write("engineVersion", engineVersion);
    out.write("fingerprint", fingerprint);
}

AnalysisHeader analysisHeader(AnalysisKind kind, std::string assetId, std::string contentHash, std::string fingerprint) {
    // The version comes from Engine::version, so a header built now names the running engine,
    // while a decoded header keeps whatever was stored.
    return {std::string(rawValue(kind)), std::move(assetId), std::move(contentHash), std::string(Engine::version),
            std::move(fingerprint)};
}

namespace PlainJSON {
std::string text(const JSONValue& value) {
    const std::string canonical = value.canonical();
    std::string out;
    // Reserves room for about one added backslash per sixteen characters, so a few escapes do not
    // force a reallocation.
    out.reserve(canonical.size() + canonical.size() / 16);
    // A slash can only stand inside a string, so every one is escaped.
    for (char c : canonical) {
        if (c == '/') out += "\\/";
        else out += c;
    }
    return out;
}
} // namespace PlainJSON

} // namespace korvel
