// An engine killed while it writes leaves nothing behind once the next one has
// started: on every output road, and in the segment cache. The dead engine is
// stopped at a chosen rename (a preloaded shim), so the kill lands at the same
// point of the write every time.

#include "OutputRoads.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// The environment that stops the engine just before it renames a file onto
// a path ending in `suffix`.
std::vector<std::string> stoppingAt(const std::string& suffix) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + KORVEL_STOP_AT_RENAME_LIBRARY, "KORVEL_STOP_AT_RENAME=" + suffix,
            // A sanitized engine takes a preloaded library that is not its runtime.
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

size_t journalEntries(const fs::path& cache) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(cache / "journal", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

bool hasPartialFolder(const fs::path& folder) {
    for (const auto& name : leftoversIn(folder))
        if (name.find(".korvel-partial-") != std::string::npos) return true;
    return false;
}

} // namespace

TEST(CrashLeftovers, EveryOutputRoadIsSweptAfterAKill) {
    for (const RoadCase& road : everyRoad()) {
        const fs::path dir = freshFolder("crash-" + std::string(road.outName));
        const fs::path cache = dir / "cache", out = dir / "out" / road.outName;
        fs::create_directories(out.parent_path());
        {
            RoadSession dying(cache, stoppingAt("/" + std::string(road.outName)));
            const std::string params = dying.params(road.road, out);
            dying.send(RoadSession::methodOf(road.road), params);
            ASSERT_TRUE(dying.process().waitStopped()) << road.label << ": never reached its commit";
            EXPECT_TRUE(hasPartialFolder(out.parent_path())) << road.label << ": killed while it writes";
            // A matte's record is written before its movie lands, and journaled too.
            EXPECT_EQ(journalEntries(cache), road.road == Road::matte ? 2u : 1u) << road.label << ": the output is journaled";
            dying.process().killNow(SIGKILL);
        }
        EXPECT_FALSE(fs::exists(out)) << road.label;

        RoadSession next(cache);
        EXPECT_TRUE(next.ask("engine.hello", R"({"contractVersion":9})").member("result"));
        EXPECT_EQ(leftoversIn(dir), std::vector<std::string>()) << road.label;
        EXPECT_EQ(journalEntries(cache), 0u) << road.label;
        const JSONValue again = next.ask(RoadSession::methodOf(road.road), next.params(road.road, out));
        EXPECT_TRUE(again.member("result")) << road.label << ": " << again.canonical();
        EXPECT_NE(streamKinds(out), "") << road.label;
    }
}

// Killed while it stores a rendered window, the engine leaves the cache's
// temporary file; the next start removes it and the window renders again.
TEST(CrashLeftovers, ASegmentCacheStoreIsSweptAfterAKill) {
    const fs::path dir = freshFolder("crash-cache-store");
    const fs::path cache = dir / "cache", out = dir / "window.mp4";
    {
        RoadSession dying(cache, stoppingAt(".m4s"));
        const std::string params = dying.params(Road::renderedSegment, out);
        dying.send("render.segment", params);
        ASSERT_TRUE(dying.process().waitStopped()) << "never stored its window";
        EXPECT_EQ(leftoversIn(cache / "after").size(), 1u) << "killed while it stores";
        dying.process().killNow(SIGKILL);
    }
    RoadSession next(cache);
    EXPECT_TRUE(next.ask("engine.hello", R"({"contractVersion":9})").member("result"));
    EXPECT_EQ(leftoversIn(dir), std::vector<std::string>());
    const JSONValue again = next.ask("render.segment", next.params(Road::renderedSegment, out));
    EXPECT_TRUE(again.member("result")) << again.canonical();
    EXPECT_NE(streamKinds(out), "");
}
