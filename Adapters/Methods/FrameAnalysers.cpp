/*
 * Supplies the real frame analysers and sends each frame-road analysis kind to its analyser and
 * record converter. frameKinds is a fixed table that measured() searches in order; each entry runs
 * one analyser pass and encodes the result, tagged with the record's ids, as JSON.
 */
#include "Adapters/Methods/FrameAnalysers.hpp"

#include "Adapters/Methods/AnalysisWire.hpp"

namespace korvel {

// Points at the static analysers; tests build their own FrameAnalysers instead.
FrameAnalysers FrameAnalysers::real() {
    FrameAnalysers a;
    a.scenes = &SceneAnalyzer::analyze;
    a.color = &ColorAnalyzer::measure;
    a.faces = &FaceAnalyzer::analyze;
    a.frameScores = &FrameScorer::analyze;
    a.textRegions = &TextRegionFinder::analyze;
    return a;
}

namespace {
using Path = FrameAnalysers::Path;
using Record = FrameAnalysers::Record;

// Each kind of the frames road: its analyser, and the record made of what it found.
struct FrameKind {
    AnalysisKind kind;
    // Captureless lambdas convert to this function pointer, which lets the table be constexpr.
    JSONValue (*measure)(const FrameAnalysers&, const Path&, const JobContext&, SceneScanMemo&, const Record&);
};

constexpr FrameKind frameKinds[]{
    {AnalysisKind::faces,
     [](const FrameAnalysers& a, const Path& path, const JobContext& job, SceneScanMemo& memo, const Record& r) {
         return encoding(AnalysisWire::faces(r.assetId, r.contentHash, r.fingerprint, a.faces(path, job, memo)));
     }},
    {AnalysisKind::scenes,
     [](const FrameAnalysers& a, const Path& path, const JobContext& job, SceneScanMemo& memo, const Record& r) {
         // Only the spans of the scene scan go into the record.
         const auto scan = a.scenes(path, job, memo);
         return encoding(AnalysisWire::scenes(r.assetId, r.contentHash, r.fingerprint, scan.spans));
     }},
    {AnalysisKind::colorStats,
     [](const FrameAnalysers& a, const Path& path, const JobContext& job, SceneScanMemo& memo, const Record& r) {
         return encoding(AnalysisWire::colorStats(r.assetId, r.contentHash, r.fingerprint, a.color(path, job, memo)));
     }},
    {AnalysisKind::frameScores,
     [](const FrameAnalysers& a, const Path& path, const JobContext& job, SceneScanMemo&, const Record& r) {
         return encoding(AnalysisWire::frameScores(r.assetId, r.contentHash, r.fingerprint, a.frameScores(path, job)));
     }},
    {AnalysisKind::textRegions,
     [](const FrameAnalysers& a, const Path& path, const JobContext& job, SceneScanMemo&, const Record& r) {
         return encoding(AnalysisWire::textRegions(r.assetId, r.contentHash, r.fingerprint, a.textRegions(path, job)));
     }},
};
} // namespace

JSONValue FrameAnalysers::measured(AnalysisKind kind, const Path& path, const JobContext& job, SceneScanMemo& memo,
                                   const Record& record) const {
    for (const FrameKind& entry : frameKinds)
        if (entry.kind == kind) return entry.measure(*this, path, job, memo, record);
    // Any kind missing from frameKinds ends here as an internal error naming it.
    throw EngineFailure::internalError("The " + std::string(rawValue(kind)) + " analysis has no frame analyser.");
}

} // namespace korvel
