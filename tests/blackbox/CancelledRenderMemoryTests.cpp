// Resident memory of the real engine: renders cancelled shortly after they
// start, as an editor cancels a preview window each time the user moves a
// clip, leave it where warming up left it; overlays add about their own size.

#include "EngineProcess.hpp"
#include "tests/support/DecoderThreads.hpp"
#include "tests/support/ProcStatus.hpp"
#include "tests/support/Shell.hpp"
#include "tests/support/ThreadTimes.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
using korvel::testing::statusKB;
namespace fs = std::filesystem;

namespace {

int64_t residentKB(int pid) { return statusKB(pid, "VmRSS"); }

// How a request is cancelled: after its first progress line, or right after
// it is sent (requests that may answer before any progress).
enum class Cancel { afterProgress, atOnce };

struct Case {
    const char* method;
    Cancel cancel;
    std::function<std::string(int round)> params;
};

// Sends a request and cancels it; it answers -32800, or its result when it
// finished before the cancel landed. After progress, the cancel waits for a
// line with at least `doneAtLeast` done.
void askAndCancel(EngineProcess& engine, int64_t asked, const char* method, const std::string& params, Cancel how,
                  int64_t doneAtLeast = 0) {
    engine.sendLine(EngineProcess::request(asked, method, params));
    const std::string cancel = R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":)" + std::to_string(asked) + "}}";
    if (how == Cancel::atOnce) engine.sendLine(cancel);
    bool cancelled = how == Cancel::atOnce;
    for (;;) {
        auto line = engine.readJSON(std::chrono::seconds(120));
        ASSERT_TRUE(line) << method << " never answered: " << engine.stderrText();
        const JSONValue* lineId = line->member("id");
        if (lineId && lineId->intValue() == asked) {
            if (const JSONValue* error = line->member("error")) {
                EXPECT_EQ(error->member("code")->intValue().value_or(0), -32800) << method << " " << line->canonical();
            }
            return;
        }
        const JSONValue* progress = line->member("params");
        const JSONValue* done = progress ? progress->member("done") : nullptr;
        if (!cancelled && line->member("method") && done && done->intValue().value_or(0) >= doneAtLeast) {
            engine.sendLine(cancel);
            cancelled = true;
        }
    }
}

// Resident memory once the engine is at rest: no thread has run for longer
// than the moment after a render ends when the heap's freed pages go back
// (FrameMemory's settle, half a second), so an ended request has given back
// what it frees, however long a busy machine made it wind down.
int64_t settledKB(int pid) {
    EXPECT_TRUE(korvel::testing::waitUntilQuiet(pid, std::chrono::milliseconds(1000))) << "the engine never came to rest";
    return residentKB(pid);
}

} // namespace

TEST(CancelledRenders, GiveBackWhatTheyHeld) {
    const fs::path folder = korvel::testing::freshFolder("cancelled-memory");
    const fs::path clip = folder / "clip.mp4", mix = folder / "mix.wav";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=4 -f lavfi -i "
                           "sine=frequency=440:duration=4 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 -c:a aac "
                           "-shortest '" + clip.string() + "'"));
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=4 -ac 2 -c:a pcm_f32le '" +
                           mix.string() + "'"));
    const std::string hash = sha256sum(clip);
    const std::string sources = R"({"a":{"path":")" + clip.string() + R"(","contentHash":")" + hash + R"("}})";
    // A 1080p canvas with a look: every frame in flight is canvas-sized.
    const std::string plan =
        R"({"version":1,"canvas":{"format":"horizontal","width":1920,"height":1080,"fps":{"num":30,"den":1}},)"
        R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":4000000,"outStartUs":0,"outEndUs":4000000,"speed":1.0,)"
        R"("transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],)"
        R"("videoOverlays":[],"textItems":[],"colorStack":[{"kind":"look","look":"warm_cinema","strength":1.0}],)"
        R"("background":null,"audioMix":{"tracks":[{"id":"v","role":"voice","assetId":"a","generated":null,)"
        R"("srcStartUs":0,"srcEndUs":4000000,"outStartUs":0,"outEndUs":4000000,"speed":1.0,"gain":[],"isolation":null}],)"
        R"("targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":4000000})";
    const std::string out = (folder / "out").string();
    auto key = [](int round) {
        std::string k = std::to_string(round);
        return std::string(64 - k.size(), 'a') + k;
    };
    const std::vector<Case> cases = {
        {"render.segment", Cancel::afterProgress,
         [&](int round) {
             return R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after","key":")" + key(round) +
                    R"(","track":"video","outStartUs":0,"outEndUs":2000000,"outPath":")" + out + R"(.mp4"})";
         }},
        {"render.export", Cancel::afterProgress,
         [&](int) {
             return R"({"plan":)" + plan + R"(,"sources":)" + sources +
                    R"(,"codec":"h264","videoBitrate":3000000,"outPath":")" + out + R"(-export.mp4","audioPath":")" +
                    mix.string() + R"("})";
         }},
        {"render.frame", Cancel::atOnce,
         [&](int round) {
             return R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after","atUs":)" +
                    std::to_string(100000 + 33333 * round) + R"(,"maxLongEdge":1920,"outPath":")" + out + R"(.png"})";
         }},
        {"audio.mix", Cancel::afterProgress,
         [&](int) { return R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"outPath":")" + out + R"(.m4a"})"; }},
        {"analysis.run", Cancel::atOnce,
         [&](int round) {
             return R"({"assetId":"a)" + std::to_string(round) + R"(","source":{"path":")" + clip.string() +
                    R"(","contentHash":")" + hash + R"("},"kind":"scenes"})";
         }},
    };

    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 0;
    auto round = [&](int r) {
        for (const Case& c : cases) askAndCancel(engine, ++id, c.method, c.params(r), c.cancel);
    };
    // The frame pool keeps up to 256 MB of recent frames, so one reading is
    // anywhere between empty and full: warm is the most the warm rounds held.
    int64_t warm = 0;
    for (int r = 0; r < 4; ++r) {
        round(r);
        if (r > 0) warm = std::max(warm, residentKB(engine.pid()));
    }
    if (HasFailure()) return;
    // Ten megabytes kept by each cancelled render would be 600 MB here. Each
    // reading waits for the round's requests to wind down and give their
    // memory back.
    constexpr int rounds = 12;
    int64_t most = warm;
    for (int r = 4; r < 4 + rounds; ++r) {
        round(r);
        most = std::max(most, settledKB(engine.pid()));
    }
    EXPECT_LT(most - warm, 160 * 1024) << "resident " << most / 1024 << " MB after warming up at " << warm / 1024 << " MB";
    engine.closeInput();
    EXPECT_EQ(engine.wait(std::chrono::seconds(60)), 0);
}

namespace {

// An engine whose heap is never trimmed (malloc_trim does nothing in it):
// what it keeps under a load is what a broken trim would keep.
std::vector<std::string> untrimmedHeap() { return {std::string("LD_PRELOAD=") + KORVEL_UNTRIMMED_HEAP_LIBRARY}; }

// What an engine keeps over its idle resident memory, each figure read once
// it is at rest.
struct Kept {
    int64_t idleKB = 0;
    std::vector<int64_t> overIdleKB;
};

std::string megabytes(int64_t kb) { return std::to_string(kb / 1024) + " MB"; }

// Past a machine's noise. What a trim gives back grows with the threads that
// decode and draw, a heap arena each: a decoder runs a thread a core and one
// more (one alone on one core, at most 16), and tiles as many. Measured after
// 1080p passes, side by side: a heap trimmed as it should keeps 9-11 MB less
// than one never trimmed on one core, 17-32 MB on two, 18-28 MB on three,
// 36-67 MB on seven and eight; an engine whose trims are skipped keeps within
// 2, 5 and 13 MB of it. After a transcript the trim gives back 50 MB.
int64_t trimMarginKB() { return (korvel::testing::decoderThreads() + 1) * 5 * 1024 / 2; }

// What the engine under test keeps after each step of a load is below what
// an untrimmed heap keeps after the same step, by the margin: both figures
// move with the machine and the load, and a trim that gives nothing back
// keeps as much as no trim.
void keptLessThanUntrimmed(const char* load, const Kept& engine, const Kept& untrimmed) {
    ASSERT_EQ(engine.overIdleKB.size(), untrimmed.overIdleKB.size()) << load;
    for (size_t k = 0; k < engine.overIdleKB.size(); ++k) {
        EXPECT_LE(engine.overIdleKB[k], untrimmed.overIdleKB[k] - trimMarginKB())
            << load << ", step " << k << ": " << megabytes(engine.overIdleKB[k]) << " over idle at "
            << megabytes(engine.idleKB) << ", an untrimmed heap " << megabytes(untrimmed.overIdleKB[k])
            << " over idle at " << megabytes(untrimmed.idleKB);
    }
}

// A load on an engine: it runs its requests and calls `rest` after each
// step whose memory counts.
using Load = std::function<void(EngineProcess&, const std::function<void()>& rest)>;

// What the engine under test and one never trimmed keep under the same load,
// side by side so that both see the same machine. Each gets its own cache
// folder, named by `arguments`.
std::pair<Kept, Kept> keptBesideUntrimmed(const std::function<std::vector<std::string>(const std::string& cache)>& arguments,
                                          const std::vector<std::string>& environment, const Load& load) {
    auto kept = [&](const std::string& cache, std::vector<std::string> more) {
        Kept out;
        more.insert(more.end(), environment.begin(), environment.end());
        EngineProcess engine(arguments(cache), more);
        engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
        EXPECT_TRUE(engine.responseFor(1));
        out.idleKB = residentKB(engine.pid());
        load(engine, [&] { out.overIdleKB.push_back(settledKB(engine.pid()) - out.idleKB); });
        engine.closeInput();
        EXPECT_EQ(engine.wait(std::chrono::seconds(60)), 0);
        return out;
    };
    auto untrimmed = std::async(std::launch::async, kept, "cache-untrimmed", untrimmedHeap());
    Kept engine = kept("cache", {});
    return {std::move(engine), untrimmed.get()};
}

} // namespace

// A video analysis frees its decoder and pictures however it ends; their
// heap pages go back to the system as a render's do, or every uncached pass
// of the day keeps a share of them.
TEST(CancelledRenders, AnalysesGiveTheHeapBackWhenTheyEnd) {
    const fs::path folder = korvel::testing::freshFolder("analysis-memory");
    std::vector<fs::path> clips;
    for (int k = 0; k < 3; ++k) {
        clips.push_back(folder / ("clip" + std::to_string(k) + ".mp4"));
        // A picture of its own each: no pass is answered from the cache.
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=3 -vf hue=h=" +
                               std::to_string(40 * k) + " -c:v libx264 -preset ultrafast -g 30 '" + clips.back().string() + "'"));
    }
    auto params = [](const fs::path& clip) {
        return R"({"assetId":"a","source":{"path":")" + clip.string() + R"(","contentHash":")" + sha256sum(clip) +
               R"("},"kind":"color_stats"})";
    };
    // A pass, then passes cancelled.
    const auto [engine, untrimmed] = keptBesideUntrimmed(
        [&](const std::string& cache) { return std::vector<std::string>{"--cache-dir", (folder / cache).string()}; }, {},
        [&](EngineProcess& engine, const std::function<void()>& rest) {
            engine.sendLine(EngineProcess::request(2, "analysis.run", params(clips[0])));
            auto answer = engine.responseFor(2, nullptr, std::chrono::seconds(120));
            EXPECT_TRUE(answer && answer->member("result")) << engine.stderrText();
            rest();
            int64_t id = 2;
            for (size_t k = 1; k < clips.size(); ++k)
                askAndCancel(engine, ++id, "analysis.run", params(clips[k]), Cancel::afterProgress);
            rest();
        });
    if (HasFailure()) return;
    // Its code, its models, its tables and a kept buffer or two stay; the
    // freed pages of a 1080p decoder's frames and the pass's pictures go.
    keptLessThanUntrimmed("a pass, then passes cancelled", engine, untrimmed);
    // Nor does a cancelled pass keep what an answered one gave back: a few
    // MB more here, where a 1080p decoder's frames are tens.
    EXPECT_LE(engine.overIdleKB[1], engine.overIdleKB[0] + 16 * 1024)
        << "after cancelled passes " << megabytes(engine.overIdleKB[1]) << " over idle, after a pass "
        << megabytes(engine.overIdleKB[0]);
}

// A transcript's recogniser, its models and its sound leave the heap when it
// ends, cancelled or not: the heap's pages go back as after a render. It is
// cancelled while the recogniser hears it, past the tenth of its progress
// (per mille) that reading the sound takes.
TEST(CancelledRenders, ATranscriptGivesTheHeapBackWhenCancelled) {
    constexpr int64_t transcriptHearing = 101;
    const fs::path folder = korvel::testing::freshFolder("transcript-memory");
    const fs::path talk = folder / "talk.wav";
    ASSERT_TRUE(runCommand("espeak-ng -v en-us -w '" + (folder / "once.wav").string() +
                           "' 'the recogniser hears this sentence many times over' && sox '" + (folder / "once.wav").string() +
                           "' '" + talk.string() + "' repeat 20"));
    const auto [engine, untrimmed] = keptBesideUntrimmed(
        [&](const std::string& cache) {
            return std::vector<std::string>{"--cache-dir", (folder / cache).string(), "--models-dir", (folder / "models").string()};
        },
        {"KORVEL_MODELS_URL=http://127.0.0.1:9/v1/models"},
        [&](EngineProcess& engine, const std::function<void()>& rest) {
            askAndCancel(engine, 2, "analysis.run",
                         R"({"assetId":"t","source":{"path":")" + talk.string() + R"(","contentHash":")" + sha256sum(talk) +
                             R"("},"kind":"transcript","language":"en"})",
                         Cancel::afterProgress, transcriptHearing);
            rest();
        });
    if (HasFailure()) return;
    keptLessThanUntrimmed("a cancelled transcript", engine, untrimmed);
}

// Picture-in-picture windows: each overlay costs memory of about its own
// size, not a whole source picture and a full set of decoder threads in
// every frame in flight.
TEST(OverlayMemory, EachOverlayHoldsAboutItsOwnSize) {
    const fs::path folder = korvel::testing::freshFolder("overlay-memory");
    const fs::path clip = folder / "clip.mp4";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 "
                           "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30 '" + clip.string() + "'"));
    const std::string sources = R"({"a":{"path":")" + clip.string() + R"(","contentHash":")" + sha256sum(clip) + R"("}})";
    auto peakWith = [&](int overlays) -> int64_t {
        std::string list;
        for (int k = 0; k < overlays; ++k) {
            if (k) list += ",";
            list += R"({"id":"o)" + std::to_string(k) + R"(","role":"broll","assetId":"a","srcStartUs":0,"srcEndUs":2000000,)"
                    R"("outStartUs":0,"outEndUs":2000000,"rect":{"x":)" + std::to_string(0.12 * k) +
                    R"(,"y":0.1,"w":0.25,"h":0.25},"opacity":1.0})";
        }
        const std::string plan =
            R"({"version":1,"canvas":{"format":"horizontal","width":1920,"height":1080,"fps":{"num":30,"den":1}},)"
            R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":2000000,"outStartUs":0,"outEndUs":2000000,)"
            R"("speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
            R"("transitionIn":null}],"videoOverlays":[)" + list + R"(],"textItems":[],"colorStack":[],)"
            R"("background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},)"
            R"("timeMap":{"entries":[]},"durationUs":2000000})";
        EngineProcess engine({"--cache-dir", (folder / ("cache" + std::to_string(overlays))).string()});
        const std::string key = std::string(63, 'a') + std::to_string(overlays % 10);
        engine.sendLine(EngineProcess::request(
            1, "render.segment",
            R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after","key":")" + key +
                R"(","track":"video","outStartUs":0,"outEndUs":2000000,"outPath":")" +
                (folder / ("out" + std::to_string(overlays) + ".mp4")).string() + R"("})"));
        auto answer = engine.responseFor(1, nullptr, std::chrono::seconds(180));
        EXPECT_TRUE(answer && answer->member("result")) << (answer ? answer->canonical() : engine.stderrText());
        const int64_t peak = statusKB(engine.pid(), "VmHWM");
        engine.closeInput();
        EXPECT_EQ(engine.wait(std::chrono::seconds(60)), 0);
        return peak;
    };
    const int64_t alone = peakWith(0);
    constexpr int overlays = 6;
    const int64_t with = peakWith(overlays);
    // A 1080p source in the working space is 33 MB, a decoder's full set of
    // frame threads tens more: either, per overlay and frame in flight, is
    // well past this.
    EXPECT_LT(with - alone, overlays * 80 * 1024)
        << overlays << " overlays peaked at " << with / 1024 << " MB, none at " << alone / 1024 << " MB";
}
