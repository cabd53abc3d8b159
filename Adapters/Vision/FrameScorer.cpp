/*
 * Samples a video every half second at a 1280-pixel long edge and scores each sample for the best
 * face quality found and for sharpness, then turns the samples into a stored analysis record.
 * analyze walks the frames under the analysis gates, and record copies each sample's time and
 * scores into the record in order.
 */
#include "Adapters/Vision/FrameScorer.hpp"

#include "Adapters/Vision/AnalysisGates.hpp"
#include "Adapters/Vision/FaceDetector.hpp"
#include "Adapters/Vision/FaceQuality.hpp"
#include "Adapters/Vision/FrameWalker.hpp"
#include "Adapters/Vision/UprightImage.hpp"
#include "Core/Analysis/FrameMeasures.hpp"

#include <algorithm>

namespace korvel::FrameScorer {

std::vector<Sample> analyze(const std::filesystem::path& path, SourceLibrary& library, const JobContext& job) {
    return AnalysisGates::run([&] {
        FrameWalker video = FrameWalker::open(path, library);
        std::vector<Sample> samples;
        video.everySample(longEdge, sampleIntervalUs, video.durationUs, job, [&](const VideoFrame& frame, int64_t t) {
            // faceQuality stays empty unless at least one face gets a quality score, while
            // sharpness is set for every sample.
            Sample sample{t, std::nullopt, 0};
            auto faces = FaceDetector::detect(frame, video.orientation);
            if (!faces.empty()) {
                // The upright image is built at most once per frame, only when a face was found,
                // and is shared by all its faces.
                cv::Mat upright = uprightImage(frame, video.orientation);
                for (const auto& face : faces) {
                    // Keeps the best face in the frame: scores of 0.4 and 0.7 leave 0.7, and a
                    // face with no score changes nothing.
                    if (auto q = FaceQuality::of(upright, face))
                        sample.faceQuality = std::max(sample.faceQuality.value_or(0.0), *q);
                }
            }
            sample.sharpness = FrameMeasures::sharpness(frame.bytes(), frame.width, frame.height, frame.bytesPerRow);
            samples.push_back(sample);
        });
        // A cancellation that arrives once the walk has ended still throws here instead of
        // returning the samples.
        Task::checkCancellation();
        return samples;
    });
}

FrameScoresAnalysisRecord record(std::string assetId, std::string contentHash, std::string fingerprint,
                                 std::span<const Sample> samples) {
    std::vector<FrameScoreRecord> models;
    models.reserve(samples.size());
    for (const Sample& s : samples) models.emplace_back(s.atUs, s.faceQuality, s.sharpness);
    return FrameScoresAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint),
                                     std::move(models));
}

} // namespace korvel::FrameScorer
