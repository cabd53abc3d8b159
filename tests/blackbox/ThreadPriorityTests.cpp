// Every thread's processor time, by the priority it ran at, while the real
// engine runs foreground and background requests one after the other, in
// both orders: background work never runs at normal priority, foreground
// work never lowered, whichever came first and made the threads.

#include "tests/blackbox/EngineProcess.hpp"
#include "tests/support/Shell.hpp"
#include "tests/support/ThreadTimes.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using korvel::JSONValue;
using korvel::testing::EngineProcess;
using korvel::testing::PriorityLedger;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

struct Clip {
    fs::path file;
    std::string hash;
    Clip() {
        fs::path folder = korvel::testing::freshFolder("thread-priority-media");
        file = folder / "clip.mp4";
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=960x540:rate=30:duration=4 -f lavfi -i "
            "sine=frequency=440:duration=4 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 -color_primaries bt709 "
            "-color_trc bt709 -colorspace bt709 -c:a aac -shortest '" + file.string() + "'";
        EXPECT_TRUE(runCommand(command)) << command;
        hash = sha256sum(file);
    }
};

const Clip& clip() {
    static Clip c;
    return c;
}

// Two cuts and a look: every frame is drawn, on every core.
std::string plan() {
    auto segment = [](int64_t from, int64_t to, int64_t at) {
        return R"({"assetId":"a","srcStartUs":)" + std::to_string(from) + R"(,"srcEndUs":)" + std::to_string(to) +
               R"(,"outStartUs":)" + std::to_string(at) + R"(,"outEndUs":)" + std::to_string(at + to - from) +
               R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.2}]},"transitionIn":null})";
    };
    return R"({"version":1,"canvas":{"format":"horizontal","width":960,"height":540,"fps":{"num":30,"den":1}},"segments":[)" +
           segment(2'000'000, 4'000'000, 0) + "," + segment(0, 2'000'000, 2'000'000) +
           R"(],"videoOverlays":[],"textItems":[],"colorStack":[{"kind":"look","look":"warm_cinema","strength":1.0}],)"
           R"("background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},)"
           R"("durationUs":4000000})";
}

std::string sources() {
    return R"({"a":{"path":")" + clip().file.string() + R"(","contentHash":")" + clip().hash + R"("}})";
}

std::string priorityKey(bool background) { return background ? R"(,"priority":"background")" : ""; }

// An engine that may lower its threads but, as a user's, never raise them.
class Engine {
public:
    explicit Engine(const fs::path& folder)
        : folder_(folder), process_({"--cache-dir", (folder / "cache").string()}, {}, false, launcher()),
          ledger_(process_.pid(), ::getpriority(PRIO_PROCESS, 0)) {
        // The process's start, at its own priority, is no request's work.
        ask("engine.hello", R"({"contractVersion":9})");
    }

    // Asks and waits, sampling the threads meanwhile; false when the answer
    // is no result.
    bool ask(const std::string& method, const std::string& params) {
        const int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        // A guard against a hang, not a measure: 180 s of polls.
        for (int polls = 0; polls < 9000; ++polls) {
            ledger_.sample();
            auto line = process_.readJSON(std::chrono::milliseconds(20));
            if (!line) continue;
            const JSONValue* answered = line->member("id");
            if (!answered || answered->intValue() != id) continue;
            ledger_.sample();
            EXPECT_TRUE(line->member("result")) << method << ": " << line->canonical();
            return line->member("result") != nullptr;
        }
        ADD_FAILURE() << method << " was not answered";
        return false;
    }

    // The requests of one priority: an export, frames here and there, and
    // the scenes of the source.
    void work(bool background) {
        const std::string tag = background ? "background" : "foreground";
        ASSERT_TRUE(ask("render.export", R"({"plan":)" + plan() + R"(,"sources":)" + sources() +
                                             R"(,"codec":"h264","videoBitrate":3000000,"outPath":")" +
                                             (folder_ / (tag + ".mp4")).string() + "\"" + priorityKey(background) + "}"));
        for (int64_t atUs : {3'500'000, 500'000, 2'100'000, 1'200'000}) {
            ASSERT_TRUE(ask("render.frame", R"({"plan":)" + plan() + R"(,"sources":)" + sources() +
                                                R"(,"variant":"after","atUs":)" + std::to_string(atUs) +
                                                R"(,"maxLongEdge":960,"outPath":")" +
                                                (folder_ / (tag + std::to_string(atUs) + ".jpg")).string() + "\"" +
                                                priorityKey(background) + "}"));
        }
        ASSERT_TRUE(ask("analysis.run", R"({"assetId":")" + tag + R"(","source":{"path":")" + clip().file.string() +
                                            R"(","contentHash":")" + clip().hash + R"("},"kind":"scenes")" +
                                            priorityKey(background) + "}"));
    }

    PriorityLedger& ledger() { return ledger_; }
    int pid() const { return process_.pid(); }

private:
    static std::vector<std::string> launcher() {
        if (::geteuid() != 0) return {};
        return {"/usr/bin/setpriv", "--bounding-set", "-sys_nice"};
    }

    fs::path folder_;
    EngineProcess process_;
    PriorityLedger ledger_;
    int64_t next_ = 0;
};

// Time at the wrong priority, beside the session's own reading and writing
// of lines, which runs at normal priority whatever a request asks.
void expectRightPriority(const PriorityLedger& ledger, bool background) {
    const int64_t wrong = background ? ledger.normalTicks() : ledger.loweredTicks();
    EXPECT_GT(ledger.ticks(), 20) << "too little work was seen to judge";
    EXPECT_LE(wrong, 2 + ledger.ticks() / 50) << (background ? "background" : "foreground") << " work: " << wrong
                                              << " of " << ledger.ticks() << " ticks ran at the wrong priority; by thread:\n"
                                              << ledger.threads();
}

} // namespace

class ThreadPriority : public ::testing::TestWithParam<bool> {};

TEST_P(ThreadPriority, EachRequestsWorkRunsAtItsPriorityOnEveryThread) {
    const bool backgroundFirst = GetParam();
    Engine engine(korvel::testing::freshFolder(backgroundFirst ? "thread-priority-bg-first" : "thread-priority-fg-first"));
    for (bool background : {backgroundFirst, !backgroundFirst}) {
        // What the phase before still winds down after its last answer is
        // none of this phase's.
        ASSERT_TRUE(korvel::testing::waitUntilQuiet(engine.pid(), std::chrono::milliseconds(200)))
            << "the engine never came to rest";
        engine.ledger().restart();
        engine.work(background);
        expectRightPriority(engine.ledger(), background);
    }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ThreadPriority, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BackgroundFirst" : "ForegroundFirst"; });
