/*
 * Runs MatteBuilder end to end on fixture videos and checks its results. Each test checks some of
 * the following: the size, frame count, duration and progress reports it gives back; the codec and
 * color facts ffprobe reads from the mask movie; the first frame's pixels as ffmpeg decodes them;
 * and the quality values. Failed builds must leave no file at the output path. Green-screen clips
 * must give a stretch without a person that runs to the end of the video.
 */
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Vision/MatteBuilder.hpp"
#include "tests/adapters/vision/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

fs::path scratch(const std::string& name) {
    // The folder is per process and is the same "matte" folder the mask writer's size test uses.
    fs::path folder = fs::path(KORVEL_TEST_TMP) / "matte" / std::to_string(getpid());
    fs::create_directories(folder);
    return folder / name;
}

// The luma plane of the first frame of a mask movie, as ffmpeg decodes it.
std::vector<uint8_t> firstMask(const fs::path& movie, int width, int height) {
    auto out = korvel::testing::runCommand("ffmpeg -nostdin -v error -i '" + movie.string() +
                                   "' -frames:v 1 -f rawvideo -pix_fmt gray -");
    // Output of any other length, or a failed command, gives an empty vector, which the caller's
    // size assertion then reports.
    if (!out || out->size() != size_t(width * height)) return {};
    return {out->begin(), out->end()};
}

} // namespace

TEST(MatteBuilder, MaskMovieCoversThePersonAtThePromisedSize) {
    fs::path out = scratch("astronaut-matte.mov");
    std::vector<EngineProgress> reports;
    JobContext job([&](const EngineProgress& p) { reports.push_back(p); });
    // The method is hybrid at a requested size of 320, with no optional setting passed.
    auto built = MatteBuilder().build(VisionFixtures::path("astronaut.mp4"), *SourceLibrary::shared(), MatteBuilder::Method::hybrid, 320, out,
                                      std::nullopt, job);
    EXPECT_EQ(built.width, 320);
    EXPECT_EQ(built.height, 320);
    EXPECT_EQ(built.frameCount, 50);
    EXPECT_EQ(built.durationUs, 2'000'000);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().unit, EngineProgress::Unit::frames);
    EXPECT_EQ(reports.back().done, 50);
    EXPECT_EQ(reports.back().total, 50);
    // Progress counts frames and the first report comes at 4. The tall clip's reports of 4, 8 and
    // 10 show the same pace with a final report at the end.
    EXPECT_EQ(reports.front().done, 4);

    auto probe = korvel::testing::runCommand("ffprobe -v error -show_entries stream=codec_name,codec_tag_string,width,height,"
                                     "pix_fmt,color_range,color_space,nb_frames -of default=nw=1 '" + out.string() + "'");
    ASSERT_TRUE(probe);
    // These lines check an HEVC stream tagged hvc1 with full-range bt709 color and all 50 frames.
    for (const char* line : {"codec_name=hevc", "codec_tag_string=hvc1", "width=320", "height=320", "color_range=pc",
                             "color_space=bt709", "nb_frames=50"}) {
        EXPECT_NE(probe->find(line), std::string::npos) << line << " in " << *probe;
    }

    auto mask = firstMask(out, 320, 320);
    ASSERT_EQ(mask.size(), 320u * 320u);
    // Fractions of the picture map to a pixel: at(0.5, 0.25) reads row 80, column 160, which is
    // index 80 * 320 + 160.
    auto at = [&](double x, double y) { return mask[size_t(int(y * 320) * 320 + int(x * 320))]; };
    // The face and the suit are inside; the sky to the top right is not.
    EXPECT_GT(at(0.5, 0.25), 200);
    EXPECT_GT(at(0.45, 0.7), 200);
    EXPECT_LT(at(0.95, 0.05), 60);
    EXPECT_GT(built.quality.meanCoverage, 0.3);
    EXPECT_LT(built.quality.meanCoverage, 0.8);
    ASSERT_TRUE(built.quality.personCoverage);
    ASSERT_TRUE(built.quality.peopleSeen);
    EXPECT_EQ(*built.quality.peopleSeen, 1.0);
    EXPECT_TRUE(built.quality.withoutPerson.empty());
    EXPECT_EQ(built.quality.greenScreen, false);
    // Nothing is left beside the movie.
    for (const auto& entry : fs::directory_iterator(out.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".korvel-partial-"), std::string::npos);
}

TEST(MatteBuilder, FailuresLeaveNothingAtTheOutputPath) {
    struct Case {
        fs::path source;
        EngineFailure failure;
    } cases[] = {
        {MediaFixtures::folder() / "no-such-video.mp4", {-32001, "The file is not there anymore."}},
        {VisionFixtures::path("silent.m4a"), {-32602, "This file has no video track."}},
    };
    for (const auto& c : cases) {
        fs::path out = scratch("failed.mov");
        try {
            MatteBuilder().build(c.source, *SourceLibrary::shared(), MatteBuilder::Method::hybrid, 320, out, std::nullopt, JobContext::silent());
            ADD_FAILURE() << c.source;
        } catch (const EngineFailure& e) {
            EXPECT_EQ(e, c.failure);
        }
        // Opening fails before anything is written, and the output path stays empty.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(MatteBuilder, ForegroundMethodOnATallNarrowVideo) {
    // 16 by 1024: the green-screen sample at 1080 wide would be 69120 rows;
    // it is skipped.
    fs::path out = scratch("tall.mov");
    std::vector<EngineProgress> reports;
    JobContext job([&](const EngineProgress& p) { reports.push_back(p); });
    auto built = MatteBuilder().build(VisionFixtures::path("tall.mp4"), *SourceLibrary::shared(), MatteBuilder::Method::foreground, 1080, out,
                                      std::nullopt, job);
    // The mask keeps the video's 16 by 1024 even though 1080 was asked.
    EXPECT_EQ(built.width, 16);
    EXPECT_EQ(built.height, 1024);
    EXPECT_EQ(built.frameCount, 10);
    // The foreground method builds no person grid, so it reports no person coverage.
    EXPECT_FALSE(built.quality.personCoverage); // no person grid for "foreground"
    EXPECT_EQ(built.quality.greenScreen, false);
    std::vector<int64_t> done;
    for (const auto& r : reports) done.push_back(r.done);
    EXPECT_EQ(done, (std::vector<int64_t>{4, 8, 10}));
    EXPECT_TRUE(fs::exists(out));
}

TEST(MatteBuilder, AGreenScreenIsSeen) {
    fs::path out = scratch("green.mov");
    auto built = MatteBuilder().build(VisionFixtures::path("green.mp4"), *SourceLibrary::shared(), MatteBuilder::Method::hybrid, 320, out,
                                      std::nullopt, JobContext::silent());
    EXPECT_EQ(built.quality.greenScreen, true);
    ASSERT_TRUE(built.quality.peopleSeen);
    // A green screen with nobody in it is reported as a single span without a person, running from
    // 0 to 1 000 000.
    EXPECT_EQ(*built.quality.peopleSeen, 0.0);
    EXPECT_EQ(built.quality.withoutPerson, (std::vector<MatteQualityValues::Span>{{0, 1'000'000}}));
}

// Times in milliseconds (Matroska) make the last frame's interval longer
// than a 29.97 frame: the stretch without a person still ends with the video.
TEST(MatteBuilder, AStretchWithoutAPersonEndsWithTheVideo) {
    const fs::path source = scratch("green-ntsc.mkv");
    // The clip is sixty frames at 30000/1001 written into Matroska, whose times are kept in
    // milliseconds.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x00b140:s=160x120:r=30000/1001 -frames:v 60 "
                           "-c:v libx264 -pix_fmt yuv420p '" + source.string() + "'").c_str()),
              0);
    auto built = MatteBuilder().build(source, *SourceLibrary::shared(), MatteBuilder::Method::hybrid, 160, scratch("green-ntsc.mov"), std::nullopt,
                                      JobContext::silent());
    ASSERT_EQ(built.quality.withoutPerson.size(), 1u);
    EXPECT_EQ(built.quality.withoutPerson.front().startUs, 0);
    // The span must end at the built duration exactly, not one short frame interval before it.
    EXPECT_EQ(built.quality.withoutPerson.front().endUs, built.durationUs);
}

TEST(MatteBuilder, MethodNames) {
    EXPECT_EQ(MatteBuilder::methodNamed("hybrid"), MatteBuilder::Method::hybrid);
    EXPECT_EQ(MatteBuilder::methodNamed("foreground"), MatteBuilder::Method::foreground);
    // Method names are matched case by case, and an empty name gives no method.
    EXPECT_FALSE(MatteBuilder::methodNamed("Hybrid"));
    EXPECT_FALSE(MatteBuilder::methodNamed(""));
}
