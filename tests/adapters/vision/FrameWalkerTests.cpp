#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Vision/FrameWalker.hpp"

#include "Adapters/Media/VideoDecoder.hpp"
#include "tests/adapters/vision/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <utility>

using namespace korvel;

namespace {

std::vector<int64_t> walk(const FrameWalker& video, const JobContext& job) {
    std::vector<int64_t> times;
    video.forEachFrame(32, 18, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB, job,
                       [&](const VideoFrame& f, int64_t t) {
                           EXPECT_EQ(f.width, 32);
                           EXPECT_EQ(f.height, 18);
                           times.push_back(t);
                       });
    return times;
}

std::vector<int64_t> expectedTimes(int frames, int rate) {
    std::vector<int64_t> t;
    for (int i = 0; i < frames; ++i) t.push_back(static_cast<int64_t>(std::llround(i * 1e6 / rate)));
    return t;
}

// The walk's times, giving way once when `after` frames have reached their
// bodies, and how often it waited.
std::pair<std::vector<int64_t>, int> walkGivingWayOnce(FrameWalker& video, size_t after) {
    std::vector<int64_t> times;
    // Bodies run beside the decoding: the walk asks how far they are.
    std::atomic<size_t> delivered{0};
    int waits = 0;
    bool gaveWay = false;
    JobContext job([](const EngineProgress&) {}, [&] { ++waits; },
                   [&] {
                       if (gaveWay || delivered.load() < after) return false;
                       gaveWay = true;
                       return true;
                   });
    video.forEachFrame(32, 18, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB, job,
                       [&](const VideoFrame&, int64_t t) {
                           times.push_back(t);
                           ++delivered;
                       });
    return {times, waits};
}

} // namespace

TEST(FrameWalker, ReadsTheTracksFacts) {
    auto video = FrameWalker::open(MediaFixtures::path("h264.mp4"), *SourceLibrary::shared());
    EXPECT_EQ(video.storedSize, (PictureSize{320, 240}));
    EXPECT_EQ(video.orientation, 1);
    EXPECT_EQ(video.durationUs, 2'000'000);
    EXPECT_NE(FrameWalker::open(MediaFixtures::path("portrait.mp4"), *SourceLibrary::shared()).orientation, 1);
}

TEST(FrameWalker, OpeningFailuresHaveTheirSentences) {
    // A picture's signature before bytes no reader takes.
    const auto damagedStill = MediaFixtures::folder() / "damaged-still.png";
    std::ofstream(damagedStill, std::ios::binary) << "\x89PNG\r\n\x1a\n not a picture";
    struct Case {
        std::filesystem::path path;
        EngineFailure failure;
    } cases[] = {
        {MediaFixtures::folder() / "no-such-video.mp4", {-32001, "The file is not there anymore."}},
        {MediaFixtures::path("tone.wav"), {-32602, "This file has no video track."}},
        {MediaFixtures::path("notes.txt"), {-32002, "Part of this video can't be read. The file may be damaged."}},
        {MediaFixtures::path("high10.mp4").parent_path() / "notes.txt", {-32002, "Part of this video can't be read. The file may be damaged."}},
        // A movie file cut before its movie box is damaged, not without video.
        {MediaFixtures::path("moovless.mp4"), {-32002, "Part of this video can't be read. The file may be damaged."}},
        // A still picture of the movie family has no movie box by nature.
        {MediaFixtures::path("still.heic"), {-32602, "This file has no video track."}},
        {damagedStill, {-32002, "damaged-still.png is in a format that can't be opened."}},
    };
    for (const auto& c : cases) {
        try {
            FrameWalker::open(c.path, *SourceLibrary::shared());
            ADD_FAILURE() << c.path;
        } catch (const EngineFailure& e) {
            EXPECT_EQ(e, c.failure) << c.path << ": " << e.message;
        }
    }
}

TEST(FrameWalker, AFileIsTakenByItsContentWhateverItsName) {
    namespace fs = std::filesystem;
    auto copied = [](const std::string& fixture, const std::string& name) {
        const fs::path to = MediaFixtures::folder() / name;
        fs::copy_file(MediaFixtures::path(fixture), to, fs::copy_options::overwrite_existing);
        return to;
    };
    const auto video = FrameWalker::open(copied("h264.mp4", "clip-named.png"), *SourceLibrary::shared());
    EXPECT_EQ(video.storedSize, (PictureSize{320, 240}));
    EXPECT_EQ(video.durationUs, 2'000'000);
    for (const auto& [fixture, name] : {std::pair{"still.png", "still-named.mp4"}, {"still.heic", "heic-named.mov"}}) {
        try {
            FrameWalker::open(copied(fixture, name), *SourceLibrary::shared());
            ADD_FAILURE() << name;
        } catch (const EngineFailure& e) {
            EXPECT_EQ(e, EngineFailure(-32602, "This file has no video track.")) << name << ": " << e.message;
        }
    }
}

TEST(FrameWalker, ACutShortFileFailsInTheWalk) {
    // The movie box is whole, the media data cut: opening reads no frame.
    auto video = FrameWalker::open(MediaFixtures::path("cut.mp4"), *SourceLibrary::shared());
    try {
        walk(video, JobContext::silent());
        ADD_FAILURE();
    } catch (const EngineFailure& e) {
        EXPECT_EQ(e, EngineFailure(-32002, "Part of this video can't be read. The file may be damaged.")) << e.message;
    }
}

TEST(FrameWalker, WalksEveryFrameOnceInOrder) {
    auto video = FrameWalker::open(MediaFixtures::path("copy.mp4"), *SourceLibrary::shared()); // B-frames, key frames every 10
    EXPECT_EQ(walk(video, JobContext::silent()), expectedTimes(120, 30));
}

TEST(FrameWalker, GivingWayResumesAfterTheLastFrame) {
    auto video = FrameWalker::open(MediaFixtures::path("copy.mp4"), *SourceLibrary::shared());
    for (size_t after : {size_t{0}, size_t{10}, size_t{55}}) {
        const auto [times, waits] = walkGivingWayOnce(video, after);
        EXPECT_EQ(waits, 1) << after;
        EXPECT_EQ(times, expectedTimes(120, 30)) << after;
    }
}

// Matroska has no movie box: its frames come through libavformat, with the
// same walk, restarts and times as the movie file it was copied from.
TEST(FrameWalker, AMatroskaFileIsWalkedAsItsMovieFileIs) {
    auto movie = FrameWalker::open(MediaFixtures::path("copy.mp4"), *SourceLibrary::shared());
    auto video = FrameWalker::open(MediaFixtures::path("copy.mkv"), *SourceLibrary::shared());
    EXPECT_EQ(video.storedSize, movie.storedSize);
    EXPECT_EQ(video.orientation, 1);
    EXPECT_EQ(video.table.count(), 120);
    EXPECT_NEAR(double(video.durationUs), double(movie.durationUs), 1'000);
    const auto whole = walk(video, JobContext::silent());
    ASSERT_EQ(whole.size(), 120u);
    // Matroska keeps milliseconds.
    const auto expected = expectedTimes(120, 30);
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(double(whole[i] - whole[0]), double(expected[i]), 1'000) << i;
    for (size_t after : {size_t{0}, size_t{10}, size_t{55}}) {
        const auto [times, waits] = walkGivingWayOnce(video, after);
        EXPECT_EQ(waits, 1) << after;
        EXPECT_EQ(times, whole) << after;
    }
}

TEST(FrameWalker, ACancelledJobStopsAfterItsWaitInsteadOfReopening) {
    auto video = FrameWalker::open(MediaFixtures::path("h264.mp4"), *SourceLibrary::shared());
    std::stop_source stop;
    Task::Scope scope(stop.get_token());
    int waits = 0;
    // A cancelled background wait returns at once while still asking to give way.
    JobContext job([](const EngineProgress&) {}, [&] {
        ++waits;
        stop.request_stop();
    }, [] { return true; });
    EXPECT_THROW(walk(video, job), Cancelled);
    EXPECT_EQ(waits, 1);
}

// Frames are measured beside the decoding, under the walk's own request:
// a body that finds it cancelled stops the walk there.
TEST(FrameWalker, BodiesRunUnderTheWalksCancellation) {
    auto video = FrameWalker::open(MediaFixtures::path("copy.mp4"), *SourceLibrary::shared());
    std::stop_source stop;
    Task::Scope scope(stop.get_token());
    size_t seen = 0;
    EXPECT_THROW(video.forEachFrame(32, 18, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB,
                                    JobContext::silent(),
                                    [&](const VideoFrame&, int64_t) {
                                        if (++seen == 5) stop.request_stop();
                                        Task::checkCancellation();
                                    }),
                 Cancelled);
    EXPECT_EQ(seen, 5u);
}

// A frame's predicate runs beside the decoding too; what it throws still
// ends the walk as a reading failure, not the process.
TEST(FrameWalker, APredicateThatThrowsFailsTheWalk) {
    auto video = FrameWalker::open(MediaFixtures::path("copy.mp4"), *SourceLibrary::shared());
    size_t asked = 0;
    EXPECT_THROW(video.forEachFrame(32, 18, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB,
                                    JobContext::silent(), [](const VideoFrame&, int64_t) {},
                                    [&](int64_t) {
                                        if (++asked == 3) throw std::runtime_error("mine");
                                        return true;
                                    }),
                 EngineFailure);
    EXPECT_EQ(asked, 3u);
}

TEST(FrameWalker, FramesTurnedDownAreNotDelivered) {
    auto video = FrameWalker::open(MediaFixtures::path("h264.mp4"), *SourceLibrary::shared());
    std::vector<int64_t> asked, delivered;
    video.forEachFrame(
        16, 16, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB, JobContext::silent(),
        [&](const VideoFrame&, int64_t t) { delivered.push_back(t); },
        [&](int64_t t) {
            asked.push_back(t);
            return asked.size() % 20 == 1;
        });
    EXPECT_EQ(asked.size(), 60u);
    EXPECT_EQ(delivered, (std::vector<int64_t>{0, 666'667, 1'333'333}));
}

TEST(FrameWalker, BodyErrorsPassUnchanged) {
    auto video = FrameWalker::open(MediaFixtures::path("h264.mp4"), *SourceLibrary::shared());
    try {
        video.forEachFrame(16, 16, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB, JobContext::silent(),
                           [](const VideoFrame&, int64_t) { throw EngineFailure(-32099, "mine"); });
        ADD_FAILURE();
    } catch (const EngineFailure& e) {
        EXPECT_EQ(e, EngineFailure(-32099, "mine"));
    }
}

TEST(FrameWalker, SmallFramesAverageTheirAreas) {
    // Blue with a red top-left quarter-by-quarter corner: at 4 by 4 the corner
    // pixel is red, the others blue.
    auto video = FrameWalker::open(MediaFixtures::path("corner.mp4"), *SourceLibrary::shared());
    bool seen = false;
    video.forEachFrame(4, 4, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::bt709, JobContext::silent(),
                       [&](const VideoFrame& f, int64_t t) {
                           if (t != 0) return;
                           seen = true;
                           const uint8_t* corner = f.bgra;
                           const uint8_t* other = f.bgra + 2 * f.bytesPerRow + 2 * 4;
                           EXPECT_GT(corner[2], 200);
                           EXPECT_LT(corner[0], 60);
                           EXPECT_GT(other[0], 200);
                           EXPECT_LT(other[2], 60);
                           EXPECT_EQ(corner[3], 255);
                       });
    EXPECT_TRUE(seen);
}

// Frames foreseen as wanted decode as in a full walk; the pictures nothing
// refers to and not foreseen are left undecoded, so fewer frames come out.
TEST(FrameWalker, FramesNotForeseenAndUnreferencedAreNotDecoded) {
    auto video = FrameWalker::open(MediaFixtures::path("copy.mp4"), *SourceLibrary::shared()); // B-frames, key frames every 10
    auto pictures = [&](const FrameWalker::Foreseen& foreseen, std::vector<int64_t>* asked) {
        std::map<int64_t, std::vector<uint8_t>> out;
        video.forEachFrame(
            64, 36, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::bt709, JobContext::silent(),
            [&](const VideoFrame& f, int64_t t) { out[t].assign(f.bytes().begin(), f.bytes().end()); },
            [&](int64_t t) {
                if (asked) asked->push_back(t);
                return true;
            },
            foreseen);
        return out;
    };
    const auto whole = pictures({}, nullptr);
    ASSERT_EQ(whole.size(), 120u);
    const auto times = video.shownTimesUs();
    EXPECT_EQ(times, expectedTimes(120, 30));
    // Every seventh frame, across key frames and B-frames alike.
    std::set<int64_t> wanted;
    for (size_t i = 0; i < times.size(); i += 7) wanted.insert(times[i]);
    std::vector<int64_t> asked;
    const auto some = pictures([&](int64_t t) { return wanted.count(t) > 0; }, &asked);
    EXPECT_LT(asked.size(), 100u);
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    for (int64_t t : wanted) {
        ASSERT_TRUE(some.count(t)) << t;
        EXPECT_EQ(some.at(t), whole.at(t)) << t;
    }
    // The walks share one decoder; the skipping one leaves nothing behind.
    const auto again = pictures({}, nullptr);
    EXPECT_TRUE(again == whole) << again.size() << " frames";
}

namespace {

std::map<int64_t, std::vector<uint8_t>> pictures(const FrameWalker& video, int64_t width, int64_t height,
                                                 FrameWalker::Transfer transfer,
                                                 const FrameWalker::Beside* beside = nullptr,
                                                 std::optional<int64_t> afterUs = std::nullopt) {
    std::map<int64_t, std::vector<uint8_t>> out;
    video.forEachFrame(
        width, height, FrameWalker::PixelFormat::bgra32, transfer, JobContext::silent(),
        [&](const VideoFrame& f, int64_t t) { out[t].assign(f.bytes().begin(), f.bytes().end()); }, {}, {}, beside,
        afterUs);
    return out;
}

} // namespace

// A second size rides along the walk with the pictures a walk of its own
// gives, for the frames it wants, as long as both decode alike.
TEST(FrameWalker, FramesBesideAreThoseOfAWalkAtTheirSize) {
    auto video = FrameWalker::open(MediaFixtures::path("copy.mp4"), *SourceLibrary::shared()); // 320x240, B-frames
    const auto own = pictures(video, 32, 18, FrameWalker::Transfer::sRGB);
    ASSERT_EQ(own.size(), 120u);
    struct Case {
        int64_t width, height;
        bool delivered; // a picture shrunk less than six times keeps its deblocking
    } cases[] = {{40, 30, true}, {48, 36, true}, {64, 48, false}};
    for (const auto& c : cases) {
        const auto alone = pictures(video, c.width, c.height, FrameWalker::Transfer::bt709);
        std::map<int64_t, std::vector<uint8_t>> aside;
        std::vector<int64_t> asked;
        const FrameWalker::Beside beside{c.width, c.height, FrameWalker::Transfer::bt709,
                                         [&](int64_t t) {
                                             asked.push_back(t);
                                             return asked.size() % 3 == 1;
                                         },
                                         [&](const VideoFrame& f, int64_t t) {
                                             EXPECT_EQ(f.width, c.width);
                                             aside[t].assign(f.bytes().begin(), f.bytes().end());
                                         }};
        EXPECT_TRUE(pictures(video, 32, 18, FrameWalker::Transfer::sRGB, &beside) == own) << c.width;
        if (!c.delivered) {
            EXPECT_TRUE(asked.empty()) << c.width;
            EXPECT_TRUE(aside.empty()) << c.width;
            continue;
        }
        EXPECT_EQ(asked.size(), 120u) << c.width;
        ASSERT_EQ(aside.size(), 40u) << c.width;
        for (const auto& [t, bytes] : aside) EXPECT_EQ(bytes, alone.at(t)) << c.width << " at " << t;
    }
}

// Beside frames that decode otherwise come from a decoder of their own fed
// by the same reads: the pictures a walk at their size gives, for the
// frames foreseen, the others nothing refers to left undecoded; the walk's
// own frames are as they were.
TEST(FrameWalker, FramesBesideApartComeFromADecoderOfTheirOwn) {
    auto video = FrameWalker::open(MediaFixtures::path("copy.mp4"), *SourceLibrary::shared()); // 320x240, B-frames
    ASSERT_TRUE(video.decodesRoughly(32, 18));
    ASSERT_FALSE(video.decodesRoughly(64, 48));
    const auto own = pictures(video, 32, 18, FrameWalker::Transfer::sRGB);
    const auto alone = pictures(video, 64, 48, FrameWalker::Transfer::bt709);
    const auto times = video.shownTimesUs();
    std::set<int64_t> sevenths;
    for (size_t i = 0; i < times.size(); i += 7) sevenths.insert(times[i]);
    for (const bool foreseeing : {false, true}) {
        std::map<int64_t, std::vector<uint8_t>> aside;
        const FrameWalker::Beside beside{64,
                                         48,
                                         FrameWalker::Transfer::bt709,
                                         [&](int64_t t) { return sevenths.count(t) > 0; },
                                         [&](const VideoFrame& f, int64_t t) {
                                             EXPECT_TRUE(aside.emplace(t, std::vector<uint8_t>(f.bytes().begin(), f.bytes().end())).second) << t;
                                         },
                                         true,
                                         foreseeing ? FrameWalker::Foreseen([&](int64_t t) { return sevenths.count(t) > 0; })
                                                    : FrameWalker::Foreseen()};
        const uint64_t before = VideoDecoder::decodedCount();
        EXPECT_TRUE(pictures(video, 32, 18, FrameWalker::Transfer::sRGB, &beside) == own) << foreseeing;
        const uint64_t decoded = VideoDecoder::decodedCount() - before;
        ASSERT_EQ(aside.size(), sevenths.size()) << foreseeing;
        for (const auto& [t, bytes] : aside) EXPECT_EQ(bytes, alone.at(t)) << foreseeing << " at " << t;
        if (foreseeing) {
            EXPECT_LT(decoded, 240u);
        } else {
            EXPECT_EQ(decoded, 240u);
        }
    }
}

// A walk after a time decodes from the key frame before it and delivers
// the frames shown later, as a whole walk gives them.
TEST(FrameWalker, AWalkAfterATimeGivesTheLaterFramesOnly) {
    auto video = FrameWalker::open(MediaFixtures::path("copy.mp4"), *SourceLibrary::shared()); // key frames every 10
    const auto whole = pictures(video, 64, 36, FrameWalker::Transfer::bt709);
    const auto times = expectedTimes(120, 30);
    struct Case {
        int64_t afterUs;
        size_t first; // index of the first frame delivered
    } cases[] = {{-1, 0}, {times[0], 1}, {times[14], 15}, {times[70] + 1, 71}, {times[119], 120}};
    for (const auto& c : cases) {
        const uint64_t before = VideoDecoder::decodedCount();
        const auto later = pictures(video, 64, 36, FrameWalker::Transfer::bt709, nullptr, c.afterUs);
        const uint64_t decoded = VideoDecoder::decodedCount() - before;
        ASSERT_EQ(later.size(), 120 - c.first) << c.afterUs;
        for (size_t i = c.first; i < 120; ++i) EXPECT_EQ(later.at(times[i]), whole.at(times[i])) << c.afterUs << " " << i;
        // From the key frame at or before the first, at most a group of frames more.
        EXPECT_LE(decoded, 120 - c.first / 10 * 10) << c.afterUs;
    }
}
