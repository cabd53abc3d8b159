// Still pictures as the editor sees them: a photo, a logo or a title card
// keeps its codes in standard-range frames and exports, comes into HLG as a
// BT.709 video of the same picture does, and the picture analyses answer
// that a photo has no video track. Stills made with the ffmpeg tool (and
// libvips for the progressive JPEG ffmpeg can't write); outputs decoded
// with ffmpeg.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

const std::string ff = "ffmpeg -nostdin -v error -y ";

void make(const std::string& command) { ASSERT_TRUE(runCommand(command)) << command; }

// A copy of a picture as a progressive JPEG.
void progressive(const fs::path& from, const fs::path& to) {
    ASSERT_EQ(vips_init("korvel-blackbox-tests"), 0);
    VipsImage* image = vips_image_new_from_file(from.c_str(), nullptr);
    ASSERT_TRUE(image) << vips_error_buffer();
    int saved = vips_jpegsave(image, to.c_str(), "Q", 95, "interlace", TRUE, nullptr);
    g_object_unref(image);
    ASSERT_EQ(saved, 0) << vips_error_buffer();
}

const std::vector<int> flatCodes{0, 32, 64, 96, 128, 160, 192, 224, 255};

struct Stills {
    fs::path folder;
    // 64 x 64 of one grey code each, coded as RGB so that the file holds that code.
    std::vector<fs::path> flat;
    // One photo, 640 x 360, in each kind of still file.
    std::vector<fs::path> photos;
    fs::path png, jpeg, progressiveJpeg, greyVideo, hlg;
    Stills() {
        folder = korvel::testing::freshFolder("still-pictures");
        char hex[8];
        for (int code : flatCodes) {
            std::snprintf(hex, sizeof hex, "%02x%02x%02x", code, code, code);
            flat.push_back(folder / ("flat-" + std::to_string(code) + ".png"));
            make(ff + "-f lavfi -i color=c=0x" + hex + ":size=64x64,format=rgb24 -frames:v 1 '" + flat.back().string() + "'");
        }
        // Mid-tones everywhere, where a wrong curve shows most.
        png = folder / "photo.png";
        make(ff + "-f lavfi -i gradients=size=640x360:seed=7,format=rgb24 -frames:v 1 '" + png.string() + "'");
        jpeg = folder / "photo.jpg";
        make(ff + "-i '" + png.string() + "' -q:v 2 '" + jpeg.string() + "'");
        progressiveJpeg = folder / "progressive.jpg";
        progressive(png, progressiveJpeg);
        auto webp = folder / "photo.webp";
        make(ff + "-i '" + png.string() + "' -c:v libwebp -lossless 1 '" + webp.string() + "'");
        photos = {png, jpeg, progressiveJpeg, webp};
        // The mid-grey still as a BT.709 video, for what HLG makes of it.
        greyVideo = folder / "grey.mp4";
        make(ff + "-f lavfi -i color=c=0x808080:size=64x64:rate=25:duration=1 -c:v libx264 -qp 0 -pix_fmt yuv420p "
                  "-color_primaries bt709 -color_trc bt709 -colorspace bt709 '" + greyVideo.string() + "'");
        // An HLG clip, without which nothing is kept as HDR.
        hlg = folder / "hlg.mp4";
        make(ff + "-f lavfi -i testsrc2=size=64x64:rate=25:duration=1 -c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 "
                  "-x265-params log-level=none:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc '" +
             hlg.string() + "'");
    }
};

const Stills& stills() {
    static Stills s;
    return s;
}

std::string source(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + "\"}";
}

// A canvas of the given size filled by asset "a" for 0.4 s, with asset
// "logo" in its bottom-right quarter when asked, then by asset "h" for
// 0.4 s when asked.
std::string plan(int width, int height, bool logo = false, bool then = false) {
    const std::string overlays =
        logo ? R"([{"id":"l","role":"logo","assetId":"logo","srcStartUs":0,"srcEndUs":400000,"outStartUs":0,)"
               R"("outEndUs":400000,"rect":{"x":0.5,"y":0.5,"w":0.5,"h":0.5},"opacity":1}])"
             : "[]";
    return R"({"version":1,"canvas":{"format":"horizontal","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) +
           R"(,"fps":{"num":25,"den":1}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":400000,)"
           R"("outStartUs":0,"outEndUs":400000,"speed":1.0,"transform":{"keyframes":[{"outUs":0,)"
           R"("center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null})" +
           (then ? R"(,{"assetId":"h","srcStartUs":0,"srcEndUs":400000,"outStartUs":400000,"outEndUs":800000,)"
                   R"("speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
                   R"("transitionIn":null})"
                 : "") +
           R"(],"videoOverlays":)" + overlays +
           R"(,"textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
           (then ? "800000}" : "400000}");
}

class Engine {
public:
    explicit Engine(const fs::path& cache) : process_({"--cache-dir", cache.string()}) {}
    JSONValue ask(const std::string& method, const std::string& params) {
        int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        auto r = process_.responseFor(id, nullptr, std::chrono::seconds(180));
        return r ? *r : JSONValue();
    }
    // Answers with a result, or fails the test.
    void succeed(const std::string& method, const std::string& params) {
        JSONValue r = ask(method, params);
        EXPECT_TRUE(r.member("result")) << method << ": " << r.canonical();
    }

private:
    EngineProcess process_;
    int64_t next_ = 0;
};

// The first picture of an image or movie as 8-bit RGB, `filter` applied.
std::vector<int> rgbOf(const fs::path& file, const std::string& filter = "null") {
    auto out = runCommand(ff + "-i '" + file.string() + "' -frames:v 1 -vf " + filter + " -f rawvideo -pix_fmt rgb24 -");
    EXPECT_TRUE(out) << file;
    return out ? std::vector<int>(out->begin(), out->end()) : std::vector<int>{};
}

int at(const std::vector<int>& rgb, int width, int x, int y) {
    return static_cast<unsigned char>(rgb.at(static_cast<size_t>((y * width + x) * 3 + 1)));
}

double meanDifference(const std::vector<int>& a, const std::vector<int>& b) {
    EXPECT_EQ(a.size(), b.size());
    if (a.empty() || a.size() != b.size()) return 255;
    double total = 0;
    for (size_t i = 0; i < a.size(); ++i) total += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
    return total / static_cast<double>(a.size());
}

} // namespace

// A flat grey still, filling the canvas and again as a logo in a corner,
// comes out of a frame and of an export's first frame with its own code.
TEST(StillPictures, FlatGreysKeepTheirCodesInFramesAndExports) {
    const Stills& s = stills();
    auto dir = fs::path(korvel::testing::freshFolder("still-greys"));
    Engine engine(dir / "cache");
    for (size_t i = 0; i < flatCodes.size(); ++i) {
        const int code = flatCodes[i];
        const size_t other = flatCodes.size() - 1 - i;
        const std::string sources =
            R"({"a":)" + source(s.flat[i]) + R"(,"logo":)" + source(s.flat[other]) + "}";
        auto frame = dir / ("frame-" + std::to_string(code) + ".png");
        auto movie = dir / ("export-" + std::to_string(code) + ".mp4");
        engine.succeed("render.frame", R"({"plan":)" + plan(64, 64, true) + R"(,"sources":)" + sources +
                                           R"(,"variant":"after","atUs":0,"maxLongEdge":64,"outPath":")" +
                                           frame.string() + "\"}");
        engine.succeed("render.export", R"({"plan":)" + plan(64, 64, true) + R"(,"sources":)" + sources +
                                            R"(,"codec":"h264","videoBitrate":3000000,"outPath":")" + movie.string() + "\"}");
        for (const auto& [name, file] : {std::pair{"frame", frame}, {"export", movie}}) {
            std::vector<int> rgb = rgbOf(file);
            ASSERT_EQ(rgb.size(), 64u * 64u * 3u) << name << " " << code;
            EXPECT_NEAR(at(rgb, 64, 16, 16), code, 2) << name << " of the still at " << code;
            EXPECT_NEAR(at(rgb, 64, 48, 48), flatCodes[other], 2) << name << " of the logo at " << flatCodes[other];
        }
    }
}

// Photos of every kind of still file, shrunk into the canvas, show as
// ffmpeg shows the same file shrunk alike.
TEST(StillPictures, PhotosShowAsFFmpegDecodesThem) {
    const Stills& s = stills();
    auto dir = fs::path(korvel::testing::freshFolder("still-photos"));
    Engine engine(dir / "cache");
    for (const fs::path& photo : s.photos) {
        const std::string sources = R"({"a":)" + source(photo) + "}";
        auto frame = dir / (photo.filename().string() + ".png");
        auto movie = dir / (photo.filename().string() + ".mp4");
        engine.succeed("render.frame", R"({"plan":)" + plan(320, 180) + R"(,"sources":)" + sources +
                                           R"(,"variant":"after","atUs":0,"maxLongEdge":320,"outPath":")" +
                                           frame.string() + "\"}");
        engine.succeed("render.export", R"({"plan":)" + plan(320, 180) + R"(,"sources":)" + sources +
                                            R"(,"codec":"h264","videoBitrate":8000000,"outPath":")" + movie.string() + "\"}");
        const std::vector<int> reference = rgbOf(photo, "scale=320:180:flags=lanczos");
        const double shown = meanDifference(rgbOf(frame), reference);
        const double exported = meanDifference(rgbOf(movie), reference);
        EXPECT_LT(shown, 1.0) << photo.filename();
        // 4:2:0 and the encoder's losses come on top; they vary with the
        // encoder's thread count (1.0 to 2.0 seen), the tone shift this
        // guards against is 9 to 15 levels.
        EXPECT_LT(exported, 3.0) << photo.filename();
    }
}

// HLG carries a still as it carries a BT.709 video of the same picture,
// both before an HLG clip.
TEST(StillPictures, AStillComesIntoHLGAsAStandardRangeVideoDoes) {
    const Stills& s = stills();
    auto dir = fs::path(korvel::testing::freshFolder("still-hlg"));
    Engine engine(dir / "cache");
    const fs::path grey = s.flat[4]; // 128
    std::vector<std::vector<int>> codes;
    for (const fs::path& file : {grey, s.greyVideo}) {
        auto movie = dir / (file.stem().string() + "-hlg.mp4");
        engine.succeed("render.export", R"({"plan":)" + plan(64, 64, false, true) + R"(,"sources":{"a":)" +
                                            source(file) + R"(,"h":)" + source(s.hlg) + R"(},"codec":"hevc","videoBitrate":3000000,"dynamicRange":"keep_hdr",)"
                                            R"("outPath":")" + movie.string() + "\"}");
        // The 10-bit luma of the first picture, its low bytes first.
        auto out = runCommand(ff + "-i '" + movie.string() + "' -frames:v 1 -f rawvideo -pix_fmt gray10le -");
        ASSERT_TRUE(out && out->size() == 64u * 64u * 2u) << movie;
        auto middle = static_cast<size_t>((32 * 64 + 32) * 2);
        codes.push_back({static_cast<unsigned char>((*out)[middle]) | static_cast<unsigned char>((*out)[middle + 1]) << 8});
    }
    EXPECT_NEAR(codes[0][0], codes[1][0], 3) << "the still's luma against the video's";
}

// The picture analyses and the matte read videos: a photo has no video
// track, whatever its kind of file, and is never called damaged.
TEST(StillPictures, PictureAnalysesSayAPhotoHasNoVideoTrack) {
    const Stills& s = stills();
    auto dir = fs::path(korvel::testing::freshFolder("still-analyses"));
    Engine engine(dir / "cache");
    for (const fs::path& photo : {s.png, s.jpeg, s.progressiveJpeg}) {
        const std::string request = R"({"assetId":"a","source":)" + source(photo);
        std::vector<std::pair<std::string, std::string>> asks;
        for (const char* kind : {"scenes", "faces", "color_stats", "frame_scores", "text_regions"}) {
            asks.emplace_back("analysis.run", request + R"(,"kind":")" + kind + "\"}");
        }
        asks.emplace_back("matte.build", request + R"(,"method":"hybrid","longEdge":256,"outPath":")" +
                                             (dir / (photo.stem().string() + "-matte.mov")).string() + "\"}");
        for (const auto& [method, params] : asks) {
            JSONValue r = engine.ask(method, params);
            const JSONValue* e = r.member("error");
            ASSERT_TRUE(e) << r.canonical();
            EXPECT_EQ(e->canonical(), R"({"code":-32602,"message":"This file has no video track."})")
                << photo.filename() << " " << params;
        }
    }
}
