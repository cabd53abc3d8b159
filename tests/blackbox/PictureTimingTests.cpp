// Which source frame each output frame shows, through the real engine and the
// real decoders: counter videos whose grey levels name their frames, rendered
// by render.frame, render.segment and render.export and read back with ffmpeg.

#include "EngineProcess.hpp"
#include "tests/support/CounterVideo.hpp"
#include "tests/support/Shell.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
namespace fs = std::filesystem;
namespace counter = korvel::testing::CounterVideo;

namespace {

struct Counters {
    fs::path folder, plain, ntsc, rotated, hlg, vfr, stillGap, black, soundLonger, aviPrimed, aviBFrames, aviPacked, mp4BFrames, mp4Unpacked, mp4Packed;
    Counters() {
        folder = korvel::testing::freshFolder("picture-timing-media");
        plain = folder / "plain.mp4";
        EXPECT_TRUE(counter::make(plain, "color=black:s=64x64:r=30:d=4"));
        ntsc = folder / "ntsc.mp4";
        EXPECT_TRUE(counter::make(ntsc, "color=black:s=64x64:r=30000/1001:d=3"));
        // A phone clip held sideways: the display matrix turns it upright.
        auto sideways = folder / "sideways.mp4";
        EXPECT_TRUE(counter::make(sideways, "color=black:s=64x32:r=30:d=2"));
        rotated = folder / "rotated.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + sideways.string() +
                               "' -c copy -metadata:s:v:0 rotate=90 '" + rotated.string() + "'"));
        hlg = folder / "hlg.mov";
        EXPECT_TRUE(counter::make(hlg, "color=black:s=64x64:r=30:d=2",
                                  "-c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 -x265-params "
                                  "log-level=none:lossless=1:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc "
                                  "-color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc"));
        // Twenty frames at 30 fps, then forty at 60.
        vfr = folder / "vfr.mp4";
        EXPECT_TRUE(counter::make(vfr, "color=black:s=64x64:r=30:d=2",
                                  "-fps_mode passthrough -c:v libx264 -qp 0 -pix_fmt yuv420p -video_track_timescale 60000",
                                  "settb=1/60,setpts='if(lt(N\\,20)\\,N*2\\,40+(N-20))'"));
        // A screen recording: ten frames at 30 fps, one held two seconds,
        // then 30 fps again. Its mean frame interval is twice the quick one's.
        stillGap = folder / "still-gap.mp4";
        EXPECT_TRUE(counter::make(stillGap, "color=black:s=64x64:r=30:d=2",
                                  "-fps_mode passthrough -c:v libx264 -qp 0 -pix_fmt yuv420p -video_track_timescale 60000",
                                  "settb=1/60,setpts='if(lt(N\\,11)\\,N*2\\,140+(N-11)*2)'"));
        // Two seconds of pictures and two and a half of sound, as a phone
        // or a recorder stopped mid-frame writes them.
        auto short2 = folder / "short.mp4";
        EXPECT_TRUE(counter::make(short2, "color=black:s=64x64:r=30:d=2"));
        soundLonger = folder / "sound-longer.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + short2.string() +
                               "' -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2.5 -c:v copy -c:a aac '" +
                               soundLonger.string() + "'"));
        // MPEG-4 Part 2 in AVI, whose index times chunks, not pictures: held
        // back a frame after the first by the sound's priming (an empty
        // chunk), with B-frames, and with B-frames packed as XviD packs them.
        const std::string sound = " -f lavfi -i sine=f=440:r=48000:d=2 -map 0:v -map 1:a ";
        aviPrimed = folder / "primed.avi";
        EXPECT_TRUE(counter::make(aviPrimed, "color=black:s=64x64:r=30:d=2",
                                  sound + "-c:v mpeg4 -q:v 1 -pix_fmt yuv420p -c:a libmp3lame"));
        aviBFrames = folder / "bframes.avi";
        EXPECT_TRUE(counter::make(aviBFrames, "color=black:s=64x64:r=30:d=2",
                                  sound + "-c:v mpeg4 -bf 2 -q:v 1 -vtag XVID -pix_fmt yuv420p -c:a ac3"));
        aviPacked = folder / "packed.avi";
        EXPECT_TRUE(counter::make(aviPacked, "testsrc2=s=128x128:r=30:d=2",
                                  sound + "-c:v libxvid -bf 2 -q:v 2 -pix_fmt yuv420p -c:a ac3", "", counter::paintOverMotion()));
        // The same B-frames copied into MP4 as AVI times them, each picture at
        // its decode time, without composition offsets.
        mp4BFrames = folder / "bframes-from-avi.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + aviBFrames.string() +
                               "' -c copy -bsf:v mpeg4_unpack_bframes '" + mp4BFrames.string() + "'"));
        // XviD's, unpacked on the way: a B-picture that took a key picture's
        // place holder keeps the key mark, and the encoder's delay stays as
        // a gap after the first picture.
        mp4Unpacked = folder / "unpacked-from-avi.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + aviPacked.string() +
                               "' -c copy -bsf:v mpeg4_unpack_bframes '" + mp4Unpacked.string() + "'"));
        // The same copied as it is: packed pictures and place holders.
        mp4Packed = folder / "packed-from-avi.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + aviPacked.string() + "' -c copy '" + mp4Packed.string() + "'"));
        black = folder / "black.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=black:s=64x64:r=30:d=4 -c:v libx264 "
                               "-pix_fmt yuv420p '" + black.string() + "'"));
    }
};

const Counters& counters() {
    static Counters c;
    return c;
}

std::string sources(const std::vector<std::pair<std::string, fs::path>>& files) {
    std::string out;
    for (const auto& [id, file] : files) {
        out += (out.empty() ? "{" : ",") + ("\"" + id + R"(":{"path":")" + file.string() + R"(","contentHash":")" +
                                            korvel::testing::sha256sum(file) + "\"}");
    }
    return out + "}";
}

struct Plan {
    int width = 32, height = 32;
    int64_t num = 30, den = 1, durationUs = 2'000'000;
    int64_t srcEndUs = 2'000'000;
    double speed = 1;
    std::string asset = "a";
    std::string overlays = "[]";

    std::string json() const {
        return R"({"version":1,"canvas":{"format":"horizontal","width":)" + std::to_string(width) + R"(,"height":)" +
               std::to_string(height) + R"(,"fps":{"num":)" + std::to_string(num) + R"(,"den":)" + std::to_string(den) +
               R"(}},"segments":[{"assetId":")" + asset + R"(","srcStartUs":0,"srcEndUs":)" + std::to_string(srcEndUs) +
               R"(,"outStartUs":0,"outEndUs":)" + std::to_string(durationUs) + R"(,"speed":)" + std::to_string(speed) +
               R"(,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],)"
               R"("videoOverlays":)" + overlays + R"(,"textItems":[],"colorStack":[],"background":null,)"
               R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
               std::to_string(durationUs) + "}";
    }
};

class Engine {
public:
    explicit Engine(const fs::path& cache) : process_({"--cache-dir", cache.string()}) {}
    JSONValue result(const std::string& method, const std::string& params) {
        int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        auto r = process_.responseFor(id, nullptr, std::chrono::seconds(180));
        const JSONValue* value = r ? r->member("result") : nullptr;
        EXPECT_TRUE(value) << method << ": " << (r ? r->canonical() : "no answer");
        return value ? *value : JSONValue();
    }

private:
    EngineProcess process_;
    int64_t next_ = 0;
};

struct Case {
    const char* what;
    std::function<fs::path()> file;
    Plan plan;
    std::function<int(int)> expected; // source frame of output frame f
};

std::vector<Case> cases() {
    Plan plain;
    Plan twice = plain;
    twice.srcEndUs = 4'000'000;
    twice.speed = 2;
    Plan ntsc = plain;
    Plan upright = plain;
    upright.height = 64;
    // A black clip under an overlay of the whole counter, over the canvas.
    Plan overlaid = plain;
    overlaid.asset = "b";
    overlaid.durationUs = overlaid.srcEndUs = 4'000'000;
    overlaid.overlays = R"([{"id":"o","role":"broll","assetId":"a","srcStartUs":0,"srcEndUs":4000000,"outStartUs":0,)"
                        R"("outEndUs":4000000,"rect":{"x":0,"y":0,"w":1,"h":1},"opacity":1}])";
    Plan vfr = plain;
    vfr.durationUs = vfr.srcEndUs = 1'300'000;
    Plan stillGap = plain;
    stillGap.durationUs = stillGap.srcEndUs = 2'600'000;
    // Laid at the file's length, its sound's: the picture plays at its pace
    // and its last frame stays, never slowed to fill the clip.
    Plan pastPicture = plain;
    pastPicture.durationUs = pastPicture.srcEndUs = 2'500'000;
    Plan avi = plain;
    avi.width = avi.height = 64;
    auto same = [](int f) { return f; };
    return {
        {"speed 2", [] { return counters().plain; }, twice, [](int f) { return 2 * f; }},
        {"29.97 fps on a 30 fps canvas", [] { return counters().ntsc; }, ntsc, same},
        {"rotated phone clip", [] { return counters().rotated; }, upright, same},
        {"full-length overlay", [] { return counters().plain; }, overlaid, same},
        {"variable frame rate", [] { return counters().vfr; }, vfr, [](int f) { return f < 20 ? f : 20 + 2 * (f - 20); }},
        {"a still stretch between quick frames", [] { return counters().stillGap; }, stillGap,
         [](int f) { return f < 10 ? f : f < 70 ? 10 : 11 + (f - 70); }},
        {"sound running past the picture", [] { return counters().soundLonger; }, pastPicture,
         [](int f) { return std::min(f, 59); }},
        {"MPEG-4 in AVI with an empty chunk", [] { return counters().aviPrimed; }, avi, same},
        {"MPEG-4 with B-frames in AVI", [] { return counters().aviBFrames; }, avi, same},
        // The encoder keeps the last two of the 60 pictures to itself; two B-frames
        // in a row, the second in a chunk of its own before the place holder.
        {"XviD with packed B-frames in AVI", [] { return counters().aviPacked; }, avi,
         [](int f) { return std::min(f, 57); }},
        {"MPEG-4 with B-frames copied from AVI into MP4", [] { return counters().mp4BFrames; }, avi, same},
        {"XviD with B-frames unpacked from AVI into MP4", [] { return counters().mp4Unpacked; }, avi,
         [](int f) { return std::max(f - 2, 0); }},
        {"XviD with packed B-frames copied from AVI into MP4", [] { return counters().mp4Packed; }, avi,
         [](int f) { return std::max(f - 2, 0); }},
    };
}

std::string sourcesOf(const Case& c) {
    return sources({{"a", c.file()}, {"b", counters().black}});
}

std::vector<int> expectedFrames(const Case& c, int first, int count) {
    std::vector<int> out;
    for (int f = first; f < first + count; ++f) out.push_back(c.expected(f));
    return out;
}

} // namespace

TEST(PictureTiming, ExportsShowTheRightSourceFrames) {
    auto dir = fs::path(korvel::testing::freshFolder("picture-timing-export"));
    Engine engine(dir / "cache");
    for (const auto& c : cases()) {
        auto out = dir / "out.mp4";
        JSONValue r = engine.result("render.export", R"({"plan":)" + c.plan.json() + R"(,"sources":)" + sourcesOf(c) +
                                                         R"(,"codec":"h264","videoBitrate":4000000,"outPath":")" +
                                                         out.string() + "\"}");
        auto frames = r.member("frameCount") ? r.member("frameCount")->intValue() : std::nullopt;
        ASSERT_TRUE(frames) << c.what;
        EXPECT_EQ(counter::shown(out, c.plan.width, c.plan.height), expectedFrames(c, 0, static_cast<int>(*frames)))
            << c.what;
    }
}

TEST(PictureTiming, PreviewWindowsShowTheRightSourceFrames) {
    auto dir = fs::path(korvel::testing::freshFolder("picture-timing-segment"));
    Engine engine(dir / "cache");
    for (const auto& c : cases()) {
        std::string common = R"({"plan":)" + c.plan.json() + R"(,"sources":)" + sourcesOf(c) + R"(,"variant":"after")";
        JSONValue listed = engine.result("render.segments", common + "}");
        const JSONValue* windows = listed.member("segments");
        ASSERT_TRUE(windows && windows->arrayPtr() && !windows->arrayPtr()->empty()) << c.what;
        int first = 0;
        for (const auto& w : *windows->arrayPtr()) {
            auto out = dir / "window.mp4";
            int64_t start = *w.member("outStartUs")->intValue(), end = *w.member("outEndUs")->intValue();
            JSONValue r = engine.result("render.segment", common + R"(,"key":")" + *w.member("key")->stringValue() +
                                                              R"(","track":"video","outStartUs":)" + std::to_string(start) +
                                                              R"(,"outEndUs":)" + std::to_string(end) +
                                                              R"(,"outPath":")" + out.string() + "\"}");
            int count = static_cast<int>(*w.member("frameCount")->intValue());
            EXPECT_EQ(counter::shown(out, c.plan.width, c.plan.height), expectedFrames(c, first, count))
                << c.what << " window at " << start;
            first += count;
        }
    }
}

TEST(PictureTiming, SingleFramesShowTheRightSourceFrames) {
    auto dir = fs::path(korvel::testing::freshFolder("picture-timing-frame"));
    Engine engine(dir / "cache");
    for (const auto& c : cases()) {
        int count = static_cast<int>(c.plan.durationUs * c.plan.num / (c.plan.den * 1'000'000));
        for (int f : {0, 1, 2, 3, 21, count - 1}) {
            auto out = dir / "frame.png";
            int64_t atUs = (2 * f * c.plan.den * 1'000'000 + c.plan.num) / (2 * c.plan.num);
            engine.result("render.frame", R"({"plan":)" + c.plan.json() + R"(,"sources":)" + sourcesOf(c) +
                                              R"(,"variant":"after","atUs":)" + std::to_string(atUs) +
                                              R"(,"maxLongEdge":64,"outPath":")" + out.string() + "\"}");
            EXPECT_EQ(counter::shown(out, c.plan.width, c.plan.height), std::vector<int>{c.expected(f)})
                << c.what << " frame " << f;
        }
    }
}

TEST(PictureTiming, HLGInAMovieKeptAsHLGShowsTheRightSourceFrames) {
    auto dir = fs::path(korvel::testing::freshFolder("picture-timing-hlg"));
    Engine engine(dir / "cache");
    Plan plan;
    auto out = dir / "hlg.mp4";
    engine.result("render.export", R"({"plan":)" + plan.json() + R"(,"sources":)" + sources({{"a", counters().hlg}}) +
                                       R"(,"codec":"hevc","dynamicRange":"keep_hdr","videoBitrate":4000000,"outPath":")" +
                                       out.string() + "\"}");
    std::vector<int> want;
    for (int f = 0; f < 60; ++f) want.push_back(f);
    EXPECT_EQ(counter::shown(out, plan.width, plan.height), want);
}

// One engine keeps its decoder between single frames of a source: requests
// forward inside a stretch, past key frames and back, on a source with
// B-frames and short key-frame distances, still show the asked frames.
TEST(PictureTiming, SingleFramesInAnyOrderShowTheRightSourceFrames) {
    auto dir = fs::path(korvel::testing::freshFolder("picture-timing-order"));
    auto file = dir / "bframes.mp4";
    ASSERT_TRUE(counter::make(file, "color=black:s=64x64:r=30:d=4",
                              "-c:v libx264 -qp 0 -pix_fmt yuv420p -bf 3 -g 12 -keyint_min 12 -sc_threshold 0"));
    Plan plan;
    plan.durationUs = plan.srcEndUs = 4'000'000;
    Engine engine(dir / "cache");
    for (int f : {5, 6, 9, 7, 13, 25, 26, 2, 0, 119, 118, 60, 61, 62, 11, 12}) {
        auto out = dir / "frame.png";
        int64_t atUs = (2 * f * 1'000'000 + 30) / 60;
        engine.result("render.frame", R"({"plan":)" + plan.json() + R"(,"sources":)" + sources({{"a", file}}) +
                                          R"(,"variant":"after","atUs":)" + std::to_string(atUs) +
                                          R"(,"maxLongEdge":64,"outPath":")" + out.string() + "\"}");
        EXPECT_EQ(counter::shown(out, plan.width, plan.height), std::vector<int>{f}) << "frame " << f;
    }
}

namespace {

// A plan of pieces of source `a` ([first, end) frames of a 30 fps source)
// played one after another on a 30 fps canvas.
std::string cutPlan(const std::vector<std::pair<int, int>>& pieces, int width, int height) {
    auto us = [](int frame) { return std::to_string((int64_t{frame} * 1'000'000 + 15) / 30); };
    std::string segments;
    int out = 0;
    for (const auto& [first, end] : pieces) {
        segments += (segments.empty() ? "" : ",") + (R"({"assetId":"a","srcStartUs":)" + us(first) + R"(,"srcEndUs":)" +
                                                     us(end) + R"(,"outStartUs":)" + us(out) + R"(,"outEndUs":)" +
                                                     us(out + end - first) +
                                                     R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null})");
        out += end - first;
    }
    return R"({"version":1,"canvas":{"format":"horizontal","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) + R"(,"fps":{"num":30,"den":1}},"segments":[)" + segments +
           R"(],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" + us(out) + "}";
}

} // namespace

// An edit of many cuts from one source, each piece reached by decoding on
// from the piece before or from its own key frame: every piece starts and
// ends on exactly its own frames. The sources are 720p, so their decoders
// run on frame threads, ahead of the frame asked for.
TEST(PictureTiming, ExportsOfManyCutsShowEachPiecesOwnFrames) {
    auto dir = fs::path(korvel::testing::freshFolder("picture-timing-cuts"));
    struct Source {
        const char* name;
        const char* encode;
    };
    // Painted small (the painting is slow), coded at 720p with B-frames:
    // a key frame every second (H.264 and HEVC), and one for the whole
    // eight seconds.
    const Source files[] = {
        {"gop-1s.mp4", "-c:v libx264 -qp 4 -pix_fmt yuv420p -bf 3 -g 30 -keyint_min 30 -sc_threshold 0"},
        {"gop-1s-hevc.mp4", "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 "
                            "-x265-params log-level=none:qp=4:keyint=30:min-keyint=30:scenecut=0:bframes=3"},
        {"gop-whole.mp4", "-c:v libx264 -qp 4 -pix_fmt yuv420p -bf 3 -g 300 -sc_threshold 0"},
    };
    struct Cut {
        const char* what;
        std::vector<std::pair<int, int>> pieces;
    };
    const Cut cuts[] = {
        {"each piece a few frames after the one before", {{10, 40}, {43, 70}, {72, 100}, {101, 119}}},
        {"pieces that meet", {{20, 30}, {30, 45}, {45, 61}}},
        {"pieces just past a key frame", {{5, 25}, {31, 50}, {62, 75}, {95, 130}, {152, 170}}},
        {"pieces going back", {{150, 180}, {40, 70}, {41, 60}, {200, 230}, {0, 20}, {19, 25}}},
    };
    const int width = 160, height = 90;
    Engine engine(dir / "cache");
    for (const Source& file : files) {
        auto path = dir / file.name;
        ASSERT_TRUE(counter::make(path, "color=black:s=160x90:r=30:d=8", file.encode, "scale=1280:720:flags=neighbor"))
            << file.name;
        for (const Cut& cut : cuts) {
            auto out = dir / "cuts.mp4";
            engine.result("render.export", R"({"plan":)" + cutPlan(cut.pieces, width, height) + R"(,"sources":)" +
                                               sources({{"a", path}}) + R"(,"codec":"h264","videoBitrate":4000000,"outPath":")" +
                                               out.string() + "\"}");
            std::vector<int> want;
            for (const auto& [first, end] : cut.pieces)
                for (int f = first; f < end; ++f) want.push_back(f);
            EXPECT_EQ(counter::shown(out, width, height), want) << file.name << ": " << cut.what;
        }
    }
}

// Pieces of a BT.709 source shown as they are reach the encoder as the
// pictures ffmpeg decodes: with the same x264 settings, the export codes the
// very stream ffmpeg codes from the same frames picked by its select filter.
TEST(PictureTiming, APlainCutEditCodesTheStreamFFmpegCodesFromTheSameFrames) {
    auto dir = fs::path(korvel::testing::freshFolder("picture-timing-plain-cuts"));
    auto path = dir / "source.mp4";
    ASSERT_TRUE(counter::make(path, "testsrc2=s=320x240:r=30:d=5",
                              "-c:v libx264 -preset veryfast -qp 10 -pix_fmt yuv420p -bf 3 -g 30 -color_primaries bt709 "
                              "-color_trc bt709 -colorspace bt709",
                              "", counter::paintOverMotion()));
    const std::vector<std::pair<int, int>> pieces{{10, 40}, {62, 90}, {95, 130}};
    std::string select;
    for (const auto& [first, end] : pieces) {
        select += (select.empty() ? "" : "+") + ("between(n\\," + std::to_string(first) + "\\," + std::to_string(end - 1) + ")");
    }
    auto ours = dir / "ours.mp4", theirs = dir / "theirs.mp4";
    Engine engine(dir / "cache");
    engine.result("render.export", R"({"plan":)" + cutPlan(pieces, 320, 240) + R"(,"sources":)" + sources({{"a", path}}) +
                                       R"(,"codec":"h264","videoBitrate":1000000,"outPath":")" + ours.string() + "\"}");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -threads 0 -i '" + path.string() + "' -vf \"select='" + select +
                           "',setpts=N/FRAME_RATE/TB\" -an -c:v libx264 -preset medium -profile:v high -bf 3 -b:v 1M "
                           "-color_primaries bt709 -color_trc bt709 -colorspace bt709 '" + theirs.string() + "' 2>&1"));
    auto stream = [](const fs::path& file) {
        return runCommand("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:v -c copy -f md5 - 2>&1");
    };
    std::vector<int> want;
    for (const auto& [first, end] : pieces)
        for (int f = first; f < end; ++f) want.push_back(f);
    EXPECT_EQ(counter::shown(ours, 320, 240), want);
    const auto coded = stream(ours);
    ASSERT_TRUE(coded && coded->starts_with("MD5="));
    EXPECT_EQ(coded, stream(theirs));
}

// On a clock of ten ticks a second (MS-MPEG4 in AVI at 10 fps) an instant
// inside a frame is still that frame's: the thumbnail shows the frame on
// screen, and answers its time.
TEST(PictureTiming, ThumbnailsShowTheFrameOnScreenOnACoarseClock) {
    auto dir = fs::path(korvel::testing::freshFolder("picture-timing-coarse"));
    auto file = dir / "msmpeg4.avi";
    ASSERT_TRUE(counter::make(file, "color=black:s=64x64:r=10:d=11", "-c:v msmpeg4 -q:v 2 -pix_fmt yuv420p"));
    Engine engine(dir / "cache");
    const struct {
        int64_t atUs;
        int frame;
    } cases[] = {{0, 0},           {50'000, 0},     {99'999, 0},      {100'000, 1},     {5'049'999, 50},
                 {5'050'000, 50},  {10'000'000, 100}, {10'050'000, 100}, {10'099'999, 100}, {10'100'000, 101}};
    for (const auto& c : cases) {
        auto out = dir / "thumb.png";
        JSONValue r = engine.result("asset.thumbnail", R"({"source":{"path":")" + file.string() + R"(","contentHash":")" +
                                                           korvel::testing::sha256sum(file) + R"("},"atUs":)" +
                                                           std::to_string(c.atUs) +
                                                           R"(,"maxLongEdge":64,"outPath":")" + out.string() + "\"}");
        const JSONValue* pts = r.member("ptsUs");
        EXPECT_EQ(pts ? pts->intValue().value_or(-1) : -1, c.frame * 100'000) << "at " << c.atUs;
        EXPECT_EQ(counter::shown(out, 64, 64), std::vector<int>{c.frame}) << "at " << c.atUs;
    }
}

namespace {

// Each frame's time in whole microseconds (halves away from zero) as ffprobe
// reads the file: its pts in the stream's time base.
std::vector<int64_t> ffprobeTimesUs(const fs::path& file) {
    auto base = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" +
                           file.string() + "'");
    auto listed = runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" +
                             file.string() + "'");
    std::vector<int64_t> times;
    if (!base || !listed) return times;
    const auto slash = base->find('/');
    const __int128 num = std::stoll(base->substr(0, slash)), den = std::stoll(base->substr(slash + 1));
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const __int128 twice = 2 * static_cast<__int128>(std::stoll(line)) * num * 1'000'000;
        times.push_back(static_cast<int64_t>((twice + den) / (2 * den)));
    }
    return times;
}

} // namespace

// A time the engine answers, sent back as atUs, names the same frame: on
// every clock a file may keep (one frame in three of a 29.97 fps clip has a
// time that rounds down), a thumbnail at a frame's time, as ffprobe reads
// it, shows that frame and answers that time, and a microsecond earlier
// shows the frame before. render.frame does the same on the plan's grid, and
// a scene's start, as the scenes analysis answers it, is its first frame.
TEST(PictureTiming, AnsweredTimesNameTheirFramesOnEveryClock) {
    auto dir = fs::path(korvel::testing::freshFolder("picture-timing-clocks"));
    const std::string lossless = "-c:v libx264 -qp 0 -pix_fmt yuv420p ";
    const struct {
        const char* what;
        const char* name;
        std::string source;
        std::string encode;
    } clocks[] = {
        {"29.97 fps at 30000", "ntsc.mp4", "color=black:s=64x64:r=30000/1001:d=1", lossless + "-video_track_timescale 30000"},
        {"30 fps at 15360", "thirty.mp4", "color=black:s=64x64:r=30:d=1", lossless + "-video_track_timescale 15360"},
        {"29.97 fps at 90000", "ntsc90k.mp4", "color=black:s=64x64:r=30000/1001:d=1", lossless + "-video_track_timescale 90000"},
        {"29.97 fps at 1000 in Matroska", "ntsc.mkv", "color=black:s=64x64:r=30000/1001:d=1", lossless},
        {"10 fps at 10 in AVI", "ten.avi", "color=black:s=64x64:r=10:d=1", "-c:v msmpeg4 -q:v 2 -pix_fmt yuv420p"},
    };
    Engine engine(dir / "cache");
    for (const auto& c : clocks) {
        const fs::path file = dir / c.name;
        ASSERT_TRUE(counter::make(file, c.source, c.encode)) << c.what;
        const std::vector<int64_t> times = ffprobeTimesUs(file);
        ASSERT_GE(times.size(), 10u) << c.what;
        const std::string source =
            R"({"path":")" + file.string() + R"(","contentHash":")" + korvel::testing::sha256sum(file) + R"("})";
        auto thumbnail = [&](int64_t atUs, const fs::path& out) {
            JSONValue r = engine.result("asset.thumbnail", R"({"source":)" + source + R"(,"atUs":)" + std::to_string(atUs) +
                                                               R"(,"maxLongEdge":64,"outPath":")" + out.string() + "\"}");
            const JSONValue* pts = r.member("ptsUs");
            return pts ? pts->intValue().value_or(-1) : -1;
        };
        for (size_t i = 0; i < times.size(); ++i) {
            const auto out = dir / "thumb.png";
            EXPECT_EQ(thumbnail(times[i], out), times[i]) << c.what << ", frame " << i;
            EXPECT_EQ(counter::shown(out, 64, 64), std::vector<int>{static_cast<int>(i)}) << c.what << ", frame " << i;
            if (i > 0) {
                EXPECT_EQ(thumbnail(times[i] - 1, out), times[i - 1]) << c.what << ", before frame " << i;
            }
        }
    }

    const fs::path ntsc = dir / "ntsc.mp4";
    Plan plan;
    plan.width = plan.height = 64;
    plan.num = 30000;
    plan.den = 1001;
    plan.durationUs = plan.srcEndUs = 1'001'000;
    const std::string common = R"({"plan":)" + plan.json() + R"(,"sources":)" + sources({{"a", ntsc}}) +
                               R"(,"variant":"after","maxLongEdge":64,"outPath":")" + (dir / "frame.png").string() + "\"";
    const std::vector<int64_t> times = ffprobeTimesUs(ntsc);
    for (size_t f = 0; f < times.size(); ++f) {
        auto frame = [&](int64_t atUs) {
            JSONValue r = engine.result("render.frame", common + R"(,"atUs":)" + std::to_string(atUs) + "}");
            const JSONValue* pts = r.member("ptsUs");
            return pts ? pts->intValue().value_or(-1) : -1;
        };
        EXPECT_EQ(frame(times[f]), times[f]) << "render.frame, frame " << f;
        EXPECT_EQ(counter::shown(dir / "frame.png", 64, 64), std::vector<int>{static_cast<int>(f)}) << "frame " << f;
        if (f > 0) {
            EXPECT_EQ(frame(times[f] - 1), times[f - 1]) << "render.frame, before frame " << f;
        }
    }

    // A cut at frame 14 of a 29.97 fps clip, whose time rounds down.
    const fs::path cut = dir / "cut.mp4";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x90:r=30000/1001:d=1.5 -f lavfi -i "
                           "mandelbrot=s=160x90:r=30000/1001 -filter_complex \"[1]trim=duration=1.5[m];[0][m]overlay="
                           "enable='gte(n,14)'\" -c:v libx264 -pix_fmt yuv420p -video_track_timescale 30000 '" +
                           cut.string() + "'"));
    const std::vector<int64_t> cutTimes = ffprobeTimesUs(cut);
    ASSERT_GT(cutTimes.size(), 14u);
    const std::string cutSource =
        R"({"path":")" + cut.string() + R"(","contentHash":")" + korvel::testing::sha256sum(cut) + R"("})";
    JSONValue scenes = engine.result("analysis.run", R"({"assetId":"c","kind":"scenes","source":)" + cutSource + "}");
    const JSONValue* list = scenes.member("scenes");
    ASSERT_TRUE(list && list->arrayPtr() && list->arrayPtr()->size() == 2) << scenes.canonical();
    const int64_t startUs = *(*list->arrayPtr())[1].member("span")->member("startUs")->intValue();
    EXPECT_EQ(startUs, cutTimes[14]);
    JSONValue shown = engine.result("asset.thumbnail", R"({"source":)" + cutSource + R"(,"atUs":)" +
                                                           std::to_string(startUs) + R"(,"maxLongEdge":64,"outPath":")" +
                                                           (dir / "cut.png").string() + "\"}");
    EXPECT_EQ(shown.member("ptsUs") ? shown.member("ptsUs")->intValue() : std::nullopt, cutTimes[14]);
}
