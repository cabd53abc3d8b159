/*
 * Exercises the mask compositing helpers and the mask movie writer through their results. The
 * tests cover radii derived from picture width, how each combine method treats the person and
 * foreground masks, coarse sampled grids, and the green-screen sample size. For the writer, they
 * check that its size checks agree with the encoder and that written movies read back with every
 * frame and the full duration through ffprobe.
 */
#include "Adapters/Vision/MaskCompositing.hpp"
#include "Adapters/Vision/MaskWriter.hpp"
#include "korvel-engine/Jobs.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace korvel;

// Both widths are checked so the test pins the scaling as well as one value: doubling 1080 to 2160
// doubles every radius, from 6, 5 and 20 to 12, 10 and 40.
TEST(MaskCompositing, RadiiFollowThePicturesWidth) {
    auto r = MaskCompositing::radii(1080);
    EXPECT_EQ(r.inner, 6);
    EXPECT_EQ(r.outer, 5);
    EXPECT_EQ(r.zone, 20);
    auto twice = MaskCompositing::radii(2160);
    EXPECT_EQ(twice.inner, 12);
    EXPECT_EQ(twice.outer, 10);
    EXPECT_EQ(twice.zone, 40);
}

TEST(MaskCompositing, MethodsAndMissingMasks) {
    // The masks are 32 by 32 but the output is asked at 64 by 64, so combine must scale them up.
    // The foreground square at 8 to 24 then covers about 16 to 48, which puts (32, 32) inside it
    // and (2, 2) outside.
    cv::Mat guide(64, 64, CV_8UC4, cv::Scalar(90, 90, 90, 255));
    cv::Mat person(32, 32, CV_8U, cv::Scalar(255));
    cv::Mat foreground(32, 32, CV_8U, cv::Scalar(0));
    cv::rectangle(foreground, cv::Rect(8, 8, 16, 16), cv::Scalar(255), cv::FILLED);
    // Foreground ignores the person mask entirely.
    cv::Mat f = MaskCompositing::combine({person, foreground}, guide, MaskCompositing::Method::foreground, {64, 64});
    EXPECT_EQ(f.size(), cv::Size(64, 64));
    EXPECT_EQ(f.at<uint8_t>(2, 2), 0);
    EXPECT_EQ(f.at<uint8_t>(32, 32), 255);
    // Hybrid with a person mask but no foreground mask is all black.
    cv::Mat black = MaskCompositing::combine({person, {}}, guide, MaskCompositing::Method::hybrid, {64, 64});
    EXPECT_EQ(cv::countNonZero(black), 0);
    // Nothing outside the widened foreground survives; its core is always in.
    cv::Mat h = MaskCompositing::combine({person, foreground}, guide, MaskCompositing::Method::hybrid, {64, 64});
    EXPECT_EQ(h.at<uint8_t>(2, 2), 0);
    EXPECT_EQ(h.at<uint8_t>(32, 32), 255);
}

TEST(MaskCompositing, SampledGrids) {
    cv::Mat mask(60, 100, CV_8U, cv::Scalar(0));
    mask.at<uint8_t>(4, 8) = 200;
    // A 100 by 60 mask gives a 25 by 15 grid, one cell per 4 by 4 block. The pixel at row 4,
    // column 8 falls in grid row 1, column 2, which is index 1 * 25 + 2 = 27.
    auto grid = MaskCompositing::sampled(mask, 100, 60);
    ASSERT_EQ(grid.size(), 25u * 15u);
    EXPECT_EQ(grid[1 * 25 + 2], 200);
    // A 7 by 3 mask, a four-channel mask and a zero width each give an empty grid rather than a
    // partial one.
    EXPECT_TRUE(MaskCompositing::sampled(cv::Mat(3, 7, CV_8U, cv::Scalar(1)), 7, 3).empty());
    EXPECT_TRUE(MaskCompositing::sampled(cv::Mat(3, 7, CV_8UC4), 7, 3).empty());
    EXPECT_TRUE(MaskCompositing::sampled(mask, 0, 60).empty());
}

TEST(MaskWriter, AFrameOfAnotherSizeIsRefused) {
    auto folder = std::filesystem::path(KORVEL_TEST_TMP) / "matte" / std::to_string(getpid());
    std::filesystem::create_directories(folder);
    // A height of 362 is accepted here, so the refusal below comes from the frame's size alone.
    MaskWriter writer(folder / "sizes.mov", 640, 362, 25);
    std::vector<uint8_t> bytes(640 * 360);
    try {
        writer.append({640, 360, bytes}, 0);
        ADD_FAILURE();
    } catch (const EngineFailure& e) {
        EXPECT_EQ(e, EngineFailure(-32603, "A mask frame came at 640x360 for a mask file at 640x362."));
    }
    // The writer is cancelled so the refused file is not finished.
    writer.cancel();
    // An odd width is refused when the writer is built, before any frame.
    EXPECT_THROW(MaskWriter(folder / "odd.mov", 641, 360, 25), EngineFailure);
}

// Every frame written is read back, the last one too, and the movie lasts
// to the end of its last frame: with B-frames (enough frames to reorder)
// and without (a short movie).
TEST(MaskWriter, EveryFrameIsReadBackAndTheMovieLastsThemAll) {
    auto folder = std::filesystem::path(KORVEL_TEST_TMP) / "matte-frames" / std::to_string(getpid());
    std::filesystem::create_directories(folder);
    // Fifty frames are enough for the encoder to reorder B-frames; two frames make a movie too
    // short to have any.
    for (int frames : {50, 2}) {
        const auto file = folder / ("frames" + std::to_string(frames) + ".mov");
        {
            MaskWriter writer(file, 64, 64, 25);
            std::vector<uint8_t> bytes(64 * 64, 200);
            // Times step by 40 000 microseconds, which is 25 frames a second. Fifty frames should
            // therefore last 50 * 0.04 = 2.0 seconds.
            for (int i = 0; i < frames; ++i) writer.append({64, 64, bytes}, int64_t(i) * 40'000);
            // The writer's scope closes before probing, so the file is complete when ffprobe reads
            // it.
            writer.finish();
        }
        auto ask = [&](const std::string& what) {
            std::string out;
            // The -count_frames option makes ffprobe decode the stream and count the frames it
            // reads, rather than trust the header.
            FILE* p = ::popen(("ffprobe -v error -count_frames -select_streams v " + what + " -of csv=p=0 '" + file.string() + "'").c_str(), "r");
            char line[256];
            while (p && std::fgets(line, sizeof line, p)) out += line;
            if (p) ::pclose(p);
            return out;
        };
        EXPECT_EQ(std::stoi(ask("-show_entries stream=nb_read_frames")), frames) << frames;
        EXPECT_NEAR(std::stod(ask("-show_entries format=duration")), frames * 0.04, 0.002) << frames;
    }
}

// The sizes the writer refuses up front are the ones the HEVC encoder
// refuses: every accepted size opens a real encoder.
TEST(MaskWriter, RefusesTheSizesTheEncoderCannotMake) {
    auto folder = std::filesystem::path(KORVEL_TEST_TMP) / "matte-sizes" / std::to_string(getpid());
    std::filesystem::create_directories(folder);
    struct Case {
        int64_t width, height;
        bool writable;
    };
    // Some accepted sizes sit right beside refused ones: 16384 by 32 passes while 16384 by 16
    // fails, and 16 by 16 passes while 14 by 16 fails.
    const Case cases[] = {
        {16, 16, true},     {4096, 16, true},   {16, 4096, true},    {16384, 32, true},   {32, 16384, true},
        {640, 362, true},   {2, 2, false},      {4, 2, false},       {14, 16, false},     {16, 14, false},
        {16384, 16, false}, {4210, 30, false},  {16386, 64, false},  {641, 360, false},   {0, 0, false},
    };
    for (const Case& c : cases) {
        // canWrite must give the same answer the constructor does for each size.
        EXPECT_EQ(MaskWriter::canWrite(c.width, c.height), c.writable) << c.width << "x" << c.height;
        const auto file = folder / (std::to_string(c.width) + "x" + std::to_string(c.height) + ".mov");
        try {
            MaskWriter writer(file, c.width, c.height, 25);
            EXPECT_TRUE(c.writable) << c.width << "x" << c.height;
            writer.cancel();
        } catch (const EngineFailure& e) {
            EXPECT_FALSE(c.writable) << c.width << "x" << c.height << ": " << e.message;
            // A refused size fails as invalid parameters, with both dimensions in the message.
            EXPECT_EQ(e, EngineFailure::invalidParams("A mask of " + std::to_string(c.width) + "x" +
                                                      std::to_string(c.height) + " can't be written."));
        }
    }
}

TEST(MaskCompositing, GreenScreenSamplesStayBounded) {
    // The width is brought to 1080 and the height scaled with it: 1080 * 1080 / 1920 = 607.5,
    // which becomes 608.
    EXPECT_EQ(MaskCompositing::chromaSampleSize({1920, 1080}), cv::Size(1080, 608));
    EXPECT_EQ(MaskCompositing::chromaSampleSize({1080, 1920}), cv::Size(1080, 1920));
    // Taller than 1080 by 1920 at 1080 wide: fitted into it, still sampled.
    EXPECT_EQ(MaskCompositing::chromaSampleSize({360, 1280}), cv::Size(540, 1920));
    // At 1080 wide this would be 69120 rows, so it is fitted to 1920 tall instead: 16 * 1920 /
    // 1024 = 30 wide.
    EXPECT_EQ(MaskCompositing::chromaSampleSize({16, 1024}), cv::Size(30, 1920)); // not 1080 by 69120
    // Scaling 2 rows by 1080 / 10000 gives a fraction of a row, which still yields one row.
    EXPECT_EQ(MaskCompositing::chromaSampleSize({10000, 2}), cv::Size(1080, 1));
    // A zero width yields no size at all.
    EXPECT_FALSE(MaskCompositing::chromaSampleSize({0, 10}));
}
