// The engine keeps nothing in a folder another user owns or can write to:
// what was planted there would be served as its own. Such a cache or models
// folder, the default or one given, stops the start with a line naming it,
// before anything is read or written; a folder of the user's own serves.

#include "EngineProcess.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// Everything in `folder`, recursively.
std::vector<std::string> contents(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(folder)) found.push_back(item.path().string());
    return found;
}

} // namespace

TEST(SharedCacheFolder, IsRefusedAtStartWithItsName) {
    enum class Fault { othersWrite, groupWrites, anotherOwner };
    struct Case {
        const char* label;
        Fault fault;
        bool given; // by --cache-dir, else the default under XDG_CACHE_HOME
    };
    const Case cases[] = {
        {"a given folder anyone can write to", Fault::othersWrite, true},
        {"a given folder its group can write to", Fault::groupWrites, true},
        {"a given folder of another user", Fault::anotherOwner, true},
        {"the default folder anyone can write to", Fault::othersWrite, false},
        {"the default folder of another user", Fault::anotherOwner, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = freshFolder("shared-cache-" + std::to_string(++n));
        const fs::path cache = c.given ? dir / "cache" : dir / "xdg" / "korvel-engine";
        fs::create_directories(cache);
        // What another user planted, to be taken for an analysis.
        fs::create_directories(cache / "analysis");
        if (c.fault == Fault::anotherOwner) {
            if (::geteuid() != 0) {
                std::printf("skipped: %s (only root can give a folder to another user)\n", c.label);
                continue;
            }
            ASSERT_EQ(::chown(cache.c_str(), 12345, 12345), 0);
        } else {
            fs::permissions(cache, c.fault == Fault::othersWrite ? fs::perms::all
                                                                 : fs::perms::owner_all | fs::perms::group_all);
        }
        const std::vector<std::string> planted = contents(dir);
        const std::vector<std::string> arguments =
            c.given ? std::vector<std::string>{"--cache-dir", cache.string(), "--models-dir", (dir / "models").string()}
                    : std::vector<std::string>{"--models-dir", (dir / "models").string()};
        const std::string xdg = "XDG_CACHE_HOME=" + (dir / "xdg").string();
        {
            EngineProcess engine(arguments, {xdg});
            engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
            EXPECT_EQ(engine.wait(), 1) << c.label;
            const std::string why = c.fault == Fault::anotherOwner ? "belongs to another user" : "can be written by other users";
            EXPECT_EQ(engine.stderrText(), "korvel-engine: could not start: the cache folder " + cache.string() + " " + why +
                                               "; give --cache-dir a folder of your own.\n")
                << c.label;
        }
        EXPECT_EQ(contents(dir), planted) << c.label << ": nothing read or made";

        // The same folder made the user's own serves.
        if (c.fault == Fault::anotherOwner) {
            ASSERT_EQ(::chown(cache.c_str(), ::geteuid(), ::getegid()), 0);
        }
        fs::permissions(cache, fs::perms::owner_all);
        EngineProcess next(arguments, {xdg});
        next.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
        const auto answer = next.responseFor(1);
        ASSERT_TRUE(answer) << c.label << ": " << next.stderrText();
        EXPECT_TRUE(answer->member("result")) << c.label;
        next.closeInput();
        EXPECT_EQ(next.wait(), 0) << c.label;
    }
}

// A models folder is held to the same rule: a model planted there would be loaded.
TEST(SharedCacheFolder, AModelsFolderOthersCanWriteToIsRefused) {
    const fs::path dir = freshFolder("shared-models");
    fs::create_directories(dir / "models");
    fs::permissions(dir / "models", fs::perms::all);
    EngineProcess engine({"--cache-dir", (dir / "cache").string(), "--models-dir", (dir / "models").string()});
    EXPECT_EQ(engine.wait(), 1);
    EXPECT_EQ(engine.stderrText(), "korvel-engine: could not start: the models folder " + (dir / "models").string() +
                                       " can be written by other users; give --models-dir a folder of your own.\n");
}
