// Video in every container the engine opens, on every road: counter clips
// whose grey levels name their frames, in Matroska, WebM, MPEG-TS, AVI,
// MPEG program streams and Ogg, probed, pictured, rendered, exported with
// their sound, matted and analysed through the real engine.

#include "EngineProcess.hpp"
#include "tests/support/CounterVideo.hpp"
#include "tests/support/Shell.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
namespace fs = std::filesystem;
namespace counter = korvel::testing::CounterVideo;

namespace {

constexpr int side = 64;
const std::string clip = "color=black:s=64x64:r=25:d=2";
const std::string clip30 = "color=black:s=64x64:r=30:d=2";
const std::string sound = " -f lavfi -i sine=f=440:r=48000:d=2 -map 0:v -map 1:a ";

// What the probe names the colour of an untagged picture of this size: as it is read.
const std::string untagged = R"({"fullRange":false,"hdr":false,"matrix":"smpte170m","primaries":"bt709","transfer":"bt709"})";

struct Container {
    const char* name;
    const char* file;
    std::string clip;        // the lavfi source the counter paints over
    std::string encode;      // after the counter picture
    std::string extraFilter; // after the paint
    int64_t fpsNum = 25;     // of the canvas that shows it frame for frame
    int64_t durationUs = 2'000'000;
    std::function<int(int)> expected; // source frame of canvas frame f
    bool constantRate = true;
    std::string color = untagged; // as the probe names it
    const char* joins = nullptr; // a file made of this one twice over, byte after byte
    std::string painter = counter::paint();
    int side = 64; // of the stored picture
    // A file made of this one's streams copied with these options.
    const char* copies = nullptr;
    std::string copyOptions = {};
};

std::vector<Container> containers() {
    auto same = [](int f) { return f; };
    return {
        {"H.264 and AAC in Matroska", "h264.mkv", clip, sound + "-c:v libx264 -qp 0 -pix_fmt yuv420p -c:a aac", "", 25, 2'000'000, same},
        {"H.264 and AAC in MPEG-TS", "h264.ts", clip, sound + "-c:v libx264 -qp 0 -pix_fmt yuv420p -c:a aac", "", 25, 2'000'000, same},
        // Tagged by the container, which the probe reads as a movie's colr box.
        {"VP9 and Opus in WebM", "vp9.webm", clip,
         sound + "-c:v libvpx-vp9 -lossless 1 -pix_fmt yuv420p -c:a libopus -color_primaries bt709 -color_trc bt709 "
                 "-colorspace bt709",
         "", 25, 2'000'000, same, true,
         R"({"fullRange":false,"hdr":false,"matrix":"bt709","primaries":"bt709","transfer":"bt709"})"},
        // Without this an MP3 encoder's priming leaves an empty first chunk.
        {"MPEG-4 and MP3 in AVI", "mpeg4.avi", clip, sound + "-c:v mpeg4 -q:v 1 -pix_fmt yuv420p -c:a libmp3lame -avoid_negative_ts disabled", "", 25,
         2'000'000, same},
        // The same, its video held back a frame after the first by the
        // priming: AVI's index then holds an empty chunk, which is no picture.
        {"MPEG-4 and MP3 in AVI, an empty chunk after the first", "mpeg4_primed.avi", clip,
         sound + "-c:v mpeg4 -q:v 1 -pix_fmt yuv420p -c:a libmp3lame", "", 25, 2'000'000, same},
        {"MPEG-4 with B-frames and AC-3 in AVI", "mpeg4_bframes.avi", clip,
         sound + "-c:v mpeg4 -bf 2 -q:v 1 -vtag XVID -pix_fmt yuv420p -c:a ac3", "", 25, 2'000'000, same},
        // A B-frame packed into the chunk of the picture after it, a place
        // holder in a later chunk, as XviD and DivX write them; two B-frames
        // in a row, the second in a chunk of its own before the place
        // holder. The encoder keeps the last of the 50 pictures to itself.
        {"XviD with packed B-frames and AC-3 in AVI", "xvid_packed.avi", "testsrc2=s=128x128:r=25:d=2",
         sound + "-c:v libxvid -bf 2 -q:v 2 -pix_fmt yuv420p -c:a ac3", "", 25, 2'000'000, [](int f) { return std::min(f, 48); },
         true, untagged, nullptr, counter::paintOverMotion(), 128},
        // Copied as AVI times it: each picture at its decode time, B-frames
        // too, and no composition offsets to reorder them.
        {"MPEG-4 with B-frames and AC-3 copied from AVI into MP4", "mpeg4_bframes.mp4", "", "", "", 25, 2'000'000, same,
         true, untagged, nullptr, counter::paint(), 64, "mpeg4_bframes.avi", "-c copy -bsf:v mpeg4_unpack_bframes"},
        // XviD's unpacked on the way: the B-picture that took a key picture's
        // place holder keeps its key mark; the encoder's delay stays a gap
        // (so the rate measures 23.976), and the unpacking loses picture 47.
        {"XviD with B-frames and AC-3 unpacked from AVI into MP4", "xvid_unpacked.mp4", "", "", "", 25, 2'000'000,
         [](int f) { return f == 49 ? 48 : std::max(f - 2, 0); }, false, untagged, nullptr, counter::paintOverMotion(), 128, "xvid_packed.avi",
         "-c copy -bsf:v mpeg4_unpack_bframes"},
        // The same copied as it is, packed pictures and place holders kept.
        {"XviD with packed B-frames and AC-3 copied from AVI into MP4", "xvid_packed.mp4", "", "", "", 25, 2'000'000,
         [](int f) { return std::max(f - 2, 0); }, false, untagged, nullptr, counter::paintOverMotion(), 128, "xvid_packed.avi",
         "-c copy"},
        {"MPEG-2 and MP2 in a program stream", "mpeg2.mpg", clip, sound + "-c:v mpeg2video -q:v 1 -pix_fmt yuv420p -c:a mp2", "",
         25, 2'000'000, same},
        {"Theora and Vorbis in Ogg", "theora.ogg", clip, sound + "-c:v libtheora -q:v 10 -pix_fmt yuv420p -c:a libvorbis", "", 25,
         2'000'000, same},
        // Twenty frames at 30 fps, then forty at 60, a quarter of theirs off
        // the middles of the output frames: Matroska's millisecond clock
        // would otherwise decide which of two pictures is on screen there.
        // Where -shortest cuts the sound depends on how many frames x264
        // holds back, which its threads decide: a fixed count, on any machine.
        {"variable frame rate in Matroska", "vfr.mkv", clip30,
         sound + "-fps_mode passthrough -c:v libx264 -threads 4 -qp 0 -pix_fmt yuv420p -c:a aac -shortest",
         "settb=1/240,setpts='if(lt(N\\,20)\\,N*8\\,161+(N-20)*4)'", 30, 1'300'000,
         [](int f) { return f < 20 ? f : 20 + 2 * (f - 20); }, false},
        // Two recordings joined (the one above, twice): the second's clock starts over.
        {"MPEG-TS whose clock starts over", "joined.ts", "", "", "", 25, 4'000'000, [](int f) { return f % 50; }, true,
         untagged, "h264.ts"},
        // The 33-bit clock (95443.7 s) wraps a third of a second in.
        {"MPEG-TS across the clock's wrap", "wrap.ts", clip,
         sound + "-c:v libx264 -qp 0 -pix_fmt yuv420p -c:a aac -output_ts_offset 95442", "", 25, 2'000'000, same},
    };
}

void PrintTo(const Container& c, std::ostream* os) { *os << c.name; }

const fs::path& folder() {
    static const fs::path f = korvel::testing::freshFolder("container-matrix");
    return f;
}

const Container& named(const std::string& file) {
    static const std::vector<Container> all = containers();
    return *std::find_if(all.begin(), all.end(), [&](const Container& c) { return c.file == file; });
}

// Each container's file is made by the test that reads it, so that the
// containers are tried side by side.
fs::path made(const Container& c) {
    const fs::path file = folder() / c.file;
    if (fs::exists(file)) return file;
    if (c.joins) {
        std::ifstream in(made(named(c.joins)), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(file, std::ios::binary) << bytes << bytes;
    } else if (c.copies) {
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + made(named(c.copies)).string() + "' " + c.copyOptions +
                               " '" + file.string() + "'"))
            << c.file;
    } else {
        EXPECT_TRUE(counter::make(file, c.clip, c.encode, c.extraFilter, c.painter)) << c.file;
    }
    return file;
}

std::string source(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + korvel::testing::sha256sum(file) + "\"}";
}

std::string plan(const Container& c, bool withSound) {
    const std::string d = std::to_string(c.durationUs);
    const std::string mix = withSound ? R"([{"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":0,"srcEndUs":)" +
                                            d + R"(,"outStartUs":0,"outEndUs":)" + d +
                                            R"(,"speed":1.0,"gain":[],"isolation":null}])"
                                      : "[]";
    return R"({"version":1,"canvas":{"format":"horizontal","width":64,"height":64,"fps":{"num":)" + std::to_string(c.fpsNum) +
           R"(,"den":1}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":)" + d + R"(,"outStartUs":0,"outEndUs":)" + d +
           R"(,"speed":1,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],)"
           R"("videoOverlays":[],"textItems":[],"colorStack":[],"background":null,"audioMix":{"tracks":)" + mix +
           R"(,"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" + d + "}";
}

class Engine {
public:
    explicit Engine(const fs::path& cache) : process_({"--cache-dir", cache.string()}) {}
    JSONValue result(const std::string& what, const std::string& method, const std::string& params) {
        int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        auto r = process_.responseFor(id, nullptr, std::chrono::seconds(180));
        const JSONValue* value = r ? r->member("result") : nullptr;
        EXPECT_TRUE(value) << what << " " << method << ": " << (r ? r->canonical() : "no answer");
        return value ? *value : JSONValue();
    }
    JSONValue error(const std::string& method, const std::string& params) {
        int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        auto r = process_.responseFor(id, nullptr, std::chrono::seconds(180));
        const JSONValue* value = r ? r->member("error") : nullptr;
        return value ? *value : JSONValue();
    }
    EngineProcess& process() { return process_; }

private:
    EngineProcess process_;
    int64_t next_ = 0;
};

std::string field(const JSONValue& object, const char* name) {
    const JSONValue* value = object.member(name);
    return value ? value->canonical() : "missing";
}

int64_t frameUs(const Container& c, int f) { return (2 * f * 1'000'000 + c.fpsNum) / (2 * c.fpsNum); }

std::vector<int> expectedFrames(const Container& c, int count) {
    std::vector<int> out;
    for (int f = 0; f < count; ++f) out.push_back(c.expected(f));
    return out;
}

} // namespace

class ContainerMatrix : public ::testing::TestWithParam<Container> {};

TEST_P(ContainerMatrix, EveryRoadReadsTheVideo) {
    const fs::path dir = folder();
    Engine engine(dir / "cache");
    {
        const Container& c = GetParam();
        const fs::path file = made(c);
        const std::string sources = R"({"a":)" + source(file) + "}";
        const int count = static_cast<int>(c.durationUs * c.fpsNum / 1'000'000);

        JSONValue probed = engine.result(c.name, "asset.probe", R"({"path":")" + file.string() + "\"}");
        EXPECT_EQ(field(probed, "kind"), R"("video")") << c.name;
        EXPECT_EQ(field(probed, "width"), std::to_string(c.side)) << c.name;
        EXPECT_EQ(field(probed, "height"), std::to_string(c.side)) << c.name;
        EXPECT_EQ(field(probed, "hasAudio"), "true") << c.name;
        EXPECT_EQ(field(probed, "firstPtsUs"), "0") << c.name;
        const JSONValue* duration = probed.member("durationUs");
        EXPECT_NEAR(double(duration ? duration->intValue().value_or(0) : 0), double(c.durationUs), 80'000) << c.name;
        if (c.constantRate) {
            EXPECT_EQ(field(probed, "fps"), R"({"den":1,"num":25})") << c.name;
        }
        EXPECT_EQ(field(probed, "color"), c.color) << c.name;

        // The frame shown a quarter into frame 12, as PNG: the counter's
        // spots are read to the level, which a JPEG's ringing does not keep.
        const fs::path thumb = dir / "thumb.png";
        const int64_t thumbUs = 12 * 1'000'000 / c.fpsNum + 250'000 / c.fpsNum;
        engine.result(c.name, "asset.thumbnail",
                      R"({"source":)" + source(file) + R"(,"atUs":)" + std::to_string(thumbUs) +
                          R"(,"maxLongEdge":64,"outPath":")" + thumb.string() + "\"}");
        EXPECT_EQ(counter::shown(thumb, side, side), std::vector<int>{c.expected(12)}) << c.name;
        fs::remove(thumb);

        for (int f : {0, 1, 7, 21, count - 1}) {
            const fs::path out = dir / "frame.png";
            engine.result(c.name, "render.frame",
                          R"({"plan":)" + plan(c, false) + R"(,"sources":)" + sources + R"(,"variant":"after","atUs":)" +
                              std::to_string(frameUs(c, f)) + R"(,"maxLongEdge":64,"outPath":")" + out.string() + "\"}");
            EXPECT_EQ(counter::shown(out, side, side), std::vector<int>{c.expected(f)}) << c.name << " frame " << f;
            fs::remove(out);
        }

        // The first preview window.
        const std::string common = R"({"plan":)" + plan(c, false) + R"(,"sources":)" + sources + R"(,"variant":"after")";
        JSONValue listed = engine.result(c.name, "render.segments", common + "}");
        const JSONValue* windows = listed.member("segments");
        if (windows && windows->arrayPtr() && !windows->arrayPtr()->empty()) {
            const JSONValue& w = windows->arrayPtr()->front();
            const fs::path out = dir / "window.mp4";
            engine.result(c.name, "render.segment",
                          common + R"(,"key":")" + *w.member("key")->stringValue() + R"(","track":"video","outStartUs":)" +
                              std::to_string(*w.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
                              std::to_string(*w.member("outEndUs")->intValue()) + R"(,"outPath":")" + out.string() + "\"}");
            std::vector<int> want = expectedFrames(c, static_cast<int>(*w.member("frameCount")->intValue()));
            EXPECT_EQ(counter::shown(out, side, side), want) << c.name << " window";
            fs::remove(out);
        } else {
            ADD_FAILURE() << c.name << ": no preview windows";
        }

        // An export with the source's sound in its mix: the mix is read from
        // the container, then carried.
        const fs::path mix = dir / "mix.wav";
        engine.result(c.name, "audio.mix",
                      R"({"outPath":")" + mix.string() + R"(","plan":)" + plan(c, true) + R"(,"sources":)" + sources + "}");
        auto loudest = runCommand("ffmpeg -nostdin -i '" + mix.string() + "' -af volumedetect -f null - 2>&1 | grep max_volume");
        EXPECT_NE(loudest.value_or("").find("max_volume: -"), std::string::npos) << c.name << " mix: " << loudest.value_or("");
        EXPECT_EQ(loudest.value_or("").find("-91"), std::string::npos) << c.name << " mix is silent";
        const fs::path exported = dir / "export.mp4";
        engine.result(c.name, "render.export",
                      R"({"plan":)" + plan(c, true) + R"(,"sources":)" + sources +
                          R"(,"codec":"h264","videoBitrate":4000000,"outPath":")" + exported.string() + R"(","audioPath":")" +
                          mix.string() + "\"}");
        EXPECT_EQ(counter::shown(exported, side, side), expectedFrames(c, count)) << c.name << " export";
        auto streams = runCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + exported.string() + "'");
        EXPECT_NE(streams.value_or("").find("audio"), std::string::npos) << c.name << " export has no sound";
        fs::remove(exported);
        fs::remove(mix);

        const fs::path matte = dir / "matte.mov";
        JSONValue built = engine.result(c.name, "matte.build",
                                        R"({"assetId":"a","source":)" + source(file) +
                                            R"(,"method":"foreground","longEdge":64,"outPath":")" + matte.string() + "\"}");
        EXPECT_TRUE(fs::exists(matte)) << c.name;
        fs::remove(matte);

        JSONValue stats = engine.result(c.name, "analysis.run",
                                        R"({"assetId":"a","source":)" + source(file) + R"(,"kind":"color_stats"})");
        EXPECT_TRUE(stats.member("takes")) << c.name << ": " << stats.canonical();
    }
    engine.process().closeInput();
    EXPECT_EQ(engine.process().wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryContainer, ContainerMatrix, ::testing::ValuesIn(containers()),
                         [](const ::testing::TestParamInfo<Container>& info) {
                             std::string name = info.param.file;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// A Matroska or MPEG-TS file cut in its middle answers the damaged-file
// sentence wherever it is opened.
TEST(ContainerMatrixCut, CutShortContainersAreDamaged) {
    const fs::path dir = folder();
    Engine engine(dir / "cache-cut");
    for (const char* name : {"h264.mkv", "h264.ts"}) {
        std::ifstream in(made(named(name)), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const fs::path cut = dir / ("cut-" + std::string(name));
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
        const std::string expected = R"({"code":-32002,"message":")" + cut.filename().string() +
                                     R"( is cut short or damaged, so its end can't be read."})";
        EXPECT_EQ(engine.error("asset.probe", R"({"path":")" + cut.string() + "\"}").canonical(), expected) << name;
        const fs::path thumb = dir / "cut.jpg";
        EXPECT_EQ(engine.error("asset.thumbnail", R"({"source":)" + source(cut) + R"(,"atUs":0,"maxLongEdge":64,"outPath":")" +
                                                      thumb.string() + "\"}")
                      .canonical(),
                  expected)
            << name;
        EXPECT_FALSE(fs::exists(thumb)) << name;
        const Container& whole = named(name);
        const fs::path frame = dir / "cut.png";
        EXPECT_EQ(engine.error("render.frame", R"({"plan":)" + plan(whole, false) + R"(,"sources":{"a":)" + source(cut) +
                                                   R"(},"variant":"after","atUs":0,"maxLongEdge":64,"outPath":")" +
                                                   frame.string() + "\"}")
                      .canonical(),
                  expected)
            << name;
        EXPECT_FALSE(fs::exists(frame)) << name;
        // The analyses word a damaged file as theirs.
        EXPECT_EQ(engine.error("analysis.run", R"({"assetId":"a","source":)" + source(cut) + R"(,"kind":"scenes"})").canonical(),
                  R"({"code":-32002,"message":"Part of this video can't be read. The file may be damaged."})")
            << name;
    }
    engine.process().closeInput();
    EXPECT_EQ(engine.process().wait(), 0);
}

// One flipped bit in one video packet's decode time (its presentation time
// intact) is damage, not a clock that starts over: the file keeps its length
// and the frames after it.
TEST(ContainerMatrixDamaged, OneDamagedDecodeTimeKeepsTheLengthAndFrames) {
    const fs::path dir = folder();
    Engine engine(dir / "cache-damaged");
    // Lossless pictures have no reordering, so no packet would carry both times.
    const fs::path original = dir / "reordered.ts";
    ASSERT_TRUE(counter::make(original, clip,
                              sound + "-c:v libx264 -qp 1 -bf 2 -x264-params b-adapt=0 -pix_fmt yuv420p -c:a aac"));
    std::ifstream in(original, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Where the decode time lies in each video packet start that carries both times.
    std::vector<size_t> decodeTimes;
    for (size_t i = 0; i + 188 <= bytes.size(); i += 188) {
        const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
        if (b(i) != 0x47 || !(b(i + 1) & 0x40)) continue;
        const int control = (b(i + 3) >> 4) & 3;
        const size_t pes = i + 4 + ((control & 2) ? 1 + b(i + 4) : 0);
        if ((control & 1) && pes + 19 <= i + 188 && bytes.compare(pes, 4, std::string("\0\0\1\xe0", 4)) == 0 &&
            b(pes + 7) >> 6 == 3) {
            decodeTimes.push_back(pes + 14);
        }
    }
    ASSERT_GT(decodeTimes.size(), 10u);
    const Container& whole = named("h264.ts");
    // Bit 28 of the time (byte 1) puts it about 50 minutes ahead; bit 17
    // (byte 2), set in the times a second into this file, 1.5 s behind.
    const struct {
        std::string label;
        size_t byte;
        uint8_t bit;
    } cases[] = {{"ahead", 1, 0x40}, {"behind", 2, 0x08}};
    for (const auto& [label, byte, bit] : cases) {
        std::string damaged = bytes;
        const size_t at = decodeTimes[decodeTimes.size() / 2] + byte;
        ASSERT_EQ(bool(damaged[at] & bit), label == "behind") << label;
        damaged[at] = static_cast<char>(damaged[at] ^ bit);
        const fs::path file = dir / ("damaged-decode-time-" + label + ".ts");
        std::ofstream(file, std::ios::binary) << damaged;

        JSONValue probed = engine.result(label, "asset.probe", R"({"path":")" + file.string() + "\"}");
        const JSONValue* duration = probed.member("durationUs");
        EXPECT_NEAR(double(duration ? duration->intValue().value_or(0) : 0), 2'000'000.0, 80'000) << label;
        EXPECT_EQ(field(probed, "fps"), R"({"den":1,"num":25})") << label;
        // A frame well after the damaged one.
        const fs::path thumb = dir / "damaged.jpg";
        engine.result(label, "asset.thumbnail",
                      R"({"source":)" + source(file) + R"(,"atUs":)" + std::to_string(frameUs(whole, 45)) +
                          R"(,"maxLongEdge":64,"outPath":")" + thumb.string() + "\"}");
        EXPECT_EQ(counter::shown(thumb, side, side), std::vector<int>{45}) << label;
        fs::remove(thumb);
    }
    engine.process().closeInput();
    EXPECT_EQ(engine.process().wait(), 0);
}

// Pixels that are not square: 48 x 36 stored, 4:3 wide each, shown 64 x 36,
// as the file says and players show it.
TEST(ContainerMatrixAnamorphic, EveryContainerShowsTheDisplayShape) {
    const fs::path dir = folder();
    Engine engine(dir / "cache-anamorphic");
    for (const auto& [name, encode] : std::vector<std::pair<std::string, std::string>>{
             {"anamorphic.mkv", "-c:v libx264 -pix_fmt yuv420p"},
             {"anamorphic.ts", "-c:v libx264 -pix_fmt yuv420p"},
             {"anamorphic-mpeg2.ts", "-c:v mpeg2video -pix_fmt yuv420p"},
             {"anamorphic.webm", "-c:v libvpx-vp9 -pix_fmt yuv420p"}}) {
        const fs::path file = dir / name;
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=gray:s=48x36:r=25:d=1 -vf setsar=4/3 " + encode +
                               " '" + file.string() + "'"))
            << name;
        const JSONValue probe = engine.result(name, "asset.probe", R"({"path":")" + file.string() + "\"}");
        EXPECT_EQ(field(probe, "width") + "x" + field(probe, "height"), "64x36") << name;
        const fs::path thumb = dir / "anamorphic.png";
        const JSONValue picture = engine.result(name, "asset.thumbnail", R"({"source":)" + source(file) +
                                                                             R"(,"atUs":0,"maxLongEdge":64,"outPath":")" +
                                                                             thumb.string() + "\"}");
        EXPECT_EQ(field(picture, "width") + "x" + field(picture, "height"), "64x36") << name;
    }
    engine.process().closeInput();
    EXPECT_EQ(engine.process().wait(), 0);
}

// A preview of a packed XviD file cancelled while it renders answers
// cancelled and leaves nothing: no output, no partial folder, no cached window.
TEST(ContainerMatrixCancel, CancelledPreviewOfPackedXviDLeavesNothing) {
    const fs::path dir = korvel::testing::freshFolder("container-matrix-cancel");
    const Container& packed = named("xvid_packed.avi");
    const fs::path file = made(packed);
    Engine engine(dir / "cache");
    // Large and graded, so the window is still drawing when the cancel comes.
    std::string slow = plan(packed, false);
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {R"("width":64,"height":64)", R"("width":1920,"height":1080)"},
             {R"("colorStack":[])", R"("colorStack":[{"kind":"look","look":"warm_cinema","strength":1.0}])"}}) {
        ASSERT_NE(slow.find(from), std::string::npos);
        slow.replace(slow.find(from), from.size(), to);
    }
    const std::string common = R"({"plan":)" + slow + R"(,"sources":{"a":)" + source(file) + R"(},"variant":"after")";
    JSONValue listed = engine.result(packed.name, "render.segments", common + "}");
    const JSONValue* windows = listed.member("segments");
    ASSERT_TRUE(windows && windows->arrayPtr() && !windows->arrayPtr()->empty());
    const JSONValue& w = windows->arrayPtr()->front();
    const fs::path out = dir / "window.mp4";
    const int64_t id = 1000;
    engine.process().sendLine(EngineProcess::request(
        id, "render.segment",
        common + R"(,"key":")" + *w.member("key")->stringValue() + R"(","track":"video","outStartUs":)" +
            std::to_string(*w.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
            std::to_string(*w.member("outEndUs")->intValue()) + R"(,"outPath":")" + out.string() + "\"}"));
    auto progress = engine.process().readJSON(std::chrono::seconds(60));
    ASSERT_TRUE(progress && progress->member("method")) << (progress ? progress->canonical() : "nothing");
    engine.process().sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":)" + std::to_string(id) + "}}");
    auto answer = engine.process().responseFor(id, nullptr, std::chrono::seconds(180));
    ASSERT_TRUE(answer);
    const JSONValue* error = answer->member("error");
    EXPECT_EQ(error ? error->canonical() : answer->canonical(), R"({"code":-32800,"message":"Cancelled."})");
    EXPECT_FALSE(fs::exists(out));
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".korvel-partial-"), std::string::npos) << e.path();
        EXPECT_NE(e.path().extension(), ".m4s") << e.path();
    }
    engine.process().closeInput();
    EXPECT_EQ(engine.process().wait(), 0);
}
