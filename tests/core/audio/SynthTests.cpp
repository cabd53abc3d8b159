/*
 * Tests sound synthesis: a seeded generator, the one-shot effects, the recipe layer that names,
 * cuts, pads and refuses renders, and the music beds, which loop a levelled middle section at long
 * lengths. Most checks pin exact output for a fixed seed, so a change to a recipe's arithmetic
 * shows up as a failing sample, crossing rate or loudness. Two local helpers turn a thrown
 * EngineFailure into its code or message. A crossing counter estimates frequency from sign changes
 * at 48000 frames per second.
 */
#include "Core/Audio/LoudnessProfile.hpp"
#include "Core/Audio/Synth/EffectSynth.hpp"
#include "Core/Audio/Synth/MusicBedSynth.hpp"
#include "Core/Audio/Synth/SoundRecipes.hpp"
#include "Core/Audio/Synth/SplitMix64.hpp"
#include "Core/Audio/TruePeak.hpp"
#include "korvel-engine/Jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace korvel;

namespace {

// Returns the code of the EngineFailure the call throws, or 0 when it returns normally; other
// exceptions pass through.
int failureCode(auto&& call) {
    try {
        call();
    } catch (const EngineFailure& failure) {
        return failure.code;
    }
    return 0;
}

// Same shape as failureCode, giving the failure's message, or an empty string when nothing is
// thrown.
std::string failureMessage(auto&& call) {
    try {
        call();
    } catch (const EngineFailure& failure) {
        return failure.message;
    }
    return {};
}

} // namespace

TEST(SplitMix64, PublishedSequenceFromZero) {
    // The reference generator seeded with 0 first yields mix(G).
    const SplitMix64 zero{0};
    EXPECT_EQ(zero.output(1), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(zero.output(2), 0x6E789E6AA1B965F4ull);
    // Whatever the seed, white noise must stay in [-1, 1).
    const float w = SplitMix64::seeded(5).white(0);
    EXPECT_GE(w, -1.0f);
    EXPECT_LT(w, 1.0f);
}

TEST(EffectSynth, EveryEffectHasItsLengthSilentEndsAndAMinusThreePeak) {
    const std::pair<const char*, size_t> lengths[] = {
        {"whoosh", 33600}, {"swish", 14400}, {"reverse_whoosh", 33600}, {"riser", 96000}, {"sub_drop", 57600},
        {"pop", 4320},     {"click", 2400},  {"tick", 1920},            {"ding", 43200},  {"boop", 7680},
        {"thud", 16800},   {"shimmer", 48000}, {"shutter", 9600}};
    // Fails when an effect is added to the recipe table without a length here.
    ASSERT_EQ(std::size(lengths), SoundRecipes::effects.size());
    for (const auto& [name, length] : lengths) {
        const PCMAudio a = SoundRecipes::render(name, 7, std::nullopt);
        ASSERT_EQ(a.channelCount(), 1) << name;
        EXPECT_EQ(a.channels[0].size(), length) << name;
        EXPECT_EQ(a.channels[0].front(), 0.0f) << name;
        EXPECT_EQ(a.channels[0].back(), 0.0f) << name;
        // Every effect is scaled to the same true peak, and a second render with seed 7 must match
        // sample for sample.
        EXPECT_NEAR(TruePeak::measureDb(a), SoundRecipes::effectPeakDb, 1e-4) << name;
        EXPECT_EQ(a, SoundRecipes::render(name, 7, std::nullopt)) << name;
    }
}

// Seeds 1 and 2 must differ for each listed effect but give identical ding and boop; a bed name is
// not an effect, so EffectSynth returns nothing for it.
TEST(EffectSynth, SeedsMatterExceptForDingAndBoop) {
    for (const char* name : {"whoosh", "riser", "pop", "click", "thud", "shimmer", "shutter", "sub_drop"})
        EXPECT_NE(*EffectSynth::render(name, 1), *EffectSynth::render(name, 2)) << name;
    for (const char* name : {"ding", "boop"}) EXPECT_EQ(*EffectSynth::render(name, 1), *EffectSynth::render(name, 2)) << name;
    EXPECT_FALSE(EffectSynth::render("soft_bed", 1).has_value());
}

// Both renders use seed 42, so reversing the whoosh must reproduce the reverse whoosh exactly.
TEST(EffectSynth, ReverseWhooshIsTheWhooshBackwards) {
    auto forward = *EffectSynth::render("whoosh", 42);
    std::reverse(forward.begin(), forward.end());
    EXPECT_EQ(*EffectSynth::render("reverse_whoosh", 42), forward);
}

TEST(SoundRecipes, FramesCutPadOrEmptyAnEffect) {
    const PCMAudio full = SoundRecipes::render("pop", 3, std::nullopt);
    // A frame count below the effect's length keeps its first frames.
    const PCMAudio cut = SoundRecipes::render("pop", 3, 100);
    EXPECT_EQ(cut.channels[0], std::vector<float>(full.channels[0].begin(), full.channels[0].begin() + 100));
    // 5000 frames against pop's 4320 appends 680 zero frames.
    const PCMAudio padded = SoundRecipes::render("pop", 3, 5000);
    ASSERT_EQ(padded.frameCount(), 5000);
    EXPECT_TRUE(std::all_of(padded.channels[0].begin() + 4320, padded.channels[0].end(), [](float v) { return v == 0; }));
    // Zero frames still gives one channel, just empty.
    EXPECT_EQ(SoundRecipes::render("pop", 3, 0).channelCount(), 1);
    EXPECT_EQ(SoundRecipes::render("pop", 3, 0).frameCount(), 0);
}

// Unknown names and beds without a length are both refused, and the message names the recipe.
TEST(SoundRecipes, FailuresNameTheRecipe) {
    EXPECT_EQ(failureMessage([] { SoundRecipes::render("kazoo", 1, 10); }), "Unknown sound recipe: kazoo.");
    EXPECT_EQ(failureMessage([] { SoundRecipes::render("soft_bed", 1, std::nullopt); }),
              "The music recipe soft_bed needs a length.");
    EXPECT_EQ(failureCode([] { SoundRecipes::render("kazoo", 1, 10); }), -32602);
}

// A bed and an effect alike must refuse one frame over PCMAudio::maximumFrames and INT64_MAX, with
// the same code.
TEST(SoundRecipes, ClientLengthsBeyondTheBoundAreRefusedBeforeAllocating) {
    for (const char* name : {"soft_bed", "pop"})
        for (int64_t frames : {PCMAudio::maximumFrames + 1, INT64_MAX})
            EXPECT_EQ(failureCode([&] { SoundRecipes::render(name, 1, frames); }), -32602) << name << " " << frames;
}

TEST(MusicBed, ShortBedsAreSynthesizedWholeAtZeroLufs) {
    for (const char* name : {"soft_bed", "upbeat_bed", "cinematic_bed"}) {
        // At 48000 frames per second, 480000 frames is ten seconds. Each style must give two
        // channels of exactly that length, levelled to within 0.01 of bedLufs.
        const PCMAudio bed = SoundRecipes::render(name, 3, 480'000);
        ASSERT_EQ(bed.channelCount(), 2) << name;
        EXPECT_EQ(bed.frameCount(), 480'000) << name;
        EXPECT_NEAR(Loudness::integrated(bed), SoundRecipes::bedLufs, 0.01) << name;
    }
    // Up to 480000 frames the whole length is written; for 1500000 only 1440000 are.
    EXPECT_EQ(MusicBedSynth::framesWritten("upbeat_bed", 0, 480'000), 480'000);
    EXPECT_EQ(MusicBedSynth::framesWritten("upbeat_bed", 0, 1'500'000), 1'440'000);
}

TEST(MusicBed, SeedsChooseRootAndProgression) {
    const int64_t frames = 96'000;
    const auto a = MusicBedSynth::writtenOut("soft_bed", 0, frames);
    // The same seed must give the same bed. Negative seeds act like their absolute value, and
    // INT64_MIN, which has no positive counterpart, must not throw.
    EXPECT_EQ(a, MusicBedSynth::writtenOut("soft_bed", 0, frames));
    EXPECT_EQ(a, MusicBedSynth::writtenOut("soft_bed", 8, frames));     // same root and progression
    EXPECT_NE(a, MusicBedSynth::writtenOut("soft_bed", 4, frames));     // root 52, not 48
    EXPECT_EQ(MusicBedSynth::writtenOut("soft_bed", -5, frames), MusicBedSynth::writtenOut("soft_bed", 5, frames));
    EXPECT_NO_THROW(MusicBedSynth::writtenOut("soft_bed", INT64_MIN, 4800));
    // At seed 0 an unknown style name must give soft_bed's seed-0 output, while seed 1 gives
    // something else.
    EXPECT_NE(a, MusicBedSynth::writtenOut("any other name", 1, frames));
    EXPECT_EQ(a, MusicBedSynth::writtenOut("any other name", 0, frames));
}

TEST(MusicBed, StylesDifferInKickAndLowOctave) {
    // The kick is the only sound in the first millisecond of an upbeat bed
    // strong enough to stand out; pads rise over 0.25 s or more.
    const auto upbeat = MusicBedSynth::writtenOut("upbeat_bed", 2, 4800);
    const auto soft = MusicBedSynth::writtenOut("soft_bed", 2, 4800);
    // Largest absolute sample over [from, to).
    auto peak = [](const std::vector<float>& x, size_t from, size_t to) {
        float m = 0;
        for (size_t i = from; i < to; ++i) m = std::max(m, std::fabs(x[i]));
        return m;
    };
    // Over its first 4800 frames the upbeat bed must pass 0.2, while the soft bed stays under
    // 0.05.
    EXPECT_GT(peak(upbeat[0], 0, 4800), 0.2f);
    EXPECT_LT(peak(soft[0], 0, 4800), 0.05f);
    // The cinematic bed's octave below the root: energy near the root's low octave (MIDI 38 → 73 Hz).
    const auto cinematic = MusicBedSynth::writtenOut("cinematic_bed", 2, 288'000);
    const auto softLong = MusicBedSynth::writtenOut("soft_bed", 2, 288'000);
    // Correlates frames 96000 to 191999 with a cosine and a sine at hz and returns the magnitude:
    // one DFT bin over two seconds.
    auto energyAt = [](const std::vector<float>& x, double hz) {
        double re = 0, im = 0;
        for (size_t i = 96'000; i < 192'000; ++i) {
            re += x[i] * std::cos(2 * M_PI * hz * i / 48000.0);
            im += x[i] * std::sin(2 * M_PI * hz * i / 48000.0);
        }
        return std::hypot(re, im);
    };
    // MIDI 50 an octave down and 0.03 semitones lower, with 440 Hz at MIDI 69: 440 · 2^((37.97 −
    // 69) / 12) ≈ 73.3 Hz.
    const double low = 440 * std::pow(2.0, (50 - 12 - 0.03 - 69) / 12.0);
    // The cinematic bed must carry over ten times the soft bed's energy at that frequency.
    EXPECT_GT(energyAt(cinematic[0], low), 10 * energyAt(softLong[0], low));
}

TEST(MusicBed, LongBedsLoopTheirMiddleThird) {
    const PCMAudio bed = SoundRecipes::render("soft_bed", 1, 2'880'000);
    ASSERT_EQ(bed.frameCount(), 2'880'000);
    // Body of 2 304 000 frames: 0 ..< 1 536 000 once, then 768 000 ..< 1 536 000 again and again.
    for (const auto& channel : bed.channels) {
        // Frames from 1536000 repeat those from 768000, and from 2304000 the loop starts again; k
        // = 575999 reaches the last frame, 2879999.
        for (int64_t k : {int64_t(0), int64_t(1), int64_t(500'000), int64_t(767'999)})
            ASSERT_EQ(channel[1'536'000 + k], channel[768'000 + k]) << k;
        for (int64_t k : {int64_t(0), int64_t(575'999)}) ASSERT_EQ(channel[2'304'000 + k], channel[768'000 + k]) << k;
    }
    // The looped third is the one levelled to the bed loudness.
    PCMAudio loop;
    // Copies frames 768000 to 1535999 of each channel, the section that repeats, and expects it
    // within 0.3 of bedLufs.
    for (const auto& channel : bed.channels) loop.channels.emplace_back(channel.begin() + 768'000, channel.begin() + 1'536'000);
    EXPECT_NEAR(Loudness::integrated(loop), SoundRecipes::bedLufs, 0.3);
}

TEST(MusicBed, EmptyBedsHaveTwoEmptyChannels) {
    // Zero and negative lengths both give two channels with no frames, not a failure.
    for (int64_t frames : {int64_t(0), int64_t(-5)}) {
        const PCMAudio bed = SoundRecipes::render("upbeat_bed", 1, frames);
        ASSERT_EQ(bed.channelCount(), 2);
        EXPECT_EQ(bed.frameCount(), 0);
    }
}

namespace {
// Zero crossings per second, halved: the frequency of a tone, the centre of
// a narrow noise band, over the stretch [from, to) of the effect (fractions).
double crossingHz(const std::vector<float>& x, double from, double to) {
    // Bounds are the fractions times the length, truncated: for 48000 frames, 0.05 to 0.25 gives
    // [2400, 12000). Only values below zero count as negative. A 1000 Hz tone over 9600 frames
    // (0.2 s) crosses about 400 times, and 400 / 0.2 / 2 = 1000. to must exceed from, or the
    // duration is zero.
    const size_t begin = static_cast<size_t>(from * static_cast<double>(x.size()));
    const size_t end = static_cast<size_t>(to * static_cast<double>(x.size()));
    int crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
    return crossings / (static_cast<double>(end - begin) / 48000.0) / 2;
}
} // namespace

// Each recipe's filters, sweeps and envelopes, pinned: a few samples of seed 7
// before peak scaling, and where its energy sits early, midway and late.
TEST(EffectSynth, RecipesKeepTheirSamplesAndSpectra) {
    struct Case {
        const char* name;
        float samples[4]; // at 10, 30, 50 and 80 % of the length
        double lowHz[3], highHz[3]; // crossing rate over 5-25 %, 40-60 %, 75-95 %
    };
    const Case cases[] = {
        // Band-passed noise swept up and down the arc: bright in the middle.
        {"whoosh", {-0.00395163847f, 0.143792003f, 0.230841041f, 0.0290544443f}, {2500, 8000, 2500}, {4500, 11000, 4500}},
        {"swish", {-0.0149863688f, 0.310711682f, 0.568640471f, 0.0945094749f}, {3000, 8000, 3000}, {5500, 11000, 5500}},
        {"reverse_whoosh", {0.000176396017f, 0.156209886f, 0.190027833f, 0.0175562892f}, {2500, 8000, 2500}, {4500, 11000, 4500}},
        // 400 Hz rising 27.5 times.
        {"riser", {0.0127533646f, -0.0222629216f, 0.119455099f, 0.371373683f}, {1500, 3500, 7000}, {3500, 6500, 11000}},
        // Midi 62 (294 Hz) falling to about midi 26 (37 Hz).
        {"sub_drop", {-0.752571106f, 0.730481386f, -0.573132753f, 0.359019905f}, {180, 90, 40}, {260, 130, 65}},
        // 900 Hz falling to 250 Hz.
        {"pop", {0.323336095f, -0.10521508f, -0.0162382964f, -0.00239022495f}, {400, 240, 230}, {600, 320, 270}},
        {"click", {0.0304612536f, 0.000829265802f, -6.87992506e-05f, -1.15286262e-07f}, {1900, 1950, 2050}, {2700, 2200, 2150}},
        {"tick", {-0.470686466f, -0.210892886f, 0.000544109964f, -0.0174331907f}, {1300, 1300, 1300}, {1900, 1550, 1450}},
        // 1318.5 Hz with its partials fading faster.
        {"ding", {-0.731276631f, -0.0260771941f, 0.201333836f, 0.101759434f}, {1300, 1310, 1310}, {1340, 1330, 1330}},
        // 520 Hz gliding to 780 Hz over 40 ms.
        {"boop", {0.622496486f, 0.382798076f, 0.196622372f, -0.0635364205f}, {600, 760, 760}, {740, 800, 800}},
        // 120 Hz falling to 55 Hz under low noise.
        {"thud", {0.659121454f, -0.270351797f, -0.0618227981f, 0.0357693657f}, {55, 45, 50}, {90, 60, 65}},
        // Seven partials between 3 and 7.5 kHz.
        {"shimmer", {0.0410077199f, 0.152851805f, 0.266918153f, -0.178193465f}, {3000, 3000, 3000}, {7500, 7500, 7500}},
        // Two clicks, 1800 Hz then 1200 Hz, and silence.
        {"shutter", {0.000544109964f, 0.0f, -0.0113342321f, 0.0f}, {1700, 800, 0}, {1900, 1300, 0}},
    };
    ASSERT_EQ(std::size(cases), SoundRecipes::effects.size());
    for (const auto& c : cases) {
        const std::vector<float> x = *EffectSynth::render(c.name, 7);
        const double at[] = {0.1, 0.3, 0.5, 0.8};
        for (int i = 0; i < 4; ++i) {
            // The tolerance is 1e-4 of the expected value plus 1e-9, so shutter's zero samples
            // must come out within 1e-9 of 0.
            const float got = x[static_cast<size_t>(at[i] * static_cast<double>(x.size()))];
            EXPECT_NEAR(got, c.samples[i], std::abs(c.samples[i]) * 1e-4 + 1e-9) << c.name << " at " << at[i];
        }
        const double stretches[3][2] = {{0.05, 0.25}, {0.4, 0.6}, {0.75, 0.95}};
        for (int s = 0; s < 3; ++s) {
            // Shutter's last stretch is silent, so both of its bounds there are 0.
            const double hz = crossingHz(x, stretches[s][0], stretches[s][1]);
            EXPECT_GE(hz, c.lowHz[s]) << c.name << " stretch " << s;
            EXPECT_LE(hz, c.highHz[s]) << c.name << " stretch " << s;
        }
    }
}
