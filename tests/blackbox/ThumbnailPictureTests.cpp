// asset.thumbnail shows the picture render.frame shows of the same source:
// mirrored and turned by its display matrix, HDR brought to standard range.
// Media made with the ffmpeg tool; the matrices are written into the track
// header here, as this ffmpeg writes only turns.

#include "EngineProcess.hpp"
#include "tests/support/Pictures.hpp"
#include "tests/support/Shell.hpp"
#include "tests/support/TrackMatrix.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::Pixels;
using korvel::testing::pixelsOf;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// Builds small test media with the ffmpeg command line, then drives one engine process per test
// through the Engine wrapper below, which numbers each request and waits for the answer carrying
// that number. Each test asks for asset.thumbnail and, for videos, render.frame with a plan whose
// canvas is the size the thumbnail answered, then compares the decoded pictures by quadrant
// colours or by channel means. The last test runs a list of long-edge bounds over several sources
// and checks each answered size against what ffprobe reads back from the written file.
const std::string ff = "ffmpeg -nostdin -v error -y ";

// EXPECT rather than ASSERT: a failed command is recorded but the test goes on, and fails later on
// the file it did not write.
void make(const std::string& command) { EXPECT_TRUE(runCommand(command)) << command; }

// One track: the matrix lands in the only track header.
void withOneMatrix(const fs::path& from, const fs::path& to, int a, int b, int c, int d, int width, int height) {
    std::ifstream in(from, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searching again from just past the first "tkhd" finds a second track header if there is one,
    // so npos here means the matrix cannot land in the wrong track.
    ASSERT_EQ(bytes.find("tkhd", bytes.find("tkhd") + 4), std::string::npos) << "one track";
    // An ASSERT inside this void helper returns only from the helper, so the calling test still
    // reaches the engine with whatever file exists.
    ASSERT_TRUE(korvel::testing::withMatrix(from, to, a, b, c, d, width, height));
}

std::string sourceJSON(const fs::path& file) {
    // The source is hashed again on every call, so a file rewritten in place is sent with its new
    // contentHash.
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + "\"}";
}

// A plan holding the whole source on a canvas of its display size.
std::string fullFramePlan(int64_t width, int64_t height) {
    // 400000 µs at 25 fps is ten frames, the length of every clip made here; with scale 1.0 at the
    // centre and a canvas of the display size, the frame shows the whole source unscaled.
    return R"({"version":1,"canvas":{"format":"horizontal","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) +
           R"(,"fps":{"num":25,"den":1}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":400000,)"
           R"("outStartUs":0,"outEndUs":400000,"speed":1.0,"transform":{"keyframes":[{"outUs":0,)"
           R"("center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],"videoOverlays":[],"textItems":[],)"
           R"("colorStack":[],"background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},)"
           R"("timeMap":{"entries":[]},"durationUs":400000})";
}

// Wraps one engine process; ids rise from 1, so each answer is matched to the request that asked
// it.
class Engine {
public:
    explicit Engine(const fs::path& cache) : process_({"--cache-dir", cache.string()}) {}

    // responseFor waits up to 180 s for the answer with this id; a missing answer or one without a
    // result is recorded as a failure and gives a default JSONValue, so the caller's checks fail
    // instead of the test stopping.
    JSONValue result(const std::string& method, const std::string& params) {
        int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        auto r = process_.responseFor(id, nullptr, std::chrono::seconds(180));
        const JSONValue* value = r ? r->member("result") : nullptr;
        EXPECT_TRUE(value) << method << ": " << (r ? r->canonical() : "no answer");
        return value ? *value : JSONValue();
    }
    // The thumbnail's picture and the size it answered.
    Pixels thumbnail(const fs::path& source, const fs::path& out, int64_t& width, int64_t& height) {
        // Always the picture at 0 µs, bounded to a 64-pixel long edge, which none of the sources
        // in the first three tests exceed.
        JSONValue r = result("asset.thumbnail", R"({"source":)" + sourceJSON(source) +
                                                    R"(,"atUs":0,"maxLongEdge":64,"outPath":")" + out.string() + "\"}");
        // Set to -1 when the answer lacks the key, so a missing size cannot pass as a real one.
        width = sizeOf(r, "width");
        height = sizeOf(r, "height");
        // The file is read whatever the answer said, so the pixels checked are the ones written.
        return pixelsOf(out);
    }
    Pixels frame(const fs::path& source, int64_t width, int64_t height, const fs::path& out) {
        // The canvas takes the thumbnail's answered size, so for a turned source it is already
        // upright and the whole picture fits.
        result("render.frame", R"({"plan":)" + fullFramePlan(width, height) + R"(,"sources":{"a":)" +
                                   sourceJSON(source) + R"(},"variant":"after","atUs":0,"maxLongEdge":64,"outPath":")" +
                                   out.string() + "\"}");
        return pixelsOf(out);
    }

private:
    static int64_t sizeOf(const JSONValue& result, const char* key) {
        const JSONValue* v = result.member(key);
        // intValue() gives an optional; a present 0 stays 0, only an absent or non-integer value
        // becomes -1.
        return v && v->intValue() ? *v->intValue() : -1;
    }
    EngineProcess process_;
    int64_t next_ = 0;
};

} // namespace

TEST(ThumbnailPicture, MirroredAndTurnedSourcesShowAsRendered) {
    auto folder = fs::path(korvel::testing::freshFolder("thumbnail-matrices"));
    // Red, green, blue and white quadrants, stored 64 × 32.
    const fs::path stored = folder / "quadrants.mp4";
    // Red fills the picture, then green covers the top right, blue the bottom left and white the
    // bottom right; lossless 4:4:4 keeps the quadrant colours exact. Quadrants read top left, top
    // right, bottom left, bottom right, hence "RGBW".
    make(ff + "-f lavfi -i 'color=c=0xff0000:s=64x32:r=25:d=0.4,"
              "drawbox=x=32:y=0:w=32:h=16:color=0x00ff00:t=fill,drawbox=x=0:y=16:w=32:h=16:color=0x0000ff:t=fill,"
              "drawbox=x=32:y=16:w=32:h=16:color=0xffffff:t=fill' -c:v libx264 -pix_fmt yuv444p -qp 0 "
              "-color_primaries bt709 -color_trc bt709 -colorspace bt709 '" + stored.string() + "'");
    struct Case {
        const char* what;
        int a, b, c, d;
        const char* shown; // quadrants as the viewer sees them
    };
    // Each matrix moves the quadrants; for example the transpose (0,1,1,0) sends the top right to
    // the bottom left, turning "RGBW" into "RBGW", and the left-right mirror (-1,0,0,1) swaps the
    // columns, giving "GRWB".
    const std::vector<Case> cases{
        {"as stored", 1, 0, 0, 1, "RGBW"},
        {"mirrored left to right", -1, 0, 0, 1, "GRWB"},
        {"upside down", -1, 0, 0, -1, "WBGR"},
        {"mirrored top to bottom", 1, 0, 0, -1, "BWRG"},
        {"transposed", 0, 1, 1, 0, "RBGW"},
        {"turned right", 0, 1, -1, 0, "BRWG"},
        {"transversed", 0, -1, -1, 0, "WGBR"},
        {"turned left", 0, -1, 1, 0, "GWRB"},
    };
    Engine engine(folder / "cache");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path movie = folder / ("matrix" + std::to_string(++n) + ".mp4");
        withOneMatrix(stored, movie, c.a, c.b, c.c, c.d, 64, 32);
        // A zero first entry means a quarter turn or a transpose, which swaps the sides: the
        // stored 64 × 32 shows as 32 × 64.
        const bool swapped = c.a == 0;
        int64_t width = 0, height = 0;
        Pixels thumbnail = engine.thumbnail(movie, folder / ("thumbnail" + std::to_string(n) + ".png"), width, height);
        EXPECT_EQ(width, swapped ? 32 : 64);
        EXPECT_EQ(height, swapped ? 64 : 32);
        EXPECT_EQ(thumbnail.width, width);
        EXPECT_EQ(thumbnail.quadrants(), c.shown);
        // render.frame on a canvas of the answered size must show the same quadrant order as the
        // thumbnail.
        Pixels rendered = engine.frame(movie, width, height, folder / ("frame" + std::to_string(n) + ".png"));
        EXPECT_EQ(rendered.quadrants(), c.shown);
    }
}

TEST(ThumbnailPicture, HDRSourcesAreToneMappedAsRenderFrameShowsThem) {
    auto folder = fs::path(korvel::testing::freshFolder("thumbnail-hdr"));
    struct Case {
        const char* what;
        const char* transfer; // ffmpeg's and x265's name
    };
    const std::vector<Case> cases{{"HLG", "arib-std-b67"}, {"PQ", "smpte2084"}};
    Engine engine(folder / "cache");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path movie = folder / (std::string(c.what) + ".mp4");
        // Ten-bit HEVC tagged BT.2020 with the chosen transfer, both in the x265 stream and in the
        // container, so either place tells the engine it is HDR.
        make(ff + "-f lavfi -i color=c=0x806040:s=64x36:r=25:d=0.4 -c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 "
                  "-x265-params log-level=none:colorprim=bt2020:colormatrix=bt2020nc:transfer=" + c.transfer +
             " -color_primaries bt2020 -colorspace bt2020nc -color_trc " + c.transfer + " '" + movie.string() + "'");
        int64_t width = 0, height = 0;
        Pixels thumbnail = engine.thumbnail(movie, folder / (std::string(c.what) + "-thumbnail.png"), width, height);
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 36);
        Pixels rendered = engine.frame(movie, width, height, folder / (std::string(c.what) + "-frame.png"));
        // The coded values taken as if they were BT.709's.
        Pixels naive = pixelsOf(movie, "scale=in_color_matrix=bt2020:in_range=tv:out_range=pc,format=rgb24");
        // Means per channel: the thumbnail must sit within 3 of render.frame on every channel, and
        // at least one channel must lie over 12 from the naive read, which shows the tone mapping
        // actually changed the colours.
        auto shown = thumbnail.mean(), drawn = rendered.mean(), plain = naive.mean();
        double apart = 0;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(shown[k], drawn[k], 3.0) << "channel " << k;
            apart = std::max(apart, std::abs(shown[k] - plain[k]));
        }
        EXPECT_GT(apart, 12.0) << "the naive read is " << plain[0] << " " << plain[1] << " " << plain[2];
    }
}

// Bitmaps, and TIFFs whose colour is stored as subsampled YCbCr, are
// pictures too: probed by their size, their thumbnails as ffmpeg reads them.
TEST(ThumbnailPicture, BitmapsAndYCbCrTiffsAreStills) {
    auto folder = fs::path(korvel::testing::freshFolder("thumbnail-stills"));
    struct Case {
        const char* file;
        const char* pixels;
    };
    // Two bitmap layouts, with and without alpha, and a TIFF stored as 4:2:0 YCbCr.
    const Case cases[] = {{"rgb.bmp", "bgr24"}, {"alpha.bmp", "bgra"}, {"ycbcr.tiff", "yuv420p"}};
    Engine engine(folder / "cache");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path still = folder / c.file;
        make(ff + "-f lavfi -i testsrc2=size=128x96 -frames:v 1 -pix_fmt " + c.pixels + " '" + still.string() + "'");
        JSONValue probed = engine.result("asset.probe", R"({"path":")" + still.string() + "\"}");
        ASSERT_TRUE(probed.member("kind"));
        EXPECT_EQ(*probed.member("kind"), JSONValue("image"));
        EXPECT_EQ(*probed.member("width"), JSONValue(128));
        EXPECT_EQ(*probed.member("height"), JSONValue(96));
        int64_t width = 0, height = 0;
        Pixels thumbnail = engine.thumbnail(still, folder / (std::string(c.file) + ".png"), width, height);
        // 128 × 96 under a 64-pixel bound keeps the 4:3 ratio: 64 × 48.
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 48);
        const fs::path reference = folder / (std::string(c.file) + "-ffmpeg.png");
        // The reference is ffmpeg's own read of the still, area-scaled to the same 64 × 48, so the
        // thumbnail is judged against how ffmpeg decodes these formats.
        make(ff + "-i '" + still.string() + "' -vf scale=64:48:flags=area '" + reference.string() + "'");
        Pixels read = pixelsOf(reference);
        EXPECT_EQ(thumbnail.quadrants(), read.quadrants());
        auto shown = thumbnail.mean(), expected = read.mean();
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(shown[k], expected[k], 3.0) << "channel " << k;
    }
}

// A long edge asked for is a bound the picture never passes, on every road
// that takes one (thumbnails, frames, mask movies), odd bounds included: the long side stays within it, the
// short side within a pixel of the source's ratio, and a video's picture
// keeps even sides (the even side below an odd bound). The size answered
// is the size written.
TEST(ThumbnailPicture, PicturesStayWithinTheLongEdgeAsked) {
    const fs::path dir = korvel::testing::freshFolder("thumbnail-bounds");
    const fs::path wide = dir / "wide.mp4", tall = dir / "tall.mp4", turned = dir / "turned.mp4";
    const fs::path still = dir / "still.png", oddStill = dir / "odd-still.png";
    make(ff + "-f lavfi -i testsrc2=s=320x180:r=25:d=0.4 -c:v libx264 -pix_fmt yuv420p '" + wide.string() + "'");
    make(ff + "-f lavfi -i testsrc2=s=180x320:r=25:d=0.4 -c:v libx264 -pix_fmt yuv420p '" + tall.string() + "'");
    // Stored wide, shown upright: a quarter turn in the display matrix.
    make(ff + "-i '" + wide.string() + "' -c copy -metadata:s:v:0 rotate=90 '" + turned.string() + "'");
    make(ff + "-f lavfi -i testsrc2=s=320x180 -frames:v 1 '" + still.string() + "'");
    // Both sides odd, so the bound checks meet odd sizes that are not from a video.
    make(ff + "-f lavfi -i testsrc2=s=320x180 -vf scale=181:321 -frames:v 1 '" + oddStill.string() + "'");
    const struct Source {
        const char* what;
        fs::path file;
        int64_t width, height; // as shown
        bool video;
    } sources[] = {
        {"wide video", wide, 320, 180, true},     {"tall video", tall, 180, 320, true},
        {"turned video", turned, 180, 320, true}, {"still", still, 320, 180, false},
        {"odd still", oddStill, 181, 321, false},
    };
    Engine engine(dir / "cache");
    // ffprobe's csv prints "width,height" and a newline; a failed run gives "none", which matches
    // no answered size.
    auto written = [](const fs::path& file) {
        return runCommand("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + file.string() + "'")
            .value_or("none");
    };
    auto check = [&](const std::string& what, const JSONValue& r, const fs::path& out, const Source& s, int64_t bound) {
        const int64_t w = r.member("width") ? r.member("width")->intValue().value_or(-1) : -1;
        const int64_t h = r.member("height") ? r.member("height")->intValue().value_or(-1) : -1;
        EXPECT_EQ(written(out), std::to_string(w) + "," + std::to_string(h) + "\n") << what;
        const int64_t longSide = std::max(w, h), shortSide = std::min(w, h);
        const int64_t sourceLong = std::max(s.width, s.height), sourceShort = std::min(s.width, s.height);
        // Orientation must follow the source unless the result came out square.
        if (w != h) {
            EXPECT_EQ(w > h, s.width > s.height) << what << ": " << w << "x" << h;
        }
        // A bound at or above the source's long side gives the source's exact size, odd sides
        // included; for example the odd still at 321 stays 181 × 321.
        if (bound >= sourceLong) {
            EXPECT_EQ(w, s.width) << what;
            EXPECT_EQ(h, s.height) << what;
            return;
        }
        EXPECT_LE(longSide, bound) << what << ": " << w << "x" << h;
        // One pixel below the bound is allowed for a video's even rounding: a bound of 101 gives a
        // long side of 100.
        EXPECT_GE(longSide, bound - 1) << what << ": " << w << "x" << h;
        // For the wide video at bound 101: 100 × 180 / 320 = 56.25, so the short side must be 56
        // or 57, and a video needs 56.
        const double ideal = static_cast<double>(longSide) * static_cast<double>(sourceShort) / static_cast<double>(sourceLong);
        // At tiny bounds the ideal short side is under a pixel (1 × 180 / 320 = 0.56), and no
        // ratio check is made.
        if (ideal >= 1) {
            EXPECT_LE(std::abs(static_cast<double>(shortSide) - ideal), 1.0) << what << ": " << w << "x" << h;
        }
        // A bound of 1 cannot hold an even side, so evenness is checked only from 2.
        if (s.video && bound >= 2) {
            EXPECT_EQ(w % 2, 0) << what << ": " << w << "x" << h;
            EXPECT_EQ(h % 2, 0) << what << ": " << w << "x" << h;
        }
    };
    for (const Source& s : sources) {
        for (int64_t bound : {1, 2, 33, 57, 100, 101, 179, 181, 321, 4000}) {
            const std::string what = std::string(s.what) + " in " + std::to_string(bound);
            // Every thumbnail overwrites one path, and the ffprobe read checks that this answer's
            // file was written.
            const fs::path out = dir / "thumb.png";
            JSONValue r = engine.result("asset.thumbnail", R"({"source":)" + sourceJSON(s.file) +
                                                               R"(,"atUs":0,"maxLongEdge":)" + std::to_string(bound) +
                                                               R"(,"outPath":")" + out.string() + "\"}");
            check("thumbnail of the " + what, r, out, s, bound);
            // Stills have no frames to render and no mask to build.
            if (!s.video) continue;
            const fs::path frame = dir / "frame.png";
            r = engine.result("render.frame", R"({"plan":)" + fullFramePlan(s.width, s.height) + R"(,"sources":{"a":)" +
                                                  sourceJSON(s.file) + R"(},"variant":"after","atUs":0,"maxLongEdge":)" +
                                                  std::to_string(bound) + R"(,"outPath":")" + frame.string() + "\"}");
            check("frame of the " + what, r, frame, s, bound);
            // A mask movie is as large as its longEdge lets it be, kept as the file stores it.
            if (bound < 16 || s.file == turned) continue;
            const fs::path mask = dir / ("mask-" + std::to_string(bound) + ".mov");
            r = engine.result("matte.build", R"({"assetId":"a","source":)" + sourceJSON(s.file) +
                                                 R"(,"method":"foreground","longEdge":)" + std::to_string(bound) +
                                                 R"(,"outPath":")" + mask.string() + "\"}");
            check("mask of the " + what, r, mask, s, bound);
        }
    }
}
