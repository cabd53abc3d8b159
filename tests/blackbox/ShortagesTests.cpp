// A system short of descriptors or threads is named as such, never as the
// user's good file being damaged or unreadable, or the disk unwritable; and
// it leaves nothing behind. Each road runs in an engine started under the
// limit (prlimit, or a pids cgroup of its own), then again in one without it.

#include "OutputRoads.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

struct Limit {
    std::string label;
    std::vector<std::string> launcher;
};

enum class Way { probe, thumbnail, frame, exportMovie, mix, analysis };

struct WayCase {
    Way way;
    const char* label;
    const char* outName;
};

const std::vector<WayCase>& everyWay() {
    static const std::vector<WayCase> ways{
        {Way::probe, "probe", ""},           {Way::thumbnail, "thumbnail", "thumb.png"},
        {Way::frame, "frame", "frame.png"},  {Way::exportMovie, "export", "export.mp4"},
        {Way::mix, "mix", "mix.wav"},        {Way::analysis, "analysis", ""},
    };
    return ways;
}

std::string methodOf(Way way) {
    switch (way) {
    case Way::probe: return "asset.probe";
    case Way::thumbnail: return RoadSession::methodOf(Road::thumbnail);
    case Way::frame: return RoadSession::methodOf(Road::frame);
    case Way::exportMovie: return RoadSession::methodOf(Road::exportMovie);
    case Way::mix: return RoadSession::methodOf(Road::mix);
    case Way::analysis: return "analysis.run";
    }
    return {};
}

std::string paramsOf(Way way, RoadSession& session, const fs::path& out) {
    const RoadMedia& m = roadMedia();
    switch (way) {
    case Way::probe: return R"({"path":")" + m.clip.string() + R"("})";
    case Way::thumbnail: return session.params(Road::thumbnail, out);
    case Way::frame: return session.params(Road::frame, out);
    case Way::exportMovie: return session.params(Road::exportMovie, out);
    case Way::mix: return session.params(Road::mix, out);
    case Way::analysis:
        return R"({"assetId":"a","kind":"scenes","source":{"path":")" + m.clip.string() + R"(","contentHash":")" +
               m.clipHash + R"("}})";
    }
    return {};
}

// The sentences of a shortage; any other failure blames the wrong thing.
const std::set<std::string>& shortageSentences() {
    static const std::set<std::string> sentences{"The system is out of memory.", "Too many files are open.",
                                                 "The system refused to start another thread."};
    return sentences;
}

void underLimit(const Limit& limit, const std::set<Way>& leftOut = {}) {
    roadMedia();
    int n = 0;
    for (const WayCase& way : everyWay()) {
        if (leftOut.count(way.way)) continue;
        const std::string label = limit.label + ", " + way.label;
        const fs::path dir = freshFolder("shortage-" + std::to_string(n++));
        const fs::path cache = dir / "cache", out = dir / "out" / (*way.outName ? way.outName : "none");
        fs::create_directories(out.parent_path());
        std::string params;
        {
            // The params of the windows ask an engine of their own, without the limit.
            RoadSession plain(cache);
            params = paramsOf(way.way, plain, out);
        }
        {
            RoadSession limited(cache, {}, limit.launcher);
            const JSONValue answer = limited.ask(methodOf(way.way), params);
            EXPECT_TRUE(answer.member("result") || answer.member("error")) << label << ": " << limited.process().stderrText();
            if (const JSONValue* error = answer.member("error")) {
                const std::string message = error->member("message")->stringValue().value_or("");
                EXPECT_TRUE(shortageSentences().count(message)) << label << ": " << answer.canonical();
                EXPECT_EQ(*error->member("code"), JSONValue(-32603)) << label;
            }
            limited.process().closeInput();
            EXPECT_EQ(limited.process().wait(), 0) << label << ": " << limited.process().stderrText();
        }
        EXPECT_EQ(leftoversIn(dir), std::vector<std::string>()) << label;

        RoadSession next(cache);
        const JSONValue again = next.ask(methodOf(way.way), params);
        EXPECT_TRUE(again.member("result")) << label << ": " << again.canonical();
        if (*way.outName) {
            EXPECT_NE(streamKinds(out), "") << label;
        }
    }
}

// A pids cgroup that lets the engine have `tasks` threads in all; nothing
// when this machine gives the test none to make.
class TaskCap {
public:
    explicit TaskCap(int tasks) {
        const fs::path root = "/sys/fs/cgroup/pids";
        std::error_code ec;
        if (!fs::exists(root / "cgroup.procs")) return;
        const fs::path group = root / ("korvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(tasks));
        if (!fs::create_directory(group, ec) && !fs::exists(group)) return;
        std::ofstream(group / "pids.max") << tasks;
        group_ = group;
    }
    ~TaskCap() {
        std::error_code ec;
        if (!group_.empty()) fs::remove(group_, ec);
    }
    bool made() const { return !group_.empty(); }
    std::vector<std::string> launcher() const {
        return {"/bin/sh", "-c", "echo $$ > '" + (group_ / "cgroup.procs").string() + "' && exec \"$@\"", "sh"};
    }

private:
    fs::path group_;
};

} // namespace

// Under an address-space limit the threads of the codec libraries' own pools
// are refused at no fixed point, so that limit is not a table row here: its
// wording is held by the unit tests of the shortage sentences.
TEST(Shortages, FewDescriptorsAreNamedAndLeaveNothing) {
    underLimit({"16 descriptors", {"/usr/bin/prlimit", "--nofile=16", "--"}});
}

// A task cap (systemd's TasksMax, a pids cgroup): a thread the system refuses
// fails the request that asked for it, with a sentence that says so, on
// every road, the export's tiles included.
TEST(Shortages, RefusedThreadsAreNamedAndLeaveNothing) {
    for (int tasks : {12, 14, 16, 20, 24, 40}) {
        TaskCap cap(tasks);
        if (!cap.made()) GTEST_SKIP() << "no pids cgroup can be made here (it needs a writable /sys/fs/cgroup/pids)";
        underLimit({std::to_string(tasks) + " tasks", cap.launcher()});
    }
}
