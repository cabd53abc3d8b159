/*
 * Checks HearingWindows::ends, which cuts a sound into windows of at most a given number of
 * samples and returns the sample index where each one ends. clip builds test sounds from stretches
 * of seeded noise and exact zeros, so every run sees the same samples. A window ends in the middle
 * of the longest pause in its second half, taking the later one on a tie, and otherwise ends at
 * its full length. The last window ends at the sound's end.
 */
#include "Core/Speech/HearingWindows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korvel {
namespace {

constexpr int64_t rate = SpeechSound::sampleRate;

// Stretches of steady noise (talk) and digital silence (pause), in seconds.
struct Stretch {
    bool talk;
    double seconds;
};

std::vector<float> clip(const std::vector<Stretch>& stretches) {
    std::vector<float> samples;
    // A linear congruential generator with a fixed seed. Its top 24 bits are scaled to 0..1, then
    // centred and scaled to a range of ±0.3.
    uint32_t seed = 12345;
    for (const Stretch& s : stretches) {
        const auto n = static_cast<int64_t>(s.seconds * rate);
        for (int64_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            samples.push_back(s.talk ? (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.6f : 0.0f);
        }
    }
    return samples;
}

TEST(HearingWindows, WindowsEndInTheLongestPauseOfTheirSecondHalf) {
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
        double windowSeconds;
        std::vector<double> endsSeconds;
    };
    // Take 8 s windows. In the first case the pause from 5 to 6 s lies in the 4 to 8 s second
    // half, so the window ends at 5.5. The next window runs from 5.5 to at most 13.5 and ends at
    // 11.5, in the second pause. What remains, up to 17, fits in one window. Quiet that runs up to
    // a window's end is not taken as a pause.
    const std::vector<Case> cases{
        {"a pause in each window", {{true, 5}, {false, 1}, {true, 5}, {false, 1}, {true, 5}}, 8, {5.5, 11.5, 17}},
        {"the longer of two pauses, later", {{true, 4.5}, {false, 0.5}, {true, 1}, {false, 0.6}, {true, 5}}, 8, {6.3, 11.6}},
        {"the longer of two pauses, earlier", {{true, 4.5}, {false, 1}, {true, 1}, {false, 0.3}, {true, 5}}, 8, {5, 11.8}},
        {"the later of two equal pauses", {{true, 4.5}, {false, 0.4}, {true, 1}, {false, 0.4}, {true, 5}}, 8, {6.1, 11.3}},
        {"a pause across the middle: its second-half part", {{true, 3}, {false, 2}, {true, 6}}, 8, {4.5, 11}},
        {"no pause: at the limit", {{true, 20}}, 8, {8, 16, 20}},
        {"a pause in the first half only: at the limit", {{true, 1}, {false, 1}, {true, 10}}, 8, {8, 12}},
        {"a pause shorter than 100 ms is no pause", {{true, 5}, {false, 0.05}, {true, 5}}, 8, {8, 10.05}},
        {"quiet up to the window's end: at the limit", {{true, 6}, {false, 4}}, 8, {8, 10}},
        {"silence throughout: at the limit", {{false, 20}}, 8, {8, 16, 20}},
        {"shorter than a window: whole", {{true, 3}, {false, 1}, {true, 3}}, 8, {7}},
        {"exactly a window: whole", {{true, 8}}, 8, {8}},
        {"empty: no window", {}, 8, {}},
    };
    for (const Case& c : cases) {
        const std::vector<float> samples = clip(c.stretches);
        std::vector<int64_t> expected;
        // Seconds become sample indices, rounded to the nearest sample.
        for (double s : c.endsSeconds) expected.push_back(static_cast<int64_t>(s * rate + 0.5));
        EXPECT_EQ(HearingWindows::ends(SpeechSound::of(samples), static_cast<int64_t>(c.windowSeconds * rate)), expected)
            << c.name;
    }
}

TEST(HearingWindows, NoMoreThanOneWindowIsHeldAtOnce) {
    const std::vector<float> samples = clip({{true, 5}, {false, 1}, {true, 30}, {false, 1}, {true, 5}});
    // This sound is backed by a source rather than held in memory, so heldMaximum records the most
    // samples held at once.
    const SpeechSound sound(PCMSources::holding(PCMAudio(std::vector<std::vector<float>>{samples})));
    const std::vector<int64_t> ends = HearingWindows::ends(sound, 8 * rate);
    ASSERT_EQ(ends.back(), static_cast<int64_t>(samples.size()));
    EXPECT_LE(sound.heldMaximum(), 8 * rate);
    for (size_t i = 1; i < ends.size(); ++i) EXPECT_LE(ends[i] - ends[i - 1], 8 * rate);
}

TEST(HearingWindows, EveryWindowMovesOnEvenWhenAskedForNone) {
    const std::vector<float> samples(10, 0.1f);
    // With a window length of zero each window still takes one sample, so ten samples give ten
    // ends.
    EXPECT_EQ(HearingWindows::ends(SpeechSound::of(samples), 0), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

} // namespace
} // namespace korvel
