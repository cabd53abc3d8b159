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

} // namespace

TEST(AddressSpace, AFullHdFrameIsServedUnderSevenHundredMegabytes) {
    const fs::path dir = korvel::testing::freshFolder("address-space");
    const fs::path clip = dir / "clip.mp4";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=1 "
                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p '" + clip.string() + "'"));
    const std::string sources = R"({"a":{"path":")" + clip.string() + R"(","contentHash":")" + sha256sum(clip) + R"("}})";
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

    // An HEVC export's pool once ended the engine when a thread was refused
    // it: now it is served or refused as the shortage it is.
    engine.sendLine(EngineProcess::request(2, "render.export",
                                           R"({"plan":)" + plan() + R"(,"sources":)" + sources +
                                               R"(,"codec":"hevc","videoBitrate":8000000,"outPath":")" +
                                               (dir / "export.mp4").string() + "\"}"));
    auto exported = engine.responseFor(2, nullptr, std::chrono::seconds(120));
    ASSERT_TRUE(exported) << engine.stderrText();
    if (const JSONValue* error = exported->member("error")) {
        const std::set<std::string> shortages{"The system is out of memory.", "The system refused to start another thread."};
        EXPECT_TRUE(shortages.count(error->member("message")->stringValue().value_or(""))) << exported->canonical();
    }
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0) << engine.stderrText();
}
