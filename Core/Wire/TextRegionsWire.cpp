/*
 * Builds text region records from a box and a confidence, then moves them, the per-time samples
 * that group them and the text regions analysis record to and from JSON. The box comes from
 * RectRecord::of and the confidence passes through WireNumber::fraction. Samples stay in the order
 * the caller gives them, and the analysis record writes its header flat before the samples.
 */
#include "Core/Wire/TextRegionsWire.hpp"

namespace korvel {

// x, y, w and h go to RectRecord::of as one box; confidence goes through WireNumber::fraction.
TextRegionRecord::TextRegionRecord(double x, double y, double w, double h, double confidence)
    : box(RectRecord::of(x, y, w, h)), confidence(WireNumber::fraction(confidence)) {}

TextRegionRecord TextRegionRecord::decode(const JSONReader& in) {
    TextRegionRecord r;
    in.read("box", r.box);
    in.read("confidence", r.confidence);
    return r;
}

void TextRegionRecord::encode(JSONWriter& out) const {
    out.write("box", box);
    out.write("confidence", confidence);
}

// A sample has no converting constructor; it is filled directly or by decode.
TextRegionSampleRecord TextRegionSampleRecord::decode(const JSONReader& in) {
    TextRegionSampleRecord s;
    in.read("atUs", s.atUs);
    in.read("regions", s.regions);
    return s;
}

void TextRegionSampleRecord::encode(JSONWriter& out) const {
    out.write("atUs", atUs);
    out.write("regions", regions);
}

// The sample list is moved in whole, so its order is the caller's.
TextRegionsAnalysisRecord::TextRegionsAnalysisRecord(std::string assetId, std::string contentHash,
                                                   std::string fingerprint, std::vector<TextRegionSampleRecord> samples)
    : header(analysisHeader(AnalysisKind::textRegions, std::move(assetId), std::move(contentHash),
                            std::move(fingerprint))),
      samples(std::move(samples)) {}

TextRegionsAnalysisRecord TextRegionsAnalysisRecord::decode(const JSONReader& in) {
    TextRegionsAnalysisRecord m;
    // Header fields share the top-level object with samples, matching encode.
    m.header = AnalysisHeader::decode(in);
    in.read("samples", m.samples);
    return m;
}

void TextRegionsAnalysisRecord::encode(JSONWriter& out) const {
    header.encode(out);
    out.write("samples", samples);
}

} // namespace korvel
