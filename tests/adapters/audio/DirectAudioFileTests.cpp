// The direct route for plain AAC files, and its fallbacks.

#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Audio/DirectAudioFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// Builds each test file once per process and reuses it after that. The static lambda wipes and
// recreates a folder named after the process id on its first call only. A file that already exists
// skips ffmpeg, so several tests can share stereo48() and mono44(). The output path is wrapped in
// single quotes inside the shell command.
fs::path made(const std::string& name, const std::string& args) {
    static fs::path folder = [] {
        fs::path f = fs::path(KORVEL_TEST_TMP) / ("direct-" + std::to_string(::getpid()));
        fs::remove_all(f);
        fs::create_directories(f);
        return f;
    }();
    const fs::path out = folder / name;
    if (!fs::exists(out)) {
        EXPECT_TRUE(korvel::testing::runCommand("ffmpeg -nostdin -v error -y " + args + " '" + out.string() + "'"));
    }
    return out;
}

// amerge joins a 440 Hz sine and a 550 Hz sine into two channels at 48 kHz for 2 s. The channels
// differ, so folding them to one channel changes the samples.
fs::path stereo48() {
    return made("stereo48.m4a", "-f lavfi -i sine=f=440:sample_rate=48000:d=2 -f lavfi -i sine=f=550:sample_rate=48000:d=2 "
                                "-filter_complex amerge -c:a aac");
}
// One channel at 44.1 kHz, so the direct route has to change the rate to match what is asked.
fs::path mono44() { return made("mono44.m4a", "-f lavfi -i sine=f=440:sample_rate=44100:d=2 -c:a aac"); }

} // namespace

TEST(DirectAudioFile, PlansOnlyWhatTheRouteAllows) {
    // Asking for one channel still plans to read both of the file's channels. The length is 2 s ×
    // 48000 = 96000 frames, which is 2,000,000 µs.
    auto p = DirectAudioFile::plan(OpenedMedia(stereo48()), 48000, 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->readChannels, 2);
    EXPECT_EQ(p->fileRate, 48000);
    EXPECT_EQ(p->lengthFrames, 96000);
    EXPECT_EQ(p->durationUs, 2'000'000);
    // Three channels from a stereo file are refused.
    EXPECT_FALSE(DirectAudioFile::plan(OpenedMedia(stereo48()), 48000, 3));
    // The 44.1 kHz file is refused at 48 kHz but planned at 16 kHz (next line).
    EXPECT_FALSE(DirectAudioFile::plan(OpenedMedia(mono44()), 48000, 1));
    ASSERT_TRUE(DirectAudioFile::plan(OpenedMedia(mono44()), 16000, 1));
    EXPECT_EQ(DirectAudioFile::plan(OpenedMedia(mono44()), 16000, 1)->readChannels, 1);
    // A WAV is not plain AAC, so plan returns nothing for it.
    EXPECT_FALSE(DirectAudioFile::plan(OpenedMedia(made("tone.wav", "-f lavfi -i sine=d=1")), 48000, 1));
    // With -f null, ffmpeg leaves no AAC file here, so plan has nothing to accept.
    EXPECT_FALSE(DirectAudioFile::plan(OpenedMedia(made("missing.m4a", "-f lavfi -i sine=d=1 -f null")), 48000, 1));
}

TEST(DirectAudioFile, ReadsAndFoldsOnThePlan) {
    // This confirms the file takes the direct route before the reads below are checked.
    ASSERT_TRUE(DirectAudioFile::plan(OpenedMedia(stereo48()), 48000, 1));
    const auto mono = AudioDecoder::read(OpenedMedia(stereo48()), 1, JobContext::silent());
    ASSERT_EQ(mono.channels.size(), 1u);
    EXPECT_EQ(mono.frameCount(), 96000);
    const auto both = AudioDecoder::read(OpenedMedia(stereo48()), 2, JobContext::silent());
    // Every 997th frame of the mono read must equal the exact float mean of the two stereo
    // channels.
    for (size_t i = 0; i < 96000; i += 997)
        EXPECT_EQ(mono.channels[0][i], (both.channels[0][i] + both.channels[1][i]) * 0.5f);
}

TEST(DirectAudioFile, HoldsTheDecodeToThePlanOrGivesUpOnAnotherLength) {
    const auto p = *DirectAudioFile::plan(OpenedMedia(stereo48()), 48000, 2);
    const auto decoded = AudioDecoder::read(OpenedMedia(stereo48()), 2, JobContext::silent()).channels;
    // A decode whose length matches the plan's 96000 frames is kept whole.
    auto kept = DirectAudioFile::held(p, 48000, decoded);
    ASSERT_TRUE(kept);
    EXPECT_EQ(static_cast<int64_t>(kept->front().size()), 96000);
    auto wrong = p;
    // A plan that expects 4096 more frames than were decoded makes held give up and return
    // nothing.
    wrong.lengthFrames += 4096;
    EXPECT_FALSE(DirectAudioFile::held(wrong, 48000, decoded));
    // At another rate the length is not compared.
    auto speech = *DirectAudioFile::plan(OpenedMedia(mono44()), 16000, 1);
    // The plan's length drops by 4410 frames at 44.1 kHz, which is 0.1 s. The length is not
    // compared, but the sound is still cut to it: (88200 − 4410) / 44100 × 16000 = 30400 frames.
    speech.lengthFrames -= 4410;
    auto low = DirectAudioFile::held(speech, 16000, {AudioDecoder::readMono(OpenedMedia(mono44()), 16000, JobContext::silent())});
    ASSERT_TRUE(low);
    EXPECT_NEAR(static_cast<double>(low->front().size()), 30400, 2);
}

TEST(DirectAudioFile, ReportsAtMostOncePerPercentAndOnceWithoutADuration) {
    ASSERT_TRUE(DirectAudioFile::plan(OpenedMedia(stereo48()), 48000, 2));
    std::vector<EngineProgress> reports;
    // The job keeps every progress report in order.
    JobContext job([&](const EngineProgress& r) { reports.push_back(r); });
    AudioDecoder::read(OpenedMedia(stereo48()), 2, job);
    ASSERT_FALSE(reports.empty());
    // One report per percent, from 0 through 100, allows at most 101.
    EXPECT_LE(reports.size(), 101u);
    EXPECT_EQ(reports.back().done, 2'000'000);
    EXPECT_EQ(reports.back().total, 2'000'000);
    // The whole-percent value of each report must never fall below the one before it.
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].done * 100 / 2'000'000, reports[i - 1].done * 100 / 2'000'000 - 1);
    // Without a duration only the first read is worth a report; the end makes the second.
    DirectAudioFile::Progress unknown(0);
    // With a total of 0, only the very first call is due, whatever the done value.
    EXPECT_TRUE(unknown.due(0));
    for (int64_t done : {0, 1, 1'000'000, 5'000'000}) EXPECT_FALSE(unknown.due(done)) << done;
    DirectAudioFile::Progress steps(2'000'000);
    // One percent of 2,000,000 is 20,000. So 19,999 is not due, 20,000 is, and 39,999 is not due
    // until 40,000 is reached. The end is due once, and asking again at 2,000,000 is not.
    const std::vector<std::pair<int64_t, bool>> cases{{0, true}, {19'999, false}, {20'000, true}, {39'999, false},
                                                      {2'000'000, true}, {2'000'000, false}};
    for (const auto& [done, due] : cases) EXPECT_EQ(steps.due(done), due) << done;
}
