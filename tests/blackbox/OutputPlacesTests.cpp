// Where outputs may go, on every road: a path that is a folder is refused
// before any work, any name and path the file system takes is written, and
// a cancelled output leaves none of the folders it made. After each, nothing
// is left behind and the next start serves the same request whole.

#include "OutputRoads.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// A fresh engine asked the road's request writes `out` whole.
void nextStartServesWhole(const fs::path& cache, const RoadCase& road, const fs::path& out, const std::string& label) {
    RoadSession next(cache);
    const JSONValue again = next.ask(RoadSession::methodOf(road.road), next.params(road.road, out));
    EXPECT_TRUE(again.member("result")) << label << ": " << again.canonical();
    EXPECT_NE(streamKinds(out), "") << label;
}

// `count` times 影, three bytes each.
std::string cjk(size_t count) {
    std::string name;
    for (size_t i = 0; i < count; ++i) name += "\xe5\xbd\xb1";
    return name;
}

// A name of 影, filled up with "a" and the road's extension, `bytes` long.
std::string longName(const std::string& extension, size_t bytes) {
    const std::string name = cjk((bytes - extension.size()) / 3);
    return name + std::string(bytes - extension.size() - name.size(), 'a') + extension;
}

} // namespace

TEST(OutputPlaces, AnOutputPathThatIsAFolderIsRefusedBeforeAnyWork) {
    for (const RoadCase& road : everyRoad()) {
        const fs::path dir = freshFolder("folder-out-" + std::string(road.outName));
        const fs::path cache = dir / "cache", out = dir / "out" / road.outName;
        fs::create_directories(out);
        {
            RoadSession session(cache);
            const std::string params = session.params(road.road, out);
            const int64_t id = session.send(RoadSession::methodOf(road.road), params);
            std::vector<JSONValue> notes;
            const auto answer = session.process().responseFor(id, &notes, std::chrono::seconds(180));
            ASSERT_TRUE(answer) << road.label;
            const JSONValue* error = answer->member("error");
            EXPECT_EQ(error ? error->canonical() : answer->canonical(),
                      R"({"code":-32003,"message":")" + std::string(road.outName) + R"( is a folder."})")
                << road.label;
            EXPECT_TRUE(notes.empty()) << road.label << ": worked before it refused, " << notes.front().canonical();
        }
        EXPECT_TRUE(fs::is_directory(out) && fs::is_empty(out)) << road.label;
        EXPECT_EQ(leftoversIn(dir), std::vector<std::string>()) << road.label;
        fs::remove(out);
        nextStartServesWhole(cache, road, out, road.label);
    }
}

TEST(OutputPlaces, EveryNameAndPathTheFileSystemTakesIsWritten) {
    for (const RoadCase& road : everyRoad()) {
        const fs::path dir = freshFolder("long-out-" + std::string(road.outName));
        const fs::path cache = dir / "cache";
        const std::string extension = fs::path(road.outName).extension().string();
        // The matte's record goes beside it, five bytes longer; the cached
        // window is first rendered beside it, ten bytes longer.
        const size_t beside = road.road == Road::matte ? 5 : road.road == Road::cachedSegment ? 10 : 0;
        const size_t longest = 255 - beside;
        // Folders down to a path of 4,095 bytes, the longest there is, with a short name at its end.
        const size_t room = 4095 - beside;
        fs::path deep = dir / "out";
        while (deep.native().size() + 1 + 200 + 1 + 1 + 1 + 10 <= room) deep /= std::string(200, 'd');
        const fs::path deepest = deep / std::string(room - deep.native().size() - 1 - 1 - 10, 'e');
        struct Case {
            std::string label;
            fs::path out;
        };
        const std::vector<Case> cases{
            {"68 CJK characters", dir / "out" / (cjk(68) + extension)},
            {"the longest name", dir / "out" / longName(extension, longest)},
            {"the longest path", deepest / (std::string(10 - extension.size(), 'f') + extension)},
        };
        for (const auto& c : cases) {
            const std::string label = std::string(road.label) + ", " + c.label;
            ASSERT_LE(c.out.native().size(), room) << label;
            fs::create_directories(c.out.parent_path());
            {
                RoadSession session(cache);
                const JSONValue answer = session.ask(RoadSession::methodOf(road.road), session.params(road.road, c.out));
                EXPECT_TRUE(answer.member("result")) << label << ": " << answer.canonical();
                EXPECT_NE(streamKinds(c.out), "") << label;
            }
            EXPECT_EQ(leftoversIn(dir), std::vector<std::string>()) << label;
            fs::remove(c.out);
            nextStartServesWhole(cache, road, c.out, label);
        }
    }
}

TEST(OutputPlaces, ACancelledExportLeavesNoneOfTheFoldersItMade) {
    const fs::path dir = freshFolder("cancel-made-folders");
    const fs::path cache = dir / "cache", out = dir / "new" / "deeper" / "export.mp4";
    const RoadCase road{Road::exportMovie, "export", "export.mp4"};
    {
        RoadSession session(cache);
        const int64_t id = session.send("render.export", session.params(Road::exportMovie, out));
        auto progress = session.process().readJSON(std::chrono::seconds(60));
        ASSERT_TRUE(progress && progress->member("method")) << (progress ? progress->canonical() : "nothing");
        session.process().sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":)" + std::to_string(id) + "}}");
        const auto answer = session.process().responseFor(id, nullptr, std::chrono::seconds(180));
        ASSERT_TRUE(answer);
        const JSONValue* error = answer->member("error");
        EXPECT_EQ(error ? error->canonical() : answer->canonical(), R"({"code":-32800,"message":"Cancelled."})");
    }
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(leftoversIn(dir), std::vector<std::string>());
    nextStartServesWhole(cache, road, out, "export");
}

// Every answer that names a file the engine wrote names it by its whole
// path: a relative outPath is written from the engine's working folder and
// answered joined to it, on every road (the sound window and a video's
// thumbnail too); an absolute one is answered as it was sent.
TEST(OutputPlaces, EveryAnswerNamesItsOutputByItsWholePath) {
    const fs::path dir = freshFolder("whole-paths");
    const fs::path cache = dir / "cache";
    struct Asked {
        std::string label, method;
        std::function<std::string(RoadSession&, const fs::path&)> params;
        std::string outName;
    };
    std::vector<Asked> asked;
    for (const RoadCase& road : everyRoad()) {
        asked.push_back({road.label, RoadSession::methodOf(road.road),
                         [road](RoadSession& s, const fs::path& out) { return s.params(road.road, out); }, road.outName});
    }
    const RoadMedia& m = roadMedia();
    const std::string clip = R"({"path":")" + m.clip.string() + R"(","contentHash":")" + m.clipHash + R"("})";
    asked.push_back({"sound window", "render.segment",
                     [clip](RoadSession&, const fs::path& out) {
                         return R"({"plan":)" + RoadSession::plan(false, true) + R"(,"sources":{"a":)" + clip +
                                R"(},"variant":"after","key":")" + std::string(64, 'a') +
                                R"(","track":"audio","outStartUs":0,"outEndUs":2000000,"outPath":")" + out.string() + "\"}";
                     },
                     "sound.mp4"});
    asked.push_back({"video thumbnail", "asset.thumbnail",
                     [clip](RoadSession&, const fs::path& out) {
                         return R"({"source":)" + clip + R"(,"atUs":1000000,"maxLongEdge":64,"outPath":")" + out.string() +
                                "\"}";
                     },
                     "video-thumb.jpg"});
    RoadSession session(cache);
    for (const Asked& a : asked) {
        const fs::path absolute = dir / "out" / "." / a.outName;
        const fs::path relative = fs::relative(dir / "out", fs::current_path()) / "sub" / a.outName;
        ASSERT_TRUE(relative.is_relative()) << relative;
        for (const auto& [sent, answered] : {std::pair{absolute, absolute}, std::pair{relative, fs::current_path() / relative}}) {
            const JSONValue answer = session.ask(a.method, a.params(session, sent));
            const JSONValue* result = answer.member("result");
            ASSERT_TRUE(result) << a.label << ": " << answer.canonical();
            EXPECT_EQ(result->member("path") ? result->member("path")->canonical() : "none",
                      JSONValue(answered.string()).canonical())
                << a.label << ", sent " << sent;
            EXPECT_NE(streamKinds(answered), "") << a.label << ", sent " << sent;
        }
    }
}
