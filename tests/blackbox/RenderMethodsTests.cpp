// render.segments, render.segment, render.frame and render.export as the
// editor sees them: JSON-RPC lines to the real engine, media made with the
// ffmpeg tool, outputs checked with ffprobe and ffmpeg.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"
#include "tests/support/WavHeader.hpp"

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// Shared prefix for every ffmpeg command here: -nostdin keeps ffmpeg from reading the test's
// standard input, -v error keeps its log to errors only, and -y lets a command write over a file
// already in the folder.
const std::string ff = "ffmpeg -nostdin -v error -y ";

// ASSERT_TRUE inside a void helper ends only this helper, not the calling test, so a test that
// goes on after a failed make meets the missing file in its own checks. The failing command is
// printed with the failure.
void make(const std::string& command) { ASSERT_TRUE(runCommand(command)) << command; }

// Source files shared by the tests, written once into one fresh folder. Each hash is taken after
// its file is written, so the sources sent to the engine carry the hash of the bytes actually on
// disk.
struct Media {
    // clip has pictures and sound for 4 s at 640 × 360; small is 320 × 180 with no sound; smooth
    // is 1 s; ntsc runs at 30000/1001; hlg is 10-bit HEVC; the four WAVs are mix files, three of
    // them made to be refused by an export.
    fs::path folder, clip, small, smooth, ntsc, hlg, mix, shortMix, sixChannels, wideHeader;
    std::string clipHash, smallHash, smoothHash, ntscHash, hlgHash;
    Media() {
        folder = korvel::testing::freshFolder("render-media");
        // At 30 fps, -g 30 puts a key frame on every 30th frame, so on each second. -bf 0 keeps
        // decode order equal to display order. The bt709 tags match the tags the rendered windows
        // are checked for.
        clip = folder / "clip.mp4";
        // Key frames every second: the two-second windows copy.
        make(ff + "-f lavfi -i testsrc2=size=640x360:rate=30:duration=4 -f lavfi -i sine=frequency=440:duration=4 "
                  "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 -bf 0 -color_primaries bt709 -color_trc bt709 "
                  "-colorspace bt709 -c:a aac -shortest '" + clip.string() + "'");
        // Same pictures and key-frame spacing as clip, at 320 × 180 and without sound, so a 320 ×
        // 180 plain canvas over it takes the copy road.
        small = folder / "small.mp4";
        make(ff + "-f lavfi -i testsrc2=size=320x180:rate=30:duration=4 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                  "-g 30 -bf 0 -color_primaries bt709 -color_trc bt709 -colorspace bt709 '" + small.string() + "'");
        smooth = folder / "smooth.mp4";
        // A slowly moving gradient coded at CRF 12, so the coded frames stay close to what the
        // gradient generator drew; the frame test compares the engine's drawing with an ffmpeg
        // decode of this file by PSNR.
        make(ff + "-f lavfi -i gradients=size=640x360:rate=30:duration=1:speed=0.01 -c:v libx264 -preset veryfast "
                  "-crf 12 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 '" +
             smooth.string() + "'");
        ntsc = folder / "ntsc.mp4";
        // 30000/1001 fps for 3 s, on ffmpeg's default key-frame spacing; the frame-time cases use
        // it to check instants on a non-integer frame grid.
        make(ff + "-f lavfi -i testsrc2=size=320x180:rate=30000/1001:duration=3 -c:v libx264 -preset veryfast "
                  "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 '" + ntsc.string() + "'");
        // HLG whose tags live only in the bitstream: no colr box.
        hlg = folder / "hlg.mp4";
        // -tag:v hvc1 makes the sample entry hvc1; the colour tags are passed only as x265
        // parameters, so they reach the bitstream and not the container. Used by the keep_hdr
        // export, which checks that these tags come out.
        make(ff + "-f lavfi -i testsrc2=size=640x360:rate=30:duration=1 -c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 "
                  "-x265-params log-level=none:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc '" +
             hlg.string() + "'");
        mix = folder / "mix.wav";
        // Stereo 32-bit float at 48 kHz lasting 4 s, as long as the default plan, so an export of
        // the default plan accepts it as the mix.
        make(ff + "-f lavfi -i sine=frequency=330:sample_rate=48000:duration=4 -ac 2 -c:a pcm_f32le '" + mix.string() + "'");
        shortMix = folder / "short.wav";
        // Lasts 3 s against a 4-second plan, so an export with it answers "The sound mix lasts 3.0
        // s and the video 4.0 s."
        make(ff + "-f lavfi -i sine=sample_rate=48000:duration=3 -ac 2 -c:a pcm_s16le '" + shortMix.string() + "'");
        sixChannels = folder / "six.wav";
        // Six channels at 48 kHz for 4 s: the right length, but refused because a mix must be mono
        // or stereo.
        make(ff + "-f lavfi -i sine=sample_rate=48000:duration=4 -ac 6 -c:a pcm_s16le '" + sixChannels.string() + "'");
        // Five frames of 65 535 channels: its length, read from that layout, is no sound's.
        wideHeader = folder / "wide.wav";
        // A hand-written header declaring 65 535 channels over five frames; the export refuses it
        // by its channel count, with the number in the sentence.
        korvel::testing::writeWideWav(wideHeader, 65535, 5);
        clipHash = sha256sum(clip);
        smallHash = sha256sum(small);
        smoothHash = sha256sum(smooth);
        ntscHash = sha256sum(ntsc);
        hlgHash = sha256sum(hlg);
    }
};

// Function-local static: the files are made on the first call only, and every later test in the
// process reuses the same files and hashes.
const Media& media() {
    static Media m;
    return m;
}

// Builds one segment at speed 1.0, so its output span equals its source span: outEnd is outStart +
// srcEnd − srcStart. For example segment(2'000'000, 4'000'000, 2'000'000) ends at 4'000'000. The
// transform is centred at scale 1.0 and there is no transition.
std::string segment(int64_t srcStart, int64_t srcEnd, int64_t outStart, const std::string& asset = "a") {
    return R"({"assetId":")" + asset + R"(","srcStartUs":)" + std::to_string(srcStart) + R"(,"srcEndUs":)" +
           std::to_string(srcEnd) + R"(,"outStartUs":)" + std::to_string(outStart) + R"(,"outEndUs":)" +
           std::to_string(outStart + srcEnd - srcStart) +
           R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null})";
}

// Default plan fitting clip exactly: 640 × 360 at 30/1 for 4 s, one segment over the whole source,
// no layers. Tests change fields and call json() to get the plan text.
struct Plan {
    // The canvas rate is num/den; durationUs is the plan's length in microseconds and is not
    // checked against the segments here.
    int64_t width = 640, height = 360, num = 30, den = 1, durationUs = 4'000'000;
    std::vector<std::string> segments{segment(0, 4'000'000, 0)};
    // These four are inserted into the plan as raw JSON text, so whatever a test puts in them must
    // already be a valid JSON array.
    std::string colorStack = "[]";
    std::string tracks = "[]";
    std::string overlays = "[]";
    std::string textItems = "[]";

    // Assembles the plan text. Background is always null, loudness targeting is off (targetLufs
    // null), the true peak is −1, and the time map is empty.
    std::string json() const {
        std::string segs;
        // The first segment goes in without a leading comma; an empty list gives "segments":[],
        // which the empty-plan failure case relies on.
        for (const auto& s : segments) segs += (segs.empty() ? "" : ",") + s;
        return R"({"version":1,"canvas":{"format":"horizontal","width":)" + std::to_string(width) + R"(,"height":)" +
               std::to_string(height) + R"(,"fps":{"num":)" + std::to_string(num) + R"(,"den":)" + std::to_string(den) +
               R"(}},"segments":[)" + segs + R"(],"videoOverlays":)" + overlays + R"(,"textItems":)" + textItems +
               R"(,"colorStack":)" + colorStack +
               R"(,"background":null,"audioMix":{"tracks":)" + tracks +
               R"(,"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
               std::to_string(durationUs) + "}";
    }
};

// One look step at full strength. A plan with it is graded, so its windows are drawn and listed
// with no "copied" key.
const std::string look = R"([{"kind":"look","look":"warm_cinema","strength":1.0}])";

// Maps asset id "a" to a path and a content hash; the engine checks the hash against the file, as
// the changed-source test shows with a hash that doesn't match.
std::string sources(const fs::path& file, const std::string& hash) {
    return R"({"a":{"path":")" + file.string() + R"(","contentHash":")" + hash + R"("}})";
}
std::string clipSources() { return sources(media().clip, media().clipHash); }

// One voice track on asset "a" from 0 to durationUs at unit speed. A plan with it has sound, so an
// export of that plan must be given an audioPath.
std::string voiceTrack(int64_t durationUs) {
    return R"([{"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":0,"srcEndUs":)" +
           std::to_string(durationUs) + R"(,"outStartUs":0,"outEndUs":)" + std::to_string(durationUs) +
           R"(,"speed":1.0,"gain":[],"isolation":null}])";
}

// Returns the response's result, or an empty value after recording a non-fatal failure. The test
// goes on, and reads on the empty value give −1, "" or nullopt instead of dereferencing null.
const JSONValue& resultOf(const JSONValue& response) {
    // Static, because a reference to it is returned and must outlive this call.
    static const JSONValue none;
    const JSONValue* r = response.member("result");
    EXPECT_TRUE(r) << response.canonical();
    return r ? *r : none;
}

// −1 when the key is missing or not an integer, so an absent field fails any check against a real
// count, size or time.
int64_t intOf(const JSONValue& v, const char* key) {
    const JSONValue* m = v.member(key);
    return m && m->intValue() ? *m->intValue() : -1;
}

// nullopt when the key is absent. Tests use has_value() being false to check that the engine left
// a flag out, such as "copied" on a drawn window.
std::optional<bool> boolOf(const JSONValue& v, const char* key) {
    const JSONValue* m = v.member(key);
    return m ? m->boolValue() : std::nullopt;
}

std::string stringOf(const JSONValue& v, const char* key) {
    const JSONValue* m = v.member(key);
    return m && m->stringValue() ? *m->stringValue() : "";
}

// {code, message} of a JSON-RPC error. With no error member the code is 0 and the message carries
// the whole response, so a failed comparison prints what came back instead.
std::pair<int64_t, std::string> errorOf(const JSONValue& response) {
    const JSONValue* e = response.member("error");
    if (!e) return {0, "no error: " + response.canonical()};
    return {intOf(*e, "code"), stringOf(*e, "message")};
}

// The streams of a movie as ffprobe reads them.
std::vector<JSONValue> streams(const fs::path& file) {
    // -count_frames makes ffprobe decode every frame to fill nb_read_frames, which the tests
    // compare as a string. Output that can't be read, or has no streams array, gives an empty
    // list, and size checks then fail.
    auto out = runCommand("ffprobe -v error -count_frames -show_streams -of json '" + file.string() + "'");
    if (!out) return {};
    JSONValue v = JSONValue::parsing(*out);
    const JSONValue* s = v.member("streams");
    return s && s->arrayPtr() ? *s->arrayPtr() : std::vector<JSONValue>{};
}

// PSNR of the two inputs. The filter prints its summary on the error stream, hence 2>&1. substr(8)
// drops the eight characters of "average:". Identical pictures print "inf", which is returned as
// 1000; no output gives 0, which fails any threshold.
double psnr(const fs::path& a, const fs::path& b) {
    auto out = runCommand("ffmpeg -nostdin -i '" + a.string() + "' -i '" + b.string() +
                          "' -lavfi psnr -f null - 2>&1 | grep -o 'average:[0-9.inf]*'");
    if (!out || out->size() < 9) return 0;
    std::string v = out->substr(8);
    return v.rfind("inf", 0) == 0 ? 1000 : std::stod(v);
}

// The boxes of a movie's sample table, in file order, read from the file.
std::vector<std::string> sampleTable(const fs::path& file) {
    // The whole file is read into memory; u32 reads a big-endian 32-bit box size at a byte offset.
    std::ifstream in(file, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
               (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
    };
    size_t from = 0, to = b.size();
    std::vector<std::string> types;
    // Each pass lists the box types of one level between from and to, then narrows the range to
    // the payload of the box named by inside. The path is moov, trak, mdia, minf, stbl; the last
    // pass, with an empty name, only lists stbl's children.
    for (const std::string inside : {"moov", "trak", "mdia", "minf", "stbl", ""}) {
        types.clear();
        size_t next = from, nextEnd = to;
        for (size_t at = from; at + 8 <= to;) {
            const size_t size = u32(at);
            // A size below 8 covers both 0 (box runs to the end) and 1 (64-bit size follows), so
            // such a file returns a one-item "bad box" list rather than being walked.
            if (size < 8 || at + size > to) return {"bad box at " + std::to_string(at)};
            types.push_back(b.substr(at + 4, 4));
            // When several boxes of the wanted type sit at one level, the last one is the one
            // entered, so with two trak boxes the second track's table is read.
            if (types.back() == inside) next = at + 8, nextEnd = at + size;
            at += size;
        }
        if (inside.empty()) break;
        // next always starts past from once a match sets it (at + 8), so next still equal to from
        // means the wanted box is absent at that level.
        if (next == from) return {"no " + inside};
        from = next, to = nextEnd;
    }
    return types;
}

std::string framemd5(const fs::path& file) {
    // Decoded video only, one MD5 per frame: comment lines are dropped and only the sixth
    // comma-separated field, the hash, is kept. Two files then compare equal when their decoded
    // pictures match frame by frame, whatever their container or timestamps. A failed command
    // gives "".
    auto out = runCommand(ff + "-i '" + file.string() + "' -map 0:v -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'");
    return out.value_or("");
}

// One engine process per instance, on the given cache folder; request ids count up from 1 for each
// instance.
class Engine {
public:
    explicit Engine(const fs::path& cache) : process_({"--cache-dir", cache.string()}) {}
    // Sends one request and waits for the response with its id, collecting the notifications that
    // arrive before it.
    JSONValue ask(const std::string& method, const std::string& params, std::vector<JSONValue>* progress = nullptr) {
        int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        std::vector<JSONValue> notes;
        // An encoder's flush sends no line: a loaded machine may take a while.
        auto r = process_.responseFor(id, &notes, std::chrono::seconds(180));
        // progress is overwritten with this request's notifications only, so a second call does
        // not add to the first call's list.
        if (progress) *progress = notes;
        // An empty value on timeout, so resultOf records the failure and errorOf reports "no
        // error" with an empty response.
        return r ? *r : JSONValue();
    }
    EngineProcess& process() { return process_; }
    // Takes an id from the same counter ask uses, so a test that sends its own lines cannot reuse
    // an id that ask will send later.
    int64_t nextId() { return ++next_; }

private:
    EngineProcess process_;
    int64_t next_ = 0;
};

// One window as render.segments lists it. copied has three states: absent means the window will be
// drawn, true means it is copied from the source. cached is false when the key is absent.
struct Listed {
    std::string key;
    int64_t outStartUs = 0, outEndUs = 0, frameCount = 0;
    bool cached = false;
    std::optional<bool> copied;
};

// Lists the "after" variant's windows. No segments array gives an empty list, after resultOf has
// recorded a failure if the result itself is missing.
std::vector<Listed> list(Engine& engine, const Plan& plan, const std::string& src = clipSources()) {
    JSONValue r = engine.ask("render.segments", R"({"plan":)" + plan.json() + R"(,"sources":)" + src + R"(,"variant":"after"})");
    std::vector<Listed> out;
    const JSONValue* segs = resultOf(r).member("segments");
    if (!segs || !segs->arrayPtr()) return out;
    for (const auto& s : *segs->arrayPtr()) {
        out.push_back({stringOf(s, "key"), intOf(s, "outStartUs"), intOf(s, "outEndUs"), intOf(s, "frameCount"),
                       boolOf(s, "cached").value_or(false), boolOf(s, "copied")});
    }
    return out;
}

// The key is sent as given, so tests can send keys that were never listed, such as 64 'a's or a
// path-like string. The track is always "video"; one test swaps it for "audio".
std::string segmentParams(const Plan& plan, const std::string& key, int64_t start, int64_t end, const fs::path& out,
                          const std::string& src = clipSources()) {
    return R"({"plan":)" + plan.json() + R"(,"sources":)" + src + R"(,"variant":"after","key":")" + key +
           R"(","track":"video","outStartUs":)" + std::to_string(start) + R"(,"outEndUs":)" + std::to_string(end) +
           R"(,"outPath":")" + out.string() + "\"}";
}

// The video bitrate is fixed at 3 Mbit/s. extra is raw JSON text beginning with a comma, placed
// right after outPath, for example ,"audioPath":"…".
std::string exportParams(const Plan& plan, const std::string& codec, const fs::path& out, const std::string& extra = "",
                         const std::string& src = clipSources()) {
    return R"({"plan":)" + plan.json() + R"(,"sources":)" + src + R"(,"codec":")" + codec +
           R"(","videoBitrate":3000000,"outPath":")" + out.string() + "\"" + extra + "}";
}

// Looks only at the folder's direct entries, not below, for a name containing ".korvel-partial-".
// Tests pass the folder that holds the output path, with the cache in a subfolder.
bool leftovers(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".korvel-partial-") != std::string::npos) return true;
    return false;
}

} // namespace

TEST(RenderSegments, PlainWindowsCopyAndALookRenders) {
    auto dir = fs::path(korvel::testing::freshFolder("render-list"));
    Engine engine(dir / "cache");
    Plan plain;
    // 4 s of source with key frames every second gives two windows of 2 s; at 30 fps each holds 60
    // frames, and the second starts at 2'000'000.
    auto windows = list(engine, plain);
    ASSERT_EQ(windows.size(), 2u);
    for (const auto& w : windows) {
        EXPECT_EQ(w.frameCount, 60);
        EXPECT_FALSE(w.cached);
        EXPECT_EQ(w.copied, std::optional<bool>(true));
    }
    EXPECT_EQ(windows[1].outStartUs, 2'000'000);
    Plan graded;
    graded.colorStack = look;
    // Grading the same plan leaves "copied" out of every window; nothing has been drawn yet, so
    // none is cached.
    for (const auto& w : list(engine, graded)) {
        EXPECT_FALSE(w.copied.has_value());
        EXPECT_FALSE(w.cached);
    }
}

TEST(RenderSegment, RenderThenCacheThenCopy) {
    auto dir = fs::path(korvel::testing::freshFolder("render-segment"));
    Engine engine(dir / "cache");
    Plan plan;
    plan.width = 1920; // fitted into 1620 × 912, so no window copies
    plan.height = 1080;
    plan.colorStack = look;
    auto windows = list(engine, plan);
    ASSERT_EQ(windows.size(), 2u);
    const auto& w = windows[0];
    auto out = dir / "window.mp4";
    std::vector<JSONValue> progress;
    // The first window is drawn, and progress gathers the notifications that arrived while it was
    // drawn.
    JSONValue r = resultOf(engine.ask("render.segment", segmentParams(plan, w.key, w.outStartUs, w.outEndUs, out), &progress));
    EXPECT_EQ(intOf(r, "frameCount"), 60);
    EXPECT_EQ(intOf(r, "durationUs"), 2'000'000);
    EXPECT_EQ(intOf(r, "firstPtsUs"), 0);
    EXPECT_EQ(boolOf(r, "cached"), std::optional<bool>(false));
    EXPECT_FALSE(boolOf(r, "copied").has_value());
    // byteLength must equal the size of the file written at outPath.
    EXPECT_EQ(intOf(r, "byteLength"), static_cast<int64_t>(fs::file_size(out)));
    ASSERT_GE(progress.size(), 2u);
    // The last notification reports all 60 frames done in the "render" phase; at least one earlier
    // notification must have come too.
    EXPECT_EQ(intOf(*progress.back().member("params"), "done"), 60);
    EXPECT_EQ(stringOf(*progress.back().member("params"), "phase"), "render");

    auto s = streams(out);
    // The window holds one stream although the clip has sound, because the request names the video
    // track.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(stringOf(s[0], "codec_name"), "h264");
    EXPECT_EQ(stringOf(s[0], "profile"), "High");
    EXPECT_EQ(intOf(s[0], "has_b_frames"), 0);
    EXPECT_EQ(intOf(s[0], "width"), 1620);
    EXPECT_EQ(intOf(s[0], "height"), 912);
    EXPECT_EQ(stringOf(s[0], "color_primaries"), "bt709");
    EXPECT_EQ(stringOf(s[0], "color_transfer"), "bt709");
    EXPECT_EQ(stringOf(s[0], "color_space"), "bt709");
    EXPECT_EQ(stringOf(s[0], "nb_read_frames"), "60");
    // The encoder's own settings ride in the bitstream: 16 Mbit/s on
    // average, held by no buffer, on four threads whatever the machine, no
    // B-frames, a key frame every two seconds.
    auto settings = runCommand("strings '" + out.string() + "' | grep 'bitrate=' | head -1").value_or("");
    // The trailing space in each searched text keeps a longer value from matching, so
    // "bitrate=16000 " can't match "bitrate=160000". The x264 settings string states the bitrate
    // in kbit/s and the key-frame interval in frames: 60 frames is 2 s at 30 fps.
    EXPECT_NE(settings.find("bitrate=16000 "), std::string::npos) << settings;
    EXPECT_NE(settings.find("rc=abr "), std::string::npos) << settings;
    EXPECT_EQ(settings.find("vbv_maxrate="), std::string::npos) << settings;
    EXPECT_NE(settings.find(" threads=4 "), std::string::npos) << settings;
    EXPECT_NE(settings.find("bframes=0 "), std::string::npos) << settings;
    EXPECT_NE(settings.find("keyint=60 "), std::string::npos) << settings;

    // Again: from the cache, the same bytes, one progress line.
    auto again = dir / "again.mp4";
    // Same key, new output path: the result is marked cached, only one progress line arrives, and
    // the bytes equal the first render.
    r = resultOf(engine.ask("render.segment", segmentParams(plan, w.key, w.outStartUs, w.outEndUs, again), &progress));
    EXPECT_EQ(boolOf(r, "cached"), std::optional<bool>(true));
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_EQ(sha256sum(again), sha256sum(out));
    // After the render, listing the same plan reports its first window as cached.
    EXPECT_TRUE(list(engine, plan)[0].cached);

    // A plain plan at the source's size copies: the very pictures of the source.
    Plan plain;
    auto copyWindows = list(engine, plain);
    auto copied = dir / "copied.mp4";
    // The second plain window, starting at 2 s, so the copy begins at the key frame at 2 s.
    r = resultOf(engine.ask("render.segment", segmentParams(plain, copyWindows[1].key, copyWindows[1].outStartUs,
                                                            copyWindows[1].outEndUs, copied)));
    EXPECT_EQ(boolOf(r, "copied"), std::optional<bool>(true));
    EXPECT_EQ(boolOf(r, "cached"), std::optional<bool>(false));
    // The reference seeks 2 s into the source and hashes 60 decoded frames. value_or("x") keeps a
    // failed command here from comparing equal to an empty framemd5 result.
    auto source = runCommand(ff + "-ss 2 -i '" + media().clip.string() +
                             "' -map 0:v -frames:v 60 -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'")
                      .value_or("x");
    EXPECT_EQ(framemd5(copied), source);

    // A copied window lists the chunk offsets before the sample sizes; a
    // rendered one, as it always has, the sizes first.
    EXPECT_EQ(sampleTable(copied), (std::vector<std::string>{"stsd", "stts", "stsc", "stco", "stsz"}));
    EXPECT_EQ(sampleTable(out), (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco"}));
}

// A copy key handed out before an edit names the source's own pictures, which
// the edited plan no longer shows there. Sent with the edited plan, the window
// is drawn for that plan, as under any other key.
TEST(RenderSegment, ACopyKeyFromBeforeAnEditDrawsTheEditedPlan) {
    auto dir = fs::path(korvel::testing::freshFolder("render-stale-copy-key"));
    Engine engine(dir / "cache");
    // small matches the 320 × 180 canvas below, so the plain plan's windows copy.
    const std::string src = sources(media().small, media().smallHash);
    const std::string plainSegment = segment(0, 2'000'000, 0);
    // Two 2-second segments, split at the key frame at 2 s, so each window lies over exactly one
    // segment.
    auto base = [&] {
        Plan p;
        p.width = 320;
        p.height = 180;
        p.segments = {plainSegment, segment(2'000'000, 4'000'000, 2'000'000)};
        return p;
    };
    // Replaces the first occurrence of from in a copy of text. from must occur in text:
    // std::string::replace at npos throws std::out_of_range.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const auto copies = list(engine, base(), src);
    ASSERT_EQ(copies.size(), 2u);
    // ASSERT stops the test here unless both windows are listed as copies; the cases below need
    // copy keys.
    for (const auto& w : copies) ASSERT_EQ(w.copied, std::optional<bool>(true)) << w.outStartUs;
    // The unedited plan copies under that key: the road below is open.
    auto control = dir / "control.mp4";
    JSONValue r = resultOf(engine.ask(
        "render.segment", segmentParams(base(), copies[0].key, copies[0].outStartUs, copies[0].outEndUs, control, src)));
    ASSERT_EQ(boolOf(r, "copied"), std::optional<bool>(true));

    // window is the index of the window whose copy key is sent. The transition case edits the
    // second segment, so it sends window 1's key.
    struct Case {
        const char* name;
        std::function<void(Plan&)> edit;
        size_t window; // whose copy key is sent
    };
    const Case cases[] = {
        {"look", [](Plan& p) { p.colorStack = look; }, 0},
        {"correction", [](Plan& p) { p.colorStack = R"([{"kind":"correct","adjustments":{"exposure":0.5}}])"; }, 0},
        {"overlay",
         [](Plan& p) {
             p.overlays = R"([{"id":"o","role":"broll","assetId":"a","srcStartUs":2000000,"srcEndUs":3000000,)"
                          R"("outStartUs":500000,"outEndUs":1500000,"rect":{"x":0.5,"y":0.5,"w":0.4,"h":0.4},"opacity":1}])";
         },
         0},
        {"text",
         [](Plan& p) {
             p.textItems = R"([{"id":"t","role":"caption","outStartUs":500000,"outEndUs":1500000,"lines":[{"runs":[)"
                           R"({"text":"HELLO","outStartUs":500000,"outEndUs":1500000,"keyword":false}]}],)"
                           R"("box":{"x":0.1,"y":0.6,"w":0.8,"h":0.3},"style":{"font":"inter","weight":800,)"
                           R"("italic":false,"sizePct":12,"lineHeight":1.1,"letterSpacingEm":0,"color":"#ffffff",)"
                           R"("shadow":null},"activeWordHighlight":false,"highlight":null,"entrance":null}])";
         },
         0},
        {"transform",
         [&](Plan& p) { p.segments[0] = replaced(plainSegment, R"("scale":1.0)", R"("scale":1.3)"); }, 0},
        {"transition",
         [&](Plan& p) {
             p.segments[1] = replaced(p.segments[1], R"("transitionIn":null)",
                                      R"("transitionIn":{"style":"smooth","durationUs":500000})");
         },
         1},
        // A speed a little off one lands within a quarter frame of the same key frames.
        {"speed",
         [&](Plan& p) {
             // The source end moves from 2'000'000 to 2'002'000 while the output end stays
             // 2'000'000, and 2'002'000 / 1.001 is 2'000'000, so the segment still fills the same
             // output span.
             p.segments[0] = replaced(replaced(plainSegment, R"("srcEndUs":2000000)", R"("srcEndUs":2002000)"),
                                      R"("speed":1.0)", R"("speed":1.001)");
         },
         0},
        {"cut moved",
         [&](Plan& p) { p.segments = {segment(0, 1'000'000, 0), segment(1'000'000, 4'000'000, 1'000'000)}; }, 0},
    };
    for (const Case& c : cases) {
        Plan edited = base();
        c.edit(edited);
        const Listed& old = copies[c.window];
        // Every key listed for the edited plan differs from the old copy key; ASSERT ends the test
        // on the first case where one matches.
        for (const auto& w : list(engine, edited, src)) ASSERT_NE(w.key, old.key) << c.name << ": the edit ended the copy";

        auto stale = dir / (std::string(c.name) + " old key.mp4");
        // The stale copy key sent with the edited plan: the window is drawn for that plan, holds
        // 60 frames, and carries no "copied" key.
        r = resultOf(engine.ask("render.segment", segmentParams(edited, old.key, old.outStartUs, old.outEndUs, stale, src)));
        EXPECT_FALSE(boolOf(r, "copied").has_value()) << c.name;
        EXPECT_EQ(intOf(r, "frameCount"), 60) << c.name;
        // −2 stands in for a missing file, so an absent byteLength, which intOf reads as −1, can't
        // pass by matching it.
        EXPECT_EQ(intOf(r, "byteLength"), fs::exists(stale) ? static_cast<int64_t>(fs::file_size(stale)) : -2) << c.name;
        // The same window of the same plan drawn under a key of its own: the same bytes.
        auto drawn = dir / (std::string(c.name) + " drawn.mp4");
        // 64 'd's are a well-formed key that no listing handed out; the window drawn under it must
        // have the same bytes as the one drawn under the stale key.
        r = resultOf(engine.ask("render.segment",
                                segmentParams(edited, std::string(64, 'd'), old.outStartUs, old.outEndUs, drawn, src)));
        EXPECT_FALSE(boolOf(r, "copied").has_value()) << c.name;
        EXPECT_EQ(sha256sum(stale), sha256sum(drawn)) << c.name;
    }
}

TEST(RenderSegment, FailuresAndBadKeysWriteNothing) {
    auto dir = fs::path(korvel::testing::freshFolder("render-segment-failures"));
    Engine engine(dir / "cache");
    Plan plan;
    plan.colorStack = look;
    // 64 lowercase hex characters pass the key's format check; this key was never listed.
    std::string key(64, 'a');
    auto out = dir / "never.mp4";
    // Start equal to end is an empty window.
    EXPECT_EQ(errorOf(engine.ask("render.segment", segmentParams(plan, key, 1'000'000, 1'000'000, out))),
              (std::pair<int64_t, std::string>{-32602, "The segment holds no frames."}));
    // 9 s to 9.5 s lies wholly past the 4-second plan, so this window holds no frames either.
    EXPECT_EQ(errorOf(engine.ask("render.segment", segmentParams(plan, key, 9'000'000, 9'500'000, out))),
              (std::pair<int64_t, std::string>{-32602, "The segment holds no frames."}));
    // A key that is not 64 lowercase hex characters is refused with its own sentence, before any
    // output or cache folder is made.
    EXPECT_EQ(errorOf(engine.ask("render.segment", segmentParams(plan, "../../escape", 0, 2'000'000, out))),
              (std::pair<int64_t, std::string>{-32602, "The segment key must be 64 lowercase hexadecimal characters."}));
    EXPECT_FALSE(fs::exists(out));
    // None of the three refusals created the cache's "after" folder.
    EXPECT_FALSE(fs::exists(dir / "cache" / "after"));
    // Instants far past the end clamp to it, exactly: no product leaves range.
    JSONValue r = resultOf(engine.ask("render.segment", segmentParams(plan, key, 3'000'000, INT64_MAX, out)));
    // 3 s clamped to the 4 s end is 1 s, which is 30 frames at 30 fps.
    EXPECT_EQ(intOf(r, "frameCount"), 30);
    Plan odd;
    odd.width = 9000;
    // A width of 9000 breaks the 2-to-8192 rule for the canvas; the height keeps its default.
    EXPECT_EQ(errorOf(engine.ask("render.segment", segmentParams(odd, key, 0, 2'000'000, out))),
              (std::pair<int64_t, std::string>{-32602, "The canvas must be 2 to 8192 pixels on each side."}));
}

TEST(RenderFrame, MatchesTheDecodedFrameAndItsTime) {
    auto dir = fs::path(korvel::testing::freshFolder("render-frame"));
    Engine engine(dir / "cache");
    Plan plan;
    plan.durationUs = 1'000'000;
    plan.segments = {segment(0, 1'000'000, 0)};
    // Parameters for one frame of the "after" variant at atUs, fitted into maxLongEdge, written to
    // out.
    auto frameParams = [&](const Plan& p, const std::string& src, int64_t atUs, int64_t edge, const fs::path& out) {
        return R"({"plan":)" + p.json() + R"(,"sources":)" + src + R"(,"variant":"after","atUs":)" + std::to_string(atUs) +
               R"(,"maxLongEdge":)" + std::to_string(edge) + R"(,"outPath":")" + out.string() + "\"}";
    };
    auto out = dir / "frame.png";
    // 640 long edge on a 640 × 360 canvas keeps 640 × 360. 500'000 µs is frame 15 at 30 fps, since
    // 15 × 33'333.3 = 500'000.
    JSONValue r = resultOf(engine.ask("render.frame", frameParams(plan, sources(media().smooth, media().smoothHash), 500'000, 640, out)));
    EXPECT_EQ(intOf(r, "width"), 640);
    EXPECT_EQ(intOf(r, "height"), 360);
    EXPECT_EQ(intOf(r, "ptsUs"), 500'000);
    auto reference = dir / "reference.png";
    // The reference decodes frame n = 15 with a BT.709 matrix and accurate rounding; the engine's
    // frame must be within 35 dB PSNR of it.
    make(ff + "-i '" + media().smooth.string() + "' -vf 'select=eq(n\\,15),scale=in_color_matrix=bt709:flags=bicubic+accurate_rnd+full_chroma_int' -frames:v 1 '" +
         reference.string() + "'");
    EXPECT_GE(psnr(out, reference), 35.0);

    // The frame shown at an instant, and its own time, on both grids.
    struct Case {
        int64_t num, den, atUs, ptsUs;
    };
    // Each case gives the instant asked and the time of the frame expected, rounded to the nearest
    // microsecond. At 30 fps frame 1 starts at 33'333, so 33'332 still shows frame 0; −5 clamps to
    // 0; 99 s clamps to frame 29 at 966'667. At 30000/1001 a frame lasts 33'366.67 µs: 1 s falls
    // in frame 29 at 967'633, 2'002'000 is frame 60 exactly, and 99 s clamps to frame 89 at
    // 2'969'633.
    for (auto c : std::vector<Case>{{30, 1, 0, 0},
                                   {30, 1, 33'333, 33'333},
                                   {30, 1, 33'332, 0},
                                   {30, 1, -5, 0},
                                   {30, 1, 99'000'000, 966'667},
                                   {30000, 1001, 1'000'000, 967'633},
                                   {30000, 1001, 2'002'000, 2'002'000},
                                   {30000, 1001, 99'000'000, 2'969'633}}) {
        Plan p;
        p.num = c.num;
        p.den = c.den;
        p.width = 320;
        p.height = 180;
        // Cases on the integer grid use the 1-second smooth source; the others use the 3-second
        // ntsc one, and the plan's length follows.
        std::string src = c.den == 1 ? sources(media().smooth, media().smoothHash) : sources(media().ntsc, media().ntscHash);
        p.durationUs = c.den == 1 ? 1'000'000 : 3'000'000;
        p.segments = {segment(0, p.durationUs, 0)};
        r = resultOf(engine.ask("render.frame", frameParams(p, src, c.atUs, 320, dir / "at.jpg")));
        EXPECT_EQ(intOf(r, "ptsUs"), c.ptsUs) << c.num << "/" << c.den << " at " << c.atUs;
    }
    // A long edge of 1 still makes a picture, within it.
    r = resultOf(engine.ask("render.frame", frameParams(plan, clipSources(), 0, 1, dir / "tiny.png")));
    // A long edge of 1 on a 16:9 canvas still gives a 1 × 1 picture, not zero pixels.
    EXPECT_EQ(intOf(r, "width"), 1);
    EXPECT_EQ(intOf(r, "height"), 1);
    // INT64_MAX clamps to the last frame of the 1-second plan, 29 / 30 s, as in the case list
    // above.
    r = resultOf(engine.ask("render.frame", frameParams(plan, clipSources(), INT64_MAX, 64, dir / "last.png")));
    EXPECT_EQ(intOf(r, "ptsUs"), 966'667);
}

TEST(RenderExport, H264WithTheMixAndHevcHlg) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export"));
    Engine engine(dir / "cache");
    // No sound tracks, yet a mix: it is muxed in all the same.
    Plan plan;
    plan.colorStack = look;
    auto out = dir / "movie.mp4";
    std::vector<JSONValue> progress;
    JSONValue r = resultOf(engine.ask("render.export",
                                      exportParams(plan, "h264", out, R"(,"audioPath":")" + media().mix.string() + "\""),
                                      &progress));
    // 4 s at 30 fps is 120 frames.
    EXPECT_EQ(intOf(r, "frameCount"), 120);
    EXPECT_EQ(intOf(r, "durationUs"), 4'000'000);
    EXPECT_EQ(intOf(r, "width"), 640);
    EXPECT_EQ(intOf(r, "byteLength"), static_cast<int64_t>(fs::file_size(out)));
    // The plan is graded and the mix is a WAV, so neither the pictures nor the sound are copied
    // and both flags are left out.
    EXPECT_FALSE(boolOf(r, "videoCopied").has_value());
    EXPECT_FALSE(boolOf(r, "audioCopied").has_value());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(stringOf(*progress.back().member("params"), "phase"), "export");
    auto s = streams(out);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(stringOf(s[0], "codec_name"), "h264");
    EXPECT_EQ(stringOf(s[0], "profile"), "High");
    EXPECT_EQ(stringOf(s[0], "color_transfer"), "bt709");
    EXPECT_EQ(stringOf(s[0], "nb_read_frames"), "120");
    EXPECT_EQ(stringOf(s[1], "codec_name"), "aac");
    EXPECT_EQ(intOf(s[1], "channels"), 2);
    // The AAC track keeps the mix's stereo and lasts its 4 s, within 50 ms.
    EXPECT_NEAR(std::stod(stringOf(s[1], "duration")), 4.0, 0.05);
    // grep -c counts the lines of the first 4 KiB that contain "moov"; a first digit of 1 means
    // the movie box appears in those first bytes.
    auto bytes = runCommand("head -c 4096 '" + out.string() + "' | grep -c moov").value_or("0");
    EXPECT_EQ(bytes.substr(0, 1), "1") << "the movie box comes first";

    auto hdr = dir / "hlg.mp4";
    Plan hlgPlan;
    hlgPlan.durationUs = 1'000'000;
    hlgPlan.segments = {segment(0, 1'000'000, 0)};
    // keep_hdr with HEVC on the HLG source; 1 s at 30 fps gives 30 frames.
    r = resultOf(engine.ask("render.export", exportParams(hlgPlan, "hevc", hdr, R"(,"dynamicRange":"keep_hdr")",
                                                          sources(media().hlg, media().hlgHash))));
    EXPECT_EQ(intOf(r, "frameCount"), 30);
    s = streams(hdr);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(stringOf(s[0], "codec_name"), "hevc");
    EXPECT_EQ(stringOf(s[0], "codec_tag_string"), "hvc1");
    EXPECT_EQ(stringOf(s[0], "profile"), "Main 10");
    EXPECT_EQ(stringOf(s[0], "pix_fmt"), "yuv420p10le");
    // The HLG transfer, BT.2020 primaries and matrix, 10-bit pixels and Main 10 profile come
    // through, along with the hvc1 tag.
    EXPECT_EQ(stringOf(s[0], "color_transfer"), "arib-std-b67");
    EXPECT_EQ(stringOf(s[0], "color_primaries"), "bt2020");
    EXPECT_EQ(stringOf(s[0], "color_space"), "bt2020nc");
}

// The mix is encoded at its own rate and channel count, from its first sample.
TEST(RenderExport, AMixKeepsItsRateAndChannels) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export-mix-rate"));
    auto mix = dir / "mono44.wav";
    // Mono at 44.1 kHz, against the 48 kHz stereo mix used elsewhere, so a kept rate and channel
    // count are visible.
    make(ff + "-f lavfi -i sine=frequency=500:sample_rate=44100:duration=4 -ac 1 -c:a pcm_s16le '" + mix.string() + "'");
    Engine engine(dir / "cache");
    Plan plan;
    plan.colorStack = look;
    auto out = dir / "movie.mp4";
    resultOf(engine.ask("render.export", exportParams(plan, "h264", out, R"(,"audioPath":")" + mix.string() + "\"")));
    auto s = streams(out);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(stringOf(s[1], "codec_name"), "aac");
    EXPECT_EQ(stringOf(s[1], "sample_rate"), "44100");
    EXPECT_EQ(intOf(s[1], "channels"), 1);
    // The sound starts at zero, with no delay before the first sample.
    EXPECT_EQ(stringOf(s[1], "start_time"), "0.000000");
    EXPECT_NEAR(std::stod(stringOf(s[1], "duration")), 4.0, 0.05);
}

// Mix files as users have them: two files of two layouts joined, samples far
// past full scale, a rate far from real sound.
TEST(RenderExport, OddMixFilesExportWholeOrAnswerTheirSentence) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export-odd-mix"));
    const fs::path stereo = dir / "stereo.mp3", mono = dir / "mono.mp3", joined = dir / "joined.mp3";
    make(ff + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 -c:a libmp3lame '" + stereo.string() + "'");
    make(ff + "-f lavfi -i sine=frequency=660:sample_rate=48000:duration=2 -ac 1 -c:a libmp3lame '" + mono.string() + "'");
    // Two MP3s joined byte for byte: a stereo part, then a mono part, each 2 s.
    ASSERT_TRUE(runCommand("cat '" + stereo.string() + "' '" + mono.string() + "' > '" + joined.string() + "'"));
    std::vector<float> tone(4 * 48000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * std::sin(0.05f * float(i));
    // Two float samples far past full scale in an otherwise quiet tone.
    for (size_t at : {20'000u, 100'000u}) tone[at] = 1e20f;
    const fs::path huge = dir / "huge.wav", slow = dir / "slow.wav";
    korvel::testing::writeHandWav(huge, 48000, 1, tone, korvel::testing::WavSamples::float32);
    // A rate of 1 sample per second, four samples long.
    korvel::testing::writeHandWav(slow, 1, 1, std::vector<float>(4, 0.25f), korvel::testing::WavSamples::int16);
    Engine engine(dir / "cache");
    Plan plan;
    plan.colorStack = look;
    for (const fs::path& mix : {joined, huge}) {
        // The joined file's length is guessed from its first part's bit rate; the video lasts that long.
        const auto declared = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + mix.string() + "'");
        ASSERT_TRUE(declared);
        Plan timed = plan;
        // The declared length is rounded to whole frames: llround(seconds × 30) frames, times
        // 1'000'000 / 30 in integer steps. A declared 4.0 s gives 120 frames and 4'000'000 µs; 121
        // frames would give 4'033'333.
        timed.durationUs = std::llround(std::stod(*declared) * 30) * 1'000'000 / 30;
        // Each part lasts 2 s, so a plan longer than 2.5 s reaches into the second, mono part.
        ASSERT_GT(timed.durationUs, 2'500'000) << "the second part is played";
        timed.segments = {segment(0, timed.durationUs, 0)};
        const auto out = dir / (mix.stem().string() + ".mp4");
        const JSONValue r = engine.ask("render.export", exportParams(timed, "h264", out, R"(,"audioPath":")" + mix.string() + "\""));
        ASSERT_TRUE(r.member("result")) << mix.filename() << ": " << r.canonical();
        const auto s = streams(out);
        ASSERT_EQ(s.size(), 2u);
        // The sound track lasts as long as the plan, within 50 ms, so no part of the joined or
        // loud file was dropped.
        EXPECT_NEAR(std::stod(stringOf(s[1], "duration")), double(timed.durationUs) / 1e6, 0.05) << mix.filename();
    }
    const auto out = dir / "slow.mp4";
    // The 1 Hz mix is refused with its own sentence, and no output is written.
    EXPECT_EQ(errorOf(engine.ask("render.export", exportParams(plan, "h264", out, R"(,"audioPath":")" + slow.string() + "\""))),
              (std::pair<int64_t, std::string>{-32002, "The sound mix has no readable sound format."}));
    EXPECT_FALSE(fs::exists(out));
}

// A download that lost its last bytes, the tail of its last sound packet
// among them, is cut short on every road: its broken packet never reaches an
// export, and nothing is left at the output.
TEST(RenderExport, AMovieWhoseSoundIsCutShortIsCutShortEverywhere) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export-cut-sound"));
    Engine engine(dir / "cache");
    const fs::path whole = dir / "whole.mp4", cut = dir / "cut.mp4";
    // faststart moves the movie box to the front, leaving the media data at the end of the file,
    // where the cut of 100 bytes falls.
    make(ff + "-i '" + media().clip.string() + "' -c copy -movflags +faststart '" + whole.string() + "'");
    fs::copy_file(whole, cut);
    fs::resize_file(cut, fs::file_size(whole) - 100);
    // The same code and sentence are expected from probing the cut file and from exporting a plan
    // over it.
    const std::pair<int64_t, std::string> damaged{-32002, "cut.mp4 is cut short or damaged, so its end can't be read."};
    EXPECT_EQ(errorOf(engine.ask("asset.probe", R"({"path":")" + cut.string() + "\"}")), damaged);
    Plan plan;
    // The voice track makes the export read the cut source's sound.
    plan.tracks = voiceTrack(4'000'000);
    const auto out = dir / "export.mp4";
    EXPECT_EQ(errorOf(engine.ask("render.export", exportParams(plan, "h264", out, R"(,"audioPath":")" + media().mix.string() + "\"",
                                                               sources(cut, sha256sum(cut))))),
              damaged);
    EXPECT_FALSE(fs::exists(out));
    // Besides no output, no partial file is left in the folder.
    EXPECT_FALSE(leftovers(dir));
}

// A QuickTime movie's AAC keeps its configuration inside a `wave` box of
// its sound description; its sound is passed through all the same.
TEST(RenderExport, CopyRoadPassesPicturesAndSoundThrough) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export-copy"));
    Engine engine(dir / "cache");
    const fs::path mov = dir / "clip.mov";
    // A stream copy into a QuickTime container; the same pictures and sound in another box layout.
    make(ff + "-i '" + media().clip.string() + "' -c copy '" + mov.string() + "'");
    Plan plan;
    // A plain plan with a voice track and the mix: both flags must be true for each container, and
    // the decoded pictures must equal the clip's.
    plan.tracks = voiceTrack(4'000'000);
    for (const fs::path& source : {media().clip, mov}) {
        SCOPED_TRACE(source.filename().string());
        // substr(1) drops the dot of the extension, giving copy-mp4.mp4 and copy-mov.mp4.
        const auto out = dir / ("copy-" + source.extension().string().substr(1) + ".mp4");
        const std::string mix = R"(,"audioPath":")" + media().mix.string() + "\"";
        const std::string params = exportParams(plan, "h264", out, mix, sources(source, sha256sum(source)));
        JSONValue r = resultOf(engine.ask("render.export", params));
        EXPECT_EQ(boolOf(r, "videoCopied"), std::optional<bool>(true));
        EXPECT_EQ(boolOf(r, "audioCopied"), std::optional<bool>(true));
        EXPECT_EQ(intOf(r, "frameCount"), 120);
        EXPECT_EQ(framemd5(out), framemd5(media().clip));
    }
}

// The copied sound is read far faster than the pictures are copied, yet the
// file lays the two out by time, as a muxer holding both does: never a
// stretch of sound far ahead of the pictures stored beside it.
TEST(RenderExport, CopiedSoundAndPicturesInterleaveByTime) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export-copy-interleaved"));
    Engine engine(dir / "cache");
    const fs::path clip = dir / "long.mp4", out = dir / "copy.mp4";
    // Key frames each second over 30 s, with AAC sound.
    make(ff + "-f lavfi -i testsrc2=size=320x180:rate=30:duration=30 -f lavfi -i sine=duration=30 -c:v libx264 "
              "-preset ultrafast -pix_fmt yuv420p -g 30 -c:a aac '" + clip.string() + "'");
    Plan plan;
    plan.width = 320;
    plan.height = 180;
    plan.durationUs = 30'000'000;
    plan.segments = {segment(0, 30'000'000, 0)};
    plan.tracks = voiceTrack(30'000'000);
    const std::string mix = R"(,"audioPath":")" + media().mix.string() + "\"";
    JSONValue r = resultOf(engine.ask("render.export", exportParams(plan, "h264", out, mix, sources(clip, sha256sum(clip)))));
    ASSERT_EQ(boolOf(r, "videoCopied"), std::optional<bool>(true));
    ASSERT_EQ(boolOf(r, "audioCopied"), std::optional<bool>(true));
    // Packets in the order they lie in the file: kind and decode time by position.
    auto listed = runCommand("ffprobe -v error -show_entries packet=codec_type,dts_time,pos -of csv=p=0 '" + out.string() + "'");
    ASSERT_TRUE(listed);
    std::map<int64_t, std::pair<std::string, double>> byPosition;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        // a and b are the first two commas; a line without two commas is skipped.
        const size_t a = line.find(','), b = line.find(',', a + 1);
        if (b == std::string::npos) continue;
        // Keyed by byte position, so walking the map visits the packets in file order.
        byPosition[std::stoll(line.substr(b + 1))] = {line.substr(0, a), std::stod(line.substr(a + 1, b - a - 1))};
    }
    // 30 s at 30 fps is 900 video packets, so this count also needs a sound track's worth of
    // packets.
    ASSERT_GT(byPosition.size(), 1500u);
    // pictures holds the decode time of the last video packet met so far in file order; each sound
    // packet's time beyond it is a lead, and the largest must stay under 1 s.
    double pictures = 0, lead = 0;
    for (const auto& [pos, packet] : byPosition) {
        if (packet.first == "video") pictures = packet.second;
        else lead = std::max(lead, packet.second - pictures);
    }
    EXPECT_LT(lead, 1.0);
}

// H.264 and HEVC demuxed from Matroska and MPEG-TS (Annex B, parameter sets
// in band, B-frames) take the copy road as a movie's do: the windows and the
// export hold the very pictures of the source. Previews copy H.264 only.
TEST(RenderSegment, MatroskaAndTransportStreamPicturesAreCopied) {
    auto dir = fs::path(korvel::testing::freshFolder("render-copy-containers"));
    Engine engine(dir / "cache");
    const std::string tags = "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 ";
    const std::string x264 = "-c:v libx264 -preset veryfast -g 30 " + tags;
    // keyint=30 gives HEVC the same one-second key frames as x264's -g 30.
    const std::string x265 = "-c:v libx265 -preset veryfast -x265-params log-level=none:keyint=30 " + tags;
    struct Case {
        std::string file, encoder, codec;
        // previews says whether the preview windows copy; only the H.264 cases do.
        bool previews;
    } cases[] = {
        {"h264.mkv", x264 + "-bf 0", "h264", true},
        {"h264.ts", x264, "h264", true},
        {"hevc.mkv", x265, "hevc", false},
        {"hevc.ts", x265, "hevc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / c.file;
        make(ff + "-f lavfi -i testsrc2=size=640x360:rate=30:duration=4 " + c.encoder + " '" + file.string() + "'");
        const std::string src = sources(file, sha256sum(file));
        Plan plain;
        if (!c.previews) {
            // HEVC windows are all drawn, with no "copied" key, though the export below copies the
            // same pictures.
            for (const auto& w : list(engine, plain, src)) EXPECT_FALSE(w.copied.has_value()) << w.outStartUs;
        }
        if (c.previews) {
            auto windows = list(engine, plain, src);
            ASSERT_EQ(windows.size(), 2u);
            for (const auto& w : windows) {
                EXPECT_EQ(w.copied, std::optional<bool>(true)) << w.outStartUs;
                const auto out = dir / (c.file + "-" + std::to_string(w.outStartUs) + ".mp4");
                JSONValue r = resultOf(engine.ask("render.segment", segmentParams(plain, w.key, w.outStartUs, w.outEndUs, out, src)));
                EXPECT_EQ(boolOf(r, "copied"), std::optional<bool>(true)) << w.outStartUs;
                EXPECT_EQ(intOf(r, "frameCount"), 60);
                // Whole seconds of the window's start, "0" or "2", as ffmpeg's seek for the
                // reference hashes.
                const std::string seconds = std::to_string(w.outStartUs / 1'000'000);
                auto shown = runCommand(ff + "-ss " + seconds + " -i '" + file.string() +
                                        "' -map 0:v -frames:v 60 -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'");
                EXPECT_EQ(framemd5(out), shown.value_or("x")) << w.outStartUs;
            }
        }
        const auto out = dir / (c.file + ".mp4");
        // The export of the plain plan copies the source's pictures: 120 frames with the same
        // decoded hashes.
        JSONValue r = resultOf(engine.ask("render.export", exportParams(plain, c.codec, out, "", src)));
        EXPECT_EQ(boolOf(r, "videoCopied"), std::optional<bool>(true));
        EXPECT_EQ(intOf(r, "frameCount"), 120);
        EXPECT_EQ(framemd5(out), framemd5(file));
        auto s = streams(out);
        ASSERT_EQ(s.size(), 1u);
        // In the MP4, H.264 gets the avc1 sample entry and HEVC hvc1.
        EXPECT_EQ(stringOf(s[0], "codec_tag_string"), c.codec == "h264" ? "avc1" : "hvc1");
        // Asked for the other codec, the export is coded in it.
        const std::string other = c.codec == "h264" ? "hevc" : "h264";
        // The same plain plan with the other codec is encoded, not copied, and gets that codec's
        // sample entry.
        r = resultOf(engine.ask("render.export", exportParams(plain, other, out, "", src)));
        EXPECT_FALSE(boolOf(r, "videoCopied").has_value());
        s = streams(out);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(stringOf(s[0], "codec_tag_string"), other == "h264" ? "avc1" : "hvc1");
    }
}

// Codecs a movie can't carry as they are keep the render road from these containers too.
TEST(RenderSegment, OtherCodecsFromMatroskaAndProgramStreamsAreRendered) {
    auto dir = fs::path(korvel::testing::freshFolder("render-copy-other-codecs"));
    Engine engine(dir / "cache");
    const std::string tags = "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 -g 30 ";
    // VP9 in WebM and MPEG-2 in a program stream: no window copies and the export is encoded,
    // still 120 frames.
    const std::pair<std::string, std::string> cases[] = {
        {"vp9.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 " + tags},
        {"mpeg2.mpg", "-c:v mpeg2video -q:v 4 " + tags},
    };
    for (const auto& [name, encoder] : cases) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        make(ff + "-f lavfi -i testsrc2=size=640x360:rate=30:duration=4 " + encoder + " '" + file.string() + "'");
        const std::string src = sources(file, sha256sum(file));
        Plan plain;
        const auto windows = list(engine, plain, src);
        EXPECT_EQ(windows.size(), 2u);
        for (const auto& w : windows) EXPECT_FALSE(w.copied.has_value()) << w.outStartUs;
        const auto out = dir / (name + ".mp4");
        JSONValue r = resultOf(engine.ask("render.export", exportParams(plain, "h264", out, "", src)));
        EXPECT_FALSE(boolOf(r, "videoCopied").has_value());
        EXPECT_EQ(intOf(r, "frameCount"), 120);
    }
}

// H.264 and HEVC that the export's encoder would not write (10-bit, 4:2:2,
// 4:4:4) are encoded again: passed through, the file would leave the
// 8-bit 4:2:0 profile asked for and most players with it.
TEST(RenderExport, PicturesBeyondEightBit420AreEncodedAgain) {
    auto dir = fs::path(korvel::testing::freshFolder("render-copy-profiles"));
    Engine engine(dir / "cache");
    const std::string tags = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 ";
    const std::string x264 = "-c:v libx264 -preset veryfast -g 30 " + tags;
    const std::string x265 = "-c:v libx265 -preset veryfast -x265-params log-level=none:keyint=30 -tag:v hvc1 " + tags;
    struct Case {
        std::string file, encoder, codec;
        // copied is whether the export should pass the pictures through; only 8-bit 4:2:0 cases
        // are true.
        bool copied;
    } cases[] = {
        {"high.mp4", x264 + "-pix_fmt yuv420p", "h264", true},
        {"high10.mp4", x264 + "-pix_fmt yuv420p10le", "h264", false},
        {"high422.mp4", x264 + "-pix_fmt yuv422p", "h264", false},
        {"high444.mp4", x264 + "-pix_fmt yuv444p", "h264", false},
        {"main.mp4", x265 + "-pix_fmt yuv420p", "hevc", true},
        {"main10.mp4", x265 + "-pix_fmt yuv420p10le", "hevc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / c.file;
        make(ff + "-f lavfi -i testsrc2=size=320x180:rate=30:duration=1 " + c.encoder + " '" + file.string() + "'");
        const auto out = dir / ("export-" + c.file);
        Plan plain;
        plain.width = 320, plain.height = 180, plain.durationUs = 1'000'000;
        plain.segments = {segment(0, 1'000'000, 0)};
        JSONValue r = resultOf(engine.ask("render.export", exportParams(plain, c.codec, out, "", sources(file, sha256sum(file)))));
        // An absent flag counts as not copied.
        EXPECT_EQ(boolOf(r, "videoCopied").value_or(false), c.copied);
        auto s = streams(out);
        ASSERT_EQ(s.size(), 1u);
        // Copied or encoded, every output is 8-bit 4:2:0.
        EXPECT_EQ(stringOf(s[0], "pix_fmt"), "yuv420p");
    }
}

// A phone clip whose sound outlasts its pictures: a plan as long as the
// sound can't be copied whole, so it is rendered, and says what it wrote.
TEST(RenderExport, PicturesShorterThanThePlanAreRenderedNotCopied) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export-short-pictures"));
    const fs::path phone = dir / "phone.mp4";
    // Pictures last 2 s and the sound 3 s.
    make(ff + "-f lavfi -i testsrc2=size=640x360:rate=30:duration=2 -f lavfi -i sine=duration=3 -c:v libx264 "
              "-preset veryfast -pix_fmt yuv420p -g 30 -bf 0 -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
              "-c:a aac '" + phone.string() + "'");
    const std::string src = sources(phone, sha256sum(phone));
    Engine engine(dir / "cache");
    // A canvas at another rate than the pictures' takes its own: copied,
    // the movie would keep the source's.
    struct Case {
        int64_t durationUs, frames;
        bool copied;
        // Cases with three values keep the 30 fps default. At 2 s and 30 fps the pictures copy, 60
        // frames; at 3 s they are rendered, 90 frames; at 25 fps the plan's own rate gives 50
        // frames over 2 s, rendered.
        int64_t fps = 30;
    } cases[] = {{2'000'000, 60, true}, {3'000'000, 90, false}, {2'000'000, 50, false, 25}};
    for (const auto& c : cases) {
        Plan plan;
        plan.num = c.fps;
        plan.durationUs = c.durationUs;
        plan.segments = {segment(0, c.durationUs, 0)};
        const fs::path out = dir / ("cut" + std::to_string(c.durationUs) + "-" + std::to_string(c.fps) + ".mp4");
        JSONValue r = resultOf(engine.ask("render.export", exportParams(plan, "h264", out, "", src)));
        EXPECT_EQ(boolOf(r, "videoCopied").value_or(false), c.copied) << c.durationUs;
        EXPECT_EQ(intOf(r, "frameCount"), c.frames) << c.durationUs;
        EXPECT_EQ(intOf(r, "durationUs"), c.durationUs);
        auto s = streams(out);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(stringOf(s[0], "nb_read_frames"), std::to_string(c.frames)) << c.durationUs;
        // The stream's duration must match the plan within 1 ms.
        EXPECT_NEAR(std::stod(stringOf(s[0], "duration")), double(c.durationUs) / 1e6, 0.001) << c.durationUs;
        // No preview window copies past the pictures' end, nor at another rate.
        for (const auto& w : list(engine, plan, src)) {
            // Only windows ending after the pictures' 2 s, or on a 25 fps canvas, are checked;
            // they must not be marked copied.
            if (w.outEndUs > 2'000'000 || c.fps != 30) {
                EXPECT_FALSE(w.copied.value_or(false)) << w.outStartUs << "-" << w.outEndUs << " at " << c.fps;
            }
        }
    }
}

TEST(RenderExport, FailuresInTheirOrderLeaveNothing) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export-failures"));
    Engine engine(dir / "cache");
    auto out = dir / "never.mp4";
    Plan plan;
    plan.colorStack = look;
    using E = std::pair<int64_t, std::string>;
    // Export with the given plan, codec and extra text to the same path, returning {code,
    // message}.
    auto fails = [&](const Plan& p, const std::string& codec, const std::string& extra, const std::string& src = clipSources()) {
        return errorOf(engine.ask("render.export", exportParams(p, codec, out, extra, src)));
    };
    // Each case also breaks every later rule, so the order shows.
    Plan sound = plan;
    sound.tracks = voiceTrack(4'000'000);
    // h264 with keep_hdr, a plan with sound, no audioPath and an SDR source: the codec rule
    // answers first.
    EXPECT_EQ(fails(sound, "h264", R"(,"dynamicRange":"keep_hdr")"), (E{-32602, "Keeping HDR needs HEVC."}));
    // With HEVC the codec rule passes, so the missing mix answers next.
    EXPECT_EQ(fails(sound, "hevc", R"(,"dynamicRange":"keep_hdr")"),
              (E{-32602, "This plan has sound, so the export needs the mix file in audioPath."}));
    // No sound now, so only the SDR source is left to fail keep_hdr.
    EXPECT_EQ(fails(plan, "hevc", R"(,"dynamicRange":"keep_hdr")"),
              (E{-32602, "Keeping HDR needs an HDR source, and this plan has none."}));
    Plan empty = plan;
    empty.segments = {};
    empty.durationUs = 0;
    // No segments and no duration: no frames, although everything else is valid.
    EXPECT_EQ(fails(empty, "h264", ""), (E{-32602, "The plan has no frames."}));
    // A missing mix answers with its file name and code −32001.
    EXPECT_EQ(fails(plan, "h264", R"(,"audioPath":")" + (dir / "gone.wav").string() + "\""),
              (E{-32001, "The sound mix gone.wav is not there."}));
    EXPECT_EQ(fails(plan, "h264", R"(,"audioPath":")" + media().shortMix.string() + "\""),
              (E{-32602, "The sound mix lasts 3.0 s and the video 4.0 s."}));
    EXPECT_EQ(fails(plan, "h264", R"(,"audioPath":")" + media().sixChannels.string() + "\""),
              (E{-32002, "The sound mix must be mono or stereo, not 6 channels."}));
    // The channel count is read from the header, so the sentence names 65535.
    EXPECT_EQ(fails(plan, "h264", R"(,"audioPath":")" + media().wideHeader.string() + "\""),
              (E{-32002, "The sound mix must be mono or stereo, not 65535 channels."}));
    Plan odd = plan;
    odd.width = 641;
    // 641 is odd; nothing else is wrong with this plan.
    EXPECT_EQ(fails(odd, "h264", ""), (E{-32602, "An export needs an even canvas width and height."}));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(leftovers(dir));
}

TEST(RenderExport, ACopiedSourceThatChangedSaysSoFirstAndLeavesNothing) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export-changed"));
    Engine engine(dir / "cache");
    auto out = dir / "never.mp4";
    // A well-formed hash that is not the clip's, so the engine finds the source changed.
    const std::string otherHash(64, 'e');
    using E = std::pair<int64_t, std::string>;
    const E changed{-32001, "clip.mp4 changed since it was imported."};
    Plan voice;
    voice.tracks = voiceTrack(4'000'000);
    Plan plain;
    // The copy road is taken for each plan; every later failure must wait for the hash.
    struct Case {
        const Plan* plan;
        std::string extra;
    } cases[] = {
        {&plain, ""},
        {&voice, R"(,"audioPath":")" + media().mix.string() + "\""},
        {&plain, R"(,"audioPath":")" + media().shortMix.string() + "\""},
        {&plain, R"(,"audioPath":")" + media().sixChannels.string() + "\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(engine.ask("render.export", exportParams(*c.plan, "h264", out, c.extra,
                                                                   sources(media().clip, otherHash)))),
                  changed)
            << c.extra;
        EXPECT_FALSE(fs::exists(out)) << c.extra;
        EXPECT_FALSE(leftovers(dir)) << c.extra;
    }
    // The same engine still copies the source when the client holds its hash.
    JSONValue r = resultOf(engine.ask("render.export", exportParams(plain, "h264", out)));
    EXPECT_EQ(boolOf(r, "videoCopied"), std::optional<bool>(true));
    EXPECT_EQ(framemd5(out), framemd5(media().clip));
}

TEST(RenderExport, CancelledOrKilledLeavesNothingAtThePath) {
    auto dir = fs::path(korvel::testing::freshFolder("render-export-cancel"));
    auto cache = dir / "cache";
    Plan clip;
    // A 1920 × 1080 graded canvas, so the export is drawn rather than copied and sends progress
    // before it ends.
    clip.width = 1920;
    clip.height = 1080;
    clip.colorStack = look;
    // The same four seconds as ten pieces cut back and forth through the
    // source, each read on from the one before or from its key frame.
    Plan cuts = clip;
    cuts.segments.clear();
    for (int64_t i = 0; i < 10; ++i) {
        // Even pieces start at 0, 300'000, 600'000 …; odd ones at 2'000'000, 2'300'000 …. Piece 9
        // reads 3'200'000 to 3'600'000; ten pieces of 400'000 fill the 4 s.
        const int64_t from = (i % 2 ? 2'000'000 : 0) + (i / 2) * 300'000;
        cuts.segments.push_back(segment(from, from + 400'000, i * 400'000));
    }
    const std::pair<const char*, Plan> plans[] = {{"one clip", clip}, {"many cuts", cuts}};
    for (const auto& [what, plan] : plans) {
        SCOPED_TRACE(what);
        auto out = dir / "cancelled.mp4";
        {
            Engine engine(cache);
            // The id is taken before the line is sent, so the cancel below can name it.
            int64_t id = engine.nextId();
            engine.process().sendLine(EngineProcess::request(id, "render.export", exportParams(plan, "h264", out)));
            auto first = engine.process().readJSON(std::chrono::seconds(60));
            // The first line back must be a notification, which shows the export has started
            // before the cancel is sent.
            ASSERT_TRUE(first && first->member("method")) << (first ? first->canonical() : "nothing");
            engine.process().sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":)" + std::to_string(id) + "}}");
            auto answer = engine.process().responseFor(id, nullptr, std::chrono::seconds(180));
            ASSERT_TRUE(answer);
            // The cancelled request answers −32800 "Cancelled.", with no output and no partial
            // file left.
            EXPECT_EQ(errorOf(*answer), (std::pair<int64_t, std::string>{-32800, "Cancelled."}));
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(leftovers(dir));
        }
        auto killed = dir / "killed.mp4";
        {
            Engine engine(cache);
            int64_t id = engine.nextId();
            engine.process().sendLine(EngineProcess::request(id, "render.export", exportParams(plan, "h264", killed)));
            auto first = engine.process().readJSON(std::chrono::seconds(60));
            ASSERT_TRUE(first && first->member("method"));
            // SIGKILL gives the engine no chance to clean up, so its partial file stays in the
            // folder until the next start.
            engine.process().killNow(SIGKILL);
        }
        EXPECT_FALSE(fs::exists(killed));
        EXPECT_TRUE(leftovers(dir)) << "the dead process's partial folder";
        {
            Engine engine(cache);
            // A new engine on the same cache; one answered request shows it has started, and the
            // partial file is gone afterwards.
            engine.ask("engine.hello", R"({"contractVersion":9})");
        }
        EXPECT_FALSE(leftovers(dir)) << "swept at the next start";
    }
}

namespace {

// Packed RGB, three bytes per pixel, row by row; width and height come from the caller.
struct Pixels {
    int width = 0, height = 0;
    std::string rgb;
    // x and y are fractions of the size. On 320 × 180, at(0.5, 0.5) reads pixel (160, 90), from
    // byte (90 × 320 + 160) × 3 = 86'880. A fraction of 1.0 would index past the row.
    std::array<int, 3> at(double x, double y) const {
        int px = static_cast<int>(x * width), py = static_cast<int>(y * height);
        size_t i = (static_cast<size_t>(py) * static_cast<size_t>(width) + static_cast<size_t>(px)) * 3;
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
    // Brightest value of min(R, G, B) over a rectangle given in fractions, so only pixels bright
    // in all three channels score high: white text near 255, grey 128, pure red 0.
    int brightest(double x0, double y0, double x1, double y1) const {
        int best = 0;
        for (int y = static_cast<int>(y0 * height); y < static_cast<int>(y1 * height); ++y)
            for (int x = static_cast<int>(x0 * width); x < static_cast<int>(x1 * width); ++x) {
                size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
                // Adding 0 promotes each byte to int, so std::min's initializer list holds a
                // single type.
                best = std::max(best, std::min({static_cast<unsigned char>(rgb[i]) + 0, static_cast<unsigned char>(rgb[i + 1]) + 0,
                                                static_cast<unsigned char>(rgb[i + 2]) + 0}));
            }
        return best;
    }
};

// Decodes the image to raw RGB. A size other than width × height × 3 records a failure and gives
// all-zero pixels, so reads stay in range.
Pixels pixelsOf(const fs::path& image, int width, int height) {
    auto raw = runCommand(ff + "-i '" + image.string() + "' -f rawvideo -pix_fmt rgb24 -");
    Pixels p;
    p.width = width;
    p.height = height;
    p.rgb = raw.value_or("");
    EXPECT_EQ(p.rgb.size(), static_cast<size_t>(width * height * 3));
    if (p.rgb.size() != static_cast<size_t>(width * height * 3)) p.rgb.assign(static_cast<size_t>(width * height * 3), 0);
    return p;
}

// True when each channel differs by at most tolerance, 12 by default.
bool near(std::array<int, 3> a, std::array<int, 3> b, int tolerance = 12) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(a[c] - b[c]) > tolerance) return false;
    return true;
}

} // namespace

TEST(RenderFrame, EveryLayerShowsInThePixels) {
    auto dir = fs::path(korvel::testing::freshFolder("render-layers"));
    auto grey = dir / "grey.mp4", blue = dir / "blue.mp4", mask = dir / "mask.mp4", logo = dir / "logo.png";
    const std::string x264 = " -c:v libx264 -preset veryfast -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 ";
    // 0x808080 is 128 in each channel, the grey checked below.
    make(ff + "-f lavfi -i color=c=0x808080:size=320x180:rate=30:duration=2" + x264 + "'" + grey.string() + "'");
    make(ff + "-f lavfi -i color=c=0x2040c0:size=320x180:rate=30:duration=2" + x264 + "'" + blue.string() + "'");
    // A person on the left half: white there, black on the right.
    make(ff + "-f lavfi -i color=c=black:size=320x180:rate=30:duration=2 -vf drawbox=x=0:y=0:w=160:h=180:color=white:t=fill" +
         x264 + "'" + mask.string() + "'");
    make(ff + "-f lavfi -i color=c=0xff0000:size=64x64 -frames:v 1 '" + logo.string() + "'");
    // Three assets: the grey clip as "a", the blue clip as "b", the red still as "logo".
    std::string src = R"({"a":{"path":")" + grey.string() + R"(","contentHash":")" + sha256sum(grey) + R"("},"b":{"path":")" +
                      blue.string() + R"(","contentHash":")" + sha256sum(blue) + R"("},"logo":{"path":")" + logo.string() +
                      R"(","contentHash":")" + sha256sum(logo) + R"("}})";
    Engine engine(dir / "cache");
    int shot = 0;
    // Each call writes a new numbered PNG. extra is JSON inserted right after the sources, used
    // for the mattes.
    auto draw = [&](const std::string& planJSON, int64_t atUs, const std::string& extra = "") {
        auto out = dir / ("frame-" + std::to_string(++shot) + ".png");
        JSONValue r = engine.ask("render.frame", R"({"plan":)" + planJSON + R"(,"sources":)" + src + extra +
                                                     R"(,"variant":"after","atUs":)" + std::to_string(atUs) +
                                                     R"(,"maxLongEdge":320,"outPath":")" + out.string() + "\"}");
        EXPECT_EQ(intOf(resultOf(r), "width"), 320) << r.canonical();
        return pixelsOf(out, 320, 180);
    };
    auto base = [] {
        Plan p;
        p.width = 320;
        p.height = 180;
        p.durationUs = 2'000'000;
        p.segments = {segment(0, 2'000'000, 0)};
        return p;
    };
    Plan plain = base();
    auto plainPixels = draw(plain.json(), 500'000);
    EXPECT_TRUE(near(plainPixels.at(0.5, 0.5), {128, 128, 128}));

    Plan graded = base();
    graded.colorStack = look;
    auto warm = draw(graded.json(), 500'000).at(0.5, 0.5);
    // The look must lift red above blue by more than 8 at the centre of a grey frame.
    EXPECT_GT(warm[0], warm[2] + 8) << "the warm look lifts red over blue";

    // A logo in the top-right corner, the rest untouched.
    std::string withLogo = plain.json();
    // 18 is the length of "videoOverlays":[]. The logo covers x 0.7 to 0.9 and y 0.1 to 0.4, so
    // (0.8, 0.25) is inside it and (0.3, 0.5) outside.
    withLogo.replace(withLogo.find(R"("videoOverlays":[])"), 18,
                     R"("videoOverlays":[{"id":"l","role":"logo","assetId":"logo","srcStartUs":0,"srcEndUs":2000000,"outStartUs":0,"outEndUs":2000000,"rect":{"x":0.7,"y":0.1,"w":0.2,"h":0.3},"opacity":1}])");
    auto logoPixels = draw(withLogo, 500'000);
    EXPECT_TRUE(near(logoPixels.at(0.8, 0.25), {255, 0, 0}, 20)) << logoPixels.at(0.8, 0.25)[0];
    EXPECT_TRUE(near(logoPixels.at(0.3, 0.5), {128, 128, 128}));

    // A caption in white over the grey.
    std::string captioned = plain.json();
    // 14 is the length of "textItems":[].
    captioned.replace(captioned.find(R"("textItems":[])"), 14,
                      R"("textItems":[{"id":"t","role":"caption","outStartUs":0,"outEndUs":2000000,"lines":[{"runs":[{"text":"HELLO","outStartUs":0,"outEndUs":2000000,"keyword":false}]}],"box":{"x":0.1,"y":0.6,"w":0.8,"h":0.3},"style":{"font":"inter","weight":800,"italic":false,"sizePct":12,"lineHeight":1.1,"letterSpacingEm":0,"color":"#ffffff","shadow":null},"activeWordHighlight":false,"highlight":null,"entrance":null}])");
    auto text = draw(captioned, 500'000);
    // The caption box, y 0.6 to 0.9, holds a near-white pixel; the upper band holds nothing
    // brighter than grey plus noise.
    EXPECT_GT(text.brightest(0.1, 0.6, 0.9, 0.9), 230);
    EXPECT_LT(text.brightest(0.1, 0.1, 0.9, 0.4), 140);

    // Half way through a smooth transition into the blue clip.
    Plan crossing = base();
    // Grey "a" plays for the first second and blue "b" for the second.
    crossing.segments = {segment(0, 1'000'000, 0, "a"), segment(0, 1'000'000, 1'000'000, "b")};
    std::string crossingJSON = crossing.json();
    // rfind picks the last transitionIn, the second segment's; 19 is the length of
    // "transitionIn":null.
    auto tail = crossingJSON.rfind(R"("transitionIn":null)");
    crossingJSON.replace(tail, 19, R"("transitionIn":{"style":"smooth","durationUs":400000})");
    // Red between 50 and 110 lies between the blue's 32 and the grey's 128, so both clips show at
    // 1.2 s; at 1.6 s the frame is the blue clip.
    auto mid = draw(crossingJSON, 1'200'000).at(0.5, 0.5);
    EXPECT_LT(mid[0], 110) << "some blue";
    EXPECT_GT(mid[0], 50) << "some grey";
    EXPECT_TRUE(near(draw(crossingJSON, 1'600'000).at(0.5, 0.5), {32, 64, 192}, 14));

    // A stored matte keeps the person and puts a red fill behind.
    std::string matted = plain.json();
    // 17 is the length of "background":null. The matte key "m" is resolved through the mattes map
    // sent with the request.
    matted.replace(matted.find(R"("background":null)"), 17,
                   R"("background":{"fill":{"type":"solid","color":"#ff0000"},"matteKey":"m","outStartUs":0,"outEndUs":2000000})");
    auto matte = draw(matted, 500'000, R"(,"mattes":{"m":{"assetId":"a","path":")" + mask.string() + "\"}}");
    // The mask is white on the left half: the grey stays there, and the red fill shows on the
    // right.
    EXPECT_TRUE(near(matte.at(0.25, 0.5), {128, 128, 128}, 16)) << matte.at(0.25, 0.5)[0];
    EXPECT_TRUE(near(matte.at(0.75, 0.5), {255, 0, 0}, 24)) << matte.at(0.75, 0.5)[0];

    // A photo cut out by its mask keeps its subject while it dissolves into
    // the next clip: red on the left, the green fill on the right.
    std::string photoOut = crossingJSON;
    // 13 is the length of "assetId":"a". Segments come first in the plan text, so this is the
    // first segment, which becomes the red still.
    photoOut.replace(photoOut.find(R"("assetId":"a")"), 13, R"("assetId":"logo")");
    photoOut.replace(photoOut.find(R"("background":null)"), 17,
                     R"("background":{"fill":{"type":"solid","color":"#00ff00"},"matteKey":"m","outStartUs":0,"outEndUs":2000000})");
    const std::string ofThePhoto = R"(,"mattes":{"m":{"assetId":"logo","path":")" + mask.string() + "\"}}";
    auto leaving = draw(photoOut, 1'100'000, ofThePhoto);
    // At 1.1 s, during the dissolve, the masked left stays mostly red and the right mostly the
    // green fill.
    EXPECT_GT(leaving.at(0.25, 0.5)[0], leaving.at(0.25, 0.5)[1] + 40) << leaving.at(0.25, 0.5)[1];
    EXPECT_GT(leaving.at(0.75, 0.5)[1], leaving.at(0.75, 0.5)[0] + 40) << leaving.at(0.75, 0.5)[0];

    // A mask is made of a video: on a photo's overlay it is refused, not drawn.
    std::string logoMasked = withLogo;
    // 13 is the length of "opacity":1}], the end of the logo overlay, which gets the matte key.
    logoMasked.replace(logoMasked.find(R"("opacity":1}])"), 13, R"("opacity":1,"matteKey":"m"}])");
    EXPECT_EQ(errorOf(engine.ask("render.frame", R"({"plan":)" + logoMasked + R"(,"sources":)" + src + ofThePhoto +
                                                     R"(,"variant":"after","atUs":0,"maxLongEdge":320,"outPath":")" +
                                                     (dir / "refused.png").string() + "\"}")),
              (std::pair<int64_t, std::string>{-32602, "The stored mask m can't cut out asset logo, a still picture."}));
    // The refusal writes no picture.
    EXPECT_FALSE(fs::exists(dir / "refused.png"));
}

// Each bad colour value, look name and sound level answers its sentence, and
// the same on every road: the plan is checked before its sources are
// resolved, by a list of windows, a window copied as it stands and the audio
// track as by a frame.
TEST(RenderFrame, BadGradesAndLevelsAnswerAlikeOnEveryRoad) {
    auto dir = fs::path(korvel::testing::freshFolder("render-bad-grades"));
    Engine engine(dir / "cache");
    // A 2-second plan over the clip with the given colour stack and audio tracks.
    auto graded = [](const std::string& stack, const std::string& tracks = "[]") {
        Plan p;
        p.durationUs = 2'000'000;
        p.segments = {segment(0, 2'000'000, 0)};
        p.colorStack = stack;
        p.tracks = tracks;
        return p;
    };
    // sources defaults to the clip; one case sends "{}" to show that the plan is checked before
    // sources are looked up.
    auto frame = [&](const Plan& p, const std::string& src = clipSources()) {
        return R"({"plan":)" + p.json() + R"(,"sources":)" + src + R"(,"variant":"after","atUs":0,"maxLongEdge":64,)"
               R"("outPath":")" + (dir / "f.png").string() + "\"}";
    };
    auto audio = [&](const Plan& p) {
        // 64 'b's form a well-formed key, and 15 is the length of "track":"video", swapped so the
        // window asked for is the sound.
        std::string params = segmentParams(p, std::string(64, 'b'), 0, 2'000'000, dir / "s.m4a");
        return params.replace(params.find(R"("track":"video")"), 15, R"("track":"audio")");
    };
    auto correct = [](const std::string& adjustments) {
        return R"([{"kind":"correct","adjustments":)" + adjustments + "}]";
    };
    // A gain of 1e300 dB on the voice track.
    const std::string loud = R"([{"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":0,)"
                             R"("srcEndUs":2000000,"outStartUs":0,"outEndUs":2000000,"speed":1.0,)"
                             R"("gain":[{"outUs":0,"gainDb":1e300}],"isolation":null}])";
    using Answer = std::pair<int64_t, std::string>;
    // Expected answer for a request that succeeds; the loop maps any response without an error to
    // it, since errorOf would return code 0 with another message.
    const Answer drawn{0, "no error"};
    struct Case {
        std::string method, params;
        Answer answer;
    } cases[] = {
        {"render.frame", frame(graded(R"([{"kind":"look","look":"noir","strength":1}])")), {-32602, "The look noir does not exist."}},
        {"render.frame", frame(graded(R"([{"kind":"look","look":"Warm_Cinema","strength":1,"outStartUs":9000000}])")),
         {-32602, "The look Warm_Cinema does not exist."}},
        {"render.frame", frame(graded(correct(R"({"blur":1})"))), {-32602, "The color adjustment blur does not exist."}},
        {"render.frame", frame(graded(correct(R"({"zeta":1,"CIColorControls.inputBrightness":1})"))),
         {-32602, "The color adjustment CIColorControls.inputBrightness does not exist."}},
        {"render.frame", frame(graded(correct(R"({"CIToneCurve.inputPoint1.x":1})"))),
         {-32602, "The color adjustment CIToneCurve.inputPoint1.x does not exist."}},
        {"render.frame", frame(graded(correct(R"({"CIToneCurve.inputPoint1.0.1":1})"))),
         {-32602, "The color adjustment CIToneCurve.inputPoint1.0.1 does not exist."}},
        {"render.frame", frame(graded(correct(R"({"CIVibrance.inputAmount.99999999999999999999":1})"))),
         {-32602, "The color adjustment CIVibrance.inputAmount.99999999999999999999 does not exist."}},
        {"render.frame", frame(graded(correct(R"({"whiteGainRed":1.1,"whiteGainBlue":1})"))),
         {-32602, "A white balance needs a gain for red, green and blue."}},
        {"render.frame", frame(graded(correct(R"({"whiteGainRed":1.1,"nope":1})"))),
         {-32602, "The color adjustment nope does not exist."}},
        // The first bad step of the stack speaks.
        {"render.frame",
         frame(graded(R"([{"kind":"look","look":"cool_film","strength":1},{"kind":"correct","adjustments":{"whiteGainRed":1}},)"
                      R"({"kind":"look","look":"sepia","strength":1}])")),
         {-32602, "A white balance needs a gain for red, green and blue."}},
        // The plan is checked before its sources are resolved.
        {"render.frame", frame(graded(R"([{"kind":"look","look":"noir","strength":1}])"), "{}"),
         {-32602, "The look noir does not exist."}},
        {"render.frame", frame(graded(correct(R"({"CIVibrance.inputImage":1,"CIToneCurve.inputPoint2":0.5})"))), drawn},
        // A level out of range is refused by a frame as by the sound; the grades come first.
        {"render.frame", frame(graded("[]", loud)), {-32602, "Audio track v has a gain out of range."}},
        {"render.segment", audio(graded("[]", loud)), {-32602, "Audio track v has a gain out of range."}},
        {"render.segment", audio(graded(R"([{"kind":"look","look":"noir","strength":1}])", loud)),
         {-32602, "The look noir does not exist."}},
        // Listing the windows reads the grades too.
        {"render.segments",
         R"({"plan":)" + graded(R"([{"kind":"look","look":"noir","strength":1,"outStartUs":1000000}])").json() +
             R"(,"sources":)" + clipSources() + R"(,"variant":"after"})",
         {-32602, "The look noir does not exist."}},
        {"render.segments", R"({"plan":)" + graded(correct(R"({"blur":1})")).json() + R"(,"sources":)" + clipSources() +
                                R"(,"variant":"before"})",
         {-32602, "The color adjustment blur does not exist."}},
    };
    for (const Case& c : cases) {
        JSONValue r = engine.ask(c.method, c.params);
        // A failed request compares as {code, message}; a successful one compares as drawn.
        EXPECT_EQ(r.member("error") ? errorOf(r) : drawn, c.answer) << c.params;
    }
    // A window copied as it stands draws nothing, and yet its plan is the plan.
    Plan late;
    // The look starts at 2 s, after the window asked for below, yet its unknown name is still
    // refused, and nothing is written.
    late.colorStack = R"([{"kind":"look","look":"noir","strength":1,"outStartUs":2000000}])";
    EXPECT_EQ(errorOf(engine.ask("render.segment", segmentParams(late, std::string(64, 'c'), 0, 2'000'000, dir / "w0.mp4"))),
              (Answer{-32602, "The look noir does not exist."}));
    EXPECT_FALSE(fs::exists(dir / "w0.mp4"));
}
