/*
 * Builds matte quality and matte analysis records from meter output and moves them to and from
 * JSON. The quality constructor passes each ratio through WireNumber::fraction and fills the
 * person fields only when the meter produced a person coverage. decode and encode use one key per
 * field in a fixed order. The analysis record writes its header flat into the same object, then
 * its own keys, with quality nested under its key.
 */
#include "Core/Wire/MatteWire.hpp"

namespace korvel {

MatteQualityRecord::MatteQualityRecord(const MatteQualityValues& v)
    : meanCoverage(WireNumber::fraction(v.meanCoverage)), outerRingOpaque(WireNumber::fraction(v.outerRingOpaque)),
      largestAreaDrop(WireNumber::fraction(v.largestAreaDrop)), greenScreen(v.greenScreen) {
    // Everything here hangs on personCoverage: when it is absent, withoutPerson stays disengaged
    // too and v.withoutPerson is ignored, so the constructor never sets one without the other.
    if (v.personCoverage) {
        personCoverage = WireNumber::fraction(*v.personCoverage);
        // emplace engages an empty vector first, so a coverage with no gaps still sends an empty
        // list rather than leaving the key out.
        withoutPerson.emplace();
        withoutPerson->reserve(v.withoutPerson.size());
        // Each span is copied as start and end microseconds without conversion, in the meter's
        // order.
        for (const auto& span : v.withoutPerson) withoutPerson->push_back({span.startUs, span.endUs});
    }
    // peopleSeen does not depend on personCoverage; it is set whenever the meter has a value for
    // it.
    if (v.peopleSeen) peopleSeen = WireNumber::fraction(*v.peopleSeen);
}

MatteQualityRecord MatteQualityRecord::decode(const JSONReader& in) {
    MatteQualityRecord q;
    in.read("meanCoverage", q.meanCoverage);
    in.read("outerRingOpaque", q.outerRingOpaque);
    in.read("largestAreaDrop", q.largestAreaDrop);
    // personCoverage and withoutPerson are read independently, so decoded input can hold one
    // without the other; only the constructor ties them together.
    in.read("personCoverage", q.personCoverage);
    in.read("withoutPerson", q.withoutPerson);
    in.read("peopleSeen", q.peopleSeen);
    in.read("greenScreen", q.greenScreen);
    return q;
}

void MatteQualityRecord::encode(JSONWriter& out) const {
    out.write("meanCoverage", meanCoverage);
    out.write("outerRingOpaque", outerRingOpaque);
    out.write("largestAreaDrop", largestAreaDrop);
    out.write("personCoverage", personCoverage);
    out.write("withoutPerson", withoutPerson);
    out.write("peopleSeen", peopleSeen);
    out.write("greenScreen", greenScreen);
}

// The strings are taken by value and moved in, while quality is turned into its record form by the
// explicit MatteQualityRecord constructor, so the fractions are converted here.
MatteAnalysisRecord::MatteAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                                       std::string path, std::string method, int64_t width, int64_t height,
                                       int64_t frameCount, int64_t durationUs, const MatteQualityValues& quality)
    : header(analysisHeader(AnalysisKind::matte, std::move(assetId), std::move(contentHash), std::move(fingerprint))),
      path(std::move(path)), method(std::move(method)), width(width), height(height), frameCount(frameCount),
      durationUs(durationUs), quality(quality) {}

MatteAnalysisRecord MatteAnalysisRecord::decode(const JSONReader& in) {
    MatteAnalysisRecord m;
    m.header = AnalysisHeader::decode(in);
    in.read("path", m.path);
    in.read("method", m.method);
    in.read("width", m.width);
    in.read("height", m.height);
    in.read("frameCount", m.frameCount);
    in.read("durationUs", m.durationUs);
    // quality is a nested object under its own key, unlike the header, whose fields sit at the top
    // level.
    in.read("quality", m.quality);
    return m;
}

void MatteAnalysisRecord::encode(JSONWriter& out) const {
    header.encode(out);
    out.write("path", path);
    out.write("method", method);
    out.write("width", width);
    out.write("height", height);
    out.write("frameCount", frameCount);
    out.write("durationUs", durationUs);
    out.write("quality", quality);
}

} // namespace korvel
