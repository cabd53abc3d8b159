// The pixels every road of the picture gives, pinned by their digests: a
// frame on its own for a picture (read straight, shrunk in its own coding or
// drawn), a frame drawn in the working space, and a window's encoder planes,
// for the plans that take each road. A change to how a run's pixels flow
// that changes a single code fails here.

#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Render/Drawing/CompositionBuilder.hpp"
#include "Adapters/Render/Drawing/FramePipeline.hpp"
#include "Adapters/Render/Sources/OpenReaders.hpp"
#include "Adapters/Render/Outputs/PreviewEncoding.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "Adapters/Render/Drawing/FramePictures.hpp"
#include "Core/Digest.hpp"
#include "MediaFixtures.hpp"
#include "tests/core/plan/PlanFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

using namespace korvel;
namespace fx = korvel::MediaFixtures;

namespace {

const int64_t frames = 9;

// A clip made here once per run: lavfi's source coded as the flags say.
std::filesystem::path made(const std::string& name, const std::string& flags) {
    const auto path = fx::folder() / ("pins-" + name);
    if (!std::filesystem::exists(path)) {
        const auto part = fx::folder() / (".pins-" + std::to_string(getpid()) + "-" + name);
        if (!fx::runCommand(fx::detail::ff + flags + " '" + part.string() + "'")) {
            throw std::runtime_error("the clip " + name + " could not be made");
        }
        std::filesystem::rename(part, path);
    }
    return path;
}

std::filesystem::path plainClip() {
    return made("plain.mp4", "-f lavfi -i testsrc2=s=320x240:r=30:d=1 -c:v libx264 -preset veryfast -qp 0 -pix_fmt yuv420p " +
                                 fx::detail::bt709 + " -f mp4");
}

std::filesystem::path turnedClip(const std::string& rotate) {
    return made("turned" + rotate + ".mp4", "-i '" + plainClip().string() + "' -c copy -metadata:s:v:0 rotate=" + rotate +
                                                " -f mp4");
}

struct Inputs {
    RenderPlan plan;
    std::map<std::string, std::filesystem::path> videos;
    std::map<std::string, std::shared_ptr<const RGBAImage>> stills;
};

RenderPlan clipPlan(int64_t width, int64_t height) {
    RenderPlan plan = fixtures::plan(1'000'000);
    plan.canvas.width = width;
    plan.canvas.height = height;
    plan.segments = {fixtures::segment("v", 0, 0, 1'000'000)};
    return plan;
}

BuiltComposition built(const Inputs& in, DynamicRange range) {
    RenderInputs inputs;
    inputs.plan = in.plan;
    inputs.size = {in.plan.canvas.width, in.plan.canvas.height};
    std::map<std::string, PTSTable, std::less<>> tables;
    std::set<std::string, std::less<>> stills;
    for (const auto& [id, path] : in.videos) {
        IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
        tables.emplace(id, video.table);
        inputs.videos.emplace(id, std::make_shared<const IndexedVideo>(std::move(video)));
    }
    for (const auto& [id, still] : in.stills) {
        inputs.stills[id] = still;
        stills.insert(id);
    }
    inputs.timeline = ResolvedTimeline(in.plan, tables, stills);
    inputs.recipe = ColorRecipe{range};
    return CompositionBuilder{inputs}.build(FrameRange{0, frames});
}

RGBAImage checker(int width, int height) {
    RGBAImage image = RGBAImage::blank(0, 0, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float* p = image.row(y) + x * 4;
            p[0] = ((x / 4 + y / 4) % 2) ? 0.8f : 0.1f;
            p[1] = static_cast<float>(x) / static_cast<float>(width);
            p[2] = static_cast<float>(y) / static_cast<float>(height);
            p[3] = 1;
        }
    return image;
}

std::string digestOf(const Picture& p) {
    return Digest::sha256(std::string_view(reinterpret_cast<const char*>(p.pixels.data()), p.pixels.size())).substr(0, 16);
}

struct Planes : FrameSink {
    std::string bytes;
    int asIs = 0;
    std::map<int64_t, PixelRun> roads;
    void took(const PixelRun& road, int64_t index) override { roads[index] = road; }
    void take(const EncoderPicture& picture, int64_t) override {
        const AVFrame& f = picture.frame();
        const int sample = f.format == AV_PIX_FMT_YUV420P10LE ? 2 : 1;
        for (int p = 0; p < 3; ++p) {
            const int w = p == 0 ? f.width : (f.width + 1) / 2, h = p == 0 ? f.height : (f.height + 1) / 2;
            for (int y = 0; y < h; ++y) bytes.append(reinterpret_cast<const char*>(f.data[p] + y * f.linesize[p]), w * sample);
        }
        asIs += picture.decodedAsIs();
    }
};

VideoEncoding encodingOf(const BuiltComposition& b, RenderSize size, bool hdr) {
    VideoEncoding e = PreviewEncoding::encoding(size, b.grid());
    if (hdr) {
        e.codec = VideoEncoding::Codec::hevc;
        e.profile = "main10";
        e.dynamicRange = DynamicRange::keepHdr;
    }
    return e;
}

// The road a frame on its own took, and the digests of its picture, of the
// frame drawn, and of a window's planes with how many went as decoded.
std::string pinsOf(const BuiltComposition& b, RenderSize size, bool hdr) {
    StopFlag stop;
    std::string out;
    for (int64_t frame : {0, 5}) {
        const FramePipeline::Drawn drawn = FramePipeline::drawn(b, frame, stop);
        out += drawn.signal ? "signal " : drawn.shrunk ? "shrunk " : "drawn ";
        out += digestOf(framePicture(drawn, size)) + " ";
        out += digestOf(gammaPicture(FramePipeline::draw(b, frame, stop), size)) + " ";
    }
    Planes window;
    EXPECT_EQ(FramePipeline::run(b, {0, frames}, encodingOf(b, size, hdr), window, stop, {}, &OpenReaders::shared()), frames);
    out += Digest::sha256(window.bytes).substr(0, 16) + " asIs=" + std::to_string(window.asIs);
    return out;
}

// Every frame's road as the recipe names it, a run at a time, with the
// roads the frame took on its own for a picture and in a window, each
// checked against what the recipe names for that output.
std::string roadsOf(const BuiltComposition& b, RenderSize size, bool hdr) {
    StopFlag stop;
    Planes window;
    const VideoEncoding e = encodingOf(b, size, hdr);
    FramePipeline::run(b, {0, frames}, e, window, stop, {}, &OpenReaders::shared());
    const PixelOutput picture{PlaneKernels::TargetCurve::bt709, true}, encoder{EncoderPicture::curve(e), false};
    // Frames that took the same roads as the one before share its line.
    std::vector<std::pair<int64_t, std::string>> lines;
    for (int64_t frame = 0; frame < frames; ++frame) {
        const PixelRun named = b.recipe.at(frame);
        const PixelRun alone = FramePipeline::drawn(b, frame, stop).road;
        EXPECT_EQ(alone.name(), PixelRecipe::to(named, picture).name()) << "frame " << frame << " on its own";
        EXPECT_EQ(window.roads[frame].name(), PixelRecipe::to(named, encoder).name()) << "frame " << frame << " in a window";
        const std::string line = named.name() + " " + alone.name() + " " + window.roads[frame].name();
        if (lines.empty() || lines.back().second != line) lines.emplace_back(frame, line);
    }
    std::string out;
    for (const auto& [from, line] : lines) out += (out.empty() ? "" : "; ") + std::to_string(from) + ": " + line;
    return out;
}

// How far a picture drawn on one road is from the same frame drawn on the
// layered road, the general one every other road must look like: the
// largest difference of a channel, in 8-bit codes of the pictures.
int worstCodeApart(const RGBAImage& a, const RGBAImage& b, RenderSize size) {
    const Picture x = gammaPicture(a, size), y = gammaPicture(b, size);
    if (x.pixels.size() != y.pixels.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < x.pixels.size(); ++i) worst = std::max(worst, std::abs(int(x.pixels[i]) - int(y.pixels[i])));
    return worst;
}

// The first frame of every run, drawn on its road and on the layered road.
void expectEachRunLooksLayered(const BuiltComposition& b, RenderSize size) {
    StopFlag stop;
    BuiltComposition layered = b;
    layered.recipe = PixelRecipe{};
    for (const PixelRun& run : b.recipe.runs()) {
        const int64_t frame = run.frames.lowerBound;
        const int apart = worstCodeApart(FramePipeline::draw(b, frame, stop), FramePipeline::draw(layered, frame, stop), size);
        EXPECT_LE(apart, 1) << "frame " << frame << " on " << run.name() << ": " << apart << " codes from the layered road";
    }
}

struct Case {
    const char* name;
    std::function<Inputs()> inputs;
    bool hdr;
    const char* pins;
    // Each run of frames: the recipe's road, the road taken on its own, in a window.
    std::string roads = "";
};

// The plain clip (320x240) on a square canvas of 160 pushed in from 0.75 to
// 1.75 of the size that covers it, over eight frames.
const std::vector<TransformKeyframe> pushIn{fixtures::keyframe(0, 0.5, 0.5, 0.75),
                                            fixtures::keyframe(266'667, 0.5, 0.5, 1.75)};

// The push-in's runs worked out from its keyframes: each frame shows past
// the clip's top and bottom (layered) until the clip's height reaches the
// canvas's, then is the clip brought smaller until it is drawn at its own
// height (to within half a pixel), then the clip placed as it is.
std::string pushInRoads() {
    std::string out, last;
    for (int64_t frame = 0; frame < frames; ++frame) {
        const double t = std::round(static_cast<double>(frame) * 1e6 / 30);
        const TransformKeyframe &from = pushIn[0], &to = pushIn[1];
        const double scale =
            from.scale + (to.scale - from.scale) * std::min(1.0, t / static_cast<double>(to.outUs - from.outUs));
        const double height = 160 * scale;
        const std::string road = height < 160 ? "layered" : height < 240 - 0.5 ? "banded/rowsShrunk" : "banded/fitted";
        if (road == last) continue;
        out += (out.empty() ? "" : "; ") + std::to_string(frame) + ": " + road + " " + road + " " + road;
        last = road;
    }
    return out;
}

} // namespace

TEST(PixelRoadPins, EveryRoadGivesThePixelsItGave) {
    FFmpeg::prepare();
    const Case cases[] = {
        {"plain cut", [] { return Inputs{clipPlan(320, 240), {{"v", plainClip()}}, {}}; }, false,
         "signal 362bffa3a8e489a7 362bffa3a8e489a7 signal 56dfa153cd4f35db 56dfa153cd4f35db f0fa2b7f0088b3c0 asIs=9",
         "0: planes/fitted planes/fitted planes/fitted"},
        {"brought smaller", [] { return Inputs{clipPlan(160, 120), {{"v", plainClip()}}, {}}; }, false,
         "drawn ed3fa34a0516770b ed3fa34a0516770b drawn 641f4e16e079db83 641f4e16e079db83 6b1f12502769aacc asIs=0",
         "0: banded/rowsShrunk banded/rowsShrunk banded/rowsShrunk"},
        {"look, grain, logo and text",
         [] {
             RenderPlan plan = clipPlan(320, 240);
             ColorStackEntry look, grain;
             look.kind = ColorStackEntry::Look{"warm_cinema", 0.8};
             grain.kind = ColorStackEntry::Grain{0.3, 7};
             plan.colorStack = {look, grain};
             VideoOverlay logo = fixtures::overlay("logo", 0, 1'000'000, 0, 1'000'000);
             logo.role = VideoOverlayRole::logo;
             logo.rect = {0.7, 0.05, 0.25, 0.25};
             logo.cornerRadiusPct = 2;
             logo.opacity = 0.8;
             plan.videoOverlays = {logo};
             TextItem text = fixtures::caption("hello", 0, 1'000'000);
             text.style.weight = 700;
             text.style.sizePct = 12;
             text.style.lineHeight = 1.2;
             plan.textItems = {text};
             return Inputs{plan, {{"v", plainClip()}}, {{"logo", std::make_shared<const RGBAImage>(checker(48, 32))}}};
         },
         false,
         "drawn 686340c49f2c3273 686340c49f2c3273 drawn 70e4e69ca47b4faf 70e4e69ca47b4faf ae3152bcb1a06f19 asIs=0",
         "0: banded/signalAsIs banded/signalAsIs banded/signalAsIs"},
        {"turned a quarter clockwise", [] { return Inputs{clipPlan(240, 320), {{"v", turnedClip("90")}}, {}}; }, false,
         "signal e69e4a9848b9378e e69e4a9848b9378e signal 881503647c258684 881503647c258684 81aebce956c13517 asIs=9",
         "0: planes/turnedRows planes/turnedRows planes/turnedRows"},
        {"turned a quarter back", [] { return Inputs{clipPlan(240, 320), {{"v", turnedClip("-90")}}, {}}; }, false,
         "signal eb23ca3d09746ec2 eb23ca3d09746ec2 signal 2134aceb79534102 2134aceb79534102 bb5cc32d0e0d6d2d asIs=9",
         "0: planes/turnedRows planes/turnedRows planes/turnedRows"},
        {"upside down", [] { return Inputs{clipPlan(320, 240), {{"v", turnedClip("180")}}, {}}; }, false,
         "signal 271c38c7ca546c09 271c38c7ca546c09 signal f51aa092c0587616 f51aa092c0587616 19e787578c9a97a0 asIs=9",
         "0: planes/turnedRows planes/turnedRows planes/turnedRows"},
        {"turned, shrunk", [] { return Inputs{clipPlan(120, 160), {{"v", turnedClip("90")}}, {}}; }, false,
         "drawn d88dad1f2c86b77f d88dad1f2c86b77f drawn 529e18fe15827b51 529e18fe15827b51 1456fb2937397a0d asIs=0",
         "0: banded/turnedRows banded/turnedRows banded/turnedRows"},
        {"turned, with a look", [] {
             RenderPlan plan = clipPlan(240, 320);
             ColorStackEntry look;
             look.kind = ColorStackEntry::Look{"warm_cinema", 1};
             plan.colorStack = {look};
             return Inputs{plan, {{"v", turnedClip("90")}}, {}};
         }, false,
         "drawn 776760446b7cc762 776760446b7cc762 drawn 53171737cfa86bb4 53171737cfa86bb4 9e5eaa1a17fd9ff4 asIs=0",
         "0: banded/turnedRows banded/turnedRows banded/turnedRows"},
        {"anamorphic", [] {
             return Inputs{clipPlan(320, 240),
                           {{"v", made("anamorphic.mp4", "-f lavfi -i testsrc2=s=240x240:r=30:d=1 -vf setsar=4/3 -c:v libx264 "
                                                         "-preset veryfast -qp 0 -pix_fmt yuv420p " + fx::detail::bt709 + " -f mp4")}},
                           {}};
         }, false,
         "drawn 9e28d81837b4adc5 9e28d81837b4adc5 drawn 9495cbfc3d2bd71c 9495cbfc3d2bd71c 2dca8281db35e8d8 asIs=0",
         "0: banded/fitted banded/fitted banded/fitted"},
        {"alpha overlay", [] {
             RenderPlan plan = clipPlan(320, 240);
             VideoOverlay over = fixtures::overlay("a", 0, 1'000'000, 0, 1'000'000);
             over.rect = {0.25, 0.25, 0.5, 0.5};
             plan.videoOverlays = {over};
             return Inputs{plan,
                           {{"v", plainClip()},
                            {"a", made("alpha.mov", "-f lavfi -i testsrc2=s=96x64:r=30:d=1 -vf format=rgba,colorchannelmixer=aa=0.5 -pix_fmt argb "
                                                    "-c:v qtrle -f mov")}},
                           {}};
         }, false,
         "drawn f4d3af0f8d1ee366 f4d3af0f8d1ee366 drawn 0db0100e871775c2 0db0100e871775c2 e9a61536563ffb3c asIs=0",
         "0: layered layered layered"},
        {"still", [] {
             RenderPlan plan = clipPlan(320, 240);
             plan.segments = {fixtures::segment("s", 0, 0, 1'000'000)};
             return Inputs{plan, {}, {{"s", std::make_shared<const RGBAImage>(checker(400, 300))}}};
         }, false,
         "drawn 27f51a702714e38c 27f51a702714e38c drawn 27f51a702714e38c 27f51a702714e38c a2816a2183e96c9e asIs=0",
         "0: banded/fitted banded/fitted banded/fitted"},
        {"HLG shrunk, turned", [] { return Inputs{clipPlan(108, 192), {{"v", fx::path("hlg-turned.mp4")}}, {}}; }, true,
         "shrunk 3476e815d1d1d198 3476e815d1d1d198 shrunk 72ce5a02082e8067 72ce5a02082e8067 e43c5a9a133f2e9c asIs=0",
         "0: shrunk/shrunkInItsCoding shrunk/shrunkInItsCoding banded/shrunkInItsCoding"},
        {"HLG at its own size", [] { return Inputs{clipPlan(384, 216), {{"v", fx::path("hlg-wide.mp4")}}, {}}; }, true,
         "drawn 638f8ef23ee7148a 638f8ef23ee7148a drawn 8cf54e30f6651cf9 8cf54e30f6651cf9 7686eb1cb1f244bf asIs=9",
         "0: planes/fitted banded/fitted planes/fitted"},
        // A wide clip on a square canvas pushed in: shown past the source's
        // top and bottom, then brought smaller, then zoomed past its own
        // size; each change of road starts a run.
        {"push-in", [] {
             RenderPlan plan = clipPlan(160, 160);
             plan.segments[0].transform.keyframes = pushIn;
             return Inputs{plan, {{"v", plainClip()}}, {}};
         }, false,
         "drawn 907c8f95e54c1849 907c8f95e54c1849 drawn c93328b466016f71 c93328b466016f71 15a1bb0398906509 asIs=0",
         pushInRoads()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BuiltComposition b = built(c.inputs(), c.hdr ? DynamicRange::keepHdr : DynamicRange::sdr);
        const RenderSize size = b.composition.size;
        const std::string got = pinsOf(b, size, c.hdr);
        EXPECT_EQ(got, c.pins) << "{\"" << c.name << "\", \"" << got << "\"}";
        // Twice, as the pins must be the same on every run.
        EXPECT_EQ(pinsOf(b, size, c.hdr), got);
        const std::string roads = roadsOf(b, size, c.hdr);
        EXPECT_EQ(roads, c.roads) << "roads of " << c.name << ": \"" << roads << "\"";
        expectEachRunLooksLayered(b, size);
    }
}

// A frame that does not read as its source's first did (here a picture
// already in the working space, as a frame converted whole for a frame
// before it is) is converted and placed, and drawn so; a road that reads
// nothing of the frame keeps its road (frames that read as their source
// keep theirs in the pins above).
TEST(PixelRoadPins, AFrameUnlikeItsSourceIsConvertedAndPlaced) {
    FFmpeg::prepare();
    const BuiltComposition b = built(Inputs{clipPlan(160, 120), {{"v", plainClip()}}, {}}, DynamicRange::sdr);
    const PixelRun named = b.recipe.at(0);
    ASSERT_EQ(named.name(), "banded/rowsShrunk");
    const CompositionRun* run = b.composition.instruction(0);
    ASSERT_NE(run, nullptr);
    SourceFrames converted;
    converted.add(named.track, std::make_shared<const RGBAImage>(checker(320, 240)));
    EXPECT_EQ(b.drawer->readable(run->range, named, converted).name(), "banded/fitted");
    EXPECT_EQ(b.drawer->readable(run->range, named, SourceFrames{}).name(), "banded/fitted") << "no frame";
    PixelRun layered;
    EXPECT_EQ(b.drawer->readable(run->range, layered, converted).name(), "layered");
    const RGBAImage drawn = b.drawer->picture(0, run->range, b.drawer->readable(run->range, named, converted), converted);
    EXPECT_EQ(drawn.width, 160);
    EXPECT_EQ(drawn.height, 120);
    const int apart = worstCodeApart(drawn, b.drawer->picture(0, run->range, layered, converted), {160, 120});
    EXPECT_LE(apart, 1) << apart << " codes from the layered road";
}
