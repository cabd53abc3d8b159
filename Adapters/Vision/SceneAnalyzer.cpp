/*
 * Finds scene cuts and colour steps by walking every frame at 32 by 18 pixels. Each frame is
 * packed into three bytes per pixel and compared with the frame before it. readFrames makes one
 * such pass. scan serves a result kept in the memo for the file or runs a fresh pass, and analyze
 * opens the file under the analysis gates before scanning. record turns a result into the stored
 * analysis record.
 */
#include "Adapters/Vision/SceneAnalyzer.hpp"

#include "Adapters/Vision/AnalysisGates.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "Core/Analysis/ColorShifts.hpp"

#include <algorithm>
#include <cstdlib>

namespace korvel::SceneAnalyzer {

namespace {
// Progress is reported once every 30 frames rather than once per frame.
constexpr size_t framesPerReport = 30;
} // namespace

double distance(std::span<const uint8_t> previous, std::span<const uint8_t> current) {
    // The first frame meets an empty `previous` and so scores 0.
    if (previous.size() != current.size() || current.empty()) return 0;
    uint64_t sum = 0;
    // Example: previous {0, 255} and current {255, 255} sum to 255, then 255 / 2 / 255 gives 0.5.
    for (size_t i = 0; i < current.size(); ++i) sum += uint64_t(std::abs(int(current[i]) - int(previous[i])));
    return double(sum) / double(current.size()) / 255.0;
}

Result readFrames(const FrameWalker& video, const JobContext& job, const FrameWalker::Beside* beside) {
    std::vector<uint8_t> previous, current;
    std::vector<double> distances, shifts;
    std::vector<int64_t> framePtsUs;
    video.forEachFrame(width, height, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB, job,
                       [&](const VideoFrame& frame, int64_t t) {
                           // The buffer keeps its capacity from frame to frame, so after the first
                           // frame this resize does not reallocate.
                           current.resize(size_t(frame.width * frame.height * 3));
                           uint8_t* out = current.data();
                           for (int64_t y = 0; y < frame.height; ++y) {
                               const uint8_t* row = frame.bgra + y * frame.bytesPerRow;
                               for (int64_t x = 0; x < frame.width; ++x, out += 3) {
                                   // Copies blue, green and red in that order and drops the alpha
                                   // byte of each pixel.
                                   out[0] = row[x * 4];
                                   out[1] = row[x * 4 + 1];
                                   out[2] = row[x * 4 + 2];
                               }
                           }
                           distances.push_back(distance(previous, current));
                           shifts.push_back(ColorShiftDetector::medianShift(previous, current));
                           framePtsUs.push_back(t);
                           // The frame just read becomes `previous`, and the old buffer is reused
                           // for the next frame.
                           std::swap(previous, current);
                           if (framePtsUs.size() % framesPerReport == 0) {
                               job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds,
                                           std::min(video.durationUs, t), video.durationUs});
                           }
                       },
                       {}, {}, beside);
    Result result;
    // The result's duration is the larger of the container's and the last frame's time.
    result.durationUs = std::max(video.durationUs, framePtsUs.empty() ? int64_t{0} : framePtsUs.back());
    result.spans = SceneDetector::scenes(distances, framePtsUs, result.durationUs);
    result.colorSteps = ColorShiftDetector::shiftTimes(shifts, framePtsUs, result.durationUs);
    return result;
}

Result scan(const FrameWalker& video, const JobContext& job, SceneScanMemo& memo, const FrameWalker::Beside* beside) {
    // readFrames runs only on a memo miss, so `beside` receives frames only when a fresh pass is
    // made.
    return memo.result(video.path, [&] { return readFrames(video, job, beside); });
}

Result analyze(const std::filesystem::path& path, SourceLibrary& library, const JobContext& job, SceneScanMemo& memo) {
    return AnalysisGates::run([&] {
        FrameWalker video = FrameWalker::open(path, library);
        return scan(video, job, memo);
    });
}

ScenesAnalysisRecord record(std::string assetId, std::string contentHash, std::string fingerprint, const Result& scan) {
    std::vector<SceneRecord> models;
    models.reserve(scan.spans.size());
    for (const SceneSpan& s : scan.spans) models.emplace_back(s.startUs, s.endUs, s.score);
    return ScenesAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint), std::move(models));
}

} // namespace korvel::SceneAnalyzer
