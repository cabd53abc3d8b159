/*
 * Builds, reads and writes the frame-scores record: timed samples with an optional face quality
 * and a sharpness, under a shared analysis header. The value constructor rounds; decode and encode
 * move members unchanged.
 */
#include "Core/Wire/FrameScoresWire.hpp"

#include <cmath>

namespace korvel {

namespace {
double nonNegative(double value) {
    if (value <= 0) return 0;
    return std::round(value * 100) / 100;
}
} // namespace

FrameScoreRecord::FrameScoreRecord(int64_t atUs, std::optional<double> faceQuality, double sharpness)
    : atUs(atUs), sharpness(nonNegative(sharpness)) {
    // An absent quality stays null rather than becoming 0.
    if (faceQuality) this->faceQuality = WireNumber::fraction(*faceQuality);
}

FrameScoreRecord FrameScoreRecord::decode(const JSONReader& in) {
    FrameScoreRecord s;
    in.read("atUs", s.atUs);
    in.read("faceQuality", s.faceQuality);
    in.read("sharpness", s.sharpness);
    return s;
}

void FrameScoreRecord::encode(JSONWriter& out) const {
    out.write("atUs", atUs);
    out.write("faceQuality", faceQuality);
    out.write("sharpness", sharpness);
}

FrameScoresAnalysisRecord::FrameScoresAnalysisRecord(std::string assetId, std::string contentHash,
                                                   std::string fingerprint, std::vector<FrameScoreRecord> samples)
    : header(analysisHeader(AnalysisKind::frameScores, std::move(assetId), std::move(contentHash),
                            std::move(fingerprint))),
      samples(std::move(samples)) {}

FrameScoresAnalysisRecord FrameScoresAnalysisRecord::decode(const JSONReader& in) {
    FrameScoresAnalysisRecord m;
    // The header is read from the same object as the samples, matching how encode writes it.
    m.header = AnalysisHeader::decode(in);
    in.read("samples", m.samples);
    return m;
}

void FrameScoresAnalysisRecord::encode(JSONWriter& out) const {
    header.encode(out);
    out.write("samples", samples);
}

} // namespace korvel
