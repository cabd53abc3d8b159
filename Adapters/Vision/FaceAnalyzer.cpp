/*
 * Finds the faces of a video every 200 ms and builds face tracks that break at scene cuts. It runs
 * under the analysis gates: the scene scan first (or its memo), then sampled detection at a
 * 1280-pixel long edge. record() turns the samples and tracks into their wire records.
 */
#include "Adapters/Vision/FaceAnalyzer.hpp"

#include "Adapters/Vision/AnalysisGates.hpp"
#include "Adapters/Vision/FaceDetector.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"

#include <algorithm>

namespace korvel::FaceAnalyzer {

Result analyze(const std::filesystem::path& path, SourceLibrary& library, const JobContext& job, SceneScanMemo& memo) {
    return AnalysisGates::run([&] {
        FrameWalker video = FrameWalker::open(path, library);
        // Per mille of the whole, whether or not the scene pass runs first,
        // so that the request's unit does not depend on what is cached.
        const double sceneShare = memo.known(path).has_value() ? 0.0 : 0.6;
        // Without a memoised scene scan, 60% of the progress goes to the scan.
        JobContext scenePart = job.part(0, sceneShare);
        JobContext ownPart = job.part(sceneShare, 1);
        SceneAnalyzer::Result scenes = SceneAnalyzer::scan(video, scenePart, memo);
        Result result;
        // Frames are sampled up to the scanned duration, each detected on its stored picture
        // turned upright by the video's orientation.
        video.everySample(longEdge, sampleIntervalUs, scenes.durationUs, ownPart, [&](const VideoFrame& frame, int64_t t) {
            result.samples.push_back({t, FaceDetector::detect(frame, video.orientation)});
        });
        Task::checkCancellation();
        // Every scene's start except the first is a cut, so a single-scene video yields no cuts.
        std::vector<int64_t> cuts;
        for (size_t i = 1; i < scenes.spans.size(); ++i) cuts.push_back(scenes.spans[i].startUs);
        result.tracks = FaceTracker::tracks(result.samples, scenes.durationUs, cuts);
        result.durationUs = scenes.durationUs;
        return result;
    });
}

FacesAnalysisRecord record(std::string assetId, std::string contentHash, std::string fingerprint, const Result& result) {
    auto rect = [](const NormalizedBox& box) { return RectRecord::of(box.x, box.y, box.w, box.h); };
    std::vector<FaceSampleRecord> samples;
    samples.reserve(result.samples.size());
    for (const FaceSample& s : result.samples) {
        FaceSampleRecord model{s.atUs, {}};
        model.faces.reserve(s.faces.size());
        // Confidence is written as a wire fraction, beside the box's rectangle.
        for (const DetectedFace& f : s.faces) model.faces.push_back({rect(f.box), WireNumber::fraction(f.confidence)});
        samples.push_back(std::move(model));
    }
    std::vector<FaceTrackRecord> tracks;
    tracks.reserve(result.tracks.size());
    for (const FaceTrackSpan& t : result.tracks) {
        FaceTrackRecord model{{t.startUs, t.endUs}, {}};
        model.samples.reserve(t.samples.size());
        for (const FaceTrackSample& s : t.samples) model.samples.push_back({s.atUs, rect(s.box), s.detected});
        tracks.push_back(std::move(model));
    }
    return FacesAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint), std::move(samples),
                               std::move(tracks));
}

} // namespace korvel::FaceAnalyzer
