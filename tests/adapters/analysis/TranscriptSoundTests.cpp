// The 16 kHz sound a transcript hears, as the transcript analysis keeps it:
// in memory for a short source, in a scratch file past half a minute, and
// sample for sample what reading the source whole gives.

#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Analysis/TranscriptAnalysis.hpp"
#include "Core/Analysis/SilenceDetector.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Only the decoding hooks are set, each bound to AudioDecoder; streamMono asks for one mono stream
// at the given rate, and streamBoth asks for a 48 kHz mono stream and one at the given rate, both
// in a single streamEach call.
TranscriptAnalysis decodingOnly() {
    TranscriptAnalysis analysis;
    analysis.decoding.stream = &AudioDecoder::stream;
    analysis.decoding.streamMono = [](const OpenedMedia& media, int rate, const JobContext& job, const SoundDecoding::Piece& piece) {
        AudioDecoder::streamEach(media, {{rate, 1, piece}}, job);
    };
    analysis.decoding.streamBoth = [](const OpenedMedia& media, int rate, const JobContext& job,
                                      const SoundDecoding::Piece& at48k, const SoundDecoding::Piece& atRate) {
        AudioDecoder::streamEach(media, {{48'000, 1, at48k}, {rate, 1, atRate}}, job);
    };
    return analysis;
}

TEST(TranscriptSound, IsWhatReadingTheSourceWholeGives) {
    const fs::path folder = fs::path(KORVEL_TEST_TMP) / ("transcript-sound-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The pitch wobbles between 150 and 250 Hz at amplitude 0.4, and gt(mod(t,3),0.8) silences the
    // first 0.8 s of every 3 s; at 41 s the source is past the half minute that moves the sound to
    // a scratch file.
    const std::string talk = "-f lavfi -i \"aevalsrc='0.4*sin(2*PI*(200+50*sin(3*t))*t)*gt(mod(t,3),0.8)':s=44100:d=41\" ";
    struct Case {
        std::string file, make;
    };
    // The long cases cover a 48 kHz WAV, one already at 16 kHz, an odd rate, stereo AAC, MP3 and a
    // movie's audio; the 3-second sine stays under the half minute, so it is kept in memory.
    const std::vector<Case> cases{
        {"long.wav", talk + "-ar 48000"},
        {"native.wav", talk + "-ar 16000 -c:a pcm_s16le"},
        {"odd-rate.wav", talk + "-ar 22050"},
        {"stereo.m4a", talk + "-ac 2 -c:a aac -b:a 96k"},
        {"talk.mp3", talk + "-c:a libmp3lame"},
        {"movie.mp4", "-f lavfi -i color=c=gray:s=32x32:r=5:d=41 " + talk + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest"},
        {"short.wav", "-f lavfi -i sine=f=300:d=3 -ar 48000"},
    };
    const TranscriptAnalysis analysis = decodingOnly();
    SourceLibrary library;
    for (const Case& c : cases) {
        const fs::path file = folder / c.file;
        ASSERT_TRUE(testing::runCommand("ffmpeg -nostdin -v error -y " + c.make + " '" + file.string() + "'")) << c.file;
        // The reference is a separate whole-file read at 16 kHz through a fresh OpenedMedia, not
        // through the library.
        const std::vector<float> whole = AudioDecoder::readMono(OpenedMedia(file), 16'000, JobContext::silent());
        const SpeechSound sound = analysis.heard(*library.media(file), JobContext::silent()).sound16k;
        // The counts are checked first because std::equal with three iterators reads as many
        // samples from the window as the reference holds.
        ASSERT_EQ(sound.count(), static_cast<int64_t>(whole.size())) << c.file;
        const SpeechSound::Window all = sound.window(0, sound.count());
        // Samples must match exactly, with no tolerance.
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), all.samples().begin())) << c.file;
    }
    fs::remove_all(folder);
}

// The levels and the 16 kHz sound a transcript hears are, sample for sample,
// what reading the source at each rate alone gives, whichever way each rate
// is read (an AAC file is read straight at its own rate and at 16 kHz).
TEST(TranscriptSound, HeardIsWhatEachRateReadAloneGives) {
    const fs::path folder = fs::path(KORVEL_TEST_TMP) / ("transcript-heard-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string talk = "-f lavfi -i \"aevalsrc='0.4*sin(2*PI*(200+50*sin(3*t))*t)*gt(mod(t,3),0.8)':s=44100:d=7\" ";
    struct Case {
        std::string file, make;
    };
    const std::vector<Case> cases{
        {"talk.wav", talk + "-ar 48000"},
        {"stereo.wav", talk + "-ac 2 -ar 22050"},
        {"talk44.m4a", talk + "-c:a aac -b:a 96k"},
        {"stereo48.m4a", talk + "-ac 2 -ar 48000 -c:a aac -b:a 96k"},
        {"talk.mp3", talk + "-c:a libmp3lame"},
        {"movie.mp4", "-f lavfi -i color=c=gray:s=32x32:r=5:d=7 " + talk + "-c:v libx264 -pix_fmt yuv420p -c:a aac -ar 48000 -shortest"},
    };
    const TranscriptAnalysis analysis = decodingOnly();
    SourceLibrary library;
    for (const Case& c : cases) {
        const fs::path file = folder / c.file;
        ASSERT_TRUE(testing::runCommand("ffmpeg -nostdin -v error -y " + c.make + " '" + file.string() + "'")) << c.file;
        std::vector<float> whole48k;
        // This is the same AudioDecoder::stream that decodingOnly installs, read alone; only the
        // first piece of each call is kept.
        AudioDecoder::stream(OpenedMedia(file), 1, JobContext::silent(), [&](const std::vector<std::span<const float>>& piece) {
            whole48k.insert(whole48k.end(), piece[0].begin(), piece[0].end());
        });
        std::vector<double> levels;
        // With N samples and a window of W frames this gives ceil(N/W) levels; the last one covers
        // N mod W samples whenever that isn't zero.
        for (size_t at = 0; at < whole48k.size(); at += SilenceDetector::windowFrames) {
            const size_t n = std::min<size_t>(SilenceDetector::windowFrames, whole48k.size() - at);
            levels.push_back(SilenceDetector::windowLevel(std::span<const float>(whole48k.data() + at, n)));
        }
        const std::vector<float> whole16k = AudioDecoder::readMono(OpenedMedia(file), 16'000, JobContext::silent());
        const TranscriptAnalysis::Heard heard = analysis.heard(*library.media(file), JobContext::silent());
        // The levels are doubles compared exactly, so any difference in sample order or windowing
        // fails.
        EXPECT_EQ(heard.levels48k, levels) << c.file;
        ASSERT_EQ(heard.sound16k.count(), static_cast<int64_t>(whole16k.size())) << c.file;
        const SpeechSound::Window all = heard.sound16k.window(0, heard.sound16k.count());
        EXPECT_TRUE(std::equal(whole16k.begin(), whole16k.end(), all.samples().begin())) << c.file;
    }
    fs::remove_all(folder);
}

// Gone after the library opened it.
TEST(TranscriptSound, AMissingSourceFailsAsDecodingIt) {
    const TranscriptAnalysis analysis = decodingOnly();
    const fs::path file = fs::path(KORVEL_TEST_TMP) / ("transcript-gone-" + std::to_string(::getpid()) + ".wav");
    ASSERT_TRUE(testing::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=1 '" + file.string() + "'"));
    SourceLibrary library;
    // The library opens the source before the file is removed, so the failure has to come from
    // decoding, not from opening.
    const auto opened = library.media(file);
    fs::remove(file);
    try {
        analysis.heard(*opened, JobContext::silent());
        FAIL();
    } catch (const EngineFailure& f) {
        // Both the code and the message must match exactly what decoding a vanished file reports.
        EXPECT_EQ(f.code, -32001);
        EXPECT_EQ(f.message, "The file is not there anymore.");
    }
}

} // namespace
} // namespace korvel
