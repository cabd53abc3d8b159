// Files editors keep beside phone footage, made here with the ffmpeg tool:
// camera intermediates (DNxHD and DNxHR in 8 and 10 bits, 4:2:2 and 4:4:4;
// ProRes tagged BT.709 by its movie alone) and a screen recording whose
// frames come at a varying pace. Each goes down every picture road (probe,
// thumbnail, frame, preview window, export) through the real engine, and
// each picture is held against ffmpeg's picture at the same instant, and
// against its neighbour, which it must not match.

#include "blackbox/EngineProcess.hpp"
#include "realmedia/AskedEngine.hpp"
#include "tests/support/CounterVideo.hpp"
#include "tests/support/Pictures.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

using Engine = korvel::testing::AskedEngine;

std::string quoted(const std::string& text) { return JSONValue(text).canonical(); }

std::string sourceJSON(const fs::path& file) {
    return R"({"path":)" + quoted(file.string()) + R"(,"contentHash":")" + sha256sum(file) + "\"}";
}

// A plan showing the source from its start on a canvas of its size.
std::string planOf(int width, int height, int64_t fps, int64_t lengthUs) {
    const std::string length = std::to_string(lengthUs);
    return R"({"version":1,"canvas":{"format":"horizontal","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) + R"(,"fps":{"num":)" + std::to_string(fps) +
           R"(,"den":1}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":)" + length +
           R"(,"outStartUs":0,"outEndUs":)" + length +
           R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
           R"("transitionIn":null}],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
           length + "}";
}

// How far, in levels, an engine's picture may lie from ffmpeg's: the two
// scale and convert colour by different filters.
constexpr double pictureBound = 6.0;

// Picture `n` of a file as ffmpeg decodes it, read through `reading` (filters
// that name what the file's tags say, ending in a comma), scaled to w × h.
Pixels sourcePicture(const fs::path& file, int n, int width, int height, const std::string& reading) {
    const auto pictures = picturesOf(file, width, height, 1, "",
                                     reading + "select=eq(n\\," + std::to_string(n) + "),scale=" + std::to_string(width) +
                                         ":" + std::to_string(height) + ":flags=area");
    return pictures.empty() ? Pixels{} : pictures.front();
}

// The engine's picture of source picture `n` against ffmpeg's, and against
// ffmpeg's next one: the comparison tells neighbours apart.
void expectPictureOf(const Pixels& mine, const fs::path& source, int n, const std::string& reading, const std::string& road) {
    SCOPED_TRACE(road + ", picture " + std::to_string(n));
    ASSERT_FALSE(mine.empty());
    const double apart = meanAbsoluteDifference(mine, sourcePicture(source, n, mine.width, mine.height, reading));
    const double fromNext = meanAbsoluteDifference(mine, sourcePicture(source, n + 1, mine.width, mine.height, reading));
    EXPECT_LT(apart, pictureBound);
    EXPECT_GT(fromNext, pictureBound) << "the control: the next picture should not pass";
}

// A moving picture in strong colours whose hue turns a sixth between
// pictures, so that a neighbour, or another colour matrix, shows.
std::string turningColours(const std::string& size, const std::string& duration) {
    return "testsrc2=s=" + size + ":r=25:d=" + duration + ",hue=h=60*n";
}

struct Intermediate {
    const char* name;
    std::string size;   // stored, as ffmpeg's size
    int width, height;
    std::string encode; // ffmpeg's output options
    std::string extension;
    // What ffmpeg must be told to read the pictures as the movie's tags say.
    std::string reading = {};
};

fs::path made(const Intermediate& c, const fs::path& folder) {
    const fs::path file = folder / (std::string(c.name) + "." + c.extension);
    EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i '" + turningColours(c.size, "0.4") + "' " + c.encode +
                           " '" + file.string() + "'"))
        << "could not make " << c.name;
    return file;
}

// Every picture road for a 25 fps clip of 0.4 s: probe, thumbnail, frame,
// window and export each show picture 5 at 0.2 s.
void expectEveryRoad(const Intermediate& c, const fs::path& file, const fs::path& folder) {
    Engine engine(folder);
    const std::string path = quoted(file.string());
    const JSONValue probe = engine.result("asset.probe", R"({"path":)" + path + "}");
    EXPECT_EQ(integer(probe, "width"), c.width);
    EXPECT_EQ(integer(probe, "height"), c.height);
    ASSERT_TRUE(probe.member("fps")) << probe.canonical();
    EXPECT_EQ(integer(*probe.member("fps"), "num"), 25) << probe.canonical();

    const int n = 5;
    const std::string at = "210000"; // inside picture 5, which starts at 0.2 s
    const fs::path thumb = folder / (std::string(c.name) + "-thumb.png");
    engine.result("asset.thumbnail", R"({"source":)" + sourceJSON(file) + R"(,"atUs":)" + at +
                                         R"(,"maxLongEdge":320,"outPath":)" + quoted(thumb.string()) + "}");
    expectPictureOf(pixelsOf(thumb), file, n, c.reading, "thumbnail");

    const std::string plan = planOf(c.width, c.height, 25, 400'000);
    const std::string common = R"({"plan":)" + plan + R"(,"sources":{"a":)" + sourceJSON(file) + R"(},"variant":"after")";
    const fs::path frame = folder / (std::string(c.name) + "-frame.png");
    engine.result("render.frame", common + R"(,"atUs":)" + at + R"(,"maxLongEdge":320,"outPath":)" +
                                      quoted(frame.string()) + "}");
    expectPictureOf(pixelsOf(frame), file, n, c.reading, "frame");

    const JSONValue listed = engine.result("render.segments", common + "}");
    const JSONValue* windows = listed.member("segments");
    ASSERT_TRUE(windows && windows->arrayPtr() && !windows->arrayPtr()->empty()) << listed.canonical();
    const JSONValue& w = windows->arrayPtr()->front();
    const fs::path window = folder / (std::string(c.name) + "-window.mp4");
    engine.result("render.segment", common + R"(,"key":)" + w.member("key")->canonical() +
                                        R"(,"track":"video","outStartUs":)" + std::to_string(integer(w, "outStartUs")) +
                                        R"(,"outEndUs":)" + std::to_string(integer(w, "outEndUs")) + R"(,"outPath":)" +
                                        quoted(window.string()) + "}");
    const auto [windowWidth, windowHeight] = storedSize(window);
    const auto windowPictures = picturesOf(window, windowWidth, windowHeight, 100);
    ASSERT_GT(windowPictures.size(), size_t{n});
    expectPictureOf(windowPictures[n], file, n, c.reading, "window");

    const fs::path movie = folder / (std::string(c.name) + "-export.mp4");
    engine.result("render.export", R"({"plan":)" + plan + R"(,"sources":{"a":)" + sourceJSON(file) +
                                       R"(},"codec":"h264","videoBitrate":20000000,"outPath":)" +
                                       quoted(movie.string()) + "}");
    const auto exported = picturesOf(movie, c.width, c.height, 100);
    ASSERT_EQ(exported.size(), size_t{10});
    expectPictureOf(exported[n], file, n, c.reading, "export");
}

} // namespace

// Camera and edit-suite intermediates, read wherever libavcodec reads them.
TEST(CameraAndScreenFiles, DNxHDAndDNxHRAreReadOnEveryRoad) {
    const std::vector<Intermediate> cases = {
        {"dnxhr_hq", "640x360", 640, 360, "-c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p", "mov"},
        {"dnxhr_hqx", "640x360", 640, 360, "-c:v dnxhd -profile:v dnxhr_hqx -pix_fmt yuv422p10le", "mov"},
        {"dnxhr_444", "640x360", 640, 360, "-c:v dnxhd -profile:v dnxhr_444 -pix_fmt yuv444p10le", "mov"},
        {"dnxhd_120", "1920x1080", 1920, 1080, "-c:v dnxhd -b:v 120M -pix_fmt yuv422p", "mov"},
        {"dnxhd_185_10bit", "1920x1080", 1920, 1080, "-c:v dnxhd -b:v 185M -pix_fmt yuv422p10le", "mov"},
    };
    const fs::path folder = freshFolder("camera-files-dnx");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectEveryRoad(c, made(c, folder), folder);
    }
}

// A ProRes clip whose movie says BT.709 and whose pictures say nothing:
// every road reads it with BT.709's matrix, the thumbnail too.
TEST(CameraAndScreenFiles, ProResTaggedByItsMovieAloneIsReadWithItsMatrixOnEveryRoad) {
    const fs::path folder = freshFolder("camera-files-prores");
    // The movie's tags are written on a copy, so the pictures keep none.
    const fs::path untagged = folder / "untagged.mov";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i '" + turningColours("640x360", "0.4") +
                           "' -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le '" + untagged.string() + "'"));
    const Intermediate c{"prores_hq_bt709", "640x360", 640, 360, "", "mov", "setparams=colorspace=bt709,"};
    const fs::path file = folder / "prores_hq_bt709.mov";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + untagged.string() +
                           "' -c copy -color_primaries bt709 -color_trc bt709 -colorspace bt709 '" + file.string() + "'"));
    Engine engine(folder / "probe");
    const JSONValue probe = engine.result("asset.probe", R"({"path":)" + quoted(file.string()) + "}");
    ASSERT_TRUE(probe.member("color")) << probe.canonical();
    EXPECT_EQ(probe.member("color")->member("matrix") ? probe.member("color")->member("matrix")->canonical() : "",
              "\"bt709\"");
    // Read by BT.601's matrix, the picture is this far from the right one:
    // the bound tells the two readings apart.
    const Pixels right = sourcePicture(file, 5, 320, 180, c.reading);
    const Pixels wrong = sourcePicture(file, 5, 320, 180, "setparams=colorspace=smpte170m,");
    ASSERT_GT(meanAbsoluteDifference(right, wrong), pictureBound);
    expectEveryRoad(c, file, folder);
}

namespace {

// A screen recording's pace: pictures 17 to 42 ms apart, and still while
// nothing moves, for 0.42 s after picture 6 and 0.29 s after picture 20.
std::vector<int> recordingSteps() {
    std::vector<int> steps{17, 17, 25, 33, 17, 17, 420};
    for (int step : {25, 33, 17, 17, 25, 33, 17, 17, 25, 33, 17, 42, 25}) steps.push_back(step);
    steps.push_back(290);
    for (int step : {33, 17, 42, 25, 33, 17, 42, 25, 33, 17, 37}) steps.push_back(step);
    for (int i = 0; i < 36; ++i) steps.push_back(std::vector<int>{17, 42, 41}[static_cast<size_t>(i % 3)]);
    return steps;
}

// The recording's times in milliseconds as one sum ffmpeg's setpts reads.
std::string recordingTimes() {
    const std::vector<int> steps = recordingSteps();
    std::string sum;
    for (size_t i = 0; i < steps.size(); ++i)
        sum += (sum.empty() ? "" : "+") + std::to_string(steps[i]) + "*gte(N\\," + std::to_string(i + 1) + ")";
    return sum;
}

} // namespace

// Every road shows, for an output frame, the picture on screen at its
// middle, as ffmpeg's fps filter does: a picture that came 17 ms before
// the middle is shown, not the one it replaced.
TEST(CameraAndScreenFiles, AVaryingPaceShowsThePictureOnScreenOnEveryRoad) {
    const fs::path folder = freshFolder("camera-files-recording");
    const fs::path file = folder / "recording.mp4";
    const int pictures = static_cast<int>(recordingSteps().size()) + 1;
    ASSERT_TRUE(CounterVideo::make(file, "color=black:s=64x64:r=30:d=3",
                                   "-frames:v " + std::to_string(pictures) +
                                       " -fps_mode passthrough -c:v libx264 -qp 0 -pix_fmt yuv420p -video_track_timescale 1000",
                                   "settb=1/1000,setpts='" + recordingTimes() + "'"));
    const int frames = 60; // 2 s at 30 fps
    // ffmpeg's picture of each output frame.
    const fs::path converted = folder / "fps30.mp4";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + file.string() + "' -vf fps=30 -frames:v " +
                           std::to_string(frames) + " -c:v libx264 -qp 0 '" + converted.string() + "'"));
    const std::vector<int> wanted = CounterVideo::shown(converted, 64, 64);
    ASSERT_EQ(wanted.size(), size_t{frames});
    // The frames the quick pictures fall in: each shows a picture that came
    // 17 ms or less before its middle, which its neighbours do not show.
    const std::vector<int> quick = {44, 47, 50};
    for (int k : quick) {
        EXPECT_EQ(wanted[size_t(k)], k - 12);
        EXPECT_NE(wanted[size_t(k)], wanted[size_t(k - 1)]) << "the control, frame " << k;
        EXPECT_NE(wanted[size_t(k)], wanted[size_t(k + 1)]) << "the control, frame " << k;
    }

    Engine engine(folder);
    const std::string plan = planOf(64, 64, 30, 2'000'000);
    const std::string common = R"({"plan":)" + plan + R"(,"sources":{"a":)" + sourceJSON(file) + R"(},"variant":"after")";
    const fs::path movie = folder / "export.mp4";
    engine.result("render.export", R"({"plan":)" + plan + R"(,"sources":{"a":)" + sourceJSON(file) +
                                       R"(},"codec":"h264","videoBitrate":4000000,"outPath":)" + quoted(movie.string()) + "}");
    EXPECT_EQ(CounterVideo::shown(movie, 64, 64), wanted) << "export";

    const JSONValue listed = engine.result("render.segments", common + "}");
    const JSONValue* windows = listed.member("segments");
    ASSERT_TRUE(windows && windows->arrayPtr() && !windows->arrayPtr()->empty()) << listed.canonical();
    std::vector<int> windowed;
    for (const JSONValue& w : *windows->arrayPtr()) {
        const fs::path window = folder / "window.mp4";
        engine.result("render.segment", common + R"(,"key":)" + w.member("key")->canonical() +
                                            R"(,"track":"video","outStartUs":)" + std::to_string(integer(w, "outStartUs")) +
                                            R"(,"outEndUs":)" + std::to_string(integer(w, "outEndUs")) +
                                            R"(,"outPath":)" + quoted(window.string()) + "}");
        for (int index : CounterVideo::shown(window, 64, 64)) windowed.push_back(index);
    }
    EXPECT_EQ(windowed, wanted) << "windows";

    for (int k : {0, 21, 25, 43, 44, 45, 47, 50, 59}) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        const fs::path frame = folder / "frame.png";
        engine.result("render.frame", common + R"(,"atUs":)" + std::to_string((int64_t{k} * 1'000'000 + 15) / 30) +
                                          R"(,"maxLongEdge":64,"outPath":)" + quoted(frame.string()) + "}");
        EXPECT_EQ(CounterVideo::shown(frame, 64, 64), std::vector<int>{wanted[size_t(k)]}) << "frame";
        // A thumbnail at the frame's middle shows the picture on screen there.
        const fs::path thumb = folder / "thumb.png";
        engine.result("asset.thumbnail", R"({"source":)" + sourceJSON(file) + R"(,"atUs":)" +
                                             std::to_string((int64_t{2 * k + 1} * 1'000'000) / 60) +
                                             R"(,"maxLongEdge":64,"outPath":)" + quoted(thumb.string()) + "}");
        EXPECT_EQ(CounterVideo::shown(thumb, 64, 64), std::vector<int>{wanted[size_t(k)]}) << "thumbnail";
    }
}
