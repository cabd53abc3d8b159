/*
 * Turns thumbnail differences into take boundaries. medianShift scores each pair of consecutive
 * frames. shiftTimes keeps the frames whose score reaches stepShift and that lie far enough from
 * the previous kept frame and from the end. takes splits scene spans at those times. A separate
 * helper reduces per-name measurement lists to medians.
 */
#include "Core/Analysis/ColorShifts.hpp"

#include <algorithm>
#include <cstdlib>

namespace korvel {

double ColorShiftDetector::medianShift(std::span<const uint8_t> previous, std::span<const uint8_t> current) {
    // Inputs of two bytes or fewer, or inputs of differing sizes, count as no shift.
    if (previous.size() <= 2 || current.size() <= 2 || previous.size() != current.size()) return 0;
    std::vector<int> differences;
    differences.reserve(current.size() / 3 + 1);
    int largest = 0;
    for (size_t c = 0; c < 3; ++c) {
        differences.clear();
        for (size_t k = c; k < current.size(); k += 3) differences.push_back(int(current[k]) - int(previous[k]));
        auto middle = differences.begin() + static_cast<ptrdiff_t>(differences.size() / 2);
        // nth_element puts at the middle index the value a full sort would put there: the upper
        // median for even counts, found without sorting the whole channel.
        std::nth_element(differences.begin(), middle, differences.end());
        largest = std::max(largest, std::abs(*middle));
    }
    return largest / 255.0;
}

std::vector<int64_t> ColorShiftDetector::shiftTimes(std::span<const double> shifts, std::span<const int64_t> framePtsUs,
                                              int64_t durationUs) {
    size_t n = std::min(shifts.size(), framePtsUs.size());
    std::vector<int64_t> out;
    if (n < 2) return out;
    // Starting at time zero keeps out any shift within spacingUs of the clip's start. Frame 0 has
    // no predecessor, so it is never a candidate.
    int64_t last = 0;
    for (size_t i = 1; i < n; ++i) {
        int64_t t = framePtsUs[i];
        if (shifts[i] >= stepShift && t - last >= spacingUs && durationUs - t >= spacingUs) {
            out.push_back(t);
            last = t;
        }
    }
    return out;
}

std::vector<SceneSpan> ColorShiftDetector::takes(std::span<const SceneSpan> scenes, std::span<const int64_t> steps) {
    std::vector<SceneSpan> out;
    for (const SceneSpan& scene : scenes) {
        int64_t start = scene.startUs;
        double score = scene.score;
        for (int64_t step : steps) {
            if (step - start >= spacingUs && scene.endUs - step >= spacingUs) {
                // Only the first piece of a cut scene keeps the scene's score; every later piece
                // scores 1.
                out.push_back({start, step, score});
                start = step;
                score = 1.0;
            }
        }
        out.push_back({start, scene.endUs, score});
    }
    return out;
}

std::map<std::string, double> ColorTakeSummary::medians(const std::map<std::string, std::vector<double>>& values,
                                                        int64_t samples) {
    std::map<std::string, double> out;
    for (const auto& [name, list] : values) {
        // A name is kept only when more than half the samples measured it: 5 of 10 is dropped, 6
        // of 10 is kept.
        if (list.empty() || 2 * static_cast<int64_t>(list.size()) <= samples) continue;
        std::vector<double> sorted = list;
        std::sort(sorted.begin(), sorted.end());
        out[name] = sorted[sorted.size() / 2];
    }
    return out;
}

} // namespace korvel
