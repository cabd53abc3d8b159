// Video whose stored pixels are not square, as tape transfers and broadcast
// cameras keep it: DV PAL and NTSC in AVI, anamorphic PAL H.264 in MP4 and
// MOV, HDV's MPEG-2 in MPEG-TS, made by ffmpeg at test time. Every road
// draws such a source at the size the probe answers, and each picture is
// held against ffmpeg's own picture of the same frame scaled to that size.
// A control holds the same comparison against the stored pixels drawn
// square and cut, so the bound is known to tell the two apart.

#include "blackbox/EngineProcess.hpp"
#include "realmedia/AskedEngine.hpp"
#include "tests/support/MadeOnce.hpp"
#include "tests/support/Pictures.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

struct Shape {
    std::string name;
    std::string file;
    // ffmpeg's options after a lavfi picture of the stored size, and, where
    // set, those of a stream copy of that file into this one.
    std::string make, copied = {};
    int storedWidth, storedHeight;
    int sarNum, sarDen;
    int64_t fpsNum, fpsDen;
    bool h264 = false; // its pictures can be copied into an export
    int shownWidth() const { return static_cast<int>(std::lround(double(storedWidth) * sarNum / sarDen)); }
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"DvPal43Avi", "dv-pal-43.avi", "-c:v dvvideo -pix_fmt yuv420p -aspect 4:3 -f avi", {}, 720, 576, 16, 15, 25, 1},
        {"H264Pal169Mp4", "h264-pal-169.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -aspect 16:9 -f mp4", {},
         720, 576, 64, 45, 25, 1, true},
        // QuickTime keeps the coded width in the track header and the
        // pixels' shape in a pasp box.
        {"H264Pal169Mov", "h264-pal-169.mov", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -aspect 16:9 -f mov",
         {}, 720, 576, 64, 45, 25, 1, true},
        // The pixels' shape in the container alone: the bitstream's is square.
        {"H264PixelBoxOnlyMp4", "h264-pasp-only.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -f mp4",
         "-c copy -aspect 16:9", 720, 576, 64, 45, 25, 1, true},
        {"HdvMpeg2Ts", "hdv.m2t",
         "-c:v mpeg2video -q:v 3 -pix_fmt yuv420p -aspect 16:9 -colorspace bt709 -color_primaries bt709 "
         "-color_trc bt709 -f mpegts",
         {}, 1440, 1080, 4, 3, 25, 1},
        {"DvNtsc43Avi", "dv-ntsc-43.avi", "-c:v dvvideo -pix_fmt yuv411p -aspect 4:3 -f avi", {}, 720, 480, 8, 9, 30000,
         1001},
        {"DvNtsc169Avi", "dv-ntsc-169.avi", "-c:v dvvideo -pix_fmt yuv411p -aspect 16:9 -f avi", {}, 720, 480, 32, 27,
         30000, 1001},
    };
    return all;
}

void PrintTo(const Shape& s, std::ostream* out) { *out << s.name; }

std::string quoted(const fs::path& file) { return "'" + file.string() + "'"; }

// The shape's file, made once for all the processes that run its cases.
fs::path made(const Shape& s) {
    const fs::path folder = fs::path(KORVEL_TEST_TMP) / "pixel-shapes";
    const fs::path out = folder / s.file;
    fs::create_directories(folder);
    const MadeOnce once(folder / (s.name + ".lock"));
    if (!once.held()) return {};
    if (fs::exists(out)) return out;
    const std::string partial = (folder / (s.name + "-" + std::to_string(getpid()))).string();
    const fs::path first = partial + "-first", second = partial + "-second";
    const std::string rate = std::to_string(s.fpsNum) + "/" + std::to_string(s.fpsDen);
    if (!runCommand("ffmpeg -nostdin -v quiet -y -f lavfi -i testsrc=s=" + std::to_string(s.storedWidth) + "x" +
                    std::to_string(s.storedHeight) + ":r=" + rate + ":d=2 " + s.make + " " + quoted(first)))
        return {};
    if (!s.copied.empty()) {
        const std::string extension = fs::path(s.file).extension().string();
        const fs::path copy = second.string() + extension;
        if (!runCommand("ffmpeg -nostdin -v quiet -y -i " + quoted(first) + " " + s.copied + " " + quoted(copy)))
            return {};
        fs::remove(first);
        fs::rename(copy, out);
    } else {
        fs::rename(first, out);
    }
    return out;
}

std::string sampleAspectOf(const fs::path& file) {
    const auto out = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=sample_aspect_ratio "
                                "-of default=noprint_wrappers=1:nokey=1 " + quoted(file));
    const std::string text = out.value_or("");
    return text.substr(0, text.find('\n'));
}

using Engine = korvel::testing::AskedEngine;

std::string text(const JSONValue& value) { return value.canonical(); }

std::string sourcesJSON(const fs::path& file) {
    return R"({"a":{"path":)" + JSONValue(file.string()).canonical() + R"(,"contentHash":")" + sha256sum(file) + R"("}})";
}

// A plan showing the source's first `lengthUs` on a `width` × `height`
// canvas at its own rate, framed at `scale` about a point `centerX` across
// its middle row, with `overlays` over it.
std::string planOf(const Shape& s, int width, int height, int64_t lengthUs, double scale = 1.0,
                   const std::string& overlays = "[]", double centerX = 0.5) {
    const std::string length = std::to_string(lengthUs);
    const std::string format = width > height ? "horizontal" : width < height ? "vertical" : "square";
    return R"({"version":1,"canvas":{"format":")" + format + R"(","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) + R"(,"fps":{"num":)" + std::to_string(s.fpsNum) + R"(,"den":)" +
           std::to_string(s.fpsDen) + R"(}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":)" + length +
           R"(,"outStartUs":0,"outEndUs":)" + length +
           R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":)" + JSONValue(centerX).canonical() +
           R"(,"y":0.5},"scale":)" + JSONValue(scale).canonical() + R"(}]},"transitionIn":null}],"videoOverlays":)" + overlays +
           R"(,"textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
           length + "}";
}

// The frame every road looks at, and an instant inside it.
constexpr int frameSeen = 20;
int64_t instantOf(const Shape& s, int frame) {
    return std::llround((frame + 0.5) * 1e6 * double(s.fpsDen) / double(s.fpsNum));
}

// Picture `frame` of a file through `filter` (which must leave it at
// width × height), as ffmpeg decodes it.
Pixels ffmpegPicture(const fs::path& file, int frame, const std::string& filter, int width, int height) {
    const auto pictures =
        picturesOf(file, width, height, 1, "", "select=eq(n\\," + std::to_string(frame) + ")," + filter);
    return pictures.empty() ? Pixels{} : pictures.front();
}

// ffmpeg's picture at the shown size, brought to width × height; and the
// wrong answer, the stored pixels taken as square, scaled to cover it and cut.
Pixels shownByFFmpeg(const fs::path& file, const Shape& s, int frame, int width, int height) {
    return ffmpegPicture(file, frame,
                         "scale=" + std::to_string(s.shownWidth()) + ":" + std::to_string(s.storedHeight) +
                             ",scale=" + std::to_string(width) + ":" + std::to_string(height),
                         width, height);
}
Pixels squareAndCut(const fs::path& file, const Shape& s, int frame, int width, int height) {
    const double cover = std::max(double(width) / s.storedWidth, double(height) / s.storedHeight);
    const int w = std::max(width, static_cast<int>(std::lround(s.storedWidth * cover)));
    const int h = std::max(height, static_cast<int>(std::lround(s.storedHeight * cover)));
    return ffmpegPicture(file, frame,
                         "scale=" + std::to_string(w) + ":" + std::to_string(h) + ",crop=" + std::to_string(width) + ":" +
                             std::to_string(height),
                         width, height);
}

// Levels, mean over every channel, between two filters' readings of one
// frame; the controls hold that the wrong answer lies beyond it.
constexpr double pictureBound = 4.0;

// The engine's picture against ffmpeg's shown picture, and the control.
void expectShown(const Pixels& mine, const fs::path& file, const Shape& s, int frame) {
    ASSERT_FALSE(mine.empty());
    const Pixels right = shownByFFmpeg(file, s, frame, mine.width, mine.height);
    const Pixels wrong = squareAndCut(file, s, frame, mine.width, mine.height);
    EXPECT_GT(meanAbsoluteDifference(right, wrong), pictureBound) << "the control does not tell the shapes apart";
    EXPECT_LT(meanAbsoluteDifference(mine, right), pictureBound)
        << "against the stored pixels square and cut: " << meanAbsoluteDifference(mine, wrong);
}

class PixelShape : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        file_ = made(GetParam());
        ASSERT_TRUE(fs::exists(file_)) << "could not make " << GetParam().name;
        folder_ = freshFolder("pixel-shape-" + GetParam().name);
    }
    // The canvas of the source's shown size, sides made even for the encoders.
    int canvasWidth() const { return GetParam().shownWidth() & ~1; }
    int canvasHeight() const { return GetParam().storedHeight & ~1; }

    fs::path file_, folder_;
};

TEST_P(PixelShape, ProbeAnswersTheShownSizeAndTheColourItIsReadWith) {
    const Shape& s = GetParam();
    ASSERT_EQ(sampleAspectOf(file_), std::to_string(s.sarNum) + ":" + std::to_string(s.sarDen));
    Engine engine(folder_);
    const JSONValue probe = engine.result("asset.probe", R"({"path":)" + JSONValue(file_.string()).canonical() + "}");
    EXPECT_EQ(integer(probe, "width"), s.shownWidth());
    EXPECT_EQ(integer(probe, "height"), s.storedHeight);
    // Untagged (DV, the H.264 here): as the picture road reads them, by their size.
    const std::string matrix = s.storedHeight > 576 ? "bt709" : "smpte170m";
    const JSONValue* color = probe.member("color");
    ASSERT_TRUE(color);
    EXPECT_EQ(text(*color), R"({"fullRange":false,"hdr":false,"matrix":")" + matrix +
                                R"(","primaries":"bt709","transfer":"bt709"})");
}

TEST_P(PixelShape, FrameShowsTheShownPicture) {
    const Shape& s = GetParam();
    Engine engine(folder_);
    const fs::path out = folder_ / "frame.png";
    const JSONValue r = engine.result(
        "render.frame", R"({"plan":)" + planOf(s, canvasWidth(), canvasHeight(), 1'500'000) + R"(,"sources":)" +
                            sourcesJSON(file_) + R"(,"variant":"after","atUs":)" + std::to_string(instantOf(s, frameSeen)) +
                            R"(,"maxLongEdge":4000,"outPath":)" + JSONValue(out.string()).canonical() + "}");
    EXPECT_EQ(integer(r, "width"), canvasWidth());
    expectShown(pixelsOf(out), file_, s, frameSeen);
}

TEST_P(PixelShape, WindowShowsTheShownPicture) {
    const Shape& s = GetParam();
    Engine engine(folder_);
    const std::string common = R"({"plan":)" + planOf(s, canvasWidth(), canvasHeight(), 1'500'000) +
                               R"(,"sources":)" + sourcesJSON(file_) + R"(,"variant":"after")";
    const JSONValue listed = engine.result("render.segments", common + "}");
    const JSONValue* windows = listed.member("segments");
    ASSERT_TRUE(windows && windows->arrayPtr() && !windows->arrayPtr()->empty()) << text(listed);
    const JSONValue& w = windows->arrayPtr()->front();
    const fs::path movie = folder_ / "window.mp4";
    const JSONValue picture = engine.result(
        "render.segment", common + R"(,"key":)" + text(*w.member("key")) + R"(,"track":"video","outStartUs":)" +
                              std::to_string(integer(w, "outStartUs")) + R"(,"outEndUs":)" +
                              std::to_string(integer(w, "outEndUs")) + R"(,"outPath":)" +
                              JSONValue(movie.string()).canonical() + "}");
    // Pixels that are not square are drawn, never cut from the source as they are.
    EXPECT_FALSE(picture.member("copied")) << text(picture);
    const auto [width, height] = storedSize(movie);
    const auto pictures = picturesOf(movie, width, height, frameSeen + 1);
    ASSERT_EQ(static_cast<int>(pictures.size()), frameSeen + 1);
    expectShown(pictures.back(), file_, s, frameSeen);
}

TEST_P(PixelShape, ExportShowsTheShownPicture) {
    const Shape& s = GetParam();
    Engine engine(folder_);
    const fs::path movie = folder_ / "export.mp4";
    const JSONValue r = engine.result("render.export", R"({"plan":)" +
                                                          planOf(s, canvasWidth(), canvasHeight(), 1'500'000) +
                                                          R"(,"sources":)" + sourcesJSON(file_) +
                                                          R"(,"codec":"h264","videoBitrate":8000000,"outPath":)" +
                                                          JSONValue(movie.string()).canonical() + "}");
    EXPECT_EQ(integer(r, "width"), canvasWidth());
    const auto pictures = picturesOf(movie, canvasWidth(), canvasHeight(), frameSeen + 1);
    ASSERT_EQ(static_cast<int>(pictures.size()), frameSeen + 1);
    expectShown(pictures.back(), file_, s, frameSeen);
}

// A whole H.264 source at its shown size passes its pictures through: the
// export keeps the stored pixels and their shape, as ffprobe reads it.
TEST_P(PixelShape, CopiedExportKeepsThePixelShape) {
    const Shape& s = GetParam();
    if (!s.h264) GTEST_SKIP() << "only H.264 is copied into an export";
    Engine engine(folder_);
    const fs::path movie = folder_ / "copied.mp4";
    const JSONValue r = engine.result("render.export", R"({"plan":)" +
                                                          planOf(s, canvasWidth(), canvasHeight(), 2'000'000) +
                                                          R"(,"sources":)" + sourcesJSON(file_) +
                                                          R"(,"codec":"h264","videoBitrate":8000000,"outPath":)" +
                                                          JSONValue(movie.string()).canonical() + "}");
    ASSERT_TRUE(r.member("videoCopied")) << text(r);
    EXPECT_EQ(sampleAspectOf(movie), sampleAspectOf(file_));
    EXPECT_EQ(storedSize(movie), storedSize(file_));
    const auto mine = picturesOf(movie, s.storedWidth, s.storedHeight, frameSeen + 1);
    ASSERT_EQ(static_cast<int>(mine.size()), frameSeen + 1);
    EXPECT_LT(meanAbsoluteDifference(mine.back(), ffmpegPicture(file_, frameSeen, "null", s.storedWidth, s.storedHeight)),
              0.5);
}

// Pushed in off its middle on a portrait canvas, framing works on the shown
// picture: the window cut from it is the one ffmpeg cuts from its picture at
// the shown size. As a logo on a landscape canvas, it is contained in its
// rectangle at its shown shape.
TEST_P(PixelShape, PushInAndOverlayPlaceTheShownPicture) {
    const Shape& s = GetParam();
    Engine engine(folder_);
    constexpr double scale = 1.5, centerX = 0.6;
    int width = 720, height = 1280;
    const int shownWidth = s.shownWidth(), shownHeight = s.storedHeight;
    // Drawn at half the canvas, so that the pixel ffmpeg's whole crop
    // rounds to is half of one.
    constexpr int small = 360, smallHeight = 640;
    const fs::path frame = folder_ / "pushed.png";
    engine.result("render.frame", R"({"plan":)" + planOf(s, width, height, 1'500'000, scale, "[]", centerX) +
                                      R"(,"sources":)" + sourcesJSON(file_) + R"(,"variant":"after","atUs":)" +
                                      std::to_string(instantOf(s, frameSeen)) + R"(,"maxLongEdge":640,"outPath":)" +
                                      JSONValue(frame.string()).canonical() + "}");
    const Pixels pushed = pixelsOf(frame);
    ASSERT_EQ(pushed.width, small);
    // A picture of this size pushed in, as ffmpeg cuts it: in RGB, whose
    // crop is not held to the chroma's columns.
    auto pushedIn = [&](int pictureWidth, int pictureHeight) {
        const double zoom = scale * std::max(double(width) / pictureWidth, double(height) / pictureHeight);
        const double w = width / zoom, h = height / zoom;
        const double x = std::min(pictureWidth - w, std::max(0.0, centerX * pictureWidth - w / 2));
        char crop[128];
        std::snprintf(crop, sizeof crop, "crop=%ld:%ld:%ld:%ld", std::lround(w), std::lround(h), std::lround(x),
                      std::lround((pictureHeight - h) / 2));
        return ffmpegPicture(file_, frameSeen,
                             "scale=" + std::to_string(pictureWidth) + ":" + std::to_string(pictureHeight) +
                                 ",format=rgb24," + crop + ",scale=" + std::to_string(small) + ":" +
                                 std::to_string(smallHeight),
                             small, smallHeight);
    };
    const Pixels right = pushedIn(shownWidth, shownHeight), wrong = pushedIn(s.storedWidth, s.storedHeight);
    EXPECT_GT(meanAbsoluteDifference(right, wrong), pictureBound) << "the control does not tell the shapes apart";
    EXPECT_LT(meanAbsoluteDifference(pushed, right), pictureBound)
        << "against the stored pixels pushed in: " << meanAbsoluteDifference(pushed, wrong);

    // The logo fills the left half's height or width as its shape allows, centred in it.
    width = 1280;
    height = 720;
    const std::string logo = R"([{"id":"logo","role":"logo","assetId":"a","srcStartUs":0,"srcEndUs":1500000,)"
                             R"("outStartUs":0,"outEndUs":1500000,"rect":{"x":0,"y":0,"w":0.5,"h":1},"opacity":1}])";
    const fs::path over = folder_ / "logo.png";
    engine.result("render.frame", R"({"plan":)" + planOf(s, width, height, 1'500'000, 1.0, logo) + R"(,"sources":)" +
                                      sourcesJSON(file_) + R"(,"variant":"after","atUs":)" +
                                      std::to_string(instantOf(s, frameSeen)) + R"(,"maxLongEdge":1280,"outPath":)" +
                                      JSONValue(over.string()).canonical() + "}");
    const double fit = std::min(double(width / 2) / shownWidth, double(height) / shownHeight);
    const int lw = static_cast<int>(std::lround(shownWidth * fit)) & ~1;
    const int lh = static_cast<int>(std::lround(shownHeight * fit)) & ~1;
    const std::string place = std::to_string(lw) + ":" + std::to_string(lh) + ":" + std::to_string((width / 2 - lw) / 2) +
                              ":" + std::to_string((height - lh) / 2);
    // Inside the placed logo by a few pixels: its edges are resampled against what lies under it.
    const std::string inner = "crop=" + std::to_string(lw - 8) + ":" + std::to_string(lh - 8) + ":4:4";
    const auto mine = picturesOf(over, lw - 8, lh - 8, 1, "", "format=rgb24,crop=" + place + "," + inner);
    const Pixels logoRight = ffmpegPicture(
        file_, frameSeen, "scale=" + std::to_string(lw) + ":" + std::to_string(lh) + ",format=rgb24," + inner, lw - 8, lh - 8);
    ASSERT_FALSE(mine.empty());
    EXPECT_LT(meanAbsoluteDifference(mine.front(), logoRight), pictureBound);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PixelShape, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

} // namespace
