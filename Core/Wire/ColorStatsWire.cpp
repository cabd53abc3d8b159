/*
 * Builds, reads and writes the colour-statistics record: per-take colour summaries over a span and
 * timed mean-colour samples under a shared analysis header. The value constructors round through
 * WireNumber::fraction. decode and encode move members unchanged, so rounding happens once, when
 * the engine builds a record.
 */
#include "Core/Wire/ColorStatsWire.hpp"

namespace korvel {

MeanRgbRecord::MeanRgbRecord(double r, double g, double b)
    : r(WireNumber::fraction(r)), g(WireNumber::fraction(g)), b(WireNumber::fraction(b)) {}

MeanRgbRecord MeanRgbRecord::decode(const JSONReader& in) {
    MeanRgbRecord m;
    in.read("r", m.r);
    in.read("g", m.g);
    in.read("b", m.b);
    return m;
}

void MeanRgbRecord::encode(JSONWriter& out) const {
    out.write("r", r);
    out.write("g", g);
    out.write("b", b);
}

ColorTakeRecord::ColorTakeRecord(SpanRecord span, MeanRgbRecord meanRgb, std::optional<MeanRgbRecord> brightRgb,
                               double lumaP05, double lumaP50, double lumaP95, const std::vector<double>& lumaLayout,
                               std::map<std::string, double> autoAdjustments)
    : span(span), meanRgb(meanRgb), brightRgb(brightRgb), lumaP05(WireNumber::fraction(lumaP05)),
      lumaP50(WireNumber::fraction(lumaP50)), lumaP95(WireNumber::fraction(lumaP95)),
      autoAdjustments(std::move(autoAdjustments)) {
    // The parameter shadows the member, hence this->; each cell is rounded as it is copied.
    this->lumaLayout.reserve(lumaLayout.size());
    for (double cell : lumaLayout) this->lumaLayout.push_back(WireNumber::fraction(cell));
}

ColorTakeRecord ColorTakeRecord::decode(const JSONReader& in) {
    ColorTakeRecord t;
    in.read("span", t.span);
    in.read("meanRgb", t.meanRgb);
    // brightRgb is Nullable, so a take without a bright colour reads back as null.
    in.read("brightRgb", t.brightRgb);
    in.read("lumaP05", t.lumaP05);
    in.read("lumaP50", t.lumaP50);
    in.read("lumaP95", t.lumaP95);
    in.read("lumaLayout", t.lumaLayout);
    // Adjustments pass through unrounded, keyed by name.
    in.read("autoAdjustments", t.autoAdjustments);
    return t;
}

void ColorTakeRecord::encode(JSONWriter& out) const {
    out.write("span", span);
    out.write("meanRgb", meanRgb);
    out.write("brightRgb", brightRgb);
    out.write("lumaP05", lumaP05);
    out.write("lumaP50", lumaP50);
    out.write("lumaP95", lumaP95);
    out.write("lumaLayout", lumaLayout);
    out.write("autoAdjustments", autoAdjustments);
}

ColorSampleRecord ColorSampleRecord::decode(const JSONReader& in) {
    ColorSampleRecord s;
    // A sample has no rounding constructor; its colour was rounded when its MeanRgbRecord was
    // built.
    in.read("atUs", s.atUs);
    in.read("meanRgb", s.meanRgb);
    return s;
}

void ColorSampleRecord::encode(JSONWriter& out) const {
    out.write("atUs", atUs);
    out.write("meanRgb", meanRgb);
}

ColorStatsAnalysisRecord::ColorStatsAnalysisRecord(std::string assetId, std::string contentHash,
                                                 std::string fingerprint, std::vector<ColorTakeRecord> takes,
                                                 std::vector<ColorSampleRecord> samples)
    : header(analysisHeader(AnalysisKind::colorStats, std::move(assetId), std::move(contentHash),
                            std::move(fingerprint))),
      takes(std::move(takes)), samples(std::move(samples)) {}

ColorStatsAnalysisRecord ColorStatsAnalysisRecord::decode(const JSONReader& in) {
    ColorStatsAnalysisRecord m;
    // The header is read from the same object as the takes, not from a nested member, matching how
    // encode writes it.
    m.header = AnalysisHeader::decode(in);
    in.read("takes", m.takes);
    in.read("samples", m.samples);
    return m;
}

void ColorStatsAnalysisRecord::encode(JSONWriter& out) const {
    // The header's members go into the same object ahead of takes and samples.
    header.encode(out);
    out.write("takes", takes);
    out.write("samples", samples);
}

} // namespace korvel
