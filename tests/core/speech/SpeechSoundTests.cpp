/*
 * Checks SpeechSound's two backings against each other: samples viewed in memory, and samples read
 * through a PCMSources source. Windows are clamped to the sound, levels match SilenceDetector over
 * the whole sound, and source-backed sounds keep a high-water mark of samples held by live
 * windows. ramp gives samples that differ from one another, so a misplaced sample shows up.
 */
#include "Core/Analysis/SilenceDetector.hpp"
#include "Core/Speech/SpeechSound.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvel {
namespace {

std::vector<float> ramp(int64_t count) {
    std::vector<float> samples(static_cast<size_t>(count));
    // A sine under a sawtooth envelope that repeats every 977 samples.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f) * static_cast<float>(i % 977) / 977.0f;
    return samples;
}

SpeechSound fromSource(const std::vector<float>& samples) {
    return SpeechSound(PCMSources::holding(PCMAudio(std::vector<std::vector<float>>{samples})));
}

TEST(SpeechSound, WindowsAreCutToTheSound) {
    const std::vector<float> samples = ramp(1000);
    struct Case {
        int64_t first, end, expectedFirst, expectedCount;
    };
    // A negative first is raised to 0, and an end past the sound is lowered to 1000. A start at or
    // past the end, or an end before the start, gives an empty window.
    for (const Case& c : std::vector<Case>{{0, 1000, 0, 1000},
                                           {100, 250, 100, 150},
                                           {-50, 10, 0, 10},
                                           {990, 2000, 990, 10},
                                           {1000, 1200, 1000, 0},
                                           {1500, 1600, 1000, 0},
                                           {300, 200, 300, 0}}) {
        for (const SpeechSound& sound : {SpeechSound::of(samples), fromSource(samples)}) {
            const SpeechSound::Window w = sound.window(c.first, c.end);
            ASSERT_EQ(static_cast<int64_t>(w.samples().size()), c.expectedCount) << c.first << ".." << c.end;
            for (int64_t i = 0; i < c.expectedCount; ++i)
                EXPECT_EQ(w.samples()[static_cast<size_t>(i)], samples[static_cast<size_t>(c.expectedFirst + i)]);
        }
    }
}

TEST(SpeechSound, WindowsOfSoundInMemorySeeItInPlace) {
    const std::vector<float> samples = ramp(1000);
    const SpeechSound sound = SpeechSound::of(samples);
    // An in-memory window points into the caller's vector rather than into a copy.
    EXPECT_EQ(sound.window(250, 400).samples().data(), samples.data() + 250);
    EXPECT_EQ(sound.count(), 1000);
    // 1000 samples lasting 62,500 µs make 16 samples per millisecond.
    EXPECT_EQ(sound.durationUs(), 62'500);
}

// Levels read block by block, across the blocks' seams and with a last
// partial window, are the levels of the whole sound.
TEST(SpeechSound, LevelsAreThoseOfTheWholeSound) {
    // The counts cover no samples, fewer than one 160-sample level window, an exact multiple, and
    // a multiple with 77 left over.
    for (int64_t count : {int64_t{0}, int64_t{159}, int64_t{160 * 1024}, int64_t{160 * 1024 * 2 + 77}}) {
        const std::vector<float> samples = ramp(count);
        const std::vector<double> whole = SilenceDetector::windowLevels(samples, 160);
        EXPECT_EQ(SpeechSound::of(samples).levels(), whole) << count;
        EXPECT_EQ(fromSource(samples).levels(), whole) << count;
    }
}

TEST(SpeechSound, TheHighWaterMarkCountsWindowsHeldTogetherByEveryCopy) {
    const std::vector<float> samples = ramp(1000);
    const SpeechSound sound = fromSource(samples);
    const SpeechSound copy = sound;
    {
        const SpeechSound::Window a = sound.window(0, 100);
        SpeechSound::Window b = copy.window(100, 150);
        const SpeechSound::Window moved = std::move(b);
        // a holds 100 samples and the moved window still holds 50. The mark counts the windows of
        // both sound and copy, and the move does not count b twice.
        EXPECT_EQ(sound.heldMaximum(), 150);
    }
    { const SpeechSound::Window alone = sound.window(0, 120); }
    // The 120 samples held alone stay under 150, and the copy reports the same mark.
    EXPECT_EQ(copy.heldMaximum(), 150);
    { const SpeechSound::Window all = copy.window(0, 1000); }
    EXPECT_EQ(sound.heldMaximum(), 1000);
    // A sound in memory holds nothing, so its mark stays 0.
    EXPECT_EQ(SpeechSound::of(samples).heldMaximum(), 0);
}

} // namespace
} // namespace korvel
