// The timing rules a client writes its timeline from, held on real output:
// which source picture each output frame shows, where a time-scaled sound is
// heard, and what an outgoing clip shows under a transition.

#include "EngineProcess.hpp"
#include "tests/support/CounterVideo.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;
namespace counter = korvel::testing::CounterVideo;

namespace {

struct Media {
    fs::path folder, at25, at23976, grey, black, click, noise;
    Media() {
        folder = korvel::testing::freshFolder("timing-rules-media");
        at25 = folder / "counter-25.mp4";
        EXPECT_TRUE(counter::make(at25, "color=black:s=64x64:r=25:d=5"));
        at23976 = folder / "counter-23976.mp4";
        EXPECT_TRUE(counter::make(at23976, "color=black:s=64x64:r=24000/1001:d=5"));
        // Sixty frames, each one grey all over at four times its index, so a
        // picture pushed aside still names its frame at any pixel it covers.
        grey = folder / "grey.mp4";
        EXPECT_TRUE(counter::make(grey, "color=black:s=64x64:r=30:d=2", "-c:v libx264 -qp 0 -pix_fmt yuv420p", "",
                                  "format=gray,geq=lum='4*N'"));
        black = folder / "black.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=black:s=64x64:r=30:d=2 -c:v libx264 "
                               "-pix_fmt yuv420p '" + black.string() + "'"));
        noise = folder / "noise.wav";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=6:c=pink:r=48000:a=0.3:seed=5 "
                               "-c:a pcm_s16le '" + noise.string() + "'"));
        // Three milliseconds of 3 kHz at 0.4 s in two seconds of silence.
        click = folder / "click.wav";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='if(between(t\\,0.4\\,0.403)\\,0.8*"
                               "sin(2*PI*3000*t)\\,0)':s=48000:d=2\" -c:a pcm_s16le '" + click.string() + "'"));
    }
};

const Media& media() {
    static Media m;
    return m;
}

std::string source(const char* id, const fs::path& file) {
    return "\"" + std::string(id) + R"(":{"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + "\"}";
}

std::string number(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", x);
    return text;
}

std::string segment(const char* asset, int64_t srcStartUs, int64_t outStartUs, int64_t outEndUs, double speed,
                    const std::string& transition = "null") {
    return R"({"assetId":")" + std::string(asset) + R"(","srcStartUs":)" + std::to_string(srcStartUs) +
           R"(,"srcEndUs":)" + std::to_string(srcStartUs + std::llround((outEndUs - outStartUs) * speed)) +
           R"(,"outStartUs":)" + std::to_string(outStartUs) + R"(,"outEndUs":)" + std::to_string(outEndUs) +
           R"(,"speed":)" + number(speed) + R"(,"transform":{"keyframes":[]},"transitionIn":)" + transition + "}";
}

std::string picturePlan(const std::string& segments, int64_t durationUs) {
    return R"({"version":1,"canvas":{"format":"horizontal","width":64,"height":64,"fps":{"num":30,"den":1}},)"
           R"("segments":[)" + segments + R"(],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
           std::to_string(durationUs) + "}";
}

JSONValue result(EngineProcess& engine, int64_t id, const std::string& method, const std::string& params) {
    engine.sendLine(EngineProcess::request(id, method, params));
    auto r = engine.responseFor(id, nullptr, std::chrono::seconds(180));
    const JSONValue* value = r ? r->member("result") : nullptr;
    EXPECT_TRUE(value) << method << ": " << (r ? r->canonical() : "no answer");
    return value ? *value : JSONValue();
}

// The first channel of the mix, a float WAV.
std::vector<float> firstChannel(const fs::path& file) {
    auto raw = runCommand("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:a -ac 1 -f f32le -");
    std::vector<float> out(raw ? raw->size() / 4 : 0);
    if (raw) std::memcpy(out.data(), raw->data(), out.size() * 4);
    return out;
}

// The media time of the first edit of a movie's first track: the samples a
// player skips before the track is presented. 0 when there is none.
int64_t editMediaTime(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(in)), {});
    auto be = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(d[at + static_cast<size_t>(i)]);
        return v;
    };
    for (size_t at = 0, end = d.size(); at + 8 <= end;) {
        const uint64_t size = be(at, 4);
        const std::string type = d.substr(at + 4, 4);
        if (size < 8 || at + size > end) break;
        if (type == "moov" || type == "trak" || type == "edts") {
            end = at + size;
            at += 8;
            continue;
        }
        if (type == "elst") {
            const bool wide = d[at + 8] == 1;
            return wide ? static_cast<int64_t>(be(at + 16 + 8, 8)) : static_cast<int32_t>(be(at + 16 + 4, 4));
        }
        at += size;
    }
    return 0;
}

} // namespace

// A segment's picture starts on the source frame nearest its srcStartUs,
// and its source stretch (its end snapped to a source frame within a
// quarter of an output frame) is spread over its output frames: each frame
// shows a picture within half a source frame of what srcStartUs and speed
// map its middle to, and within a quarter output frame more toward an end
// that was snapped. Sources at 25 and 23.976 fps on a 30 fps canvas.
TEST(TimingRules, APictureIsTakenWithinHalfASourceFrameOfItsExactTime) {
    const fs::path dir = korvel::testing::freshFolder("timing-rules-pictures");
    EngineProcess engine({"--cache-dir", (dir / "cache").string()});
    struct Source {
        const fs::path* file;
        double fps;
    } sources[] = {{&media().at25, 25.0}, {&media().at23976, 24000.0 / 1001}};
    int64_t id = 0;
    for (const Source& s : sources) {
        for (double speed : {1.0, 0.5, 1.5}) {
            // Starts just before a frame's middle, just after it, and on none;
            // five frames end 6.7 ms past a 25 fps frame, snapped back to it.
            for (int64_t start : {19'000, 555'000, 130'000}) {
                for (int64_t outEnd : {166'667, 1'700'000}) {
                    const std::string what = "at " + number(s.fps) + " fps, speed " + number(speed) + ", from " +
                                             std::to_string(start) + " for " + std::to_string(outEnd);
                    const fs::path out = dir / "out.mp4";
                    const std::string plan = picturePlan(segment("a", start, 0, outEnd, speed), outEnd);
                    result(engine, ++id, "render.export",
                           R"({"plan":)" + plan + R"(,"sources":{)" + source("a", *s.file) +
                               R"(},"codec":"h264","videoBitrate":4000000,"outPath":")" + out.string() + "\"}");
                    const std::vector<int> shown = counter::shown(out, 64, 64);
                    ASSERT_EQ(shown.size(), static_cast<size_t>(std::llround(outEnd * 30 / 1e6))) << what;
                    const double frame = 1 / s.fps, output = 1.0 / 30;
                    EXPECT_EQ(shown[0], static_cast<int>(std::lround(start / 1e6 * s.fps))) << what;
                    for (size_t k = 0; k < shown.size(); ++k) {
                        const double exact = start / 1e6 + (static_cast<double>(k) + 0.5) * output * speed;
                        const double from = shown[k] * frame, to = from + frame;
                        const double off = exact < from ? from - exact : exact >= to ? exact - to : 0.0;
                        EXPECT_LE(off, frame / 2 + output / 4 + 1e-6) << what << ", output frame " << k;
                    }
                }
            }
        }
    }
}

// Sound at speeds other than 1 is time-scaled by overlap-add of 40 ms
// windows, each taken within 10 ms of its ideal place: a click is heard as
// soon as a window holds it, up to a window × (1/speed − 1) plus 10 ms /
// speed early below speed 1, and up to a window × (1 − 1/speed) plus 10 ms
// / speed late above it. At speed 1 it lands on its sample.
TEST(TimingRules, ATimeScaledClickIsHeardWithinItsWindows) {
    const fs::path dir = korvel::testing::freshFolder("timing-rules-sound");
    EngineProcess engine({"--cache-dir", (dir / "cache").string()});
    struct Case {
        double speed;
        int64_t srcStartUs;
    } cases[] = {{0.25, 0}, {0.25, 123'457}, {0.5, 0},      {0.5, 123'457}, {0.75, 0}, {0.75, 123'457}, {1, 123'457},
                 {1.5, 0},  {1.5, 123'457},  {2, 123'457}, {4, 0}};
    int64_t id = 0;
    for (const Case& c : cases) {
        const int64_t outStart = 100'000, outLength = std::llround(1e6 / c.speed);
        const std::string plan =
            R"({"durationUs":)" + std::to_string(outStart + outLength) +
            R"(,"audioMix":{"tracks":[{"id":"v","role":"voice","assetId":"c","generated":null,"srcStartUs":)" +
            std::to_string(c.srcStartUs) + R"(,"srcEndUs":)" + std::to_string(c.srcStartUs + 1'000'000) +
            R"(,"outStartUs":)" + std::to_string(outStart) + R"(,"outEndUs":)" + std::to_string(outStart + outLength) +
            R"(,"speed":)" + number(c.speed) + R"(,"gain":[],"isolation":null}],"targetLufs":null,"truePeakDb":-1}})";
        const fs::path mix = dir / "mix.wav";
        result(engine, ++id, "audio.mix",
               R"({"plan":)" + plan + R"(,"sources":{)" + source("c", media().click) + R"(},"outPath":")" +
                   mix.string() + "\"}");
        const std::vector<float> samples = firstChannel(mix);
        float peak = 0;
        for (float x : samples) peak = std::max(peak, std::fabs(x));
        ASSERT_GT(peak, 0.1f) << "speed " << c.speed;
        size_t onset = 0;
        while (std::fabs(samples[onset]) <= 0.05f * peak) ++onset;
        const double heard = static_cast<double>(onset) / 48'000;
        const double planned = outStart / 1e6 + (0.4 - c.srcStartUs / 1e6) / c.speed;
        const double window = 0.040, search = 0.010, sample = 1.0 / 48'000;
        const std::string what = "speed " + number(c.speed) + " from " + std::to_string(c.srcStartUs);
        if (c.speed == 1) {
            EXPECT_NEAR(heard, planned, sample) << what;
        } else if (c.speed < 1) {
            EXPECT_GE(heard, planned - window * (1 / c.speed - 1) - search / c.speed - sample) << what;
            EXPECT_LE(heard, planned + search / c.speed + sample) << what;
        } else {
            EXPECT_GE(heard, planned - search / c.speed - sample) << what;
            EXPECT_LE(heard, planned + window * (1 - 1 / c.speed) + search / c.speed + sample) << what;
        }
    }
}

// Under a transition the outgoing clip goes on from its srcEndUs at its
// speed; where its source ends first, what is left of it is spread over the
// transition, and with less than a frame left its last frame is held.
TEST(TimingRules, AnOutgoingClipSpreadsWhatIsLeftOfItsSourceOverTheTransition) {
    const fs::path dir = korvel::testing::freshFolder("timing-rules-tail");
    EngineProcess engine({"--cache-dir", (dir / "cache").string()});
    struct Case {
        const char* what;
        int64_t outgoingEndUs;
        std::vector<int> tail; // the outgoing frames of the transition's six
    } cases[] = {
        {"six frames left", 1'000'000, {30, 31, 32, 33, 34, 35}},
        {"three frames left", 1'900'000, {57, 57, 58, 58, 59, 59}},
        {"less than a frame left", 1'990'000, {59, 59, 59, 59, 59, 59}},
    };
    int64_t id = 0;
    for (const Case& c : cases) {
        const int64_t end = c.outgoingEndUs + 600'000;
        // A push: the outgoing picture slides out to the left, and its left
        // edge stays in the canvas to the transition's last frame.
        const std::string plan =
            picturePlan(segment("g", 0, 0, c.outgoingEndUs, 1.0) + "," +
                            segment("b", 0, c.outgoingEndUs, end, 1.0, R"({"style":"fast","durationUs":200000})"),
                        end);
        const fs::path out = dir / "out.mp4";
        result(engine, ++id, "render.export",
               R"({"plan":)" + plan + R"(,"sources":{)" + source("g", media().grey) + "," + source("b", media().black) +
                   R"(},"codec":"h264","videoBitrate":4000000,"outPath":")" + out.string() + "\"}");
        auto raw = runCommand("ffmpeg -nostdin -v error -i '" + out.string() + "' -f rawvideo -pix_fmt gray -");
        ASSERT_TRUE(raw) << c.what;
        const auto first = static_cast<size_t>(std::llround(c.outgoingEndUs * 30 / 1e6));
        std::vector<int> tail;
        for (size_t f = first; f < first + 6 && (f + 1) * 64 * 64 <= raw->size(); ++f) {
            tail.push_back(static_cast<int>(std::lround(static_cast<unsigned char>((*raw)[f * 64 * 64 + 32 * 64 + 1]) / 4.0)));
        }
        EXPECT_EQ(tail, c.tail) << c.what;
    }
}

// The three roads draw one timeline: windows stitched by FFmpeg's concat
// demuxer in the listed order, the export and single frames show the same
// source frame on every output frame, none twice or missing at a seam.
TEST(TimingRules, WindowsExportAndFramesShowTheSameFrames) {
    const fs::path dir = korvel::testing::freshFolder("timing-rules-roads");
    EngineProcess engine({"--cache-dir", (dir / "cache").string()});
    struct Case {
        const char* what;
        std::string segments;
        int64_t durationUs;
    } cases[] = {
        {"25 fps from between two frames", segment("a", 555'000, 0, 2'500'000, 1.0), 2'500'000},
        {"23.976 fps at 1.5, then 25 fps at 0.5",
         segment("b", 130'000, 0, 1'300'000, 1.5) + "," + segment("a", 19'000, 1'300'000, 3'100'000, 0.5), 3'100'000},
    };
    const std::string sources = "{" + source("a", media().at25) + "," + source("b", media().at23976) + "}";
    int64_t id = 0;
    for (const Case& c : cases) {
        const std::string plan = picturePlan(c.segments, c.durationUs);
        const std::string common = R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after")";
        const fs::path exported = dir / "export.mp4";
        result(engine, ++id, "render.export",
               R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"codec":"h264","videoBitrate":4000000,"outPath":")" +
                   exported.string() + "\"}");
        const std::vector<int> expected = counter::shown(exported, 64, 64);
        ASSERT_EQ(expected.size(), static_cast<size_t>(c.durationUs * 30 / 1'000'000)) << c.what;
        EXPECT_EQ(std::count(expected.begin(), expected.end(), -1), 0) << c.what;

        JSONValue listed = result(engine, ++id, "render.segments", common + "}");
        const JSONValue* windows = listed.member("segments");
        ASSERT_TRUE(windows && windows->arrayPtr() && windows->arrayPtr()->size() >= 2) << c.what;
        std::ofstream list(dir / "windows.txt");
        int64_t next = 0;
        for (const auto& w : *windows->arrayPtr()) {
            const int64_t start = *w.member("outStartUs")->intValue(), end = *w.member("outEndUs")->intValue();
            EXPECT_EQ(start, next) << c.what;
            next = end;
            const fs::path piece = dir / ("window-" + std::to_string(start) + ".mp4");
            result(engine, ++id, "render.segment",
                   common + R"(,"key":")" + *w.member("key")->stringValue() + R"(","track":"video","outStartUs":)" +
                       std::to_string(start) + R"(,"outEndUs":)" + std::to_string(end) + R"(,"outPath":")" +
                       piece.string() + "\"}");
            list << "file '" << piece.string() << "'\n";
        }
        list.close();
        const fs::path stitched = dir / "stitched.mp4";
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f concat -safe 0 -i '" + (dir / "windows.txt").string() +
                               "' -c copy '" + stitched.string() + "'"));
        EXPECT_EQ(counter::shown(stitched, 64, 64), expected) << c.what;

        std::vector<int> frames;
        for (size_t f = 0; f < expected.size(); f += 7) {
            const fs::path png = dir / "frame.png";
            result(engine, ++id, "render.frame",
                   common + R"(,"atUs":)" + std::to_string((2 * static_cast<int64_t>(f) * 1'000'000 + 30) / 60) +
                       R"(,"maxLongEdge":64,"outPath":")" + png.string() + "\"}");
            const std::vector<int> one = counter::shown(png, 64, 64);
            ASSERT_EQ(one.size(), 1u) << c.what;
            EXPECT_EQ(one[0], expected[f]) << c.what << ", frame " << f;
        }
    }
}

// The sound of windows stitched at their outStartUs, each with its edit
// list applied, is the mix: no sample missing or twice at a seam, and no
// click there beyond the coder's own error elsewhere.
TEST(TimingRules, SoundWindowsStitchedAtTheirStartsAreTheMix) {
    const fs::path dir = korvel::testing::freshFolder("timing-rules-sound-seams");
    EngineProcess engine({"--cache-dir", (dir / "cache").string()});
    const int64_t duration = 4'500'000;
    std::string plan = picturePlan(segment("a", 130'000, 0, duration, 1.0), duration);
    plan.replace(plan.find(R"("tracks":[])"), 11,
                 R"("tracks":[{"id":"v","role":"voice","assetId":"n","generated":null,"srcStartUs":130000,"srcEndUs":)" +
                     std::to_string(130'000 + duration) + R"(,"outStartUs":0,"outEndUs":)" + std::to_string(duration) +
                     R"(,"speed":1.0,"gain":[],"isolation":null}])");
    const std::string sources = "{" + source("a", media().at25) + "," + source("n", media().noise) + "}";
    const fs::path mixFile = dir / "mix.wav";
    result(engine, 1, "audio.mix", R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"outPath":")" + mixFile.string() + "\"}");
    const std::vector<float> mix = firstChannel(mixFile);
    ASSERT_EQ(mix.size(), 216'000u);

    const std::string common = R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after")";
    JSONValue listed = result(engine, 2, "render.segments", common + "}");
    const JSONValue* windows = listed.member("segments");
    ASSERT_TRUE(windows && windows->arrayPtr() && windows->arrayPtr()->size() >= 2);
    std::vector<float> stitched;
    std::vector<size_t> seams;
    int64_t id = 2;
    for (const auto& w : *windows->arrayPtr()) {
        const int64_t start = *w.member("outStartUs")->intValue(), end = *w.member("outEndUs")->intValue();
        const fs::path piece = dir / ("sound-" + std::to_string(start) + ".mp4");
        result(engine, ++id, "render.segment",
               common + R"(,"key":")" + *w.member("key")->stringValue() + R"(","track":"audio","outStartUs":)" +
                   std::to_string(start) + R"(,"outEndUs":)" + std::to_string(end) + R"(,"outPath":")" +
                   piece.string() + "\"}");
        auto raw = runCommand("ffmpeg -nostdin -v error -ignore_editlist 1 -i '" + piece.string() +
                              "' -map 0:a -ac 1 -f f32le -");
        ASSERT_TRUE(raw);
        std::vector<float> decoded(raw->size() / 4);
        std::memcpy(decoded.data(), raw->data(), decoded.size() * 4);
        const int64_t skip = editMediaTime(piece);
        const int64_t count = std::llround(end * 0.048) - std::llround(start * 0.048);
        ASSERT_GE(static_cast<int64_t>(decoded.size()), skip + count) << start;
        if (!stitched.empty()) seams.push_back(stitched.size());
        stitched.insert(stitched.end(), decoded.begin() + skip, decoded.begin() + skip + count);
    }
    ASSERT_EQ(stitched.size(), mix.size());
    float worst = 0;
    for (size_t i = 2000; i + 2000 < mix.size(); ++i) worst = std::max(worst, std::fabs(stitched[i] - mix[i]));
    EXPECT_LT(worst, 0.15f);
    for (size_t seam : seams) {
        float inside = 0, across = 0;
        for (size_t i = seam - 12'000; i < seam - 2'000; ++i) inside = std::max(inside, std::fabs(stitched[i] - mix[i]));
        for (size_t i = seam - 240; i < seam + 240; ++i) across = std::max(across, std::fabs(stitched[i] - mix[i]));
        EXPECT_LE(across, 1.5f * inside) << "seam at sample " << seam;
    }
}
