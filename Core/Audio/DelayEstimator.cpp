/*
 * Finds how many frames `delayed` lags `reference`. It picks the loudest whole-second-aligned 8 s
 * stretch of the reference, takes the delayed signal from the same start but extended by the
 * maximum lag, and hands both to the injected cross-correlation for lags 0 through maxLag. The lag
 * with the largest absolute correlation wins, and its score is that value divided by the root of
 * both excerpts' energies, capped at 1. Empty, silent or non-overlapping input returns lag 0 with
 * score 0.
 */
#include "Core/Audio/DelayEstimator.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::DelayEstimator {

namespace {

// At 48,000 frames a second this is 8 whole seconds, so `span` below is 8.
constexpr int64_t excerptFrames = 384'000; // 8 s
constexpr int64_t secondFrames = 48'000;

} // namespace

Result estimate(const std::vector<float>& reference, const std::vector<float>& delayed, int64_t maximumLagFrames,
                const CrossCorrelation& crossCorrelation) {
    // A negative maximum clamps to 0, so only lag 0 is tried.
    const int64_t maxLag = std::max<int64_t>(0, maximumLagFrames);
    const int64_t referenceLength = static_cast<int64_t>(reference.size());
    const int64_t delayedLength = static_cast<int64_t>(delayed.size());

    // The loudest second-aligned 8 s correlate most reliably; one pass gives
    // the energy of every second, and each window sums eight of them.
    int64_t a = 0;
    if (referenceLength > excerptFrames) {
        // A trailing partial second is ignored: 500,000 frames give 10 seconds and windows
        // starting at seconds 0, 1 and 2.
        const int64_t seconds = referenceLength / secondFrames;
        std::vector<double> energy(static_cast<size_t>(seconds), 0.0);
        for (int64_t s = 0; s < seconds; ++s) {
            double sum = 0;
            for (int64_t i = s * secondFrames; i < (s + 1) * secondFrames; ++i) {
                const double v = reference[static_cast<size_t>(i)];
                sum += v * v;
            }
            energy[static_cast<size_t>(s)] = sum;
        }
        constexpr int64_t span = excerptFrames / secondFrames;
        // Starting below any possible sum makes even an all-silent reference pick window 0; the
        // strict comparison keeps the earliest of equally loud windows.
        double loudest = -1;
        for (int64_t s = 0; s + span <= seconds; ++s) {
            double sum = 0;
            for (int64_t k = s; k < s + span; ++k) sum += energy[static_cast<size_t>(k)];
            if (sum > loudest) {
                loudest = sum;
                a = s * secondFrames;
            }
        }
    }
    const int64_t end = std::min(a + excerptFrames, referenceLength);
    // Returns nothing measured when the excerpt is empty or the delayed signal ends before it
    // starts.
    if (a >= end || a >= delayedLength) return {0, 0};

    std::vector<double> r(reference.begin() + a, reference.begin() + end);
    // The delayed excerpt runs up to maxLag frames past the reference's, so every lag has
    // partners, cut short at the delayed signal's end.
    const int64_t delayedEnd = std::min(end + maxLag, delayedLength);
    std::vector<double> d(delayed.begin() + a, delayed.begin() + delayedEnd);
    double energyR = 0, energyD = 0;
    for (double v : r) energyR += v * v;
    for (double v : d) energyD += v * v;
    // The negated test also returns on NaN energy.
    if (!(energyR > 0) || !(energyD > 0)) return {0, 0};

    // maxLag + 1 lags covers 0 through maxLag inclusive.
    const std::vector<double> c = crossCorrelation(r, d, maxLag + 1);
    if (c.empty()) return {0, 0};
    int64_t lag = 0;
    for (int64_t k = 1; k < static_cast<int64_t>(c.size()); ++k)
        if (std::fabs(c[static_cast<size_t>(k)]) > std::fabs(c[static_cast<size_t>(lag)])) lag = k;
    const double score = std::min(1.0, std::fabs(c[static_cast<size_t>(lag)]) / std::sqrt(energyR * energyD));
    return {lag, score};
}

} // namespace korvel::DelayEstimator
