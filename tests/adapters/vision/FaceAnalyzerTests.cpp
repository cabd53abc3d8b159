#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Media/VideoDecoder.hpp"
#include "Adapters/Vision/FaceAnalyzer.hpp"
#include "Adapters/Vision/FaceDetector.hpp"
#include "Adapters/Vision/FrameScorer.hpp"
#include "Adapters/Vision/FrameWalker.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "Core/Analysis/SampleGate.hpp"
#include "tests/adapters/vision/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <set>
#include <stop_token>

using namespace korvel;

// Failures show the numbers, to the last digit.
namespace korvel {
void PrintTo(const FaceSample& sample, std::ostream* out) {
    *out << std::setprecision(17) << "\n  at " << sample.atUs << ':';
    for (const DetectedFace& f : sample.faces)
        *out << " (" << f.box.x << ' ' << f.box.y << ' ' << f.box.w << ' ' << f.box.h << ") " << f.confidence;
}
namespace FaceAnalyzer {
void PrintTo(const Result& result, std::ostream* out) {
    for (const FaceSample& s : result.samples) korvel::PrintTo(s, out);
    *out << "\n  " << result.tracks.size() << " tracks, " << result.durationUs << " us";
}
} // namespace FaceAnalyzer
namespace SceneAnalyzer {
void PrintTo(const Result& result, std::ostream* out) {
    *out << std::setprecision(17);
    for (const SceneSpan& s : result.spans) *out << "\n  " << s.startUs << "-" << s.endUs << " " << s.score;
    *out << "\n  colour steps:";
    for (int64_t t : result.colorSteps) *out << ' ' << t;
    *out << ", " << result.durationUs << " us";
}
} // namespace SceneAnalyzer
} // namespace korvel

TEST(FaceAnalyzer, FindsTheAstronautsFaceAndTracksIt) {
    SceneScanMemo memo;
    auto result = FaceAnalyzer::analyze(VisionFixtures::path("astronaut.mp4"), *SourceLibrary::shared(), JobContext::silent(), memo);
    ASSERT_EQ(result.samples.size(), 10u);
    EXPECT_EQ(result.samples[1].atUs, 200'000);
    for (const auto& s : result.samples) {
        ASSERT_EQ(s.faces.size(), 1u) << s.atUs;
        const auto& f = s.faces[0];
        // The face sits right of centre in the upper half of the picture.
        EXPECT_NEAR(f.box.centerX(), 0.5, 0.15) << f.box.x;
        EXPECT_NEAR(f.box.centerY(), 0.24, 0.1) << f.box.y;
        EXPECT_GT(f.box.w, 0.1);
        EXPECT_LT(f.box.w, 0.4);
        EXPECT_GT(f.confidence, 0.6);
    }
    ASSERT_EQ(result.tracks.size(), 1u);
    EXPECT_EQ(result.tracks[0].samples.size(), 10u);
    EXPECT_EQ(result.durationUs, 2'000'000);
}

TEST(FrameScorer, ScoresTwiceASecondWithTheFacesQuality) {
    auto samples = FrameScorer::analyze(VisionFixtures::path("astronaut.mp4"), *SourceLibrary::shared(), JobContext::silent());
    std::vector<int64_t> times;
    for (const auto& s : samples) times.push_back(s.atUs);
    EXPECT_EQ(times, (std::vector<int64_t>{0, 520'000, 1'000'000, 1'520'000}));
    for (const auto& s : samples) {
        ASSERT_TRUE(s.faceQuality) << s.atUs;
        EXPECT_GT(*s.faceQuality, 0);
        EXPECT_LE(*s.faceQuality, 1);
        EXPECT_GT(s.sharpness, 10);
    }
    auto flat = FrameScorer::analyze(VisionFixtures::path("green.mp4"), *SourceLibrary::shared(), JobContext::silent());
    ASSERT_EQ(flat.size(), 2u);
    EXPECT_FALSE(flat[0].faceQuality);
    EXPECT_EQ(flat[0].sharpness, 0);
}

namespace {


// The faces as a walk of their own finds them: every frame decoded in
// full, the gate asked of each.
std::vector<FaceSample> facesWalkedAlone(const std::filesystem::path& path) {
    FrameWalker video = FrameWalker::open(path, *SourceLibrary::shared());
    const FrameSize size = frameSize(video.storedSize.width, video.storedSize.height, FaceAnalyzer::longEdge);
    SampleGate gate{FaceAnalyzer::sampleIntervalUs, 0};
    std::vector<FaceSample> samples;
    video.forEachFrame(
        size.width, size.height, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB, JobContext::silent(),
        [&](const VideoFrame& frame, int64_t t) { samples.push_back({t, FaceDetector::detect(frame, video.orientation)}); },
        [&](int64_t t) { return gate.shouldTake(t); });
    return samples;
}

// A job that is asked to give way at the `at`th sample, once, or cancelled there.
struct Interrupting {
    Interrupting(size_t at, bool cancels) : at(at), cancels(cancels) {}
    size_t at;
    bool cancels;
    std::stop_source stop;
    std::atomic<size_t> asked{0};
    int waits = 0;
    JobContext job{[](const EngineProgress&) {}, [this] { ++waits; }, [this] {
                       if (++asked != at) return false;
                       if (cancels) stop.request_stop();
                       return !cancels;
                   }};
};

} // namespace

// Without the scenes known, the faces ride along the scene pass's walk,
// decoded in full beside its rough pictures: the same faces as a walk of
// their own, the same scenes as the pass alone, which the memo keeps.
TEST(FaceAnalyzer, WithItsScenePassFindsWhatTwoWalksFind) {
    const struct {
        const char* name;
        bool faces;
    } cases[] = {{"faces-moving.mp4", true}, {"faces-hevc.mp4", true}, {"faces-vfr.mp4", true},
                 {"faces-quarter-turn.mp4", true}, {"hlg-hd-turned.mp4", false}}; // the last a phone's HEVC Main10, turned
    for (const auto& [name, withFaces] : cases) {
        const auto path = std::string(name).starts_with("faces") ? VisionFixtures::path(name) : MediaFixtures::path(name);
        if (std::string(name).find("turn") != std::string::npos) {
            const int orientation = FrameWalker::open(path, *SourceLibrary::shared()).orientation;
            ASSERT_TRUE(orientation == 6 || orientation == 8) << name << " is not turned: " << orientation;
        }
        SceneScanMemo alone, together;
        const SceneAnalyzer::Result scenes = SceneAnalyzer::analyze(path, *SourceLibrary::shared(), JobContext::silent(), alone);
        const FaceAnalyzer::Result faces = FaceAnalyzer::analyze(path, *SourceLibrary::shared(), JobContext::silent(), together);
        EXPECT_EQ(together.known(path), scenes) << name;
        const auto walkedAlone = facesWalkedAlone(path);
        ASSERT_GE(walkedAlone.size(), withFaces ? 10u : 3u) << name;
        EXPECT_EQ(walkedAlone.front().faces.empty(), !withFaces) << name;
        EXPECT_EQ(faces.samples, walkedAlone) << name;
        EXPECT_EQ(faces.durationUs, scenes.durationUs) << name;
        // With the scenes known, the faces walk alone.
        EXPECT_EQ(FaceAnalyzer::analyze(path, *SourceLibrary::shared(), JobContext::silent(), alone), faces) << name;
    }
}

// A file cut short fails as the scene pass alone fails on it.
TEST(FaceAnalyzer, WithItsScenePassADamagedFileFailsAsTheScenePass) {
    const auto path = MediaFixtures::path("cut.mp4");
    auto failure = [&](const std::function<void(SceneScanMemo&)>& analyze) {
        SceneScanMemo memo;
        try {
            analyze(memo);
        } catch (const EngineFailure& e) {
            return std::optional<EngineFailure>(e);
        }
        return std::optional<EngineFailure>();
    };
    const auto scenes = failure([&](SceneScanMemo& memo) {
        SceneAnalyzer::analyze(path, *SourceLibrary::shared(), JobContext::silent(), memo);
    });
    ASSERT_TRUE(scenes);
    EXPECT_EQ(failure([&](SceneScanMemo& memo) {
                  FaceAnalyzer::analyze(path, *SourceLibrary::shared(), JobContext::silent(), memo);
              }),
              scenes);
}

// A picked frame that never comes out (its sample blanked) moves the
// gate's later picks onto frames that might have been left undecoded: the
// faces are still those a walk decoding every frame finds.
TEST(FaceAnalyzer, APickedFrameThatNeverComesOutLeavesTheFacesOfAWalkOfEveryFrame) {
    const auto fixture = VisionFixtures::path("faces-moving.mp4");
    const auto folder = std::filesystem::path(KORVEL_TEST_TMP) / "faces" / std::to_string(getpid());
    std::filesystem::create_directories(folder);
    const FrameWalker pristine = FrameWalker::open(fixture, *SourceLibrary::shared());
    const VideoTrack& track = *pristine.source->track;
    const auto times = pristine.shownTimesUs();
    // The frames that come out when none is foreseen: those others refer to.
    std::set<int64_t> referred;
    pristine.forEachFrame(
        64, 48, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::sRGB, JobContext::silent(),
        [](const VideoFrame&, int64_t) {},
        [&](int64_t t) {
            referred.insert(t);
            return false;
        },
        [](int64_t) { return false; });
    // Picks (one in five frames) the gate would move on from to a frame nothing refers to.
    std::vector<size_t> blanked;
    for (size_t e = 5; e + 1 < times.size() && blanked.size() < 2; e += 5)
        if (!referred.count(times[e + 1])) blanked.push_back(e);
    ASSERT_EQ(blanked.size(), 2u);
    for (const size_t entry : blanked) {
        const MovieSample& sample = track.samples[track.sampleOfEntry[entry]];
        const auto path = folder / ("blanked-" + std::to_string(entry) + ".mp4");
        std::filesystem::copy_file(fixture, path, std::filesystem::copy_options::overwrite_existing);
        {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(sample.offset));
            const std::string zeros(sample.size, '\0');
            file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        SceneScanMemo memo;
        const FaceAnalyzer::Result faces = FaceAnalyzer::analyze(path, *SourceLibrary::shared(), JobContext::silent(), memo);
        const auto walkedAlone = facesWalkedAlone(path);
        EXPECT_EQ(faces.samples, walkedAlone) << entry;
        const int64_t blankedUs = times[entry];
        EXPECT_TRUE(std::none_of(walkedAlone.begin(), walkedAlone.end(),
                                 [&](const FaceSample& s) { return s.atUs == blankedUs; }))
            << "the frame blanked at " << blankedUs << " came out";
    }
}

// A job that gives way mid-walk resumes each decoder after its own last
// frame: nothing lost, nothing twice. One cancelled there stops, keeps no
// scenes, and leaves no decoder open.
TEST(FaceAnalyzer, WithItsScenePassGivesWayAndStopsMidWalk) {
    const auto path = VisionFixtures::path("faces-moving.mp4"); // 75 samples
    SceneScanMemo whole;
    const FaceAnalyzer::Result faces = FaceAnalyzer::analyze(path, *SourceLibrary::shared(), JobContext::silent(), whole);
    for (const size_t at : {size_t{1}, size_t{30}, size_t{60}}) {
        Interrupting giveWay{at, false};
        SceneScanMemo memo;
        EXPECT_EQ(FaceAnalyzer::analyze(path, *SourceLibrary::shared(), giveWay.job, memo), faces) << at;
        EXPECT_EQ(giveWay.waits, 1) << at;
        EXPECT_EQ(memo.known(path), whole.known(path)) << at;

        Interrupting cancel{at, true};
        SceneScanMemo none;
        const int64_t open = VideoDecoder::openCount();
        Task::Scope scope(cancel.stop.get_token());
        EXPECT_THROW(FaceAnalyzer::analyze(path, *SourceLibrary::shared(), cancel.job, none), Cancelled) << at;
        EXPECT_EQ(cancel.asked.load(), at) << at;
        EXPECT_FALSE(none.known(path)) << at;
        EXPECT_EQ(VideoDecoder::openCount(), open) << at;
    }
}
