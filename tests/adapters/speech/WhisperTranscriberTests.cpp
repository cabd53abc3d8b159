/*
 * Exercises the speech adapter at two levels. The static helpers are tested alone: they turn
 * recognizer segments into words, window percentages into clip progress, language tags into a yes
 * or no, and a raw error buffer into text. Whole runs go against the generated tiny model and VAD
 * files. Building a transcriber on missing files does not throw; an oversized input or a missing
 * model fails with an EngineFailure at the first call. Long clips are cut by HearingWindows and
 * heard window by window through transcribeClip, and their words and progress are checked against
 * those cuts.
 */
#include "Whisper/WhisperTranscriber.hpp"

#include "Core/Speech/HearingWindows.hpp"
#include "tests/support/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <stop_token>
#include <thread>

namespace korvel {
namespace {

using Segment = WhisperTranscriber::Segment;

// Segment times are in hundredths of a second, so 150 and 230 become 1'500'000 and 2'300'000 µs.
// Text is trimmed of surrounding whitespace, and bracketed markers, blank text or null text give
// no word. Confidence is the mean of the probabilities, so 0.9 and 0.7 give 0.8. It is clamped, so
// 1.0, 1.0 and 1.2 (mean about 1.067) give 1.0. No probabilities give no confidence.
TEST(WhisperTranscriber, WordsOfSegments) {
    struct Case {
        const char* text;
        std::vector<float> probabilities;
        std::optional<RawWord> word;
    };
    const std::vector<Case> cases{
        {"  Hello \n", {0.9f, 0.7f}, RawWord{"Hello", 1'500'000, 2'300'000, 0.8}},
        {" [BLANK_AUDIO]", {0.5f}, std::nullopt},
        {"(music)", {0.5f}, std::nullopt},
        {"<|endoftext|>", {0.5f}, std::nullopt},
        {"  \n ", {}, std::nullopt},
        {nullptr, {}, std::nullopt},
        {"Bye", {}, RawWord{"Bye", 1'500'000, 2'300'000, std::nullopt}},
        {"sure", {1.0f, 1.0f, 1.2f}, RawWord{"sure", 1'500'000, 2'300'000, 1.0}},
    };
    for (const Case& c : cases) {
        auto word = WhisperTranscriber::word(Segment{c.text, 150, 230, c.probabilities});
        // Presence is asserted first so a wrong case stops before an empty optional is
        // dereferenced; a null text prints as "null" because streaming a null char pointer is
        // undefined.
        ASSERT_EQ(word.has_value(), c.word.has_value()) << (c.text ? c.text : "null");
        if (!word) continue;
        EXPECT_EQ(word->text, c.word->text);
        EXPECT_EQ(word->startUs, c.word->startUs);
        EXPECT_EQ(word->endUs, c.word->endUs);
        ASSERT_EQ(word->confidence.has_value(), c.word->confidence.has_value());
        if (word->confidence) {
            EXPECT_NEAR(*word->confidence, *c.word->confidence, 1e-6);
        }
    }
}

// The arguments place a window in the clip: it starts at 5 s, lasts 2 s, and the clip is 9 s. At
// 50 % the window adds 1 s, giving 6 s. 150 % is clamped to the window's end, 7 s, and -1 % to its
// start, 5 s. The total is the whole clip, not the window.
TEST(WhisperTranscriber, AWindowsProgressIsPlacedInTheClip) {
    EXPECT_EQ(WhisperTranscriber::progress(5'000'000, 2'000'000, 9'000'000, 50).done, 6'000'000);
    EXPECT_EQ(WhisperTranscriber::progress(5'000'000, 2'000'000, 9'000'000, 150).done, 7'000'000);
    EXPECT_EQ(WhisperTranscriber::progress(5'000'000, 2'000'000, 9'000'000, -1).done, 5'000'000);
    EXPECT_EQ(WhisperTranscriber::progress(5'000'000, 2'000'000, 9'000'000, 50).total, 9'000'000);
}

// With a single duration the percentage is clamped to 0..100 and scaled: 33 % of 2 s is 660'000
// µs, 150 % gives 2 s and -5 % gives 0.
TEST(WhisperTranscriber, ProgressIsClampedToTheDuration) {
    EXPECT_EQ(WhisperTranscriber::progress(2'000'000, 150).done, 2'000'000);
    EXPECT_EQ(WhisperTranscriber::progress(2'000'000, -5).done, 0);
    EXPECT_EQ(WhisperTranscriber::progress(2'000'000, 33).done, 660'000);
    EXPECT_EQ(WhisperTranscriber::progress(2'000'000, 33).total, 2'000'000);
    EXPECT_EQ(WhisperTranscriber::progress(2'000'000, 33).unit, EngineProgress::Unit::microseconds);
}

// An English-only model accepts "en-US" and refuses "de". Otherwise a capitalised tag and one with
// an underscore region are both accepted, while "auto" and the unknown "xx" are not.
TEST(WhisperTranscriber, LanguagesHeard) {
    struct Case {
        const char* language;
        bool englishOnly;
        bool heard;
    };
    for (const Case& c : std::vector<Case>{{"en-US", true, true}, {"de", true, false}, {"auto", false, false},
                                           {"DE", false, true}, {"pt_BR", false, true}, {"xx", false, false}}) {
        EXPECT_EQ(WhisperTranscriber::hears(c.language, c.englishOnly), c.heard) << c.language;
    }
}

TEST(WhisperTranscriber, ErrorBufferReadsUpToTheFirstZeroAsUTF8) {
    char buffer[WhisperTranscriber::errorBufferSize] = {};
    // A zeroed buffer gives the empty string, and a terminated one stops at its zero.
    EXPECT_EQ(WhisperTranscriber::thrown(buffer), "");
    std::strcpy(buffer, "std::bad_alloc");
    EXPECT_EQ(WhisperTranscriber::thrown(buffer), "std::bad_alloc");
    // With no zero anywhere, every byte of the buffer is read and none past it. The buffer's 256
    // bytes, less the invalid one, leave 255 bytes. Adding the three bytes of the UTF-8
    // replacement character gives 258.
    std::memset(buffer, 'a', sizeof buffer);
    buffer[3] = '\xff';
    const std::string text = WhisperTranscriber::thrown(buffer);
    EXPECT_EQ(text.size(), 255u + 3u); // every byte read, the bad one replaced
    EXPECT_EQ(text.substr(3, 3), "\xEF\xBF\xBD");
}

TEST(WhisperTranscriber, AMissingModelFailsToLoad) {
    // Construction with missing files does not throw; the failure surfaces at the first
    // transcription, with code -32603.
    WhisperTranscriber t("/nonexistent/model.bin", "/nonexistent/vad.bin", false);
    std::vector<float> samples(16'000, 0.0f);
    try {
        t.transcribe(samples, "en", JobContext::silent());
        FAIL();
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.code, -32603);
        EXPECT_EQ(f.message, "Could not load the speech model.");
    }
}

TEST(WhisperTranscriber, TooLongARecordingIsRefusedBeforeAnythingIsLoaded) {
    // Never read: the count alone is refused.
    static float one = 0;
    // 2^31 samples is about 37 hours at 16 kHz. The expected message is the length message, not
    // the load failure. That shows the length check comes before the missing model is opened, for
    // both entry points.
    const std::span<const float> huge(&one, size_t{1} << 31);
    WhisperTranscriber t("/nonexistent/model.bin", "/nonexistent/vad.bin", false);
    for (int call = 0; call < 2; ++call) {
        try {
            if (call == 0) {
                t.transcribe(huge, "en", JobContext::silent());
            } else {
                t.languageHeard(huge);
            }
            FAIL();
        } catch (const EngineFailure& f) {
            EXPECT_EQ(f.code, -32603);
            EXPECT_EQ(f.message, "The recording is too long for the speech model.");
        }
    }
}

TEST(WhisperTranscriber, AnEnglishOnlyModelDetectsNothingWithoutLoading) {
    WhisperTranscriber t("/nonexistent/model.bin", "/nonexistent/vad.bin", true);
    std::vector<float> samples(16'000, 0.1f);
    // Detection on an English-only model answers no guess at once, so the missing model file is
    // never opened.
    EXPECT_EQ(t.languageHeard(samples), std::nullopt);
}

TEST(WhisperTranscriber, RecognisesSpeechWithTheGeneratedModel) {
    WhisperTranscriber t(SpeechModels::path("whisper-tiny.bin").string(), SpeechModels::path("silero-vad.bin").string(), false);
    const std::vector<float> samples = SpeechModels::samples("hello-16k.f32");
    std::vector<EngineProgress> reports;
    JobContext job([&](const EngineProgress& p) { reports.push_back(p); });
    const std::vector<RawWord> words = t.transcribe(samples, "en", job);
    // At 16 kHz, n samples last n * 1'000'000 / 16'000 µs. Word ends may run 10 ms past that, and
    // the last progress report must name it as its total.
    const auto durationUs = static_cast<int64_t>(samples.size()) * 1'000'000 / 16'000;
    ASSERT_FALSE(words.empty());
    for (const RawWord& w : words) {
        EXPECT_FALSE(w.text.empty());
        EXPECT_LE(0, w.startUs);
        EXPECT_LE(w.startUs, w.endUs);
        EXPECT_LE(w.endUs, durationUs + 10'000);
        ASSERT_TRUE(w.confidence.has_value());
        EXPECT_GE(*w.confidence, 0.0);
        EXPECT_LE(*w.confidence, 1.0);
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().total, durationUs);
}

TEST(WhisperTranscriber, ListeningLoadsOnceAndDetectsALanguage) {
    WhisperTranscriber t(SpeechModels::path("whisper-tiny.bin").string(), SpeechModels::path("silero-vad.bin").string(), false);
    const std::vector<float> samples = SpeechModels::samples("hello-16k.f32");
    std::optional<LanguageGuess> guess;
    // The Transcriber handed to the callback reports kind whisperLargeV3 even though the tiny
    // model file is loaded.
    t.listening([&](Transcriber& listener) {
        guess = listener.languageHeard(samples);
        EXPECT_EQ(listener.kind(), TranscriberKind::whisperLargeV3);
    });
    ASSERT_TRUE(guess.has_value());
    EXPECT_FALSE(guess->language.empty());
    EXPECT_GE(guess->probability, 0.0);
    EXPECT_LE(guess->probability, 1.0);
    // An empty input gives no guess.
    EXPECT_EQ(t.languageHeard({}), std::nullopt);
}

TEST(WhisperTranscriber, CancellingStopsTheRecognitionWithTheCancellationError) {
    WhisperTranscriber t(SpeechModels::path("whisper-tiny.bin").string(), SpeechModels::path("silero-vad.bin").string(), false);
    const std::vector<float> samples = SpeechModels::samples("hello-16k.f32");
    std::stop_source stop;
    // The scope makes this token the one the recognition watches. The request made in the callback
    // must end transcribe with Cancelled instead of a result.
    Task::Scope scope(stop.get_token());
    // Cancelled from inside the recognition, at its first progress report.
    JobContext job([&](const EngineProgress&) { stop.request_stop(); });
    EXPECT_THROW(t.transcribe(samples, "en", job), Cancelled);
}

constexpr int64_t rate = 16'000;

// A transcriber on the generated models that hears at most windowSamples at a time; 8 * 16'000
// means 8 s windows.
WhisperTranscriber tinyModel(int64_t windowSamples) {
    return WhisperTranscriber(SpeechModels::path("whisper-tiny.bin").string(), SpeechModels::path("silero-vad.bin").string(),
                              false, windowSamples);
}

// Wraps mono samples as a SpeechSound over a held PCM source, which the window test queries for
// its count and for the most it held at once.
SpeechSound held(const std::vector<float>& samples) {
    return SpeechSound(PCMSources::holding(PCMAudio(std::vector<std::vector<float>>{samples})));
}

// Speech, a second of silence, speech, a second of silence, speech: 17 s,
// heard in windows of 8 s.
std::vector<float> talkWithPauses() {
    const std::vector<float> hello = SpeechModels::samples("hello-16k.f32");
    std::vector<float> clip;
    for (int i = 0; i < 3; ++i) {
        // rate zeros are one second of silence, inserted before the second and third copies only.
        if (i > 0) clip.insert(clip.end(), rate, 0.0f);
        clip.insert(clip.end(), hello.begin(), hello.end());
    }
    return clip;
}

// The same speech over a steady hum louder than it: never quiet.
std::vector<float> talkOverHum() {
    std::vector<float> clip = talkWithPauses();
    // A 150 Hz sine of amplitude 0.5 is added to every sample, so no stretch of the clip falls
    // silent.
    for (size_t i = 0; i < clip.size(); ++i) clip[i] += 0.5f * std::sin(2.0f * 3.14159265f * 150.0f * static_cast<float>(i) / rate);
    return clip;
}

// Integer division truncates: 128'000 samples give 8'000'000 µs, and 1 sample gives 62.
int64_t microseconds(int64_t samples) { return samples * 1'000'000 / rate; }

// Root mean square over the samples in [at - reach, at + reach), clipped to the buffer; it is 0
// when no sample is in range.
double rmsAround(const std::vector<float>& samples, int64_t at, int64_t reach) {
    double sum = 0;
    int64_t n = 0;
    for (int64_t i = std::max<int64_t>(0, at - reach); i < std::min<int64_t>(at + reach, static_cast<int64_t>(samples.size())); ++i, ++n)
        sum += double(samples[static_cast<size_t>(i)]) * samples[static_cast<size_t>(i)];
    return n ? std::sqrt(sum / double(n)) : 0;
}

TEST(WhisperTranscriber, AClipIsHeardWindowByWindowWithItsWordsInPlace) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool cutAtTheLimit;
    };
    // 8 s windows are 128'000 samples. Over pauses, each cut but the last must fall in silence:
    // the RMS within rate / 20 = 800 samples (50 ms) on each side stays under 1e-4. Over the hum
    // nothing is quiet, so each of those cuts lies exactly at the limit, (i + 1) * 128'000.
    const int64_t window = 8 * rate;
    for (const Case& c : std::vector<Case>{{"pauses", talkWithPauses(), false}, {"no pause", talkOverHum(), true}}) {
        const SpeechSound clip = held(c.samples);
        const int64_t totalUs = microseconds(clip.count());
        const std::vector<int64_t> ends = HearingWindows::ends(clip, window);
        ASSERT_GE(ends.size(), 3u) << c.name;
        for (size_t i = 0; i + 1 < ends.size(); ++i) {
            if (c.cutAtTheLimit) {
                EXPECT_EQ(ends[i], static_cast<int64_t>(i + 1) * window) << c.name;
            } else {
                EXPECT_LT(rmsAround(c.samples, ends[i], rate / 20), 1e-4) << c.name << ": cut at " << ends[i];
            }
        }

        std::vector<EngineProgress> reports;
        JobContext job([&](const EngineProgress& p) { reports.push_back(p); });
        const std::vector<RawWord> words = tinyModel(window).transcribeClip(clip, "en", job);

        ASSERT_FALSE(words.empty()) << c.name;
        int64_t previousStart = 0;
        // Words gathered across windows come back in start order and inside the clip, and none
        // spans a cut.
        for (const RawWord& w : words) {
            EXPECT_LE(previousStart, w.startUs) << c.name << ": " << w.text;
            EXPECT_LE(w.startUs, w.endUs) << c.name << ": " << w.text;
            EXPECT_LE(w.endUs, totalUs) << c.name << ": " << w.text;
            for (size_t i = 0; i + 1 < ends.size(); ++i) {
                const int64_t cutUs = microseconds(ends[i]);
                EXPECT_FALSE(w.startUs < cutUs && cutUs < w.endUs) << c.name << ": " << w.text << " straddles " << cutUs;
            }
            previousStart = w.startUs;
        }
        // Whisper heard a window at most at a time.
        EXPECT_LE(clip.heldMaximum(), window) << c.name;
        ASSERT_FALSE(reports.empty());
        int64_t done = 0;
        // Progress never goes back, always names the whole clip as its total, and ends exactly at
        // it.
        for (const EngineProgress& p : reports) {
            EXPECT_LE(done, p.done) << c.name;
            EXPECT_EQ(p.total, totalUs) << c.name;
            done = p.done;
        }
        EXPECT_EQ(reports.back().done, totalUs) << c.name;
        // Every window's end is reported as it is passed.
        for (const int64_t end : ends) {
            // Each window end, including the last, must appear as the done time of some report.
            EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const EngineProgress& p) { return p.done == microseconds(end) || (end == clip.count() && p.done == totalUs); }))
                << c.name << ": " << end;
        }
    }
}

TEST(WhisperTranscriber, CancellingInTheSecondWindowAnswersTheCancellationError) {
    const std::vector<float> samples = talkWithPauses();
    const SpeechSound clip = held(samples);
    const int64_t window = 8 * rate;
    const std::vector<int64_t> ends = HearingWindows::ends(clip, window);
    ASSERT_GE(ends.size(), 3u);
    std::stop_source stop;
    Task::Scope scope(stop.get_token());
    int64_t cancelledAt = -1;
    int64_t lastDone = 0;
    JobContext job([&](const EngineProgress& p) {
        lastDone = p.done;
        // Stops at the first report past the first window's end, that is, inside the second
        // window. The last report seen must then not pass the second window's end, so no later
        // window was started.
        if (cancelledAt < 0 && p.done > microseconds(ends[0])) {
            cancelledAt = p.done;
            stop.request_stop();
        }
    });
    EXPECT_THROW(tinyModel(window).transcribeClip(clip, "en", job), Cancelled);
    ASSERT_GE(cancelledAt, 0);
    // Nothing past the second window was heard.
    EXPECT_LE(lastDone, microseconds(ends[1]));
}

} // namespace
} // namespace korvel
