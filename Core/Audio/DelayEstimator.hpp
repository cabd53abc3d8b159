#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace korvel {

// How many frames one signal lags another, by cross-correlation over the
// loudest 8 s.
namespace DelayEstimator {

// c[k] = Σ reference[i] × delayed[i + k] for k < lags; empty when it can't be
// computed. The adapters correlate in the frequency domain.
using CrossCorrelation = std::function<std::vector<double>(const std::vector<double>& reference,
                                                           const std::vector<double>& delayed, int64_t lags)>;

struct Result {
    int64_t lagFrames = 0;
    // Normalised correlation at that lag, at most 1; 0 when nothing could be measured.
    double score = 0;

    bool operator==(const Result&) const = default;
};

Result estimate(const std::vector<float>& reference, const std::vector<float>& delayed, int64_t maximumLagFrames,
                const CrossCorrelation& crossCorrelation);

} // namespace DelayEstimator

} // namespace korvel
