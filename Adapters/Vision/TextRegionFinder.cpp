/*
 * Finds lines of visible text in frames sampled once a second. Each frame is turned upright and
 * shrunk for a detection model, whose probability map is thresholded into blobs that become line
 * boxes. Each box is scaled back up, cut from the full-size frame and scored by a recognition
 * model. Lines scoring under 0.5 are dropped; the rest are kept as fractions of the frame with
 * that score. Both models come from OnnxModel::shared, so their sessions persist between calls.
 */
#include "Adapters/Vision/TextRegionFinder.hpp"

#include "Adapters/Vision/AnalysisGates.hpp"
#include "Adapters/Vision/OnnxModel.hpp"
#include "Adapters/Vision/FrameWalker.hpp"
#include "Adapters/Vision/UprightImage.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace korvel::TextRegionFinder {

namespace {

// Prefix of every runtime error raised by either model.
constexpr const char* failure = "Vision failed on a frame: ";
// The line detector reads the picture at most this long, in steps of 32.
constexpr int detectorSide = 640;
// A map pixel counts as text above this probability.
constexpr float textProbability = 0.3f;
// A blob is kept only if its mean probability reaches this.
constexpr float boxScore = 0.6f;
// Controls how far a kept blob is grown back out; see the grow step below.
constexpr double unclipRatio = 1.5;
// Every line is resized to this height for the recogniser, and to at most recogniserWidest in
// width.
constexpr int recogniserHeight = 48;
constexpr int recogniserWidest = 320;
constexpr double lowestConfidence = 0.5;

// The picture as the models want it: channels first, normalised per channel.
OnnxModel::Tensor planar(const cv::Mat& bgr, const float mean[3], const float scale[3]) {
    // The tensor is laid out as channel, row, column. In a 4 by 5 image, channel 1 at row 1,
    // column 2 sits at index 1*20 + 1*5 + 2 = 27.
    OnnxModel::Tensor t{{1, 3, bgr.rows, bgr.cols}, std::vector<float>(size_t(3 * bgr.rows * bgr.cols))};
    const size_t plane = size_t(bgr.rows) * size_t(bgr.cols);
    for (int y = 0; y < bgr.rows; ++y) {
        const uint8_t* row = bgr.ptr<uint8_t>(y);
        for (int x = 0; x < bgr.cols; ++x)
            for (int c = 0; c < 3; ++c)
                t.values[size_t(c) * plane + size_t(y) * size_t(bgr.cols) + size_t(x)] = (row[x * 3 + c] / 255.0f - mean[c]) * scale[c];
    }
    return t;
}

// The top candidate's confidence: the mean probability of the characters a
// greedy CTC decoding keeps; nothing when it keeps none.
std::optional<double> recognise(const cv::Mat& bgr, const cv::Rect& box) {
    // The box is cut to the frame first; anything thinner than 2 pixels after the cut is skipped.
    cv::Rect inside = box & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (inside.width < 2 || inside.height < 2) return std::nullopt;
    // The width keeps the box's aspect at height 48: a 200 by 40 box gives 240, while a 1000 by 20
    // box gives 2400, which is cut to 320. The width is never below 8.
    const int width = std::clamp(static_cast<int>(std::ceil(recogniserHeight * double(inside.width) / inside.height)), 8,
                                 recogniserWidest);
    cv::Mat line;
    cv::resize(bgr(inside), line, cv::Size(width, recogniserHeight), 0, 0, cv::INTER_AREA);
    // Maps bytes 0..255 onto -1..1.
    static const float mean[3] = {0.5f, 0.5f, 0.5f}, scale[3] = {2, 2, 2};
    auto outputs = OnnxModel::shared("ch_PP-OCRv4_rec_infer.onnx", failure).run(planar(line, mean, scale));
    // The output is read as [batch, steps, classes].
    if (outputs.empty() || outputs[0].shape.size() != 3) return std::nullopt;
    const auto& p = outputs[0];
    const size_t steps = size_t(p.shape[1]), classes = size_t(p.shape[2]);
    double sum = 0;
    int kept = 0;
    size_t previous = 0;
    for (size_t s = 0; s < steps; ++s) {
        const float* row = &p.values[s * classes];
        size_t best = size_t(std::max_element(row, row + classes) - row);
        // Class 0 is treated as blank, and a class repeated on consecutive steps counts once. For
        // the best-class sequence 0, 5, 5, 0, 5, two characters are kept: at steps 1 and 4.
        if (best != 0 && best != previous) {
            sum += row[best];
            ++kept;
        }
        previous = best;
    }
    if (kept == 0) return std::nullopt;
    return sum / kept;
}

std::vector<Region> regionsOf(const cv::Mat& upright) {
    cv::Mat bgr;
    cv::cvtColor(upright, bgr, cv::COLOR_BGRA2BGR);
    // The frame is only ever shrunk. Example: 1280 by 720 gives a scale of 0.5, so 640 wide, and
    // 360 / 32 = 11.25 rounds to 11, giving 352 high.
    const double scale = std::min(1.0, double(detectorSide) / std::max(bgr.cols, bgr.rows));
    // Each side is rounded to the nearest multiple of 32, and is at least 32.
    auto side = [&](int v) { return std::max(32, static_cast<int>(std::lround(v * scale / 32)) * 32); };
    cv::Mat small;
    cv::resize(bgr, small, cv::Size(side(bgr.cols), side(bgr.rows)), 0, 0, cv::INTER_AREA);
    static const float mean[3] = {0.485f, 0.456f, 0.406f}, scaleOf[3] = {1 / 0.229f, 1 / 0.224f, 1 / 0.225f};
    auto outputs = OnnxModel::shared("ch_PP-OCRv4_det_infer.onnx", failure).run(planar(small, mean, scaleOf));
    std::vector<Region> regions;
    if (outputs.empty() || outputs[0].shape.size() != 4) return regions;
    const auto& map = outputs[0];
    // Dimensions 2 and 3 of the output are the map's height and width.
    const int mh = static_cast<int>(map.shape[2]), mw = static_cast<int>(map.shape[3]);
    // Wraps the output's memory without copying it; the wrapper stays valid while `outputs` lives.
    cv::Mat probability(mh, mw, CV_32F, const_cast<float*>(map.values.data()));
    // The comparison yields an 8-bit mask of 255 and 0.
    cv::Mat mask = probability > textProbability;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    // Lines top to bottom, then left to right, as a reader meets them.
    std::vector<cv::Rect> lines;
    for (const auto& contour : contours) {
        cv::Rect r = cv::boundingRect(contour);
        // Blobs thinner than 3 map pixels are dropped.
        if (std::min(r.width, r.height) < 3) continue;
        cv::Mat inside = cv::Mat::zeros(r.size(), CV_8U);
        std::vector<std::vector<cv::Point>> shifted{contour};
        for (auto& p : shifted[0]) p -= r.tl();
        // The contour is filled into a mask shifted to the box's origin, so the mean below covers
        // the blob itself rather than its whole bounding box.
        cv::fillPoly(inside, shifted, 255);
        if (cv::mean(probability(r), inside)[0] < boxScore) continue;
        // Grow the shrunken text kernel back to the line's own size.
        double area = cv::contourArea(contour), length = cv::arcLength(contour, true);
        // The box grows by area times 1.5 over perimeter on each side: a 100 by 10 blob has area
        // 1000 and length 220, so 1500 / 220 rounds to 7.
        int grow = length > 0 ? static_cast<int>(std::lround(area * unclipRatio / length)) : 0;
        r.x -= grow, r.y -= grow, r.width += 2 * grow, r.height += 2 * grow;
        // Growth can push the box past the map's edges, so it is cut back to the map.
        r &= cv::Rect(0, 0, mw, mh);
        if (r.width > 0 && r.height > 0) lines.push_back(r);
    }
    std::sort(lines.begin(), lines.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    // Factors from map pixels to full-size pixels. Origins are truncated and sizes rounded up, so
    // the crop covers the whole line.
    const double sx = double(bgr.cols) / mw, sy = double(bgr.rows) / mh;
    for (const cv::Rect& r : lines) {
        cv::Rect full(static_cast<int>(r.x * sx), static_cast<int>(r.y * sy), static_cast<int>(std::ceil(r.width * sx)),
                      static_cast<int>(std::ceil(r.height * sy)));
        auto confidence = recognise(bgr, full);
        if (!confidence || *confidence < lowestConfidence) continue;
        // Dividing by the map's size gives the box as fractions of the frame.
        NormalizedBox box{double(r.x) / mw, double(r.y) / mh, double(r.width) / mw, double(r.height) / mh};
        regions.push_back({box.clamped(), *confidence});
    }
    return regions;
}

} // namespace

std::vector<Sample> analyze(const std::filesystem::path& path, SourceLibrary& library, const JobContext& job) {
    return AnalysisGates::run([&] {
        FrameWalker video = FrameWalker::open(path, library);
        std::vector<Sample> samples;
        // Frames are sampled once a second with the long edge at 1280, up to the stated duration.
        video.everySample(longEdge, sampleIntervalUs, video.durationUs, job, [&](const VideoFrame& frame, int64_t t) {
            samples.push_back({t, regionsOf(uprightImage(frame, video.orientation))});
        });
        // Cancellation is checked before the samples are returned.
        Task::checkCancellation();
        return samples;
    });
}

TextRegionsAnalysisRecord record(std::string assetId, std::string contentHash, std::string fingerprint,
                                 std::span<const Sample> found) {
    std::vector<TextRegionSampleRecord> samples;
    samples.reserve(found.size());
    for (const Sample& s : found) {
        TextRegionSampleRecord model{s.atUs, {}};
        model.regions.reserve(s.regions.size());
        for (const Region& r : s.regions) {
            // Cut to the frame again before storing, whatever the boxes held.
            const NormalizedBox cut = r.box.clamped();
            model.regions.emplace_back(cut.x, cut.y, cut.w, cut.h, r.confidence);
        }
        samples.push_back(std::move(model));
    }
    return TextRegionsAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint),
                                     std::move(samples));
}

} // namespace korvel::TextRegionFinder
