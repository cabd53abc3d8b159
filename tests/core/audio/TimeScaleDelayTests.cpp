#include "Core/Audio/PCMAudio.hpp"
#include "Core/Audio/PCMSource.hpp"
#include "Core/Audio/TimeScale.hpp"
#include "korvel-engine/Jobs.hpp"
#include "tests/core/audio/TestSignals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

using namespace korvel;
using testsignals::noise;
using testsignals::sine;

namespace {

// The strongest frequency in Hz, by a plain DFT scan around a guess.
double strongestHz(const std::vector<float>& x, double from, double to) {
    double best = 0, bestHz = 0;
    for (double hz = from; hz <= to; hz += 1) {
        std::complex<double> sum;
        for (size_t i = 0; i < x.size(); ++i) sum += static_cast<double>(x[i]) * std::polar(1.0, -2 * M_PI * hz * i / 48000.0);
        if (std::abs(sum) > best) best = std::abs(sum), bestHz = hz;
    }
    return bestHz;
}

// One channel that counts what is read of it.
class CountedReads : public PCMSource {
public:
    explicit CountedReads(std::vector<float> samples) : samples_(std::move(samples)) {}
    int64_t frameCount() const override { return static_cast<int64_t>(samples_.size()); }
    int channelCount() const override { return 1; }
    void read(int, int64_t from, int64_t count, float* out) const override {
        read_ += count;
        std::copy(samples_.begin() + from, samples_.begin() + from + count, out);
    }
    int64_t framesRead() const { return read_; }

private:
    std::vector<float> samples_;
    mutable std::atomic<int64_t> read_{0};
};

} // namespace

// The first frames of a stretch, as a mix takes what lands in its plan, are
// the whole stretch's, bit for bit, on every road (overlap-add at slow and
// fast speeds, resampling of short input or short output, speed 1), and
// reading them takes only about what they are made from.
TEST(TimeScale, AStretchsHeadIsTheWholeStretchsFirstFrames) {
    struct Case {
        int64_t input;
        double speed;
        int64_t frames;
    } cases[] = {{48'000, 0.5, 30'000},  {48'000, 1.7, 5'000},     {48'000, 0.01, 48'000}, {2'000, 0.01, 10'000},
                 {480'000, 300, 1'000},  {480'000, 20, 9'000},     {48'000, 1.0, 1'000},   {48'000, 2.0, 100'000},
                 {48'000, 0.75, 0},      {3, 4.0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + " at " + std::to_string(c.speed) + ", " + std::to_string(c.frames));
        const std::vector<float> x = noise(static_cast<size_t>(c.input), 3);
        const std::vector<float> whole = TimeScale::stretch(x, c.speed);
        const CountedReads input(x);
        const std::vector<float> head = TimeScale::stretch(input, 0, c.speed, c.frames);
        const auto n = std::min<size_t>(whole.size(), static_cast<size_t>(c.frames));
        ASSERT_EQ(head.size(), n);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.begin()));
        // What the head covers of the input, a window around each hop, and
        // what is read ahead for the next ones.
        const double covered = std::min<double>(static_cast<double>(c.input), c.speed * static_cast<double>(n));
        EXPECT_LE(input.framesRead(), 2 * covered + 80'000);
    }
}

// A second of a long source at a tiny speed reads a few windows of it, and
// makes what a longer head starts with.
TEST(TimeScale, ASecondAtATinySpeedReadsOnlyTheStartOfALongSource) {
    // Ten seconds stretched to nearly three hours.
    const std::vector<float> x = noise(480'000, 4);
    const CountedReads input(x);
    const std::vector<float> second = TimeScale::stretch(input, 0, 0.001, 48'000);
    ASSERT_EQ(second.size(), 48'000u);
    EXPECT_LE(input.framesRead(), 80'000);
    const std::vector<float> two = TimeScale::stretch(input, 0, 0.001, 96'000);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), two.begin()));
}

TEST(TimeScale, LengthsFollowTheSpeed) {
    struct Case {
        size_t input;
        double speed;
        size_t output;
    } cases[] = {{48000, 2.0, 24000}, {48000, 0.5, 96000}, {48000, 3.0, 16000}, {1000, 2.0, 500},
                 {5000, 2.0, 2500},   {3, 4.0, 1},         {1, 3.0, 0},         {5, 2.0, 3}};
    for (const auto& c : cases) EXPECT_EQ(TimeScale::stretch(sine(300, 0.5, c.input), c.speed).size(), c.output) << c.input << " " << c.speed;
}

TEST(TimeScale, NormalOrMeaninglessSpeedsReturnTheInput) {
    const auto x = noise(10000, 1);
    for (double speed : {1.0, 0.0, -2.0, std::numeric_limits<double>::quiet_NaN()}) EXPECT_EQ(TimeScale::stretch(x, speed), x);
}

TEST(TimeScale, ConstantStaysConstantAfterTheOpeningWindowEdge) {
    // Only the first window covers the first frames; where its weight is
    // below the floor they stay unnormalised (the very first is exactly 0).
    const auto out = TimeScale::stretch(std::vector<float>(48000, 0.5f), 1.5);
    ASSERT_EQ(out.size(), 32000u);
    EXPECT_EQ(out[0], 0.0f);
    for (size_t i = 0; i < 20; ++i) ASSERT_LT(out[i], 0.01f) << i;
    for (size_t i = 20; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.5f, 1e-5f) << i;
}

TEST(TimeScale, ToneKeepsItsPitch) {
    for (double speed : {0.7, 1.6}) {
        const auto out = TimeScale::stretch(sine(440, 0.5, 48000), speed);
        const std::vector<float> middle(out.begin() + 4800, out.begin() + 4800 + 9600);
        EXPECT_NEAR(strongestHz(middle, 380, 500), 440, 5) << speed;
    }
}

TEST(TimeScale, ResampledInterpolatesLinearly) {
    EXPECT_EQ(TimeScale::resampled({1, 3}, 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(TimeScale::resampled({7}, 4), (std::vector<float>{7, 7, 7, 7}));
    EXPECT_EQ(TimeScale::resampled({}, 2), (std::vector<float>{0, 0}));
}

TEST(TimeScale, SpeedsThatWouldExplodeTheLengthAreRefused) {
    const auto x = noise(48000, 2);
    for (double speed : {1e-6, 1e-300, std::numeric_limits<double>::denorm_min()}) {
        try {
            TimeScale::stretch(x, speed);
            FAIL() << speed;
        } catch (const EngineFailure& failure) {
            EXPECT_EQ(failure.code, -32602);
        }
    }
    EXPECT_TRUE(TimeScale::stretch(x, std::numeric_limits<double>::infinity()).empty());
}
