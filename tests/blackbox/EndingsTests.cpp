// However the engine's serving ends while a job runs (a signal, the end of
// its input, an output that is gone or that nobody reads), the job is
// cancelled, what it was writing is removed, and the process exits itself
// with the status the protocol documents. The engine stops itself (a
// preloaded shim) as the job starts writing its output, or opens its source,
// so the ending lands while the job surely runs.

#include "OutputRoads.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

enum class Ending { signal, endOfInput, outputGone, outputNotRead };

struct EndingCase {
    Ending ending;
    const char* label;
    int signal; // for Ending::signal
    int status;
};

enum class Kind { exportMovie, window, frame, mix, analysis };

struct KindCase {
    Kind kind;
    const char* label;
    const char* outName; // empty: the job writes nothing in the user's folders
};

const std::vector<KindCase>& everyKind() {
    static const std::vector<KindCase> kinds{
        {Kind::exportMovie, "export", "export.mp4"}, {Kind::window, "preview window", "window.mp4"},
        {Kind::frame, "frame", "frame.png"},          {Kind::mix, "mix", "mix.wav"},
        {Kind::analysis, "analysis", ""},
    };
    return kinds;
}

Road roadOf(Kind kind) {
    switch (kind) {
    case Kind::exportMovie: return Road::exportMovie;
    case Kind::window: return Road::renderedSegment;
    case Kind::frame: return Road::frame;
    case Kind::mix: return Road::mix;
    case Kind::analysis: break;
    }
    return Road::exportMovie;
}

std::vector<std::string> stoppingIn(const fs::path& folder) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + KORVEL_STOP_IN_FOLDER_LIBRARY, "KORVEL_STOP_IN=" + folder.string(),
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

std::string analysisParams() {
    const RoadMedia& m = roadMedia();
    return R"({"assetId":"a","kind":"scenes","source":{"path":")" + m.clip.string() + R"(","contentHash":")" +
           m.clipHash + R"("}})";
}

size_t journalEntries(const fs::path& cache) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(cache / "journal", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// Answers of a page and more, from jobs that fail at once: with the engine's
// output a one-page pipe nobody reads, its job threads wait to write.
void fillTheOutput(RoadSession& session) {
    const std::string missing = (fs::path(roadMedia().folder) / (std::string(200, 'm') + ".mp4")).string();
    EngineProcess& engine = session.process();
    engine.shrinkOutput();
    for (int i = 0; i < 40; ++i) {
        session.send("asset.probe", R"({"source":{"path":")" + missing + R"(","contentHash":")" + std::string(64, '0') + R"("}})");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine.unreadOutput() + 512 < 4096 && std::chrono::steady_clock::now() < deadline) {
        ::usleep(2000); // waits on the pipe filling up, not on time
    }
    ASSERT_GE(engine.unreadOutput() + 512, 4096u) << "the answers never filled the output";
}

// Waits on the file appearing, not on time.
bool appears(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(2000);
    }
    return true;
}

void endWhileRunning(const EndingCase& ending, const KindCase& kind, const std::string& name) {
    const std::string label = std::string(ending.label) + ", " + kind.label;
    const fs::path dir = freshFolder(name);
    const fs::path cache = dir / "cache", outFolder = dir / "out";
    const fs::path out = outFolder / (*kind.outName ? kind.outName : "none");
    fs::create_directories(outFolder);
    const bool writes = *kind.outName;
    const std::string method = writes ? RoadSession::methodOf(roadOf(kind.kind)) : "analysis.run";

    std::string params;
    {
        RoadSession dying(cache, stoppingIn(writes ? outFolder : roadMedia().folder));
        EngineProcess& engine = dying.process();
        params = writes ? dying.params(roadOf(kind.kind), out) : analysisParams();
        if (ending.ending == Ending::outputNotRead) {
            fillTheOutput(dying);
            if (::testing::Test::HasFatalFailure()) return;
        }
        const int64_t id = dying.send(method, params);
        const bool full = ending.ending == Ending::outputNotRead;
        ASSERT_TRUE(engine.waitStopped(std::chrono::seconds(full ? 20 : 120), !full)) << label << ": the job never started";

        switch (ending.ending) {
        case Ending::signal: ::kill(engine.pid(), ending.signal); break;
        case Ending::endOfInput: engine.closeInput(); break;
        case Ending::outputGone:
            engine.closeOutput();
            engine.sendLine(EngineProcess::request(id + 1, "engine.hello", R"({"contractVersion":9})"));
            break;
        case Ending::outputNotRead: break;
        }
        ::kill(engine.pid(), SIGCONT);
        if (ending.ending == Ending::outputNotRead) {
            // Its progress can't be written, and the job goes on to its end all the same.
            if (writes) {
                ASSERT_TRUE(appears(out)) << label << ": the job is held by its progress";
            }
            engine.closeInput();
        }

        if (ending.ending == Ending::signal || ending.ending == Ending::endOfInput) {
            const auto answer = engine.responseFor(id);
            ASSERT_TRUE(answer) << label << ": the running job is answered";
            const JSONValue* error = answer->member("error");
            if (error) {
                EXPECT_EQ(*error->member("code"), JSONValue(-32800)) << label << ": " << answer->canonical();
            }
        }
        EXPECT_EQ(engine.wait(), ending.status) << label << ": " << engine.stderrText();
        EXPECT_EQ(engine.endingSignal(), 0) << label << ": the engine exits itself";
    }
    EXPECT_EQ(leftoversIn(dir), std::vector<std::string>()) << label;
    EXPECT_EQ(journalEntries(cache), 0u) << label;
    if (writes && fs::exists(out)) {
        EXPECT_NE(streamKinds(out), "") << label << ": an output is whole or absent";
    }

    // The next start serves the same request whole.
    RoadSession next(cache);
    const JSONValue again = next.ask(method, params);
    EXPECT_TRUE(again.member("result")) << label << ": " << again.canonical();
    if (writes) {
        EXPECT_NE(streamKinds(out), "") << label;
    }
}

void endEveryKind(const EndingCase& ending) {
    int n = 0;
    for (const KindCase& kind : everyKind()) {
        endWhileRunning(ending, kind, "ending-" + std::to_string(ending.signal) + "-" + std::to_string(static_cast<int>(ending.ending)) +
                                          "-" + std::to_string(n++));
    }
}

} // namespace

// Logging out, Ctrl-C and a closed terminal: 128 and the signal's number.
TEST(Endings, ASignalCancelsEveryKindOfRunningJobAndLeavesNothing) {
    for (const EndingCase& ending : {EndingCase{Ending::signal, "SIGTERM", SIGTERM, 128 + SIGTERM},
                                     EndingCase{Ending::signal, "SIGINT", SIGINT, 128 + SIGINT},
                                     EndingCase{Ending::signal, "SIGHUP", SIGHUP, 128 + SIGHUP}}) {
        endEveryKind(ending);
    }
}

TEST(Endings, TheEndOfInputCancelsEveryKindOfRunningJobAndLeavesNothing) {
    endEveryKind({Ending::endOfInput, "end of input", 0, 0});
}

// A direct answer that can't be written ends the engine with status 1, as
// cleanly as any other ending.
TEST(Endings, AGoneOutputCancelsEveryKindOfRunningJobAndLeavesNothing) {
    endEveryKind({Ending::outputGone, "output gone", 0, 1});
}

// An editor that stopped reading, then closed the input: progress that can't
// be written never holds a job, and the exit waits no more than the grace.
TEST(Endings, AnOutputNobodyReadsHoldsNoJobFromItsCancel) {
    endEveryKind({Ending::outputNotRead, "output not read", 0, 0});
}
