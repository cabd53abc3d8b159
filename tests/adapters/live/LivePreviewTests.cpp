// render.live through the in-process engine: the answer and its shelf
// names, sizes, sound choices, frames equal to render.frame's, and the same
// answers as the real process gives over pipes.

#include "korvel-engine/EngineABI.h"
#include "korvel-engine/EngineAssembly.hpp"
#include "korvel-engine/InProcessEngine.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"
#include "tests/blackbox/EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// Builds one segment of asset "a" at speed 1, with a single centred keyframe at scale 1; the
// output end is outStart plus the source span, so segment(0, 2'000'000, 0) gives outEndUs 2000000.
std::string segment(int64_t srcStart, int64_t srcEnd, int64_t outStart) {
    return R"({"assetId":"a","srcStartUs":)" + std::to_string(srcStart) + R"(,"srcEndUs":)" + std::to_string(srcEnd) +
           R"(,"outStartUs":)" + std::to_string(outStart) + R"(,"outEndUs":)" +
           std::to_string(outStart + srcEnd - srcStart) +
           R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null})";
}

// One voice track that plays the named asset from 0 to durationUs in both source and output time.
// With "b", an asset absent from sources, the plan has sound that render.live can only take from
// audioPath; with "a", it plays the source's own sound unchanged.
std::string voiceTrack(const std::string& asset, int64_t durationUs) {
    return R"([{"id":"v","role":"voice","assetId":")" + asset + R"(","generated":null,"srcStartUs":0,"srcEndUs":)" +
           std::to_string(durationUs) + R"(,"outStartUs":0,"outEndUs":)" + std::to_string(durationUs) +
           R"(,"speed":1.0,"gain":[],"isolation":null}])";
}

// A 320x240 canvas at 30 fps. When no segments are given, one segment covers the whole duration
// from the source's start, so plan(2'000'000) asks for 60 frames.
std::string plan(int64_t durationUs, const std::string& tracks = "[]", std::string segments = "") {
    if (segments.empty()) segments = segment(0, durationUs, 0);
    return R"({"version":1,"canvas":{"format":"horizontal","width":320,"height":240,"fps":{"num":30,"den":1}},"segments":[)" +
           segments + R"(],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,"audioMix":{"tracks":)" +
           tracks + R"(,"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
           std::to_string(durationUs) + "}";
}

// Maps asset "a" to the file and the sha256 of its bytes, computed by the test support.
std::string sourcesOf(const fs::path& file) {
    return R"({"a":{"path":")" + file.string() + R"(","contentHash":")" + korvel::testing::sha256sum(file) + R"("}})";
}

// Kept in a static so the fixture is hashed once per test program, not once per call.
std::string sources() {
    static const std::string s = sourcesOf(MediaFixtures::path("h264.mp4"));
    return s;
}

// extra goes in just before the closing brace, so it must start with a comma, as in
// R"(,"maxLongEdge":160)".
std::string liveParams(const std::string& planJSON, const std::string& extra = "") {
    return R"({"plan":)" + planJSON + R"(,"sources":)" + sources() + extra + "}";
}

// Each instance gets a fresh folder with its own cache and models directories, so live names and
// shelves never carry over between tests.
struct Engine_ {
    std::unique_ptr<InProcessEngine> engine;
    Engine_() {
        fs::path root = korvel::testing::freshFolder("live-engine");
        engine = EngineAssembly::inProcess(root / "cache", root / "models", EngineSpeech::standard());
    }
    JSONValue live(const std::string& params) { return engine->call("render.live", JSONValue::parsing(params)); }
    // Returns the thrown failure. When the call succeeds, it records a test failure and returns
    // code 0 with an empty message, so the caller's comparison fails too.
    InProcessEngine::Failure failure(const std::string& params) {
        try {
            live(params);
        } catch (const InProcessEngine::Failure& f) {
            return f;
        }
        ADD_FAILURE() << "no failure for " << params;
        return {0, ""};
    }
};

// Missing or mistyped members come back as -1 or an empty string, so a bad answer fails an EXPECT
// rather than crashing the test.
int64_t intOf(const JSONValue& v, const char* key) { return v.member(key) ? v.member(key)->intValue().value_or(-1) : -1; }
std::string textOf(const JSONValue& v, const char* key) {
    return v.member(key) ? v.member(key)->stringValue().value_or("") : "";
}

} // namespace

TEST(RenderLive, AnswersTheShelfNameAndTheCompositionsFacts) {
    Engine_ e;
    JSONValue first = e.live(liveParams(plan(2'000'000)));
    EXPECT_EQ(textOf(first, "id"), "live_1");
    EXPECT_EQ(intOf(first, "durationUs"), 2'000'000);
    // 2 s at 30 fps is 60 frames.
    EXPECT_EQ(intOf(first, "frameCount"), 60);
    EXPECT_EQ(intOf(first, "width"), 320);
    EXPECT_EQ(intOf(first, "height"), 240);
    EXPECT_EQ(textOf(first, "structure").size(), 64u);

    // A failure uses up no name.
    EXPECT_EQ(e.failure(liveParams(plan(1'000'000, voiceTrack("b", 1'000'000)))),
              InProcessEngine::Failure(-32602, "This plan has sound, so a live preview needs the mix file in audioPath."));
    // A plan that is not an object is refused as invalid params before anything else is read.
    EXPECT_EQ(e.failure(R"({"plan":7})").code, -32602);

    // A long edge of 160 halves the 320x240 canvas, and the aspect ratio is kept, so the result is
    // 160x120.
    JSONValue small = e.live(liveParams(plan(2'000'000), R"(,"maxLongEdge":160)"));
    // Both failures above came between the two calls, and this is still live_2.
    EXPECT_EQ(textOf(small, "id"), "live_2");
    EXPECT_EQ(intOf(small, "width"), 160);
    EXPECT_EQ(intOf(small, "height"), 120);
    // The size alone changes the structure; the same params, as in live_3, give the same structure
    // again.
    EXPECT_NE(textOf(small, "structure"), textOf(first, "structure"));
    JSONValue third = e.live(liveParams(plan(2'000'000)));
    EXPECT_EQ(textOf(third, "id"), "live_3");
    EXPECT_EQ(textOf(third, "structure"), textOf(first, "structure"));

    // The test expects live_1 to be gone from the shelf here, while live_2 and live_3 are still
    // held.
    EXPECT_EQ(e.engine->liveVideo("live_1"), std::nullopt);
    auto video = e.engine->liveVideo("live_2");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->width, 160);
    EXPECT_EQ(video->frameCount, 60);
    EXPECT_EQ(video->structure, textOf(small, "structure"));
    // A video is handed out once: a second request for live_2 finds nothing.
    EXPECT_EQ(e.engine->liveVideo("live_2"), std::nullopt);
    EXPECT_TRUE(e.engine->liveVideo("live_3"));

    // A bound smaller than the canvas's short side still leaves a pixel on
    // it, as a frame does, and the long side never passes the bound.
    JSONValue tiny = e.live(liveParams(plan(2'000'000), R"(,"maxLongEdge":1)"));
    // The short side would be 0.75 pixels, and it is kept at one pixel, so the answer is 1x1.
    EXPECT_EQ(intOf(tiny, "width"), 1);
    EXPECT_EQ(intOf(tiny, "height"), 1);
    auto drawn = e.engine->liveVideo(textOf(tiny, "id"));
    ASSERT_TRUE(drawn);
    const Picture picture = drawn->frame(0);
    EXPECT_EQ(picture.width, 1);
    EXPECT_EQ(picture.height, 1);
}

// A canvas the renders refuse is refused before the plan's sound and sources
// are looked at, after the params' own faults.
TEST(RenderLive, ACanvasRefusalKeepsItsPlaceAmongOtherFaults) {
    Engine_ e;
    // Replaces the 11 characters "width":320 with "width":1, which gives a canvas the renders
    // refuse.
    auto narrow = [](std::string planJSON) { return planJSON.replace(planJSON.find("\"width\":320"), 11, "\"width\":1"); };
    const InProcessEngine::Failure canvas(-32602, "The canvas must be 2 to 8192 pixels on each side.");
    const std::string missing = R"({"a":{"path":"/nowhere/gone.mp4","contentHash":")" + std::string(64, '0') + R"("}})";
    // This plan also has sound and no audioPath, and still gets the canvas refusal, so the canvas
    // is checked before the sound.
    EXPECT_EQ(e.failure(liveParams(narrow(plan(1'000'000, voiceTrack("b", 1'000'000))))), canvas);
    // The source path does not exist, and still the canvas is what is refused.
    EXPECT_EQ(e.failure(R"({"plan":)" + narrow(plan(1'000'000)) + R"(,"sources":)" + missing + "}"), canvas);
    // A mistyped maxLongEdge is a fault of the params, found before the canvas, so it gets its own
    // -32602 and not the canvas sentence.
    const auto mistyped = e.failure(liveParams(narrow(plan(1'000'000)), R"(,"maxLongEdge":"big")"));
    EXPECT_EQ(mistyped.code, -32602);
    EXPECT_NE(mistyped, canvas);
}

TEST(RenderLive, SoundIsTheMixFileOrNothing) {
    Engine_ e;
    fs::path tone = MediaFixtures::path("tone.wav");
    const std::string silent = textOf(e.live(liveParams(plan(1'000'000))), "structure");
    const std::string voiced = plan(1'000'000, voiceTrack("b", 1'000'000));
    // With sound false, the audioPath is ignored and the structure matches the silent plan's.
    EXPECT_EQ(textOf(e.live(liveParams(voiced, R"(,"sound":false,"audioPath":")" + tone.string() + "\"")), "structure"),
              silent);
    JSONValue mixed = e.live(liveParams(voiced, R"(,"audioPath":")" + tone.string() + "\""));
    EXPECT_NE(textOf(mixed, "structure"), silent);
    auto video = e.engine->liveVideo(textOf(mixed, "id"));
    ASSERT_TRUE(video && video->asset->sound);
    // The mix file becomes the sound, and its expected duration, TickTime{30000, 30000}, matches
    // the 1'000'000 µs plan.
    EXPECT_EQ(video->asset->sound->asset, tone);
    EXPECT_EQ(video->asset->sound->duration, (TickTime{30000, 30000}));
    // The source's own sound when the plan plays it untouched; the mix file is ignored.
    JSONValue copied = e.live(liveParams(plan(2'000'000, voiceTrack("a", 2'000'000)), R"(,"audioPath":")" + tone.string() + "\""));
    auto source = e.engine->liveVideo(textOf(copied, "id"));
    ASSERT_TRUE(source && source->asset->sound);
    EXPECT_EQ(source->asset->sound->asset, MediaFixtures::path("h264.mp4"));
    EXPECT_TRUE(source->asset->sound->copied);
    // A mix that does not last as long as the picture is refused by the feed.
    EXPECT_EQ(e.failure(liveParams(plan(2'000'000, voiceTrack("b", 2'000'000)), R"(,"audioPath":")" + tone.string() + "\""))
                  .code,
              -32602);
}

TEST(RenderLive, ACopiedSoundNamesTheSourcesOwnSoundTrack) {
    Engine_ e;
    const fs::path folder = korvel::testing::freshFolder("live-sound-track");
    const fs::path pictureFirst = MediaFixtures::path("h264.mp4");
    const fs::path soundFirst = folder / "sound-first.mp4";
    // Remuxes the fixture with the audio stream mapped first, so the sound track's number differs
    // from the original's.
    ASSERT_TRUE(korvel::testing::runCommand("ffmpeg -nostdin -v error -y -i '" + pictureFirst.string() +
                                            "' -map 0:a -map 0:v -c copy '" + soundFirst.string() + "'"));
    // The movie's own numbers for the tracks, read by a tool that is not ours.
    auto soundTrackOf = [](const fs::path& file) {
        auto out = korvel::testing::runCommand("ffprobe -v error -select_streams a:0 -show_entries stream=id -of csv=p=0 '" +
                                               file.string() + "'");
        // ffprobe prints the stream id in hexadecimal, so it is parsed in base 16; a failed
        // command gives -1, which fails the ASSERT below.
        return out ? static_cast<int32_t>(std::stol(*out, nullptr, 16)) : -1;
    };
    const struct {
        fs::path file;
        int32_t track;
    } cases[] = {{pictureFirst, 2}, {soundFirst, 1}};
    for (const auto& c : cases) {
        ASSERT_EQ(soundTrackOf(c.file), c.track) << c.file;
        const std::string params = R"({"plan":)" + plan(2'000'000, voiceTrack("a", 2'000'000)) + R"(,"sources":)" +
                                   sourcesOf(c.file) + "}";
        auto video = e.engine->liveVideo(textOf(e.live(params), "id"));
        ASSERT_TRUE(video && video->asset->sound) << c.file;
        EXPECT_TRUE(video->asset->sound->copied) << c.file;
        EXPECT_EQ(video->asset->sound->track, c.track) << c.file;
    }
}

TEST(RenderLive, AFramePulledLiveEqualsRenderFrame) {
    Engine_ e;
    auto video = e.engine->liveVideo(textOf(e.live(liveParams(plan(2'000'000))), "id"));
    ASSERT_TRUE(video);
    fs::path out = fs::path(korvel::testing::freshFolder("live-frame")) / "frame.png";
    // A still at 500000 µs, fitted to a long edge of 320 and written as a PNG, to compare against
    // the live frame.
    e.engine->call("render.frame", JSONValue::parsing(R"({"plan":)" + plan(2'000'000) + R"(,"sources":)" + sources() +
                                                      R"(,"variant":"after","atUs":500000,"maxLongEdge":320,"outPath":")" +
                                                      out.string() + "\"}"));
    // Decoded to raw rgb24 bytes, the same layout as Picture's pixels, so the two can be compared
    // byte by byte.
    auto raw = korvel::testing::runCommand("ffmpeg -nostdin -v error -i '" + out.string() +
                                           "' -f rawvideo -pix_fmt rgb24 -");
    ASSERT_TRUE(raw);
    TickTime start = video->frameStart(0.5);
    // 0.5 s at 30 fps starts frame 15, which is the frame compared below.
    EXPECT_EQ(start, (TickTime{15000, 30000}));
    Picture frame = video->frame(15);
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 240);
    // 320 × 240 × 3 = 230400 bytes on both sides.
    ASSERT_EQ(frame.pixels.size(), raw->size());
    size_t differing = 0;
    int largest = 0;
    for (size_t i = 0; i < raw->size(); ++i) {
        int d = std::abs(int(frame.pixels[i]) - int(uint8_t((*raw)[i])));
        differing += d != 0;
        largest = std::max(largest, d);
    }
    // Every byte must match; only the largest difference is reported, to help a reader see how far
    // off a mismatch is.
    EXPECT_EQ(differing, 0u) << "largest difference " << largest;
    // Only frame 15 has been drawn so far; frameStart does not draw.
    EXPECT_EQ(video->drawn().frames, 1);
    // A 320x240 frame fitted into a 160x160 box keeps its aspect ratio: 160x120.
    Picture still = video->still(0.51, 160, 160);
    EXPECT_EQ(still.width, 160);
    EXPECT_EQ(still.height, 120);
}

TEST(RenderLive, AFrameOutsideTheLiveVideoIsRefusedByName) {
    Engine_ e;
    auto video = e.engine->liveVideo(textOf(e.live(liveParams(plan(2'000'000))), "id"));
    ASSERT_TRUE(video);
    ASSERT_EQ(video->frameCount, 60);
    // The code and sentence of the refusal; empty when the frame is drawn.
    const auto refusal = [](const LiveVideo& v, int64_t index) -> std::string {
        try {
            v.frame(index);
        } catch (const EngineFailure& f) {
            return std::to_string(f.code) + " " + f.message;
        }
        return "";
    };
    const struct {
        int64_t index;
        std::string refused;
    } cases[] = {
        {0, ""},
        {59, ""},
        {-1, "-32602 Frame -1 is outside the live video's 60 frames."},
        {60, "-32602 Frame 60 is outside the live video's 60 frames."},
        {INT64_MIN, "-32602 Frame -9223372036854775808 is outside the live video's 60 frames."},
        {INT64_MAX, "-32602 Frame 9223372036854775807 is outside the live video's 60 frames."},
    };
    // Index 0 and index 59 are the edges of the 60 frames; -1, 60 and both int64 limits fall
    // outside and are named in full in the message.
    for (const auto& c : cases) EXPECT_EQ(refusal(*video, c.index), c.refused) << c.index;
    // Only the two frames inside the range were drawn; refused indices add nothing to the count.
    EXPECT_EQ(video->drawn().frames, 2);
    // A handle that holds no composition has no frames to give.
    EXPECT_EQ(refusal(LiveVideo{}, 0), "-32602 Frame 0 is outside the live video's 0 frames.");
}

// Containers without a movie box play live from the same source model.
TEST(RenderLive, EveryContainerPlaysLiveAsRenderFrameShowsIt) {
    Engine_ e;
    const fs::path folder = korvel::testing::freshFolder("live-containers");
    const std::pair<const char*, const char*> containers[] = {
        {"h264.mkv", "-c:v libx264 -preset veryfast"},
        {"h264.ts", "-c:v libx264 -preset veryfast"},
        {"vp9.webm", "-c:v libvpx-vp9 -b:v 500k"},
        {"theora.ogg", "-c:v libtheora -q:v 7"},
    };
    for (const auto& [name, encode] : containers) {
        const fs::path file = folder / name;
        // Makes a 2 s, 320x240, 30 fps test picture in each container, so the plan's 2'000'000 µs
        // duration fits every file.
        ASSERT_TRUE(korvel::testing::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=2 "
                                                "-pix_fmt yuv420p " + std::string(encode) + " '" + file.string() + "'"))
            << name;
        // Left without its closing brace, so render.live closes it as it is, and render.frame
        // appends its own fields first.
        const std::string params = R"({"plan":)" + plan(2'000'000) + R"(,"sources":)" + sourcesOf(file);
        auto video = e.engine->liveVideo(textOf(e.live(params + "}"), "id"));
        ASSERT_TRUE(video) << name;
        const fs::path out = folder / "frame.png";
        e.engine->call("render.frame", JSONValue::parsing(params + R"(,"variant":"after","atUs":500000,"maxLongEdge":320,)"
                                                                   R"("outPath":")" + out.string() + "\"}"));
        auto raw = korvel::testing::runCommand("ffmpeg -nostdin -v error -i '" + out.string() + "' -f rawvideo -pix_fmt rgb24 -");
        ASSERT_TRUE(raw) << name;
        Picture frame = video->frame(15);
        ASSERT_EQ(frame.pixels.size(), raw->size()) << name;
        // raw holds chars, so each one is cast to uint8_t before it is compared with the picture's
        // bytes.
        EXPECT_TRUE(std::equal(frame.pixels.begin(), frame.pixels.end(), raw->begin(),
                               [](uint8_t a, char b) { return a == uint8_t(b); }))
            << name;
    }
}

TEST(RenderLive, TheSameRequestIsAnsweredAlikeInProcessAndOverPipes) {
    Engine_ e;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> lines;
    // The in-process engine answers on its own thread through this callback; the mutex and
    // condition let the test wait for each line.
    e.engine->onLine([&](std::string_view line) {
        std::lock_guard g(lock);
        lines.emplace_back(line);
        arrived.notify_all();
    });
    korvel::testing::EngineProcess child({"--cache-dir", korvel::testing::freshFolder("live-pipes")});
    const std::string probe =
        R"({"id":1,"jsonrpc":"2.0","method":"asset.probe","params":{"path":")" + MediaFixtures::path("h264.mp4").string() + "\"}}";
    // The separate process answers this with -32601, so render.live is a method of the in-process
    // engine only.
    const std::string unknown = R"({"id":2,"jsonrpc":"2.0","method":"render.live","params":{}})";
    for (const auto& line : {probe, unknown}) {
        child.sendLine(line);
        auto piped = child.readLine();
        ASSERT_TRUE(piped);
        std::unique_lock g(lock);
        // The count is taken before sending, so the wait below looks only for this request's
        // answer.
        size_t before = lines.size();
        g.unlock();
        e.engine->send(line);
        g.lock();
        ASSERT_TRUE(arrived.wait_for(g, std::chrono::seconds(20), [&] { return lines.size() > before; }));
        // readLine drops the newline that the in-process engine keeps at the end of each line.
        if (line == probe) EXPECT_EQ(lines.back(), *piped + "\n");
        else EXPECT_EQ(JSONValue::parsing(*piped).member("error")->member("code")->intValue(), -32601);
    }
}

TEST(EngineABI, RawLinesInAndOut) {
    struct Seen {
        std::mutex lock;
        std::condition_variable arrived;
        std::vector<std::string> lines;
    } seen;
    fs::path root = korvel::testing::freshFolder("live-abi");
    korvel_engine* engine = korvel_engine_open((root / "cache").c_str(), (root / "models").c_str());
    ASSERT_NE(engine, nullptr);
    korvel_engine_on_line(
        engine,
        [](void* context, const char* line, size_t length) {
            // The context is the &seen given at registration, and the callback reaches its lock
            // and lines through it.
            auto* s = static_cast<Seen*>(context);
            std::lock_guard g(s->lock);
            s->lines.emplace_back(line, length);
            s->arrived.notify_all();
        },
        &seen);
    // A plan that is not an object, sent as a raw line, comes back as an invalid-params answer
    // with the same id.
    const std::string line = R"({"id":5,"jsonrpc":"2.0","method":"render.live","params":{"plan":1}})";
    EXPECT_EQ(korvel_engine_send(engine, line.data(), line.size()), 0);
    {
        std::unique_lock g(seen.lock);
        ASSERT_TRUE(seen.arrived.wait_for(g, std::chrono::seconds(20), [&] { return !seen.lines.empty(); }));
        JSONValue answer = JSONValue::parsing(seen.lines[0]);
        EXPECT_EQ(answer.member("id")->intValue(), 5);
        EXPECT_EQ(answer.member("error")->member("code")->intValue(), -32602);
        // Lines over the ABI end in a newline, as they do over the pipes.
        EXPECT_EQ(seen.lines[0].back(), '\n');
    }
    EXPECT_EQ(korvel_engine_stop(engine), 1);
    korvel_engine_close(engine);
}

TEST(EngineAssembly, TwoInProcessEnginesHaveTheirOwnShelves) {
    fs::path root = korvel::testing::freshFolder("live-two");
    // Each engine has its own cache folder, and both share one models folder.
    auto one = EngineAssembly::inProcess(root / "1", root / "m", EngineSpeech::standard());
    auto two = EngineAssembly::inProcess(root / "2", root / "m", EngineSpeech::standard());
    EXPECT_NE(one->videos(), two->videos());
    auto answer = one->call("render.live", JSONValue::parsing(liveParams(plan(1'000'000))));
    // Names are counted per engine, so the first live video of engine one is live_1, and engine
    // two finds nothing under that name.
    EXPECT_EQ(answer.member("id")->stringValue(), "live_1");
    EXPECT_EQ(two->liveVideo("live_1"), std::nullopt);
    EXPECT_TRUE(one->liveVideo("live_1"));
}
