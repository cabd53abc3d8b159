#pragma once

#include <cstdint>
#include <vector>

namespace korvel {

// Cross-correlation through libavutil's transforms, for the delay estimator.
namespace FrequencyCorrelation {

// c[k] = Σ reference[i] × delayed[i + k] for k < lags; empty when no
// transform of the needed length can be made.
std::vector<double> of(const std::vector<double>& reference, const std::vector<double>& delayed, int64_t lags);

} // namespace FrequencyCorrelation

} // namespace korvel
