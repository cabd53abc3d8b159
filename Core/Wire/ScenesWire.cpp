/*
 * Converts detected scenes into wire records and moves them, along with the scenes analysis
 * record, to and from JSON. Each record is a span plus a score passed through
 * WireNumber::fraction. The analysis record writes its header flat ahead of the scene list.
 */
#include "Core/Wire/ScenesWire.hpp"

namespace korvel {

// The start and end microseconds go into the span as given; only the score is converted.
SceneRecord::SceneRecord(int64_t startUs, int64_t endUs, double score)
    : span{startUs, endUs}, score(WireNumber::fraction(score)) {}

SceneRecord SceneRecord::decode(const JSONReader& in) {
    SceneRecord s;
    in.read("span", s.span);
    in.read("score", s.score);
    return s;
}

void SceneRecord::encode(JSONWriter& out) const {
    out.write("span", span);
    out.write("score", score);
}

// The scene list is moved in whole, so its order and any overlaps are exactly the caller's.
ScenesAnalysisRecord::ScenesAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                                         std::vector<SceneRecord> scenes)
    : header(analysisHeader(AnalysisKind::scenes, std::move(assetId), std::move(contentHash), std::move(fingerprint))),
      scenes(std::move(scenes)) {}

ScenesAnalysisRecord ScenesAnalysisRecord::decode(const JSONReader& in) {
    ScenesAnalysisRecord m;
    // Header fields are read from the same object as scenes, matching encode.
    m.header = AnalysisHeader::decode(in);
    in.read("scenes", m.scenes);
    return m;
}

void ScenesAnalysisRecord::encode(JSONWriter& out) const {
    header.encode(out);
    out.write("scenes", scenes);
}

} // namespace korvel
