/*
 * Rates a detected face by weighting its confidence with OpenCV's BRISQUE score of its grey crop.
 * One BRISQUE instance is created on first use and shared under a lock.
 */
#include "Adapters/Vision/FaceQuality.hpp"

#include "Core/Shortage.hpp"
#include "korvel-engine/Jobs.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/quality/qualitybrisque.hpp>

#include <algorithm>
#include <mutex>

namespace korvel::FaceQuality {

namespace {
constexpr const char* modelFile = "/usr/share/opencv4/quality/brisque_model_live.yml";
constexpr const char* rangeFile = "/usr/share/opencv4/quality/brisque_range_live.yml";
} // namespace

std::optional<double> of(const cv::Mat& upright, const DetectedFace& face) {
    const NormalizedBox b = face.box.clamped();
    // The clamped box is scaled to pixels and truncated, then intersected with the picture, so the
    // crop never leaves it.
    cv::Rect crop(static_cast<int>(b.x * upright.cols), static_cast<int>(b.y * upright.rows),
                  static_cast<int>(b.w * upright.cols), static_cast<int>(b.h * upright.rows));
    crop &= cv::Rect(0, 0, upright.cols, upright.rows);
    // BRISQUE needs a few pixels to measure its statistics.
    if (crop.width < 8 || crop.height < 8) return std::nullopt;
    cv::Mat grey;
    cv::cvtColor(upright(crop), grey, cv::COLOR_BGRA2GRAY);
    // The lock covers both the lazy creation and compute(), since one instance serves every
    // thread.
    static std::mutex lock;
    static cv::Ptr<cv::quality::QualityBRISQUE> brisque;
    double score;
    try {
        std::lock_guard g(lock);
        if (!brisque) brisque = cv::quality::QualityBRISQUE::create(modelFile, rangeFile);
        score = brisque->compute(grey)[0];
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw Shortage::failure(Shortage::Kind::memory);
        throw EngineFailure::internalError(std::string("Vision failed on a frame: ") + e.what());
    }
    // Confidence 0.9 with score 30 gives 0.9 × 0.7 = 0.63. A score of 100 or more gives 0, and a
    // negative score leaves the confidence as it was.
    return std::clamp(face.confidence * std::clamp(1 - score / 100, 0.0, 1.0), 0.0, 1.0);
}

} // namespace korvel::FaceQuality
