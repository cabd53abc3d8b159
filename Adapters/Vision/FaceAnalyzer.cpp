#include "Adapters/Vision/FaceAnalyzer.hpp"

#include "Adapters/Vision/AnalysisGates.hpp"
#include "Adapters/Vision/FaceDetector.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "Core/Analysis/SampleGate.hpp"

#include <algorithm>

namespace korvel::FaceAnalyzer {

namespace {

// The times the gate takes of the track's shown times, ahead of decoding.
std::vector<int64_t> gatePicks(const FrameWalker& video) {
    SampleGate gate{sampleIntervalUs, 0};
    std::vector<int64_t> picks;
    for (int64_t t : video.shownTimesUs())
        if (gate.shouldTake(t)) picks.push_back(t);
    return picks;
}

} // namespace

Result analyze(const std::filesystem::path& path, SourceLibrary& library, const JobContext& job, SceneScanMemo& memo) {
    return AnalysisGates::run([&] {
        FrameWalker video = FrameWalker::open(path, library);
        // Per mille of the whole, whether or not the scene pass runs, so
        // that the request's unit does not depend on what is cached.
        const JobContext whole = job.part(0, 1);
        const FrameSize size = frameSize(video.storedSize.width, video.storedSize.height, longEdge);
        // The pictures nothing refers to that the gate won't take are left undecoded.
        const std::vector<int64_t> picks = gatePicks(video);
        auto picked = [&](int64_t t) { return std::binary_search(picks.begin(), picks.end(), t); };
        SampleGate gate{sampleIntervalUs, 0};
        Result result;
        auto detect = [&](const VideoFrame& frame, int64_t t) {
            result.samples.push_back({t, FaceDetector::detect(frame, video.orientation)});
        };
        // A scene pass that runs reads the file for the faces too: each
        // sample read once, decoded for each with its own deblocking.
        bool walked = false;
        const FrameWalker::Beside faces{size.width, size.height, FrameWalker::Transfer::sRGB,
                                        [&](int64_t t) {
                                            walked = true;
                                            return gate.shouldTake(t);
                                        },
                                        detect, true, picked};
        SceneAnalyzer::Result scenes = SceneAnalyzer::scan(video, whole, memo, &faces);
        auto walkAlone = [&](const FrameWalker::Foreseen& foreseen) {
            video.forEachFrame(
                size.width, size.height, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB, whole,
                [&](const VideoFrame& frame, int64_t t) {
                    detect(frame, t);
                    whole.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds,
                                  std::min(t, scenes.durationUs), scenes.durationUs});
                },
                [&](int64_t t) { return gate.shouldTake(t); }, foreseen);
        };
        if (!walked) walkAlone(picked);
        // A picked frame that never came out (a damaged picture) moves the
        // gate's later picks onto frames that may have been left undecoded:
        // then the faces are read again from every frame.
        const bool asPicked = std::equal(result.samples.begin(), result.samples.end(), picks.begin(), picks.end(),
                                         [](const FaceSample& s, int64_t t) { return s.atUs == t; });
        if (!asPicked) {
            result.samples.clear();
            gate = SampleGate{sampleIntervalUs, 0};
            walkAlone({});
        }
        Task::checkCancellation();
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
