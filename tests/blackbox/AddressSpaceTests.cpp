// An engine under an address-space limit (prlimit --as, as a desktop's
// session manager or a container sets it): what the work needs fits, and
// what does not is named as the system's shortage, never ends the engine.

#include "EngineProcess.hpp"
#include "SmallRequests.hpp"
#include "tests/support/Shell.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// 700 MB: a third of it goes to the libraries the engine links.
const std::vector<std::string> capped{"/usr/bin/prlimit", "--as=734003200", "--"};

std::string plan() {
    return R"({"version":1,"canvas":{"format":"horizontal","width":1920,"height":1080,"fps":{"num":30,"den":1}},)"
           R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,"speed":1.0,)"
           R"("transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],)"
           R"("videoOverlays":[],"textItems":[],"colorStack":[{"kind":"look","look":"warm_cinema","strength":1.0}],)"
           R"("background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},)"
           R"("durationUs":1000000})";
}

// A second of 1080p, made once.
const fs::path& clip() {
    static const fs::path file = [] {
        const fs::path made = fs::path(korvel::testing::freshFolder("address-space-media")) / "clip.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=1 "
                               "-c:v libx264 -preset veryfast -pix_fmt yuv420p '" + made.string() + "'"));
        return made;
    }();
    return file;
}

std::string sources(const fs::path& clip) {
    return R"({"a":{"path":")" + clip.string() + R"(","contentHash":")" + sha256sum(clip) + R"("}})";
}

// An HEVC export asked under `limit`: served, or refused as the shortage it is.
void exportHevcUnder(const std::string& limit, const fs::path& dir, const std::string& sources) {
    EngineProcess engine({"--cache-dir", (dir / "cache").string()}, {}, false, {"/usr/bin/prlimit", "--as=" + limit, "--"});
    engine.offTheRecord();
    engine.sendLine(EngineProcess::request(1, "render.export",
                                           R"({"plan":)" + plan() + R"(,"sources":)" + sources +
                                               R"(,"codec":"hevc","videoBitrate":8000000,"outPath":")" +
                                               (dir / "export.mp4").string() + "\"}"));
    auto exported = engine.responseFor(1, nullptr, std::chrono::seconds(120));
    ASSERT_TRUE(exported) << limit << ": " << engine.stderrText();
    if (const JSONValue* error = exported->member("error")) {
        const std::set<std::string> shortages{"The system is out of memory.", "The system refused to start another thread."};
        EXPECT_TRUE(shortages.count(error->member("message")->stringValue().value_or(""))) << limit << ": " << exported->canonical();
    }
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0) << limit << ": " << engine.stderrText();
}

} // namespace

TEST(AddressSpace, AFullHdFrameAndWindowAreServedUnderSevenHundredMegabytes) {
    const fs::path dir = korvel::testing::freshFolder("address-space");
    const std::string sources = ::sources(clip());
    EngineProcess engine({"--cache-dir", (dir / "cache").string()}, {}, false, capped);
    engine.offTheRecord();

    engine.sendLine(EngineProcess::request(1, "render.frame",
                                           R"({"plan":)" + plan() + R"(,"sources":)" + sources +
                                               R"(,"variant":"after","atUs":500000,"maxLongEdge":1920,"outPath":")" +
                                               (dir / "frame.png").string() + "\"}"));
    auto frame = engine.responseFor(1);
    ASSERT_TRUE(frame) << engine.stderrText();
    ASSERT_TRUE(frame->member("result")) << frame->canonical();
    EXPECT_EQ(*frame->member("result")->member("width"), JSONValue(1920));

    engine.sendLine(EngineProcess::request(2, "render.segments",
                                           R"({"plan":)" + plan() + R"(,"sources":)" + sources + R"(,"variant":"after"})"));
    auto listed = engine.responseFor(2);
    ASSERT_TRUE(listed && listed->member("result")) << (listed ? listed->canonical() : engine.stderrText());
    const JSONValue& window = listed->member("result")->member("segments")->arrayPtr()->front();
    engine.sendLine(EngineProcess::request(3, "render.segment",
                                           R"({"plan":)" + plan() + R"(,"sources":)" + sources + R"(,"variant":"after","key":")" +
                                               *window.member("key")->stringValue() + R"(","track":"video","outStartUs":)" +
                                               std::to_string(*window.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
                                               std::to_string(*window.member("outEndUs")->intValue()) + R"(,"outPath":")" +
                                               (dir / "window.mp4").string() + "\"}"));
    auto rendered = engine.responseFor(3, nullptr, std::chrono::seconds(120));
    ASSERT_TRUE(rendered) << engine.stderrText();
    ASSERT_TRUE(rendered->member("result")) << rendered->canonical();
    EXPECT_EQ(*rendered->member("result")->member("cached"), JSONValue(false));

    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0) << engine.stderrText();
}

// libx265 ends the process when it is refused memory half way: a pool
// thread under 700 MB once, a picture under 815 MB.
TEST(AddressSpace, AnHevcExportUnderALimitNeverEndsTheEngine) {
    const fs::path dir = korvel::testing::freshFolder("address-space-hevc");
    for (const char* limit : {"734003200", "854589440"}) {
        fs::create_directories(dir / limit);
        exportHevcUnder(limit, dir / limit, sources(clip()));
    }
}

namespace {

// A shortage the system can answer a call with, replayed by the preloaded
// shim, and the sentence a request it fails answers.
struct Shortage {
    const char* call;
    const char* error;
    const char* sentence;
};

// `request` in an engine whose `shortage.call` fails at its `at`th call
// counted once the engine has answered a greeting (0: none, counted into
// `countFile`); the answer, or nothing when none came, and the engine's
// exit status once its input ended.
struct Replayed {
    std::optional<JSONValue> answer;
    int status = -1;
    std::string said; // standard error
};
Replayed replay(const Shortage& shortage, long at, const std::pair<std::string, std::string>& request, const fs::path& dir,
                const fs::path& countFile = {}) {
    const fs::path armed = dir / "armed";
    fs::remove(armed);
    fs::remove_all(dir / "cache");
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env{std::string("LD_PRELOAD=") + KORVEL_FAIL_CALLS_LIBRARY,
                                 std::string("KORVEL_FAIL_CALL=") + shortage.call,
                                 std::string("KORVEL_FAIL_ERRNO=") + shortage.error,
                                 "KORVEL_FAIL_AT=" + std::to_string(at), "KORVEL_FAIL_FROM=" + armed.string(),
                                 std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                     "verify_asan_link_order=0"};
    if (!countFile.empty()) env.push_back("KORVEL_FAIL_COUNT=" + countFile.string());
    EngineProcess engine({"--cache-dir", (dir / "cache").string()}, env);
    engine.offTheRecord();
    Replayed out;
    engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
    if (engine.responseFor(1)) {
        std::ofstream{armed};
        engine.sendLine(EngineProcess::request(2, request.first, request.second));
        out.answer = engine.responseFor(2, nullptr, std::chrono::seconds(60));
    }
    engine.closeInput();
    out.status = engine.wait(std::chrono::seconds(60));
    out.said = engine.stderrText();
    return out;
}

} // namespace

// Under a used-up address space the engine meets refused mappings and
// refused threads anywhere in a request. Each small request, with each
// mapping and each thread start it makes refused in turn (replayed by the
// shim at every call it counted, in an engine of its own): it is answered,
// served or with its shortage's sentence, and the engine ends only when its
// input does. There, before, GLib ended it starting libvips or reading a
// still, a measurement's second asker waited for ever, and a failed first
// use of a thread's own variable aborted it. The same requests under real
// address-space limits are bench/address_space.cpp's.
TEST(AddressSpace, EverySmallRequestIsAnsweredWhenAMappingOrAThreadIsRefused) {
    const fs::path dir = korvel::testing::freshFolder("address-space-small");
    const auto requests = korvel::testing::smallRequests(dir);
    ASSERT_FALSE(requests.empty()) << "the media could not be made";
    const Shortage shortages[] = {{"mmap", "ENOMEM", "The system is out of memory."},
                                  {"thread", "EAGAIN", "The system refused to start another thread."}};
    for (const Shortage& shortage : shortages) {
        for (const auto& request : requests) {
            const std::string what = std::string(shortage.call) + " refused in " + request.first + " " +
                                     request.second.substr(0, 60);
            const fs::path count = dir / "count";
            fs::remove(count);
            const Replayed counted = replay(shortage, 0, request, dir, count);
            ASSERT_TRUE(counted.answer && counted.answer->member("result"))
                << what << ", nothing refused: " << (counted.answer ? counted.answer->canonical() : counted.said);
            long calls = 0;
            std::ifstream(count) >> calls;
            std::cout << what << ": " << calls << " calls\n";
            // Every call, or an even spread of 24 of them, and the last.
            const long step = std::max(1L, calls / 24);
            std::vector<long> ats;
            for (long at = 1; at <= calls; at += step) ats.push_back(at);
            if (calls > 0 && ats.back() != calls) ats.push_back(calls);
            for (const long at : ats) {
                const Replayed refused = replay(shortage, at, request, dir);
                const std::string where = what + " at " + std::to_string(at) + " of " + std::to_string(calls);
                ASSERT_TRUE(refused.answer) << where << ": never answered: " << refused.said;
                if (const JSONValue* error = refused.answer->member("error")) {
                    EXPECT_EQ(*error->member("code"), JSONValue(-32603)) << where << ": " << refused.answer->canonical();
                    EXPECT_EQ(error->member("message")->stringValue().value_or(""), shortage.sentence)
                        << where << ": " << refused.answer->canonical();
                }
                EXPECT_EQ(refused.status, 0) << where << ": " << refused.said;
            }
        }
    }
}
