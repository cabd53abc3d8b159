/*
 * Checks DelayEstimator::estimate, driven by FrequencyCorrelation::of, on seeded noise from
 * testsignals. Delayed copies are made by prefixing zeros, so the expected lag is the length of
 * that prefix. The third argument is always at least the lag expected. A silent or empty side must
 * give a result of {0, 0}.
 */
#include "Adapters/Audio/FrequencyCorrelation.hpp"
#include "Core/Audio/DelayEstimator.hpp"
#include "tests/core/audio/TestSignals.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel;
using testsignals::noise;

TEST(DelayEstimator, FindsAKnownShift) {
    const auto reference = noise(48000 * 3, 3);
    // 1000 zero frames ahead of the reference make `delayed` lag it by exactly 1000 frames.
    std::vector<float> delayed(1000, 0.0f);
    delayed.insert(delayed.end(), reference.begin(), reference.end());
    const auto r = DelayEstimator::estimate(reference, delayed, 4800, FrequencyCorrelation::of);
    EXPECT_EQ(r.lagFrames, 1000);
    EXPECT_GT(r.score, 0.99);
    const auto same = DelayEstimator::estimate(reference, reference, 4800, FrequencyCorrelation::of);
    EXPECT_EQ(same.lagFrames, 0);
    EXPECT_NEAR(same.score, 1.0, 1e-9);
}

TEST(DelayEstimator, SilenceMeasuresNothing) {
    const auto x = noise(48000, 4);
    const std::vector<float> silent(48000, 0.0f);
    // A silent reference, a silent delayed signal and an empty reference all give the same zero
    // lag and zero score.
    EXPECT_EQ(DelayEstimator::estimate(silent, x, 100, FrequencyCorrelation::of), (DelayEstimator::Result{0, 0}));
    EXPECT_EQ(DelayEstimator::estimate(x, silent, 100, FrequencyCorrelation::of), (DelayEstimator::Result{0, 0}));
    EXPECT_EQ(DelayEstimator::estimate({}, x, 100, FrequencyCorrelation::of), (DelayEstimator::Result{0, 0}));
}

TEST(DelayEstimator, CorrelatesTheLoudestEightSeconds) {
    // 20 s, loud from second 7 to 15: only that stretch is correlated, so a
    // delayed copy that differs outside it still measures cleanly.
    auto reference = noise(48000 * 20, 5);
    // Everything outside seconds 7 to 15 is scaled by 0.01, so the loud stretch is exactly 8 s of
    // 20.
    for (size_t i = 0; i < reference.size(); ++i)
        if (i < 48000 * 7 || i >= 48000 * 15) reference[i] *= 0.01f;
    std::vector<float> delayed(480, 0.0f);
    delayed.insert(delayed.end(), reference.begin(), reference.end());
    // The zeroed first 6 s end before second 7 of the reference, even after the 480-frame shift,
    // so the damage stays outside the loud stretch.
    for (size_t i = 0; i < 48000 * 6; ++i) delayed[i] = 0; // damage outside the window
    const auto r = DelayEstimator::estimate(reference, delayed, 2000, FrequencyCorrelation::of);
    EXPECT_EQ(r.lagFrames, 480);
    EXPECT_GT(r.score, 0.99);
    // Exactly 8 s is used whole from the start.
    const auto exact = noise(384000, 6);
    std::vector<float> shifted(7, 0.0f);
    shifted.insert(shifted.end(), exact.begin(), exact.end());
    EXPECT_EQ(DelayEstimator::estimate(exact, shifted, 100, FrequencyCorrelation::of).lagFrames, 7);
}

TEST(DelayEstimator, LongLagsUseTransformsBeyondTheDirectLength) {
    // 8 s plus 20 000 frames of lag needs a 2^19-point transform.
    const auto reference = noise(384000, 7);
    std::vector<float> delayed(12345, 0.0f);
    delayed.insert(delayed.end(), reference.begin(), reference.end());
    // The bound of 20000 covers the 12345-frame lag.
    const auto r = DelayEstimator::estimate(reference, delayed, 20000, FrequencyCorrelation::of);
    EXPECT_EQ(r.lagFrames, 12345);
    EXPECT_GT(r.score, 0.95);
}
