// Videos with an alpha channel (a lower third, an animated logo) made with
// the ffmpeg tool in each kind of file that carries one: ProRes 4444,
// QuickTime Animation, PNG pictures in a movie and VP9 and VP8 with alpha in WebM.
// Used as an overlay over a blue clip and on the main track over the black
// canvas, every road's picture is held against ffmpeg's own: its `overlay`
// filter over the same blue clip (or black) where the overlay is opaque or
// clear, and, where it is half clear, the same blend in linear light, as
// the engine composites, of ffmpeg's decoding of both files.

#include "blackbox/EngineProcess.hpp"
#include "tests/support/Pictures.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

const std::string ff = "ffmpeg -nostdin -v error -y ";
constexpr int width = 160, height = 120;
// The frame every road is looked at: 0.2 s in, at 25 fps.
constexpr int shownFrame = 5;
constexpr int64_t shownUs = 200000;

struct Coding {
    const char* name;
    const char* extension;
    const char* options;
    const char* decoder; // ffmpeg's input option naming the decoder, where its own default reads no alpha
    // How ffmpeg reads its pictures as the engine does: 4:2:0 chroma sited
    // left, through zimg's own filter.
    const char* reading = "null";
};

const Coding codings[] = {
    {"ProRes4444", "mov", "-c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le", ""},
    {"QuickTimeAnimation", "mov", "-c:v qtrle -pix_fmt argb", ""},
    {"PngInMov", "mov", "-c:v png -pix_fmt rgba", ""},
    {"Vp9AlphaWebm", "webm", "-c:v libvpx-vp9 -pix_fmt yuva420p -b:v 4M -deadline good -cpu-used 4", "-c:v libvpx-vp9",
     "zscale=min=170m:rin=limited:cin=left:filter=bicubic"},
    {"Vp8AlphaWebm", "webm", "-c:v libvpx -pix_fmt yuva420p -b:v 4M -auto-alt-ref 0", "-c:v libvpx",
     "zscale=min=170m:rin=limited:cin=left:filter=bicubic"},
};

// Opaque on the left, half clear top right, clear bottom right; the
// picture's colours move, as testsrc2's do, softened so that a window's or
// an export's 4:2:0 coding keeps them.
const std::string alphaPicture = "testsrc2=size=160x120:rate=25:duration=1,gblur=sigma=3,format=rgba,"
                                 "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,80),255,if(lt(Y,60),128,0))'";

struct Region {
    const char* name;
    int x0, y0, x1, y1; // inside the edges, where coding blurs nothing across
};
const Region opaque{"opaque", 8, 8, 72, 112}, half{"half clear", 88, 8, 152, 52}, clear{"clear", 88, 68, 152, 112};

struct Rgba {
    int width = 0, height = 0;
    std::string bytes; // 4 a pixel, straight
};

// Picture `frame` of a file as ffmpeg decodes it, with alpha.
Rgba rgbaOf(const fs::path& file, const std::string& decoder, int frame, const std::string& reading = "null") {
    auto raw = runCommand(ff + decoder + " -i '" + file.string() + "' -vf 'select=eq(n\\," + std::to_string(frame) +
                          ")," + reading + ",format=gbrap,format=rgba' -frames:v 1 -f rawvideo -pix_fmt rgba -");
    Rgba out{width, height, raw ? *raw : ""};
    EXPECT_EQ(out.bytes.size(), size_t(width * height * 4)) << file;
    return out;
}

Pixels frameOf(const fs::path& file, int frame, const std::string& input = "") {
    auto pictures = picturesOf(file, width, height, 1, input, "select=eq(n\\," + std::to_string(frame) + ")");
    EXPECT_EQ(pictures.size(), 1u) << file;
    return pictures.empty() ? Pixels{} : pictures.front();
}

double linear(double code) {
    const double v = code / 255;
    return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
}
double coded(double light) {
    light = std::clamp(light, 0.0, 1.0);
    return 255 * (light < 0.018 ? 4.5 * light : 1.099 * std::pow(light, 0.45) - 0.099);
}

// The overlay over `under` (black where there is none) in linear light,
// its alpha multiplied by `opacity`.
Pixels blended(const Rgba& overlay, const Pixels* under, double opacity) {
    Pixels out{width, height, std::string(size_t(width * height * 3), '\0')};
    for (size_t i = 0; i < size_t(width * height); ++i) {
        const double a = static_cast<unsigned char>(overlay.bytes[i * 4 + 3]) / 255.0 * opacity;
        for (size_t c = 0; c < 3; ++c) {
            const double top = linear(static_cast<unsigned char>(overlay.bytes[i * 4 + c]));
            const double bottom = under ? linear(static_cast<unsigned char>(under->rgb[i * 3 + c])) : 0;
            const long code = std::lround(coded(top * a + bottom * (1 - a)));
            out.rgb[i * 3 + c] = static_cast<char>(static_cast<unsigned char>(code));
        }
    }
    return out;
}

// The overlay's colour alone, its alpha not read: what was drawn before
// the engine read it.
Pixels colourOnly(const Rgba& overlay) {
    Pixels out{width, height, std::string(size_t(width * height * 3), '\0')};
    for (size_t i = 0; i < size_t(width * height); ++i)
        for (size_t c = 0; c < 3; ++c) out.rgb[i * 3 + c] = overlay.bytes[i * 4 + c];
    return out;
}

double regionDifference(const Pixels& a, const Pixels& b, const Region& r) {
    if (a.rgb.size() != size_t(width * height * 3) || b.rgb.size() != a.rgb.size()) return INFINITY;
    double total = 0;
    int count = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 3; ++c, ++count) {
                const size_t i = size_t((y * width + x) * 3 + c);
                total += std::abs(int(static_cast<unsigned char>(a.rgb[i])) - int(static_cast<unsigned char>(b.rgb[i])));
            }
    return total / count;
}

struct Fixtures {
    fs::path folder, blue;
    std::vector<fs::path> clips; // one per coding
    Fixtures() {
        folder = freshFolder("transparent-video");
        blue = folder / "blue.mp4";
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i color=c=0x2050c0:size=160x120:rate=25:duration=1 -c:v libx264 -qp 0 "
                               "-pix_fmt yuv444p '" + blue.string() + "'"));
        for (const Coding& coding : codings) {
            clips.push_back(folder / (std::string(coding.name) + "." + coding.extension));
            EXPECT_TRUE(runCommand(ff + "-f lavfi -i \"" + alphaPicture + "\" " + coding.options + " '" +
                                   clips.back().string() + "'"))
                << coding.name;
        }
    }
};

const Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

std::string source(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + "\"}";
}

// One second on a 160 x 120 canvas: asset "main" fills it, and asset "top"
// lies over all of it as an overlay of `role` at `opacity` when asked, or
// the plan's background (`background`, a PlanBackground) stands behind it.
std::string plan(bool overlay, const std::string& role = "layout", double opacity = 1,
                 const std::string& background = "null") {
    const std::string overlays =
        overlay ? R"([{"id":"o","role":")" + role +
                      R"(","assetId":"top","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,)"
                      R"("rect":{"x":0,"y":0,"w":1,"h":1},"opacity":)" + std::to_string(opacity) + "}]"
                : "[]";
    return R"({"version":1,"canvas":{"format":"horizontal","width":160,"height":120,"fps":{"num":25,"den":1}},)"
           R"("segments":[{"assetId":"main","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,)"
           R"("speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
           R"("transitionIn":null}],"videoOverlays":)" + overlays +
           R"(,"textItems":[],"colorStack":[],"background":)" + background +
           R"(,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":1000000})";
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
    // The result, or null after failing the test.
    const JSONValue* succeed(const std::string& method, const std::string& params) {
        last_ = ask(method, params);
        EXPECT_TRUE(last_.member("result")) << method << ": " << last_.canonical();
        return last_.member("result");
    }

private:
    EngineProcess process_;
    int64_t next_ = 0;
    JSONValue last_;
};

enum class Road { frame, window, exported };
const char* nameOf(Road road) {
    return road == Road::frame ? "render.frame" : road == Road::window ? "render.segment" : "render.export";
}

// The picture `road` draws at the shown frame; `more` adds params (the mattes).
Pixels drawn(Engine& engine, Road road, const std::string& plan, const std::string& sources, const fs::path& dir,
             const std::string& name, const std::string& more = "") {
    const std::string shared = R"({"plan":)" + plan + R"(,"sources":)" + sources + more;
    const std::string common = shared + R"(,"variant":"after")"; // an export has no variant
    if (road == Road::frame) {
        const fs::path out = dir / (name + "-frame.png");
        engine.succeed("render.frame", common + R"(,"atUs":)" + std::to_string(shownUs) +
                                           R"(,"maxLongEdge":160,"outPath":")" + out.string() + "\"}");
        return frameOf(out, 0);
    }
    if (road == Road::exported) {
        const fs::path out = dir / (name + "-export.mp4");
        engine.succeed("render.export",
                       shared + R"(,"codec":"h264","videoBitrate":8000000,"outPath":")" + out.string() + "\"}");
        return frameOf(out, shownFrame);
    }
    const JSONValue* windows = engine.succeed("render.segments", common + "}");
    const JSONValue* list = windows ? windows->member("segments") : nullptr;
    if (!list || !list->arrayPtr() || list->arrayPtr()->empty()) return {};
    const JSONValue first = list->arrayPtr()->front();
    const fs::path out = dir / (name + "-window.mp4");
    engine.succeed("render.segment", common + R"(,"key":)" + first.member("key")->canonical() +
                                         R"(,"track":"video","outStartUs":)" + first.member("outStartUs")->canonical() +
                                         R"(,"outEndUs":)" + first.member("outEndUs")->canonical() + R"(,"outPath":")" +
                                         out.string() + "\"}");
    return frameOf(out, shownFrame);
}

// ffmpeg's overlay filter of `top` over `under` at the shown frame.
Pixels ffmpegOverlay(const fs::path& under, const fs::path& top, const Coding& coding) {
    const fs::path out = fixtures().folder / ("overlay-" + top.stem().string() + "-on-" + under.stem().string() + ".png");
    EXPECT_TRUE(runCommand(ff + "-i '" + under.string() + "' " + coding.decoder + " -i '" + top.string() +
                           "' -filter_complex \"[1:v]" + coding.reading +
                           ",format=gbrap[top];[0:v][top]overlay=format=rgb,select=eq(n\\," + std::to_string(shownFrame) +
                           ")\" -frames:v 1 '" + out.string() + "'"));
    return frameOf(out, 0);
}

struct Tolerance {
    double opaque, half, clear;
};
// A PNG frame holds the drawing's own codes; a window or an export is
// coded again, 4:2:0, which moves a detailed picture's codes a little.
Tolerance toleranceOf(Road road) { return road == Road::frame ? Tolerance{1.5, 1.5, 1.0} : Tolerance{4.0, 3.5, 1.5}; }

// A road's picture against ffmpeg's where the clip is opaque or clear, and
// against the blend in linear light where it is half clear.
void expectShown(const Pixels& shown, const Pixels& ffmpeg, const Pixels& linearBlend, Road road, const char* name) {
    const Tolerance t = toleranceOf(road);
    EXPECT_LT(regionDifference(shown, ffmpeg, opaque), t.opaque) << name << " " << nameOf(road);
    EXPECT_LT(regionDifference(shown, ffmpeg, clear), t.clear) << name << " " << nameOf(road);
    EXPECT_LT(regionDifference(shown, linearBlend, half), t.half) << name << " " << nameOf(road);
}

} // namespace

// As an overlay over the blue clip: ffmpeg's overlay where the overlay is
// opaque or clear, the linear blend where it is half clear, on every road
// that draws; the same picture with its alpha ignored is far from both.
TEST(TransparentVideo, OverlayShowsTheClipBelowWhereItIsClear) {
    const Fixtures& f = fixtures();
    const fs::path dir = freshFolder("transparent-overlay");
    Engine engine(dir / "cache");
    const Pixels blue = frameOf(f.blue, shownFrame);
    ASSERT_FALSE(blue.empty());
    for (size_t k = 0; k < std::size(codings); ++k) {
        const Coding& coding = codings[k];
        const Rgba overlay = rgbaOf(f.clips[k], coding.decoder, shownFrame, coding.reading);
        const Pixels ffmpeg = ffmpegOverlay(f.blue, f.clips[k], coding);
        const Pixels linearBlend = blended(overlay, &blue, 1);
        // The control: the comparison fails the overlay's colour alone.
        const Pixels ignored = colourOnly(overlay);
        ASSERT_GT(regionDifference(ignored, ffmpeg, clear), 20) << coding.name;
        ASSERT_GT(regionDifference(ignored, linearBlend, half), 10) << coding.name;
        EXPECT_LT(regionDifference(linearBlend, ffmpeg, clear), 1.0) << coding.name;
        const std::string sources = R"({"main":)" + source(f.blue) + R"(,"top":)" + source(f.clips[k]) + "}";
        for (Road road : {Road::frame, Road::window, Road::exported}) {
            const Pixels shown = drawn(engine, road, plan(true), sources, dir, coding.name);
            expectShown(shown, ffmpeg, linearBlend, road, coding.name);
        }
    }
}

// A logo's opacity multiplies its own alpha: at half opacity its clear part
// still shows the clip, its opaque part is a half blend.
TEST(TransparentVideo, OpacityMultipliesTheOverlaysAlpha) {
    const Fixtures& f = fixtures();
    const fs::path dir = freshFolder("transparent-opacity");
    Engine engine(dir / "cache");
    const Pixels blue = frameOf(f.blue, shownFrame);
    const Coding& coding = codings[0];
    const Pixels want = blended(rgbaOf(f.clips[0], coding.decoder, shownFrame, coding.reading), &blue, 0.5);
    const std::string sources = R"({"main":)" + source(f.blue) + R"(,"top":)" + source(f.clips[0]) + "}";
    const Pixels shown = drawn(engine, Road::frame, plan(true, "logo", 0.5), sources, dir, "opacity");
    for (const Region& r : {opaque, half, clear}) EXPECT_LT(regionDifference(shown, want, r), 1.5) << r.name;
}

// On the main track the black canvas shows through the clip's clear parts,
// as ffmpeg's overlay over black shows it, on every road that draws.
TEST(TransparentVideo, MainTrackShowsTheBlackCanvasWhereItIsClear) {
    const Fixtures& f = fixtures();
    const fs::path dir = freshFolder("transparent-main");
    Engine engine(dir / "cache");
    const fs::path black = f.folder / "black.mp4";
    ASSERT_TRUE(runCommand(ff + "-f lavfi -i color=c=black:size=160x120:rate=25:duration=1 -c:v libx264 -qp 0 "
                           "-pix_fmt yuv444p '" + black.string() + "'"));
    for (size_t k = 0; k < std::size(codings); ++k) {
        const Coding& coding = codings[k];
        const Rgba clip = rgbaOf(f.clips[k], coding.decoder, shownFrame, coding.reading);
        const Pixels ffmpeg = ffmpegOverlay(black, f.clips[k], coding);
        const Pixels linearBlend = blended(clip, nullptr, 1);
        ASSERT_GT(regionDifference(colourOnly(clip), ffmpeg, clear), 20) << coding.name;
        const std::string sources = R"({"main":)" + source(f.clips[k]) + "}";
        for (Road road : {Road::frame, Road::window, Road::exported}) {
            const Pixels shown = drawn(engine, road, plan(false), sources, dir, std::string(coding.name) + "-main");
            expectShown(shown, ffmpeg, linearBlend, road, coding.name);
        }
    }
}

// A thumbnail keeps the clip's transparency, as a PNG logo's thumbnail
// does: its alpha is ffmpeg's, its colour ffmpeg's where it is not clear.
TEST(TransparentVideo, ThumbnailKeepsTheAlpha) {
    const Fixtures& f = fixtures();
    const fs::path dir = freshFolder("transparent-thumbnail");
    Engine engine(dir / "cache");
    for (size_t k = 0; k < std::size(codings); ++k) {
        const Coding& coding = codings[k];
        const Rgba want = rgbaOf(f.clips[k], coding.decoder, shownFrame, coding.reading);
        const fs::path out = dir / (std::string(coding.name) + ".png");
        engine.succeed("asset.thumbnail", R"({"source":)" + source(f.clips[k]) + R"(,"atUs":)" + std::to_string(shownUs) +
                                              R"(,"maxLongEdge":160,"outPath":")" + out.string() + "\"}");
        const Rgba got = rgbaOf(out, "", 0);
        ASSERT_EQ(got.bytes.size(), want.bytes.size()) << coding.name;
        auto code = [](const Rgba& p, size_t at) { return int(static_cast<unsigned char>(p.bytes[at])); };
        double alpha = 0, colour = 0;
        int lit = 0;
        for (size_t i = 0; i < size_t(width * height); ++i) {
            alpha += std::abs(code(got, i * 4 + 3) - code(want, i * 4 + 3));
            if (static_cast<unsigned char>(want.bytes[i * 4 + 3]) < 255) continue;
            for (size_t c = 0; c < 3; ++c)
                colour += std::abs(code(got, i * 4 + c) - code(want, i * 4 + c));
            lit += 3;
        }
        EXPECT_LT(alpha / (width * height), 1.0) << coding.name;
        EXPECT_LT(colour / std::max(lit, 1), 1.5) << coding.name;
    }
}

// With the plan's background behind a clip whose stored mask keeps all of
// it, the background shows through the clip's clear parts, as the blue
// clip shows below an overlay.
TEST(TransparentVideo, MainTrackShowsThePlansBackgroundWhereItIsClear) {
    const Fixtures& f = fixtures();
    const fs::path dir = freshFolder("transparent-background");
    Engine engine(dir / "cache");
    const fs::path white = f.folder / "white.mp4";
    ASSERT_TRUE(runCommand(ff + "-f lavfi -i color=c=white:size=160x120:rate=25:duration=1 -c:v libx264 -qp 0 "
                           "-pix_fmt yuv420p '" + white.string() + "'"));
    const std::string background =
        R"({"fill":{"type":"solid","color":"#2050c0"},"matteKey":"m","outStartUs":0,"outEndUs":1000000})";
    const std::string mattes = R"(,"mattes":{"m":{"assetId":"main","path":")" + white.string() + "\"}}";
    const Pixels blue = frameOf(f.blue, shownFrame);
    for (size_t k = 0; k < std::size(codings); ++k) {
        const Coding& coding = codings[k];
        const Pixels ffmpeg = ffmpegOverlay(f.blue, f.clips[k], coding);
        const Pixels linearBlend = blended(rgbaOf(f.clips[k], coding.decoder, shownFrame, coding.reading), &blue, 1);
        const std::string sources = R"({"main":)" + source(f.clips[k]) + "}";
        const Pixels shown = drawn(engine, Road::frame, plan(false, "layout", 1, background), sources, dir,
                                   std::string(coding.name) + "-background", mattes);
        EXPECT_LT(regionDifference(shown, ffmpeg, opaque), 1.5) << coding.name;
        EXPECT_LT(regionDifference(shown, ffmpeg, clear), 1.0) << coding.name;
        EXPECT_LT(regionDifference(shown, linearBlend, half), 1.5) << coding.name;
    }
}
