/*
 * Turns what the frame analysers found into wire records, each tagged with the asset id, content
 * hash and fingerprint, which are moved into the record. Every converter reserves its vectors to
 * the input's size and copies entries in input order, so a record keeps the analyser's order of
 * spans, samples and tracks. Face boxes go through the shared rect helper unchanged, while
 * text-region boxes are first cut to the frame.
 */
#include "Adapters/Methods/AnalysisWire.hpp"

namespace korvel::AnalysisWire {

namespace {
// Carries the normalised box's four numbers unchanged; RectRecord::of shapes them for the wire.
RectRecord rect(const NormalizedBox& box) { return RectRecord::of(box.x, box.y, box.w, box.h); }
MeanRgbRecord rgb(const ColorAnalyzer::RGB& c) { return MeanRgbRecord(c.r, c.g, c.b); }
} // namespace

ScenesAnalysisRecord scenes(std::string assetId, std::string contentHash, std::string fingerprint,
                           std::span<const SceneSpan> spans) {
    std::vector<SceneRecord> models;
    models.reserve(spans.size());
    // One SceneRecord per span, with its start, end and score as found.
    for (const SceneSpan& s : spans) models.emplace_back(s.startUs, s.endUs, s.score);
    return ScenesAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint), std::move(models));
}

FacesAnalysisRecord faces(std::string assetId, std::string contentHash, std::string fingerprint,
                         const FaceAnalyzer::Result& result) {
    std::vector<FaceSampleRecord> samples;
    samples.reserve(result.samples.size());
    for (const FaceSample& s : result.samples) {
        // The faces start empty and are filled below, one record per detected face.
        FaceSampleRecord model{s.atUs, {}};
        model.faces.reserve(s.faces.size());
        // Only the confidence goes through WireNumber::fraction; the box numbers pass as they are.
        for (const DetectedFace& f : s.faces) model.faces.push_back({rect(f.box), WireNumber::fraction(f.confidence)});
        samples.push_back(std::move(model));
    }
    std::vector<FaceTrackRecord> tracks;
    tracks.reserve(result.tracks.size());
    for (const FaceTrackSpan& t : result.tracks) {
        // A track keeps its span and its own samples, each with its box and the detected flag as
        // the track gave it.
        FaceTrackRecord model{{t.startUs, t.endUs}, {}};
        model.samples.reserve(t.samples.size());
        for (const FaceTrackSample& s : t.samples) model.samples.push_back({s.atUs, rect(s.box), s.detected});
        tracks.push_back(std::move(model));
    }
    return FacesAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint), std::move(samples),
                              std::move(tracks));
}

FrameScoresAnalysisRecord frameScores(std::string assetId, std::string contentHash, std::string fingerprint,
                                     std::span<const FrameScorer::Sample> samples) {
    std::vector<FrameScoreRecord> models;
    models.reserve(samples.size());
    // Face quality and sharpness are copied as given, one record per sample time.
    for (const FrameScorer::Sample& s : samples) models.emplace_back(s.atUs, s.faceQuality, s.sharpness);
    return FrameScoresAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint),
                                    std::move(models));
}

ColorStatsAnalysisRecord colorStats(std::string assetId, std::string contentHash, std::string fingerprint,
                                   const ColorAnalyzer::Measured& measured) {
    std::vector<ColorTakeRecord> takes;
    takes.reserve(measured.takes.size());
    for (const ColorAnalyzer::Take& t : measured.takes) {
        std::optional<MeanRgbRecord> bright;
        // A take's bright colour is optional: when the analyser found none, the record gets none
        // rather than a zero colour.
        if (t.brightRgb) bright = rgb(*t.brightRgb);
        // Each take keeps its span, mean colour, optional bright colour, the three luma
        // percentiles, its luma layout and its automatic adjustments, in that order.
        takes.emplace_back(SpanRecord{t.startUs, t.endUs}, rgb(t.meanRgb), bright, t.lumaP05, t.lumaP50, t.lumaP95,
                           t.lumaLayout, t.autoAdjustments);
    }
    std::vector<ColorSampleRecord> samples;
    samples.reserve(measured.samples.size());
    // The per-time colour samples follow the takes as a separate list.
    for (const ColorAnalyzer::Sample& s : measured.samples) samples.push_back({s.atUs, rgb(s.rgb)});
    return ColorStatsAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint),
                                   std::move(takes), std::move(samples));
}

TextRegionsAnalysisRecord textRegions(std::string assetId, std::string contentHash, std::string fingerprint,
                                     std::span<const TextRegionFinder::Sample> found) {
    std::vector<TextRegionSampleRecord> samples;
    samples.reserve(found.size());
    for (const TextRegionFinder::Sample& s : found) {
        TextRegionSampleRecord model{s.atUs, {}};
        model.regions.reserve(s.regions.size());
        for (const TextRegionFinder::Region& r : s.regions) {
            // Cut to the frame with NormalizedBox::clamped before the record takes its numbers, so
            // no region on the wire reaches past the frame's edges.
            const NormalizedBox cut = r.box.clamped();
            model.regions.emplace_back(cut.x, cut.y, cut.w, cut.h, r.confidence);
        }
        samples.push_back(std::move(model));
    }
    return TextRegionsAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint),
                                    std::move(samples));
}

} // namespace korvel::AnalysisWire
