#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Render/Outputs/PreviewEncoding.hpp"
#include "Adapters/Concurrency/RenderGates.hpp"
#include "Adapters/Render/Drawing/CompositionBuilder.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Render/Sources/FrameConversion.hpp"
#include "Adapters/Render/Outputs/FragmentWriter.hpp"
#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Render/Drawing/FramePipeline.hpp"
#include "Adapters/Render/Sources/OpenReaders.hpp"
#include "Adapters/Media/TrackFrames.hpp"
#include "Adapters/Render/Sources/VideoFrames.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "Core/Picture/FrameBuffers.hpp"
#include "Adapters/Render/Drawing/FramePictures.hpp"
#include "MediaFixtures.hpp"
#include "PictureFixtures.hpp"
#include "tests/core/plan/PlanFixtures.hpp"
#include "tests/support/CounterVideo.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>
#include <stdexcept>
#include <vector>

using namespace korvel;
namespace fx = korvel::MediaFixtures;
namespace CounterVideo = korvel::testing::CounterVideo;

namespace {

using Planes = std::vector<std::vector<uint8_t>>;

// The three planes of an 8-bit 4:2:0 picture, rows packed.
Planes planesOf(const AVFrame& f) {
    Planes out(3);
    const int sample = f.format == AV_PIX_FMT_YUV420P10LE ? 2 : 1;
    for (int p = 0; p < 3; ++p) {
        int w = p == 0 ? f.width : (f.width + 1) / 2, h = p == 0 ? f.height : (f.height + 1) / 2;
        const uint8_t* row = f.data[p];
        for (int y = 0; y < h; ++y, row += f.linesize[p]) out[p].insert(out[p].end(), row, row + w * sample);
    }
    return out;
}

// A 4:2:0 picture's planes as ffmpeg writes them raw, one after another.
Planes rawPlanes(const std::string& raw, size_t frame, int64_t width, int64_t height, int sample) {
    const auto luma = static_cast<size_t>(width * height * sample), chroma = luma / 4;
    const auto* at = reinterpret_cast<const uint8_t*>(raw.data()) + frame * (luma + 2 * chroma);
    return {{at, at + luma}, {at + luma, at + luma + chroma}, {at + luma + chroma, at + luma + 2 * chroma}};
}

// The counter clip in BT.709 with B-frames, coded losslessly.
std::filesystem::path counter709() {
    const auto counter = fx::folder() / "counter-709.mp4";
    if (!std::filesystem::exists(counter)) {
        const auto made = fx::folder() / (".counter-709-" + std::to_string(getpid()) + ".mp4");
        if (!CounterVideo::make(made, "color=black:s=320x240:r=30:d=2",
                                "-c:v libx264 -preset veryfast -qp 0 -pix_fmt yuv420p -g 10 -bf 2 " + fx::detail::bt709)) {
            throw std::runtime_error("the counter clip could not be made");
        }
        std::filesystem::rename(made, counter);
    }
    return counter;
}

int worstDifference(const Planes& a, const Planes& b) {
    int worst = 0;
    for (size_t p = 0; p < a.size(); ++p) {
        if (a[p].size() != b[p].size()) return 256;
        for (size_t i = 0; i < a[p].size(); ++i) worst = std::max(worst, std::abs(a[p][i] - b[p][i]));
    }
    return worst;
}

struct Collected : FrameSink {
    std::vector<Planes> frames;
    void take(const EncoderPicture& picture, int64_t index) override {
        if (index != static_cast<int64_t>(frames.size())) throw std::runtime_error("out of order");
        frames.push_back(planesOf(picture.frame()));
    }
};

// Each frame's planes, and whether they went as decoded.
struct Roads : Collected {
    std::vector<bool> decoded;
    std::vector<int> threads; // of the stages that handed each frame over
    void take(const EncoderPicture& picture, int64_t index) override {
        Collected::take(picture, index);
        decoded.push_back(picture.decodedAsIs());
        threads.push_back(tbb::this_task_arena::max_concurrency());
    }
};

BuiltComposition composition(const std::filesystem::path& path, int64_t frames, DynamicRange range = DynamicRange::sdr,
                             RenderSize size = {320, 240}) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
    RenderPlan plan = fixtures::plan(frames * 1'000'000 / 30);
    plan.canvas.width = size.width;
    plan.canvas.height = size.height;
    plan.segments = {fixtures::segment("v", 0, 0, frames * 1'000'000 / 30)};
    RenderInputs inputs;
    inputs.plan = plan;
    inputs.size = size;
    inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
    inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {});
    inputs.recipe = ColorRecipe{range};
    return CompositionBuilder{inputs}.build(FrameRange{0, frames});
}

struct Counted : FrameSink {
    int64_t frames = 0;
    void take(const EncoderPicture&, int64_t) override { ++frames; }
};

} // namespace

// The frames a window holds in flight fit the frame pool, so the window
// after it finds every picture buffer it needs kept, faulted in, and maps
// none anew.
TEST(RenderPipeline, LaterWindowsFindTheirFrameBuffersKept) {
    const auto source = fx::folder() / "window-1080.mp4";
    if (!std::filesystem::exists(source)) {
        // Made aside and renamed: test processes run side by side.
        const auto made = fx::folder() / (".window-" + std::to_string(getpid()) + ".mp4");
        ASSERT_TRUE(fx::runCommand(fx::detail::ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30 -t 1 -c:v libx264 "
                                   "-preset ultrafast -pix_fmt yuv420p '" + made.string() + "'"));
        std::filesystem::rename(made, source);
    }
    const int64_t count = 30;
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(source));
    RenderPlan plan = fixtures::plan(1'000'000);
    plan.canvas.width = 1620;
    plan.canvas.height = 912;
    plan.segments = {fixtures::segment("v", 0, 0, 1'000'000)};
    RenderInputs inputs;
    inputs.plan = plan;
    inputs.size = {1620, 912};
    inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
    inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {});
    StopFlag stop;
    auto window = [&] {
        BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, count});
        VideoEncoding e = PreviewEncoding::encoding(inputs.size, built.grid());
        Counted sink;
        EXPECT_EQ(FramePipeline::run(built, {0, count}, e, sink, stop, {}, &OpenReaders::shared()), count);
        EXPECT_EQ(sink.frames, count);
    };
    // How many frames are in flight at once follows the scheduler and the
    // encoder's pace: a later window may still hold more frames waiting for
    // the encoder than the first two did (their encoder planes each), and
    // draw one frame more (its source, its canvas and its encoder planes).
    // A window that kept nothing would map buffers for each of its frames.
    window();
    window();
    const size_t maps = FrameMemory::mapsSoFar();
    for (int i = 0; i < 2; ++i) {
        window();
        EXPECT_LE(FrameMemory::keptBytes(), FrameMemory::mostBytes);
    }
    BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, count});
    const size_t waiting = FramePipeline::framesInFlight(built, PreviewEncoding::encoding(inputs.size, built.grid()));
    const size_t oneFrame = 3;
    ASSERT_LT(waiting + oneFrame, static_cast<size_t>(count));
    EXPECT_LE(FrameMemory::mapsSoFar() - maps, waiting + oneFrame) << "later windows map buffers of their own";
}

// Frames in flight are decoded in order and converted on many threads; each
// must still come out as the frame drawn on its own, in its place.
TEST(RenderPipeline, FramesInFlightMatchFramesDrawnAlone) {
    const int64_t count = 36; // key frames every 10, B-frames between
    BuiltComposition built = composition(fx::path("copy.mp4"), count);
    VideoEncoding e = PreviewEncoding::encoding({320, 240}, built.grid());
    StopFlag stop;
    Collected sink;
    ASSERT_EQ(FramePipeline::run(built, {0, count}, e, sink, stop, {}, &OpenReaders::shared()), count);
    ASSERT_EQ(static_cast<int64_t>(sink.frames.size()), count);
    for (int64_t i = 0; i < count; ++i) {
        // Alone as in flight: its decoded planes when it goes as they are, else drawn.
        FramePipeline::Drawn drawn = FramePipeline::drawn(built, i, stop);
        const AVFrame* decoded = drawn.signal ? drawn.signal->encodedPlanes() : nullptr;
        Planes alone = decoded ? planesOf(*decoded) : planesOf(EncoderPicture::from(FramePipeline::draw(built, i, stop), e).frame());
        EXPECT_LE(worstDifference(sink.frames[static_cast<size_t>(i)], alone), 1) << "frame " << i;
    }
    // The source moves, so a frame put in another's place shows.
    EXPECT_GT(worstDifference(sink.frames[0], sink.frames[1]), 1);
}

// A frame that is its BT.709 source's picture as it is goes to the encoder
// as the decoded planes themselves: the same picture as ffmpeg decodes at
// that instant, and as the working space gives for colours it holds. Any
// step on the frame (a title, a look, a scale, a fade) draws it instead.
TEST(RenderPipeline, FramesShownAsTheyAreGoToTheEncoderAsTheirDecodedPlanes) {
    const auto counter = counter709();
    const int64_t first = 15, count = 24, width = 320, height = 240;
    auto raw = fx::runCommand(fx::detail::ff + "-i '" + counter.string() + "' -f rawvideo -pix_fmt yuv420p -");
    ASSERT_TRUE(raw);
    const size_t frameBytes = width * height * 3 / 2;
    auto ffmpegFrame = [&](int64_t n) { return rawPlanes(*raw, static_cast<size_t>(n), width, height, 1); };
    ASSERT_GE(raw->size(), (first + count) * frameBytes);

    const int64_t us = count * 1'000'000 / 30, half = us / 2;
    struct Case {
        const char* name;
        std::function<void(RenderPlan&)> change;
        int64_t drawnFrom, drawnTo; // the frames that take the working space
    };
    const Case cases[] = {
        {"as it is", [](RenderPlan&) {}, 0, 0},
        {"with a title", [&](RenderPlan& p) {
             TextItem title = fixtures::caption("title", 0, half);
             title.style.weight = 700;
             title.style.sizePct = 20;
             title.style.lineHeight = 1.2;
             p.textItems = {title};
         }, 0, count / 2},
        {"with a look", [&](RenderPlan& p) {
             ColorStackEntry look = fixtures::look(half, std::nullopt);
             look.kind = ColorStackEntry::Look{"warm_cinema", 1};
             p.colorStack = {look};
         }, count / 2, count},
        {"scaled", [](RenderPlan& p) { p.segments[0].transform.keyframes = {fixtures::keyframe(0, 0.5, 0.5, 1.25)}; }, 0, count},
        {"fading into the next piece", [&](RenderPlan& p) {
             p.segments = {fixtures::segment("v", first * 1'000'000 / 30, 0, half),
                           fixtures::segment("v", (first + count / 2) * 1'000'000 / 30, half, us)};
             p.segments[1].transitionIn = TransitionIn{TransitionStyle::smooth, 200'000};
         }, 0, 0},
    };
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(counter));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RenderPlan plan = fixtures::plan(us);
        plan.canvas.width = width;
        plan.canvas.height = height;
        plan.segments = {fixtures::segment("v", first * 1'000'000 / 30, 0, us)};
        k.change(plan);
        RenderInputs inputs;
        inputs.plan = plan;
        inputs.size = {width, height};
        inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
        inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {});
        BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, count});
        VideoEncoding e = PreviewEncoding::encoding(inputs.size, built.grid());
        StopFlag stop;
        Roads sink;
        ASSERT_EQ(FramePipeline::run(built, {0, count}, e, sink, stop, {}, &OpenReaders::shared()), count);
        std::vector<bool> drawn(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            const CompositionRun* instruction = built.composition.instruction(i);
            ASSERT_TRUE(instruction);
            drawn[static_cast<size_t>(i)] = (i >= k.drawnFrom && i < k.drawnTo) || built.recipe.at(i).road != PixelRoad::planes;
        }
        if (std::string(k.name).starts_with("fading")) {
            EXPECT_NE(std::count(drawn.begin(), drawn.end(), true), 0) << "the fade's frames are drawn";
        }
        // Frames that all pass as their planes need no pool beside the
        // decoder's and the encoder's threads; any drawn frame has them all.
        const bool allPlanes = std::count(drawn.begin(), drawn.end(), true) == 0;
        for (int threads : sink.threads) {
            EXPECT_EQ(threads, allPlanes ? std::min(2, Cores::count()) : tbb::this_task_arena::max_concurrency());
        }
        for (int64_t i = 0; i < count; ++i) {
            const auto at = static_cast<size_t>(i);
            EXPECT_EQ(sink.decoded[at], !drawn[at]) << "frame " << i;
            if (!sink.decoded[at]) continue;
            EXPECT_EQ(worstDifference(sink.frames[at], ffmpegFrame(first + i)), 0) << "frame " << i;
            Planes general = planesOf(EncoderPicture::from(FramePipeline::draw(built, i, stop), e).frame());
            EXPECT_LE(worstDifference(sink.frames[at], general), 1) << "frame " << i;
        }
    }
}

// A phone's clip stored turned, shown upright at its own size, goes to the
// encoder as its decoded planes turned, as ffmpeg turns them: a BT.709
// clip into an 8-bit stream, an HLG one kept as HDR into a 10-bit one.
TEST(RenderPipeline, TurnedFramesGoToTheEncoderAsTheirPlanesTurned) {
    struct Case {
        const char* name;
        std::filesystem::path stored;
        const char* rotate; // the display matrix's turn, as phones write it
        bool hdr;
        int64_t width, height; // upright
    };
    const Case cases[] = {
        {"a quarter clockwise", counter709(), "90", false, 240, 320},
        {"a quarter counter-clockwise", counter709(), "-90", false, 240, 320},
        {"upside down", counter709(), "180", false, 320, 240},
        {"HLG a quarter clockwise", fx::path("hlg-hd.mp4"), "90", true, 720, 1280},
    };
    const int64_t count = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto turned = fx::folder() / ("turned-" + c.stored.stem().string() + "-" + c.rotate + "-" + std::to_string(getpid()) + ".mp4");
        ASSERT_TRUE(fx::runCommand(fx::detail::ff + "-i '" + c.stored.string() + "' -c copy -metadata:s:v:0 rotate=" + c.rotate +
                                   " -f mp4 '" + turned.string() + "'"));
        const int sample = c.hdr ? 2 : 1;
        auto raw = fx::runCommand(fx::detail::ff + "-i '" + turned.string() + "' -frames:v " + std::to_string(count) +
                                  " -f rawvideo -pix_fmt " + (c.hdr ? "yuv420p10le" : "yuv420p") + " -");
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), static_cast<size_t>(count * c.width * c.height * 3 / 2 * sample));

        const DynamicRange range = c.hdr ? DynamicRange::keepHdr : DynamicRange::sdr;
        BuiltComposition built = composition(turned, count, range, {c.width, c.height});
        VideoEncoding e = PreviewEncoding::encoding({c.width, c.height}, built.grid());
        if (c.hdr) {
            e.codec = VideoEncoding::Codec::hevc;
            e.profile = "main10";
            e.dynamicRange = DynamicRange::keepHdr;
        }
        StopFlag stop;
        Roads sink;
        ASSERT_EQ(FramePipeline::run(built, {0, count}, e, sink, stop, {}, &OpenReaders::shared()), count);
        for (int64_t i = 0; i < count; ++i) {
            const auto at = static_cast<size_t>(i);
            EXPECT_TRUE(sink.decoded[at]) << "frame " << i;
            EXPECT_EQ(worstDifference(sink.frames[at], rawPlanes(*raw, at, c.width, c.height, sample)), 0) << "frame " << i;
        }
        std::filesystem::remove(turned);
    }
}

// Only a frame that is its source's picture as it is goes to the encoder
// straight from the decoded planes: anything drawn, graded, moved or scaled
// goes through the working space.
TEST(RenderPipeline, OnlyAFrameShownAsItIsSkipsTheWorkingSpace) {
    struct Case {
        const char* name;
        std::function<void(RenderPlan&)> change;
        bool asIs;
    };
    const Case cases[] = {
        {"as it is", [](RenderPlan&) {}, true},
        {"zoomed", [](RenderPlan& p) { p.segments[0].transform.keyframes = {fixtures::keyframe(0, 0.5, 0.5, 1.25)}; }, false},
        {"graded", [](RenderPlan& p) {
             ColorStackEntry look = fixtures::look(std::nullopt, std::nullopt);
             look.kind = ColorStackEntry::Look{"warm_cinema", 1};
             p.colorStack = {look};
         }, false},
        {"with a logo", [](RenderPlan& p) {
             VideoOverlay logo = fixtures::overlay("logo", 0, 1'000'000, 0, 1'000'000);
             logo.role = VideoOverlayRole::logo;
             p.videoOverlays = {logo};
         }, false},
        {"with text", [](RenderPlan& p) {
             TextItem hello = fixtures::caption("hello", 0, 1'000'000);
             hello.style.weight = 700;
             hello.style.sizePct = 20;
             hello.style.lineHeight = 1.2;
             p.textItems = {hello};
         }, false},
        {"on a larger canvas", [](RenderPlan& p) { p.canvas.width = 640, p.canvas.height = 480; }, false},
        {"under a caption off the canvas", [](RenderPlan& p) {
             TextItem away = fixtures::caption("away", 0, 1'000'000);
             away.style.weight = 700;
             away.style.sizePct = 20;
             away.style.lineHeight = 1.2;
             away.box = {3, 3, 0.5, 0.2};
             p.textItems = {away};
         }, true},
    };
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    for (const Case& k : cases) {
        RenderPlan plan = fixtures::plan(1'000'000);
        plan.canvas.width = 320;
        plan.canvas.height = 240;
        plan.segments = {fixtures::segment("v", 0, 0, 1'000'000)};
        k.change(plan);
        RenderInputs inputs;
        inputs.plan = plan;
        inputs.size = {plan.canvas.width, plan.canvas.height};
        inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
        inputs.stills["logo"] = std::make_shared<const RGBAImage>(RGBAImage::transparent(0, 0, 16, 16));
        inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {"logo"});
        BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, 30});
        for (int64_t frame : {0, 17}) {
            const CompositionRun* instruction = built.composition.instruction(frame);
            ASSERT_TRUE(instruction) << k.name;
            const PixelRun shown = built.recipe.at(frame);
            EXPECT_EQ(shown.road == PixelRoad::planes, k.asIs) << k.name << ", frame " << frame;
            const auto& needed = instruction->requiredSourceTrackIDs;
            if (shown.road == PixelRoad::planes) {
                EXPECT_NE(std::find(needed.begin(), needed.end(), shown.track), needed.end()) << k.name;
                EXPECT_EQ(shown.orientation, 1) << k.name;
            }
        }
    }
}

// A frame on its own that is its source's picture as it is reaches its
// picture file straight from the decoded planes, within a code of the one
// drawn in the working space; any other is drawn.
TEST(RenderPipeline, AFrameOnItsOwnShownAsItIsIsReadStraight) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    for (bool zoomed : {false, true}) {
        RenderPlan plan = fixtures::plan(1'000'000);
        plan.canvas.width = 320;
        plan.canvas.height = 240;
        plan.segments = {fixtures::segment("v", 0, 0, 1'000'000)};
        if (zoomed) plan.segments[0].transform.keyframes = {fixtures::keyframe(0, 0.5, 0.5, 1.25)};
        RenderInputs inputs;
        inputs.plan = plan;
        inputs.size = {plan.canvas.width, plan.canvas.height};
        inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
        inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {});
        BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, 30});
        StopFlag stop;
        for (int64_t frame : {0, 17}) {
            FramePipeline::Drawn drawn = FramePipeline::drawn(built, frame, stop);
            EXPECT_EQ(drawn.signal.has_value(), !zoomed) << "frame " << frame;
            const Picture got = framePicture(drawn, inputs.size);
            const Picture want = gammaPicture(FramePipeline::draw(built, frame, stop), inputs.size);
            ASSERT_EQ(got.pixels.size(), want.pixels.size());
            int worst = 0;
            for (size_t i = 0; i < got.pixels.size(); ++i) worst = std::max(worst, std::abs(got.pixels[i] - want.pixels[i]));
            EXPECT_LE(worst, 1) << (zoomed ? "zoomed" : "as it is") << ", frame " << frame;
        }
    }
}

// A frame drawn on its own that jumps (here back) ends its decoder's stream
// at its sample: no picture past it is sent to bring it out of the frame
// threads, and it is still the frame a window draws there.
TEST(RenderPipeline, AFrameDrawnAloneSendsNothingPastItsSample) {
    const auto path = fx::path("hd.mp4"); // B-frames, large enough for frame threads
    BuiltComposition built = composition(path, 6);
    VideoEncoding e = PreviewEncoding::encoding({320, 240}, built.grid());
    Collected window;
    StopFlag stop;
    ASSERT_EQ(FramePipeline::run(built, {0, 6}, e, window, stop, {}, &OpenReaders::shared()), 6);
    const IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
    FramePipeline::draw(built, 4, stop);
    for (int64_t frame : {1, 0, 3}) {
        const size_t sample = video.track->sampleOfEntry.at(static_cast<size_t>(frame));
        const uint64_t before = VideoDecoder::sentCount();
        Planes alone = planesOf(EncoderPicture::from(FramePipeline::draw(built, frame, stop), e).frame());
        if (frame < 3) {
            EXPECT_EQ(VideoDecoder::sentCount() - before, sample - TrackFrames::decodeStart(video.track->samples, sample) + 1)
                << "frame " << frame;
        }
        EXPECT_LE(worstDifference(alone, window.frames.at(static_cast<size_t>(frame))), 1) << "frame " << frame;
    }
}

// Conversions are kept per geometry and thread: going back to a size met
// before, even after the kept ones were pushed out, gives the same values.
TEST(RenderPipeline, ConversionsOfManySizesKeepTheirValues) {
    auto make = [](int w, int h, int seed) {
        FFmpeg::Frame f = FFmpeg::frame();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = w;
        f->height = h;
        f->colorspace = AVCOL_SPC_BT709;
        f->color_trc = AVCOL_TRC_BT709;
        f->color_primaries = AVCOL_PRI_BT709;
        if (av_frame_get_buffer(f.get(), 64) < 0) throw std::bad_alloc();
        for (int p = 0; p < 3; ++p) {
            int pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(16 + (x * 7 + y * 13 + seed * 31 + p * 50) % 220);
        }
        return f;
    };
    struct Size {
        int w, h;
    };
    const std::vector<Size> sizes{{64, 48}, {320, 240}, {66, 34}, {48, 64}, {2, 2}, {130, 66}, {96, 54}, {64, 50}};
    std::vector<FFmpeg::Frame> frames;
    std::vector<RGBAImage> first;
    for (size_t i = 0; i < sizes.size(); ++i) {
        frames.push_back(make(sizes[i].w, sizes[i].h, static_cast<int>(i)));
        first.push_back(FrameConversion::converted(*frames.back(), std::nullopt, DynamicRange::sdr,
                                                   FrameConversion::FrameValues::picture));
    }
    for (int round = 0; round < 2; ++round) {
        for (size_t i = sizes.size(); i-- > 0;) {
            RGBAImage again = FrameConversion::converted(*frames[i], std::nullopt, DynamicRange::sdr,
                                                         FrameConversion::FrameValues::picture);
            ASSERT_EQ(again.width, sizes[i].w);
            ASSERT_EQ(again.height, sizes[i].h);
            EXPECT_EQ(again.pixels, first[i].pixels) << sizes[i].w << "x" << sizes[i].h;
        }
    }
}

// Pictures before the wanted one that nothing refers to are skipped while
// decoding; whatever the order of the requests, each frame is the one that
// decoding every sample gives.
TEST(RenderPipeline, SkippingUnreferencedPicturesLeavesEveryFrameAsDecoded) {
    auto path = fx::path("copy.mp4");
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
    std::map<int64_t, FrameFloats> every; // by presentation time
    TrackFrames::walk(path, *video.track, 0, [&](const AVFrame& f) {
        every[f.pts] = FrameConversion::converted(f, video.color, DynamicRange::sdr, FrameConversion::FrameValues::picture).pixels;
        return true;
    }, {});
    const auto& samples = video.track->samples;
    ASSERT_EQ(every.size(), samples.size());
    VideoFrames::Reader reader(path, video.track, video.color, DynamicRange::sdr, VideoFrames::FrameValues::picture);
    // Forward inside a stretch, past sync samples, back, and the last.
    for (size_t sample : {5u, 3u, 9u, 12u, 11u, 25u, 0u, 26u, 27u, 28u, 1u, 39u, static_cast<unsigned>(samples.size() - 1)}) {
        ASSERT_LT(sample, samples.size());
        auto image = reader.decoded(sample)->image();
        EXPECT_EQ(image->pixels, every.at(samples[sample].presentationTime())) << "sample " << sample;
    }
}

// Single frames borrow their readers: the same unchanged file read the same
// way gets the reader back, a changed file or a second caller a new one, and
// only a few are kept.
TEST(RenderPipeline, OpenReadersAreLentOneAtATimeAndKeyedByTheFile) {
    auto folder = fx::folder() / ("readers-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto path = folder / "clip.mp4";
    std::filesystem::copy_file(fx::path("copy.mp4"), path, std::filesystem::copy_options::overwrite_existing);
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
    OpenReaders readers({.bytes = size_t{1} << 30, .threads = 100, .readers = 2}, {});
    const auto picture = VideoFrames::FrameValues::picture;
    const VideoFrames::Reader* first = nullptr;
    {
        auto lease = readers.take(video, DynamicRange::sdr, picture);
        first = lease.operator->();
        auto other = readers.take(video, DynamicRange::sdr, picture);
        EXPECT_NE(other.operator->(), first); // never shared at once
    }
    EXPECT_EQ(readers.size(), 2u);
    {
        auto again = readers.take(video, DynamicRange::sdr, picture);
        auto mask = readers.take(video, DynamicRange::sdr, VideoFrames::FrameValues::mask);
        EXPECT_EQ(again.operator->(), first); // the last given back comes first
        EXPECT_NE(mask.operator->(), again.operator->());
        mask.drop();
    }
    EXPECT_EQ(readers.size(), 2u);
    // The file is rewritten: its stamp changes, so nothing kept fits.
    std::filesystem::copy_file(fx::path("plain.mp4"), path, std::filesystem::copy_options::overwrite_existing);
    IndexedVideo changed = VideoIndexer::open(*SourceLibrary::shared()->media(path));
    {
        auto lease = readers.take(changed, DynamicRange::sdr, picture);
        EXPECT_EQ(readers.size(), 2u);
        EXPECT_EQ(lease->frame(0)->width, 320);
    }
    EXPECT_EQ(readers.size(), 2u); // bounded: the oldest was closed
    std::filesystem::remove_all(folder);
}

// Closing every kept reader (as the last engine ends) while others give
// theirs back and the watcher runs: nothing waits for ever, and a reader
// kept afterwards is kept, and given back once memory runs short.
TEST(RenderPipeline, ClosingAllWhileReadersComeBackEndsAndKeepsLaterOnes) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    std::atomic<size_t> room{size_t{1} << 40};
    OpenReaders readers({.bytes = size_t{1} << 30, .threads = 100, .readers = 3}, [&] { return std::optional(room.load()); });
    std::atomic<bool> done{false};
    std::vector<std::thread> lenders;
    for (int t = 0; t < 3; ++t) {
        lenders.emplace_back([&] {
            while (!done) auto lease = readers.take(video, DynamicRange::sdr, VideoFrames::FrameValues::picture);
        });
    }
    for (int i = 0; i < 200; ++i) readers.closeAll();
    done = true;
    for (auto& lender : lenders) lender.join();
    readers.closeAll();
    { auto lease = readers.take(video, DynamicRange::sdr, VideoFrames::FrameValues::picture); }
    EXPECT_EQ(readers.size(), 1u);
    room = 1;
    EXPECT_TRUE(readers.relieve());
    EXPECT_EQ(readers.size(), 0u);
}

// A scrub's kept decoder is closed once another source takes its place or
// the system runs short of memory, never by a pause however long, whether
// its last frame ended its stream (a jump) or left it running (a drag).
namespace {
// Half a second of one clip "v" on a canvas of that size, placed by one keyframe.
RenderPlan placedClip(int64_t width, int64_t height, double x, double y, double scale) {
    RenderPlan plan = fixtures::plan(500'000);
    plan.canvas.width = width;
    plan.canvas.height = height;
    plan.segments = {fixtures::segment("v", 0, 0, 500'000)};
    plan.segments[0].transform.keyframes = {fixtures::keyframe(0, x, y, scale)};
    return plan;
}
} // namespace

TEST(RenderPipeline, ScrubbedReadersStayOpenUntilMemoryRunsShort) {
    const IndexedVideo videos[] = {VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("hd.mp4"))), VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")))};
    const auto picture = VideoFrames::FrameValues::picture;
    const auto alone = VideoFrames::Reader::Pace::alone;
    const size_t budget = size_t{256} << 20;
    for (bool drag : {false, true}) {
        SCOPED_TRACE(drag ? "a drag" : "a jump");
        const int64_t open = VideoDecoder::openCount();
        std::atomic<size_t> room{budget};
        OpenReaders readers({.bytes = budget, .threads = 100, .readers = 1}, [&] { return std::optional(room.load()); });
        {
            auto lease = readers.take(videos[0], DynamicRange::sdr, picture);
            lease->decoded(videos[0].track->sampleOfEntry[3], {}, alone);
            if (drag) lease->decoded(videos[0].track->sampleOfEntry[4], {}, alone);
        }
        EXPECT_EQ(VideoDecoder::openCount(), open + 1) << "kept for the next frame";
        { readers.take(videos[1], DynamicRange::sdr, picture)->decoded(0, {}, alone); }
        EXPECT_EQ(VideoDecoder::openCount(), open + 1) << "another source took its place";
        // What the watcher does every few seconds, as often as a long pause would see it.
        for (int look = 0; look < 30; ++look) EXPECT_FALSE(readers.relieve());
        EXPECT_EQ(readers.size(), 1u) << "closed while the system had room";
        room = budget - 1;
        EXPECT_TRUE(readers.relieve());
        EXPECT_EQ(readers.size(), 0u);
        EXPECT_EQ(VideoDecoder::openCount(), open) << "kept while memory ran short";
        room = budget;
        { readers.take(videos[0], DynamicRange::sdr, picture)->decoded(0, {}, alone); }
        EXPECT_EQ(readers.size(), 1u) << "kept again once the system had room";
    }
}

// A frame buffer the system refuses gives back every kept reader and frame
// buffer at the next look, whatever the system says it has.
TEST(RenderPipeline, ARefusedFrameBufferGivesBackTheKeptReaders) {
    const IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("hd.mp4")));
    FrameMemory::keep();
    OpenReaders readers({.bytes = size_t{1} << 30, .threads = 100, .readers = 3}, [] { return std::optional(size_t{1} << 40); });
    { readers.take(video, DynamicRange::sdr, VideoFrames::FrameValues::picture)->frame(0); }
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_FALSE(readers.relieve());
    // More than the address space holds: refused whatever the system's policy.
    EXPECT_THROW(FrameBuffers::allocate(size_t{1} << 48), std::bad_alloc);
    EXPECT_TRUE(readers.relieve());
    EXPECT_EQ(readers.size(), 0u);
    EXPECT_EQ(FrameMemory::keptBuffers(), 0u);
    { readers.take(video, DynamicRange::sdr, VideoFrames::FrameValues::picture)->frame(0); }
    EXPECT_EQ(readers.size(), 1u) << "one refusal gives back once";
    // The shared cache takes it in here, not at the next test's reader.
    OpenReaders::shared().relieve();
}

// The kept readers together hold at most a budget of decoder threads and of
// picture bytes; a reader that has not decoded yet holds neither, and the
// newest stays even alone over the budget.
TEST(RenderPipeline, KeptReadersHoldAtMostTheirBudget) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4"))); // small: one thread a decoder
    const auto picture = VideoFrames::FrameValues::picture;
    size_t one = 0;
    {
        VideoFrames::Reader reader(video.path, video.track, video.color, DynamicRange::sdr, picture);
        reader.frame(0);
        one = reader.heldBytes();
    }
    ASSERT_GT(one, 0u) << "the last frame, converted, is held";
    struct Case {
        const char* name;
        bool decode;
        OpenReaders::Budget budget;
        size_t kept;
    };
    const size_t roomy = size_t{1} << 30;
    for (const Case& c : {Case{"two threads", true, {roomy, 2, 3}, 2}, Case{"undecoded", false, {roomy, 2, 3}, 3},
                          Case{"two readers' bytes", true, {2 * one, 100, 3}, 2},
                          Case{"less than one reader's bytes", true, {one / 2, 100, 3}, 1},
                          Case{"two readers", true, {roomy, 100, 2}, 2}}) {
        OpenReaders readers(c.budget, {});
        {
            std::vector<OpenReaders::Lease> leases;
            for (int i = 0; i < 3; ++i) leases.push_back(readers.take(video, DynamicRange::sdr, picture));
            for (auto& lease : leases) {
                if (!c.decode) continue;
                lease->frame(0);
                EXPECT_EQ(lease->decoderThreads(), 1);
            }
        }
        EXPECT_EQ(readers.size(), c.kept) << c.name;
        EXPECT_LE(readers.heldBytes(), std::max(one, c.budget.bytes)) << c.name;
    }
}

// The shared cache's budget: a sixteenth of the memory at most 1 GiB, four
// lone decoders' threads, eight readers; and how many 1080p sources it keeps
// open by it, which depends on what a reader holds on this machine's cores
// (a decoder's frame threads each hold pictures of their own).
TEST(RenderPipeline, TheSharedReadersBudgetFollowsTheMemoryLimit) {
    struct Case {
        std::optional<size_t> memory;
        size_t bytes;
    };
    const std::vector<Case> cases{{size_t{24} << 30, size_t{1} << 30}, {size_t{4} << 30, size_t{256} << 20},
                                  {size_t{2} << 30, size_t{128} << 20}, {size_t{512} << 20, size_t{32} << 20},
                                  {std::nullopt, size_t{256} << 20}};
    for (const Case& c : cases) {
        const auto budget = OpenReaders::budgetFor(c.memory, 8);
        EXPECT_EQ(budget.bytes, c.bytes) << c.memory.value_or(0);
        EXPECT_EQ(budget.threads, 36);
        EXPECT_EQ(budget.readers, 8u);
    }
    // Four lone decoders' threads, each a thread a core and one more,
    // however many cores (none known counts as one).
    for (auto [cores, threads] : {std::pair{0, 8}, {1, 8}, {3, 16}, {64, 260}}) {
        EXPECT_EQ(OpenReaders::budgetFor(std::nullopt, cores).threads, threads) << cores << " cores";
    }

    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("full-hd.mp4")));
    const auto picture = VideoFrames::FrameValues::picture;
    size_t one = 0;
    int threads = 0;
    {
        VideoFrames::Reader reader(video.path, video.track, video.color, DynamicRange::sdr, picture);
        reader.frame(0);
        one = reader.heldBytes();
        threads = reader.decoderThreads();
    }
    ASSERT_GT(one, 0u);
    ASSERT_GT(threads, 0);
    const int cores = Cores::count();
    for (const Case& c : cases) {
        // As many as fit in the bytes and the threads, at most eight; the
        // newest stays even alone over them.
        const size_t fit = std::min({size_t{8}, c.bytes / one, static_cast<size_t>(4 * (cores + 1) / threads)});
        const size_t expected = std::max(size_t{1}, fit);
        OpenReaders readers(OpenReaders::budgetFor(c.memory, cores), {});
        {
            std::vector<OpenReaders::Lease> leases;
            for (int i = 0; i < 9; ++i) leases.push_back(readers.take(video, DynamicRange::sdr, picture));
            for (auto& lease : leases) lease->frame(0);
        }
        EXPECT_EQ(readers.size(), expected) << c.memory.value_or(0) << " bytes on " << cores << " cores; a reader holds "
                                            << one << " bytes on " << threads << " threads; " << readers.heldBytes()
                                            << " held";
    }
}

// Each frame thread of a decoder holds pictures of its own: renders running
// together (either gate's slots) share the cores, a render alone keeps the
// library's own count.
TEST(RenderPipeline, DecodersOfRendersRunningTogetherShareTheCores) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("hd.mp4")));
    const int cores = Cores::count();
    auto threadsWith = [&](int renders, int frames, int together = 1) {
        RenderGates::SharedDecoding shared(together);
        std::vector<AsyncGate::Slot> slots;
        slots.reserve(static_cast<size_t>(renders + frames));
        for (int i = 0; i < renders; ++i) slots.emplace_back(RenderGates::renders());
        for (int i = 0; i < frames; ++i) slots.emplace_back(RenderGates::frames());
        VideoFrames::Reader reader(video.path, video.track, video.color, DynamicRange::sdr,
                                   VideoFrames::FrameValues::picture);
        reader.frame(0);
        return reader.decoderThreads();
    };
    const int alone = threadsWith(1, 0);
    EXPECT_EQ(threadsWith(0, 1), alone);
    EXPECT_EQ(alone, cores > 1 ? std::min(cores + 1, 16) : 1); // libavcodec's own choice
    // `together`: the decoders of one frame (a clip and its overlays).
    struct Case {
        int renders, frames, together, expected;
    };
    for (const Case& c : {Case{2, 0, 1, std::max(2, cores / 2)}, Case{4, 0, 1, std::max(2, cores / 4)},
                          Case{2, 2, 1, std::max(2, cores / 4)}, Case{4, 4, 1, 2}, Case{1, 0, 2, std::max(2, cores / 2)},
                          Case{2, 0, 2, std::max(2, cores / 4)}, Case{1, 0, 9, std::max(2, cores / 9)}}) {
        EXPECT_EQ(threadsWith(c.renders, c.frames, c.together), c.expected)
            << c.renders << " renders, " << c.frames << " frames, " << c.together << " decoders of a frame";
    }
    EXPECT_EQ(threadsWith(1, 0), alone) << "a frame's decoders share the cores only while they read it";
}

// x265 spends many times a decoder's work on each picture, so the decoders
// feeding it run on a quarter of the cores: more frame threads would only
// hold pictures. Frames for x264 keep a render's share.
TEST(RenderPipeline, DecodersFeedingX265TakeAQuarterOfTheCores) {
    const int cores = Cores::count();
    const int alone = cores > 1 ? std::min(cores + 1, 16) : 1; // libavcodec's own choice
    const int64_t count = 6;
    BuiltComposition built = composition(fx::path("hlg-hd-turned.mp4"), count, DynamicRange::keepHdr, {720, 1280});
    for (auto [codec, expected] : {std::pair{VideoEncoding::Codec::hevc, std::max(2, cores / 4)},
                                   {VideoEncoding::Codec::h264, alone}}) {
        OpenReaders::shared().closeAll();
        VideoEncoding e = PreviewEncoding::encoding({720, 1280}, built.grid());
        e.codec = codec;
        e.dynamicRange = DynamicRange::keepHdr;
        Counted sink;
        StopFlag stop;
        ASSERT_EQ(FramePipeline::run(built, {0, count}, e, sink, stop, {}, &OpenReaders::shared()), count);
        ASSERT_EQ(OpenReaders::shared().size(), 1u);
        const IndexedVideo& video = *built.videos.begin()->second;
        auto reader = OpenReaders::shared().take(video, DynamicRange::keepHdr, VideoFrames::FrameValues::picture);
        EXPECT_EQ(reader->decoderThreads(), expected) << (codec == VideoEncoding::Codec::hevc ? "x265" : "x264");
    }
}

// A reader going back starts its running decoder over, threads and picture
// buffers kept, whatever renders start or end beside it: a jump beside an
// export opens no decoder, and keeps the threads it had.
TEST(RenderPipeline, DecoderGoingBackStartsOverWhateverRunsBesideIt) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("hd.mp4")));
    VideoFrames::Reader reader(video.path, video.track, video.color, DynamicRange::sdr, VideoFrames::FrameValues::picture);
    auto first = reader.frame(4)->pixels;
    const int alone = reader.decoderThreads();
    const uint64_t opened = VideoDecoder::openedCount();
    for (int renders : {0, 1, 3}) {
        SCOPED_TRACE(std::to_string(renders) + " renders beside it");
        std::vector<AsyncGate::Slot> slots;
        for (int i = 0; i < renders; ++i) slots.emplace_back(RenderGates::renders());
        reader.frame(1);
        EXPECT_EQ(reader.frame(4)->pixels, first);
        EXPECT_EQ(VideoDecoder::openedCount(), opened) << "the decoder was opened again to go back";
        EXPECT_EQ(reader.decoderThreads(), alone);
    }
}

// A window's readers go back to the cache of open ones when it ends, so the
// next window of the same source starts with their decoders; while a window
// runs, its reader is lent to it alone.
TEST(RenderPipeline, WindowsLendTheirReadersToTheNextWindow) {
    const int64_t count = 12;
    BuiltComposition built = composition(fx::path("copy.mp4"), count);
    VideoEncoding e = PreviewEncoding::encoding({320, 240}, built.grid());
    StopFlag stop;
    struct Lent : FrameSink {
        std::vector<size_t> kept;
        void take(const EncoderPicture&, int64_t) override { kept.push_back(OpenReaders::shared().size()); }
    };
    // Readers other tests left would leave no room to keep this one's.
    OpenReaders::shared().closeAll();
    const size_t before = OpenReaders::shared().size();
    Lent first;
    ASSERT_EQ(FramePipeline::run(built, {0, count}, e, first, stop, {}, &OpenReaders::shared()), count);
    EXPECT_EQ(OpenReaders::shared().size(), before + 1);
    const uint64_t opened = VideoDecoder::openedCount();
    Lent next;
    ASSERT_EQ(FramePipeline::run(built, {0, count}, e, next, stop, {}, &OpenReaders::shared()), count);
    EXPECT_EQ(VideoDecoder::openedCount(), opened) << "the next window opened a decoder of its own";
    EXPECT_EQ(next.kept, std::vector<size_t>(static_cast<size_t>(count), before));
    EXPECT_EQ(OpenReaders::shared().size(), before + 1);
}

// An HLG source kept as HDR goes to the encoder as its own 10-bit planes,
// upright or turned a quarter, each frame in flight in its place: the
// picture ffmpeg decodes at that instant.
TEST(RenderPipeline, HLGFramesInFlightAreTheFramesFFmpegDecodes) {
    const auto bars = fx::folder() / "hlg-bars.mp4";
    if (!std::filesystem::exists(bars)) {
        const auto made = fx::folder() / (".hlg-bars-" + std::to_string(getpid()) + ".mp4");
        ASSERT_TRUE(fx::runCommand(fx::detail::ff + fx::detail::testsrc + "-t 1 -c:v libx265 -preset ultrafast "
                                   "-pix_fmt yuv420p10le -x265-params log-level=error -color_primaries bt2020 "
                                   "-color_trc arib-std-b67 -colorspace bt2020nc -tag:v hvc1 '" + made.string() + "'"));
        std::filesystem::rename(made, bars);
    }
    for (auto [source, size] : {std::pair{bars, RenderSize{320, 240}}, {fx::path("hlg-turned.mp4"), RenderSize{216, 384}}}) {
        SCOPED_TRACE(source.filename().string());
        const int64_t count = 12;
        BuiltComposition built = composition(source, count, DynamicRange::keepHdr, size);
        ASSERT_TRUE(built.composition.hdr);
        const CompositionRun* instruction = built.composition.instruction(0);
        ASSERT_TRUE(instruction);
        ASSERT_EQ(built.recipe.at(0).road, PixelRoad::planes) << "shown as it is";
        VideoEncoding e = PreviewEncoding::encoding(size, built.grid());
        e.dynamicRange = DynamicRange::keepHdr;
        StopFlag stop;
        struct Kept : FrameSink {
            std::vector<FFmpeg::Frame> frames;
            void take(const EncoderPicture& picture, int64_t) override { frames.emplace_back(av_frame_clone(&picture.frame())); }
        } sink;
        ASSERT_EQ(FramePipeline::run(built, {0, count}, e, sink, stop, {}, &OpenReaders::shared()), count);
        ASSERT_EQ(static_cast<int64_t>(sink.frames.size()), count);
        auto raw = fx::runCommand(fx::detail::ff + "-i '" + source.string() + "' -frames:v " + std::to_string(count) +
                                  " -f rawvideo -pix_fmt yuv420p10le -");
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), static_cast<size_t>(count * size.width * size.height * 3));
        for (int64_t i = 0; i < count; ++i) {
            const AVFrame& a = *sink.frames[static_cast<size_t>(i)];
            ASSERT_EQ(a.format, AV_PIX_FMT_YUV420P10LE);
            EXPECT_EQ(worstDifference(planesOf(a), rawPlanes(*raw, static_cast<size_t>(i), size.width, size.height, 2)), 0)
                << "frame " << i;
        }
        // The source moves, so a frame put in another's place shows.
        EXPECT_NE(planesOf(*sink.frames[0]), planesOf(*sink.frames[1]));
    }
}

namespace {

// copy.mp4 on a canvas of its own with a look, grain and a logo.
RenderInputs gradedInputs(int64_t width = 320, int64_t height = 240) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    RenderPlan plan = fixtures::plan(1'000'000);
    plan.canvas.width = width;
    plan.canvas.height = height;
    plan.segments = {fixtures::segment("v", 0, 0, 1'000'000)};
    ColorStackEntry look = fixtures::look(std::nullopt, std::nullopt);
    look.kind = ColorStackEntry::Look{"warm_cinema", 1};
    ColorStackEntry grain;
    grain.kind = ColorStackEntry::Grain{0.4, 7};
    plan.colorStack = {look, grain};
    VideoOverlay logo = fixtures::overlay("logo", 0, 1'000'000, 0, 1'000'000);
    logo.role = VideoOverlayRole::logo;
    logo.rect = {0.7, 0.1, 0.2, 0.2};
    plan.videoOverlays = {logo};
    RenderInputs inputs;
    inputs.plan = plan;
    inputs.size = {width, height};
    inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
    RGBAImage mark = RGBAImage::transparent(0, 0, 16, 16);
    for (size_t i = 0; i < mark.pixels.size(); i += 4) mark.pixels[i] = mark.pixels[i + 3] = 0.8f;
    inputs.stills["logo"] = std::make_shared<const RGBAImage>(std::move(mark));
    inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {"logo"});
    return inputs;
}

// One frame of the clip of gradedInputs(), decoded, handed to a drawing as
// decoded (to be read as it may) or converted into the working space.
struct ClipFrame {
    int32_t track = 0;
    std::shared_ptr<const VideoFrames::DecodedFrame> decoded;

    ClipFrame(const RenderInputs& inputs, const BuiltComposition& built, int64_t frame)
        : ClipFrame(inputs, built, frame, built.drawer->tracks().clips.at(0)) {}
    ClipFrame(const RenderInputs& inputs, const BuiltComposition& built, int64_t frame, int32_t track) : track(track) {
        const IndexedVideo& video = *inputs.videos.at("v");
        auto reader = OpenReaders::shared().take(video, DynamicRange::sdr, VideoFrames::FrameValues::picture);
        auto time = built.composition.shownTime(track, frame);
        if (!time) throw std::runtime_error("the frame has no source time");
        auto entry = static_cast<size_t>(video.table.indexOnScreen(time->ticks));
        decoded = reader->decoded(video.track->sampleOfEntry.at(entry));
    }
    SourceFrames asDecoded() const {
        SourceFrames frames;
        frames.add(track, decoded);
        return frames;
    }
    SourceFrames converted() const {
        SourceFrames frames;
        frames.add(track, decoded->image());
        return frames;
    }
};

} // namespace

// A standard-range clip graded on its own canvas is taken in its own coding
// by the look, and one shrunk onto the canvas is read row by row as each
// band is drawn: neither is brought into the working space whole, and each
// frame draws as the converted one does (the shrunk one to the bit).
TEST(RenderPipeline, AGradedClipReadStraightOrRowByRowIsNotConverted) {
    const struct {
        int64_t width, height;
        float tolerance;
    } cases[] = {{320, 240, 1e-4f}, {240, 180, 0}, {160, 120, 0}};
    for (const auto& c : cases) {
        RenderInputs inputs = gradedInputs(c.width, c.height);
        BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, 30});
        const int64_t frame = 7;
        const CompositionRun* instruction = built.composition.instruction(frame);
        ASSERT_TRUE(instruction);
        ClipFrame clip(inputs, built, frame);
        const SourceFrames decoded = clip.asDecoded();
        // Left in light, or in the gamma the encoder takes.
        const PixelDomain outs[] = {PixelDomain::linearPremultiplied, PixelDomain::gammaStraight};
        std::vector<RGBAImage> read;
        for (PixelDomain out : outs) read.push_back(built.drawer->picture(frame, instruction->range, decoded, out));
        EXPECT_EQ(decoded.imagesAsked(), 0) << c.width;
        const SourceFrames converted = clip.converted();
        for (size_t k = 0; k < std::size(outs); ++k) {
            RGBAImage through = built.drawer->picture(frame, instruction->range, converted, outs[k]);
            if (c.tolerance == 0) {
                EXPECT_EQ(read[k].pixels, through.pixels) << c.width << " wide, out in domain " << k;
                continue;
            }
            ASSERT_EQ(read[k].pixels.size(), through.pixels.size());
            float worst = 0;
            for (size_t i = 0; i < through.pixels.size(); ++i)
                worst = std::max(worst, std::fabs(read[k].pixels[i] - through.pixels[i]));
            EXPECT_LT(worst, c.tolerance) << c.width << " wide, out in domain " << k;
        }
    }
}

// An HDR clip drawn smaller than it is stored, upright or turned a quarter,
// whole or zoomed into, is brought to the drawn size in its own coding
// before it is read: it is never converted whole, and it shows what the
// whole conversion shrunk in light shows, but for what resampling coded
// values instead of light moves at sharp edges. Drawn at its own size, it
// is read as before, pixel for pixel.
TEST(RenderPipeline, AShrunkHDRClipIsResampledInItsOwnCoding) {
    struct Case {
        const char* file;
        int64_t width, height;
        double x, y, scale;
        bool shrinks;
    };
    const Case cases[] = {{"hlg-wide.mp4", 192, 108, 0.5, 0.5, 1, true},
                          {"hlg-turned.mp4", 108, 192, 0.5, 0.5, 1, true},
                          {"hlg-turned.mp4", 90, 160, 0.5, 0.5, 1, true},
                          {"hlg-turned.mp4", 108, 192, 0.3, 0.7, 1.5, true},
                          {"hlg-turned.mp4", 216, 384, 0.5, 0.5, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " on " + std::to_string(c.width) + "x" + std::to_string(c.height) + " at scale " +
                     std::to_string(c.scale));
        const IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path(c.file)));
        RenderPlan plan = placedClip(c.width, c.height, c.x, c.y, c.scale);
        RenderInputs inputs;
        inputs.plan = plan;
        inputs.size = {c.width, c.height};
        inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
        inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {});
        BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, 15});
        const int64_t frame = 7;
        const CompositionRun* instruction = built.composition.instruction(frame);
        ASSERT_TRUE(instruction);
        ClipFrame clip(inputs, built, frame);
        const SourceFrames decoded = clip.asDecoded();
        const RGBAImage read = built.drawer->picture(frame, instruction->range, decoded);
        EXPECT_EQ(decoded.imagesAsked(), 0);
        const RGBAImage through = built.drawer->picture(frame, instruction->range, clip.converted());
        ASSERT_EQ(read.width, through.width);
        ASSERT_EQ(read.height, through.height);
        if (!c.shrinks) {
            EXPECT_EQ(read.pixels, through.pixels);
            continue;
        }
        // In the codes the picture is shown with.
        double total = 0;
        int far = 0;
        const size_t count = read.pixels.size() / 4 * 3;
        for (size_t i = 0; i < read.pixels.size(); ++i) {
            if (i % 4 == 3) continue;
            const int apart = std::abs(int(gammaCode(read.pixels[i])) - int(gammaCode(through.pixels[i])));
            total += apart;
            far += apart > 12;
        }
        // The same picture one pixel off is twice as far.
        EXPECT_LT(total / static_cast<double>(count), 4.0);
        EXPECT_LT(static_cast<double>(far) / static_cast<double>(count), 0.08);
    }
}

// A frame on its own that is only its HDR clip shrunk in its own coding is
// coded to its picture as its rows are read and turned, never drawn whole in
// the working space; its codes are those of the drawn canvas, byte for byte.
// Any other frame is drawn.
TEST(RenderPipeline, AFrameOnItsOwnThatIsOnlyAShrunkClipIsCodedAsItIsRead) {
    struct Case {
        const char* name;
        const char* file;
        int64_t width, height;
        double x, y, scale;
        bool withText;
        bool coded;
    };
    const Case cases[] = {
        {"unturned", "hlg-wide.mp4", 192, 108, 0.5, 0.5, 1, false, true},
        {"turned", "hlg-turned.mp4", 108, 192, 0.5, 0.5, 1, false, true},
        {"turned back", "hlg-turned-back.mp4", 90, 160, 0.5, 0.5, 1, false, true},
        {"turned, zoomed off centre", "hlg-turned.mp4", 108, 192, 0.3, 0.7, 1.5, false, true},
        {"turned, at its own size", "hlg-turned.mp4", 216, 384, 0.5, 0.5, 1, false, false},
        {"turned, with text", "hlg-turned.mp4", 108, 192, 0.5, 0.5, 1, true, false},
        {"standard range, shrunk", "copy.mp4", 160, 120, 0.5, 0.5, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path(c.file)));
        RenderPlan plan = placedClip(c.width, c.height, c.x, c.y, c.scale);
        if (c.withText) {
            TextItem hello = fixtures::caption("hello", 0, 500'000);
            hello.style.weight = 700;
            hello.style.sizePct = 20;
            hello.style.lineHeight = 1.2;
            plan.textItems = {hello};
        }
        RenderInputs inputs;
        inputs.plan = plan;
        inputs.size = {c.width, c.height};
        inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
        inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {});
        BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, 15});
        StopFlag stop;
        for (int64_t frame : {0, 7}) {
            const FramePipeline::Drawn drawn = FramePipeline::drawn(built, frame, stop);
            EXPECT_EQ(drawn.shrunk.has_value(), c.coded) << "frame " << frame;
            EXPECT_EQ(drawn.image.empty(), c.coded) << "frame " << frame;
            const Picture got = framePicture(drawn, inputs.size);
            const Picture want = gammaPicture(FramePipeline::draw(built, frame, stop), inputs.size);
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            EXPECT_TRUE(got.pixels == want.pixels) << "frame " << frame;
        }
    }
}

// An overlay shrunk into its rectangle is read row by row as well, whole or
// a part of it, as a logo (drawn band by band) and as b-roll (a pass of its
// own): its source is never converted whole, and it draws as the converted one.
TEST(RenderPipeline, AShrunkOverlayIsReadRowByRow) {
    const IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    struct Case {
        VideoOverlayRole role;
        std::optional<NormalizedRect> window;
        NormalizedRect rect;
        bool shrinks = true;
    };
    // The last one is not shrunk: it is converted and drawn as before.
    const Case cases[] = {{VideoOverlayRole::logo, std::nullopt, {0.6, 0.1, 0.3, 0.3}},
                          {VideoOverlayRole::logo, NormalizedRect{0.2, 0.1, 0.5, 0.7}, {0.05, 0.5, 0.4, 0.3}},
                          {VideoOverlayRole::broll, std::nullopt, {0.1, 0.1, 0.5, 0.3}},
                          {VideoOverlayRole::broll, NormalizedRect{0.3, 0.2, 0.6, 0.6}, {0.7, 0.6, 0.4, 0.3}},
                          {VideoOverlayRole::broll, NormalizedRect{0.3, 0.2, 0.6, 0.6}, {0.7, 0.6, 0.4, 0.6}, false}};
    for (const Case& c : cases) {
        RenderPlan plan = fixtures::plan(1'000'000);
        plan.canvas.width = 320;
        plan.canvas.height = 240;
        plan.segments = {fixtures::segment("bg", 0, 0, 1'000'000)};
        ColorStackEntry look = fixtures::look(std::nullopt, std::nullopt);
        look.kind = ColorStackEntry::Look{"warm_cinema", 1};
        plan.colorStack = {look};
        VideoOverlay overlay = fixtures::overlay("v", 0, 1'000'000, 0, 1'000'000);
        overlay.role = c.role;
        overlay.window = c.window;
        overlay.rect = c.rect;
        plan.videoOverlays = {overlay};
        RenderInputs inputs;
        inputs.plan = plan;
        inputs.size = {320, 240};
        inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
        inputs.stills["bg"] = std::make_shared<const RGBAImage>(pictures::ramp(64, 48));
        inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {"bg"});
        BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, 30});
        // A frame of its own each: a frame once converted is only read whole.
        const int64_t frame = 5 + 4 * (&c - cases);
        const CompositionRun* instruction = built.composition.instruction(frame);
        ASSERT_TRUE(instruction);
        ClipFrame clip(inputs, built, frame, built.drawer->tracks().overlays.at(0));
        const SourceFrames decoded = clip.asDecoded();
        RGBAImage read = built.drawer->picture(frame, instruction->range, decoded);
        EXPECT_EQ(decoded.imagesAsked(), c.shrinks ? 0 : 1) << "case " << &c - cases;
        RGBAImage through = built.drawer->picture(frame, instruction->range, clip.converted());
        EXPECT_EQ(read.pixels, through.pixels) << "case " << &c - cases;
    }
}

// The same frames in flight, graded, come out as the frames drawn on their own.
TEST(RenderPipeline, GradedFramesInFlightMatchFramesDrawnAlone) {
    const int64_t count = 20;
    RenderInputs inputs = gradedInputs();
    BuiltComposition built = CompositionBuilder{inputs}.build(FrameRange{0, count});
    VideoEncoding e = PreviewEncoding::encoding({320, 240}, built.grid());
    StopFlag stop;
    Collected sink;
    ASSERT_EQ(FramePipeline::run(built, {0, count}, e, sink, stop, {}, &OpenReaders::shared()), count);
    for (int64_t i = 0; i < count; ++i) {
        // Alone as in flight: its decoded planes when it goes as they are, else drawn.
        FramePipeline::Drawn drawn = FramePipeline::drawn(built, i, stop);
        const AVFrame* decoded = drawn.signal ? drawn.signal->encodedPlanes() : nullptr;
        Planes alone = decoded ? planesOf(*decoded) : planesOf(EncoderPicture::from(FramePipeline::draw(built, i, stop), e).frame());
        EXPECT_LE(worstDifference(sink.frames[static_cast<size_t>(i)], alone), 1) << "frame " << i;
    }
}
