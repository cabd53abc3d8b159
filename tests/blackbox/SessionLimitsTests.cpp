// The limits a desktop sets on the engine's process (its heap, its
// descriptors, a reader that stops reading) fail at most the request that
// met them, in words that name them, and never end the engine or hold its
// ending.

#include "OutputRoads.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// The engine's heap refuses the first allocation of at least `bytes`.
std::vector<std::string> refusingHeap(const std::string& bytes) {
    return {std::string("LD_PRELOAD=") + KORVEL_FAIL_HEAP_LIBRARY, "KORVEL_FAIL_HEAP_BYTES=" + bytes,
            "KORVEL_FAIL_HEAP_AT=1"};
}

// A sanitized engine owns its heap: no shim stands in front of it.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_A_SANITIZED_HEAP() GTEST_SKIP() << "the sanitizer owns the heap"
#else
#define SKIP_UNDER_A_SANITIZED_HEAP() (void)0
#endif

std::string errorMessage(const JSONValue& answer) {
    const JSONValue* error = answer.member("error");
    return error ? error->member("message")->stringValue().value_or("") : "";
}

} // namespace

// The heap refuses one large allocation inside a request (as an address
// space cap does): that request alone answers that the memory ran out, and
// the engine serves the same request next, then ends as it should.
TEST(SessionLimits, AnAllocationRefusedInsideARequestFailsThatRequestAlone) {
    struct Case {
        Road road;
        const char* label;
        const char* outName;
    };
    SKIP_UNDER_A_SANITIZED_HEAP();
    const std::vector<Case> cases{{Road::frame, "frame", "frame.png"}, {Road::exportMovie, "export", "export.mp4"}};
    roadMedia();
    int n = 0;
    for (const Case& c : cases) {
        const fs::path dir = freshFolder("heap-refused-" + std::to_string(n++));
        const fs::path cache = dir / "cache", out = dir / "out" / c.outName;
        fs::create_directories(out.parent_path());
        std::string params;
        {
            RoadSession plain(cache);
            params = plain.params(c.road, out);
        }
        // The first allocation of a frame's size fails.
        RoadSession session(cache, refusingHeap("3000000"));
        session.process().offTheRecord();
        const JSONValue refused = session.ask(RoadSession::methodOf(c.road), params);
        ASSERT_TRUE(refused.member("error")) << c.label << ": " << refused.canonical() << session.process().stderrText();
        EXPECT_EQ(*refused.member("error")->member("code"), JSONValue(-32603)) << c.label;
        EXPECT_EQ(errorMessage(refused), "The system is out of memory.") << c.label << ": " << refused.canonical();
        EXPECT_FALSE(fs::exists(out)) << c.label;

        const JSONValue again = session.ask(RoadSession::methodOf(c.road), params);
        EXPECT_TRUE(again.member("result")) << c.label << ": " << again.canonical();
        EXPECT_NE(streamKinds(out), "") << c.label;
        session.process().closeInput();
        EXPECT_EQ(session.process().wait(), 0) << c.label << ": " << session.process().stderrText();
    }
}

// A request line the heap has no room for, refused as it is read (a line
// too long to keep, or params too many to decode): it is answered with its
// id, and the engine reads on and serves the next line.
TEST(SessionLimits, ARequestTheHeapCanNotHoldIsAnsweredAndTheNextServed) {
    SKIP_UNDER_A_SANITIZED_HEAP();
    // 400,000 numbers: a line of less than a megabyte, a tree of many.
    std::string numbers = "0";
    for (int i = 1; i < 400000; ++i) numbers += ",0";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"params too many to decode", R"("padding":[)" + numbers + "]"},
        {"a line too long to keep", R"("padding":")" + std::string(6'000'000, 'p') + "\""},
    };
    const std::string probe = R"({"path":")" + roadMedia().clip.string() + R"(")";
    for (const auto& [label, padding] : cases) {
        EngineProcess engine({}, refusingHeap("3000000"));
        engine.offTheRecord();
        engine.sendLine(R"({"jsonrpc":"2.0","id":7,"method":"asset.probe","params":)" + probe + "," + padding + "}}");
        engine.sendLine(EngineProcess::request(8, "asset.probe", probe + "}"));
        const auto refused = engine.responseFor(7);
        ASSERT_TRUE(refused) << label << ": " << engine.stderrText();
        EXPECT_EQ(refused->canonical(),
                  R"({"error":{"code":-32603,"message":"The system is out of memory."},"id":7,"jsonrpc":"2.0"})")
            << label;
        const auto served = engine.responseFor(8);
        ASSERT_TRUE(served) << label << ": " << engine.stderrText();
        EXPECT_TRUE(served->member("result")) << label << ": " << served->canonical();
        engine.closeInput();
        EXPECT_EQ(engine.wait(), 0) << label << ": " << engine.stderrText();
    }
}

// An editor that stops reading, then closes the input: the answers waiting
// for the reader are given up whole, and the engine ends at once with the
// status of the end of input, without waiting out the grace.
TEST(SessionLimits, AnOutputNobodyReadsHoldsNoJobAtTheEnd) {
    const std::string missing = (fs::path(roadMedia().folder) / (std::string(200, 'm') + ".mp4")).string();
    EngineProcess engine;
    engine.offTheRecord();
    engine.shrinkOutput();
    for (int i = 0; i < 60; ++i) {
        engine.sendLine(EngineProcess::request(i + 1, "asset.probe",
                                               R"({"source":{"path":")" + missing + R"(","contentHash":")" +
                                                   std::string(64, '0') + R"("}})"));
    }
    // Waits on the pipe filling up, not on time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine.unreadOutput() + 512 < 4096 && std::chrono::steady_clock::now() < deadline) ::usleep(2000);
    ASSERT_GE(engine.unreadOutput() + 512, 4096u) << "the answers never filled the output";

    const auto closed = std::chrono::steady_clock::now();
    engine.closeInput();
    EXPECT_EQ(engine.wait(std::chrono::seconds(4)), 0) << engine.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(4));
    EXPECT_EQ(engine.stderrText().find("jobs still running at shutdown"), std::string::npos) << engine.stderrText();
    // What the reader finds afterwards is whole lines, each one answer.
    std::set<int64_t> answered;
    while (auto line = engine.readLine(std::chrono::seconds(5))) {
        const JSONValue answer = JSONValue::parsing(*line);
        ASSERT_TRUE(answer.member("id")) << *line;
        EXPECT_TRUE(answered.insert(*answer.member("id")->intValue()).second) << *line;
    }
    EXPECT_FALSE(answered.empty());
}

// A descriptor limit too small for the requests in flight, which the engine
// can't raise (its hard limit is as low): requests wait for descriptors
// rather than fail, and none blames a good file or disk.
TEST(SessionLimits, RequestsWaitForDescriptorsUnderASmallLimit) {
    const RoadMedia& m = roadMedia();
    const fs::path dir = freshFolder("few-descriptors");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    RoadSession session(dir / "cache", {}, {"/usr/bin/prlimit", "--nofile=48:48", "--"});
    session.process().offTheRecord();
    const std::string clip = R"({"path":")" + m.clip.string() + R"(","contentHash":")" + m.clipHash + R"("})";
    const std::string sources = R"({"a":)" + clip + "}";
    const std::string plan = RoadSession::plan(true);
    const std::vector<std::pair<std::string, std::function<std::string(const std::string& file, int i)>>> kinds{
        {"asset.probe", [&](const std::string&, int) { return R"({"path":")" + m.clip.string() + "\"}"; }},
        {"asset.thumbnail",
         [&](const std::string& file, int) {
             return R"({"source":)" + clip + R"(,"atUs":1000000,"maxLongEdge":320,"outPath":")" + file + R"(.jpg"})";
         }},
        {"render.frame",
         [&](const std::string& file, int i) {
             return R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after","atUs":)" +
                    std::to_string(100000 * (i % 30)) + R"(,"maxLongEdge":320,"outPath":")" + file + R"(.png"})";
         }},
        {"render.segments",
         [&](const std::string&, int) { return R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after"})"; }},
        {"analysis.run",
         [&](const std::string&, int) { return R"({"assetId":"a","kind":"silences","source":)" + clip + "}"; }},
        {"render.export",
         [&](const std::string& file, int) {
             return R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"codec":"h264","videoBitrate":2000000,"outPath":")" +
                    file + R"(.mp4"})";
         }},
        {"audio.mix",
         [&](const std::string& file, int) {
             return R"({"plan":)" + RoadSession::plan(false, true) + R"(,"sources":)" + sources + R"(,"outPath":")" + file +
                    R"(.wav"})";
         }},
    };
    std::map<int64_t, std::string> asked;
    for (int i = 0; i < 175; ++i) {
        const auto& [method, params] = kinds[static_cast<size_t>(i) % kinds.size()];
        asked[session.send(method, params((out / ("f" + std::to_string(i))).string(), i))] = method;
    }
    std::map<int64_t, JSONValue> answers;
    while (answers.size() < asked.size()) {
        const auto line = session.process().readJSON(std::chrono::seconds(120));
        ASSERT_TRUE(line) << answers.size() << " of " << asked.size() << " answered: " << session.process().stderrText();
        if (const JSONValue* id = line->member("id"); id && !line->member("method")) answers.emplace(*id->intValue(), *line);
    }
    int served = 0;
    for (const auto& [id, answer] : answers) {
        if (answer.member("result")) {
            ++served;
            continue;
        }
        EXPECT_EQ(errorMessage(answer), "Too many files are open.") << asked[id] << ": " << answer.canonical();
    }
    EXPECT_EQ(served, static_cast<int>(asked.size()));
    session.process().closeInput();
    EXPECT_EQ(session.process().wait(), 0) << session.process().stderrText();
    EXPECT_EQ(leftoversIn(out), std::vector<std::string>());
}

// A soft descriptor limit below the hard one is raised to it at the start,
// as long-running services do.
TEST(SessionLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    EngineProcess engine({}, {}, false, {"/usr/bin/prlimit", "--nofile=64:4096", "--"});
    engine.offTheRecord();
    engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
    ASSERT_TRUE(engine.responseFor(1));
    std::ifstream limits("/proc/" + std::to_string(engine.pid()) + "/limits");
    std::string line, soft, hard;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        fields >> soft >> hard;
    }
    EXPECT_EQ(soft, "4096");
    EXPECT_EQ(hard, "4096");
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// Many requests at once, some cancelled as soon as they are sent, some
// sharing one measurement, some in the background: a request nobody
// cancelled is never answered "Cancelled.".
TEST(SessionLimits, OnlyACancelledRequestIsAnsweredCancelled) {
    const RoadMedia& m = roadMedia();
    const fs::path dir = freshFolder("cancel-stress");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    RoadSession session(dir / "cache");
    session.process().offTheRecord();
    const std::string clip = R"({"path":")" + m.clip.string() + R"(","contentHash":")" + m.clipHash + R"("})";
    const std::string sources = R"({"a":)" + clip + "}";
    const std::string plan = RoadSession::plan(true);
    std::map<int64_t, std::string> asked;
    std::set<int64_t> cancelled;
    for (int i = 0; i < 160; ++i) {
        const std::string file = (out / ("f" + std::to_string(i))).string();
        std::string method, params;
        switch (i % 6) {
        case 0: method = "asset.probe", params = R"({"path":")" + m.clip.string() + "\"}"; break;
        case 1:
            method = "render.frame";
            params = R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after","atUs":)" +
                     std::to_string(100000 * (i % 30)) + R"(,"maxLongEdge":320,"outPath":")" + file + R"(.png"})";
            break;
        case 2:
            method = "analysis.run";
            params = R"({"assetId":"a","kind":"scenes","source":)" + clip + (i % 4 ? "}" : R"(,"priority":"background"})");
            break;
        case 3:
            method = "analysis.run";
            params = R"({"assetId":"a","kind":"silences","source":)" + clip + (i % 4 ? "}" : R"(,"priority":"background"})");
            break;
        case 4:
            method = "render.segments";
            params = R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after"})";
            break;
        case 5:
            method = "asset.thumbnail";
            params = R"({"source":)" + clip + R"(,"atUs":)" + std::to_string(100000 * (i % 30)) +
                     R"(,"maxLongEdge":160,"outPath":")" + file + R"(.jpg"})";
            break;
        }
        const int64_t id = session.send(method, params);
        asked[id] = method;
        if (i % 3 == 1) {
            session.process().sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":)" + std::to_string(id) + "}}");
            cancelled.insert(id);
        }
    }
    std::map<int64_t, JSONValue> answers;
    while (answers.size() < asked.size()) {
        const auto line = session.process().readJSON(std::chrono::seconds(120));
        ASSERT_TRUE(line) << answers.size() << " of " << asked.size() << " answered: " << session.process().stderrText();
        if (const JSONValue* id = line->member("id"); id && !line->member("method")) answers.emplace(*id->intValue(), *line);
    }
    for (const auto& [id, answer] : answers) {
        if (cancelled.count(id)) continue;
        EXPECT_TRUE(answer.member("result")) << asked[id] << ": " << answer.canonical();
    }
    session.process().closeInput();
    EXPECT_EQ(session.process().wait(), 0) << session.process().stderrText();
}

namespace {

// The answer to `request` in an engine whose heap refuses its `at`th
// allocation of at least a kilobyte counted from its greeting (0: none), and
// how many were counted once it answered. The count starts as the test
// touches a file after the greeting, so however many allocations a start
// takes on a busy machine, the refusal lands in the request.
struct Refused {
    JSONValue answer;
    long answered = 0;
};

Refused refusedAt(long at, const std::string& method, const std::string& params, const fs::path& dir) {
    const fs::path greeted = dir / "greeted", countFile = dir / "count";
    fs::remove(greeted);
    fs::remove(countFile);
    const std::vector<std::string> env{std::string("LD_PRELOAD=") + KORVEL_FAIL_HEAP_LIBRARY, "KORVEL_FAIL_HEAP_BYTES=1024",
                                       "KORVEL_FAIL_HEAP_AT=" + std::to_string(at),
                                       "KORVEL_FAIL_HEAP_COUNT=" + countFile.string(),
                                       "KORVEL_FAIL_HEAP_FROM=" + greeted.string()};
    EngineProcess engine({"--cache-dir", (dir / "cache").string()}, env);
    engine.offTheRecord();
    Refused out;
    engine.sendLine(EngineProcess::request(1, "engine.hello", "{}"));
    const bool hello = engine.responseFor(1).has_value();
    EXPECT_TRUE(hello) << "no greeting: " << engine.stderrText();
    if (!hello) return out;
    std::ofstream(greeted).close();
    engine.sendLine(EngineProcess::request(2, method, params));
    auto answer = engine.responseFor(2, nullptr, std::chrono::seconds(60));
    std::ifstream(countFile) >> out.answered;
    if (answer) out.answer = *answer;
    return out;
}

} // namespace

// A heap that refuses the engine its start (every allocation of a
// mebibyte or more, which the libraries' own start-up code never asks for)
// ends it with status 1 and the machine's sentence, never an abort.
TEST(SessionLimits, AStartTheHeapRefusesEndsSaidAsTheMachines) {
    SKIP_UNDER_A_SANITIZED_HEAP();
    std::vector<std::string> env = refusingHeap("1048576");
    env.back() = "KORVEL_FAIL_HEAP_AT=1+";
    EngineProcess engine({"--cache-dir", freshFolder("heap-start")}, env);
    engine.offTheRecord();
    engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
    EXPECT_FALSE(engine.responseFor(1));
    EXPECT_EQ(engine.wait(), 1) << engine.stderrText();
    EXPECT_NE(engine.stderrText().find("korvel-engine: The system is out of memory."), std::string::npos)
        << engine.stderrText();
}

// A refused allocation inside FFmpeg (its demuxers, decoders and scaler,
// some of which drop a picture without a word when refused) is the
// machine's: a probe of a good clip is answered as a clean run answers it,
// or answered that the system is out of memory, never that the clip is
// damaged.
TEST(SessionLimits, ARefusedAllocationNeverBlamesTheFile) {
    SKIP_UNDER_A_SANITIZED_HEAP();
    const fs::path dir = freshFolder("heap-blame");
    const fs::path clip = dir / "clip.mp4";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=10:duration=1 "
                           "-f lavfi -i sine=frequency=440:duration=1 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                           "-g 10 -bf 0 -c:a aac -shortest '" + clip.string() + "'"));
    const std::vector<std::pair<std::string, std::string>> requests{
        {"asset.probe", R"({"path":")" + clip.string() + "\"}"},
    };
    const std::set<std::string> machines{"The system is out of memory.", "Too many files are open.",
                                         "The system refused to start another thread."};
    for (const auto& [method, params] : requests) {
        fs::remove_all(dir / "cache");
        const Refused clean = refusedAt(0, method, params, dir);
        ASSERT_TRUE(clean.answer.member("result")) << method << ": " << clean.answer.canonical();
        ASSERT_GT(clean.answered, 0) << method;
        // Each of the request's allocations, in an engine of its own.
        ASSERT_LT(clean.answered, 400) << method;
        for (long at = 1; at <= clean.answered; ++at) {
            fs::remove_all(dir / "cache");
            const Refused refused = refusedAt(at, method, params, dir);
            const JSONValue& answer = refused.answer;
            const std::string where = method + " refused at " + std::to_string(at);
            EXPECT_GE(refused.answered, at) << where << ": the request met no refusal";
            if (const JSONValue* result = answer.member("result")) {
                // Every field of a probe is the clip's: one a refusal cut short is no answer.
                EXPECT_EQ(*result, *clean.answer.member("result"))
                    << where << ": " << result->canonical() << ", a clean run " << clean.answer.member("result")->canonical();
                continue;
            }
            ASSERT_TRUE(answer.member("error")) << where << ": " << answer.canonical();
            EXPECT_EQ(machines.count(errorMessage(answer)), 1u) << where << ": " << answer.canonical();
        }
    }
}
