// An engine under an address-space limit (prlimit --as, as a desktop's
// session manager or a container sets it): what the work needs fits, and
// what does not is named as the system's shortage, never ends the engine.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <filesystem>
#include <gtest/gtest.h>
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

// Between the space the libraries take as they load and the space a request
// needs, every small request is answered (served, or refused as a shortage)
// and the engine ends only when its input does. There, before, GLib ended it
// starting libvips or reading a still, a measurement's second asker waited
// for ever, and a failed first use of a thread's own variable aborted it.
TEST(AddressSpace, EverySmallRequestIsAnsweredJustAboveWhatTheLibrariesTake) {
    const fs::path dir = korvel::testing::freshFolder("address-space-small");
    const fs::path movie = dir / "clip.mp4", still = dir / "still.png";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 -f lavfi "
                           "-i sine=frequency=440:duration=1 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "
                           "-shortest '" + movie.string() + "'"));
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 '" + still.string() + "'"));
    auto source = [](const fs::path& file) {
        return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + R"("})";
    };
    const std::string small = R"({"version":1,"canvas":{"format":"horizontal","width":320,"height":240,)"
                              R"("fps":{"num":30,"den":1}},"segments":[],"videoOverlays":[],"textItems":[{"id":"t",)"
                              R"("role":"caption","outStartUs":0,"outEndUs":1000000,"lines":[{"runs":[{"text":"Hello",)"
                              R"("outStartUs":0,"outEndUs":1000000,"keyword":false}]}],"box":{"x":0.1,"y":0.7,"w":0.8,)"
                              R"("h":0.2},"style":{"font":"inter","weight":700,"italic":false,"sizePct":6,)"
                              R"("lineHeight":1.2,"letterSpacingEm":0,"color":"#ffffff","shadow":null},)"
                              R"("activeWordHighlight":false}],"colorStack":[],"background":null,"audioMix":{"tracks":[],)"
                              R"("targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":1000000})";
    const std::vector<std::pair<std::string, std::string>> requests{
        {"engine.hello", R"({"contractVersion":9})"},
        {"asset.probe", R"({"path":")" + movie.string() + "\"}"},
        {"asset.probe", R"({"path":")" + still.string() + "\"}"},
        {"asset.thumbnail", R"({"source":)" + source(still) + R"(,"atUs":0,"maxLongEdge":64,"outPath":")" +
                                (dir / "still.jpg").string() + "\"}"},
        {"render.measureText", R"({"plan":)" + small + "}"},
        {"analysis.run", R"({"assetId":"a","source":)" + source(movie) + R"(,"kind":"silences"})"},
        {"analysis.run", R"({"assetId":"a","source":)" + source(movie) + R"(,"kind":"loudness"})"},
    };
    for (const int megabytes : {380, 400, 420, 440, 460}) {
        const fs::path cache = dir / ("cache-" + std::to_string(megabytes));
        EngineProcess engine({"--cache-dir", cache.string()}, {}, false,
                             {"/usr/bin/prlimit", "--as=" + std::to_string(int64_t{megabytes} << 20), "--"});
        engine.offTheRecord();
        for (size_t i = 0; i < requests.size(); ++i) {
            const auto& [method, params] = requests[i];
            engine.sendLine(EngineProcess::request(static_cast<int64_t>(i + 1), method, params));
            ASSERT_TRUE(engine.responseFor(static_cast<int64_t>(i + 1), nullptr, std::chrono::seconds(60)))
                << megabytes << " MB, " << method << ": " << engine.stderrText();
        }
        engine.closeInput();
        EXPECT_EQ(engine.wait(), 0) << megabytes << " MB: " << engine.stderrText();
    }
}
