// Picture-in-picture windows of the real engine: each overlay costs memory
// of about its own size, not a whole source picture and a full set of
// decoder threads in every frame in flight.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// Returns the process's peak resident memory in kB from the VmHWM line of Linux's /proc status
// file; stoll skips the spaces after the label and stops at " kB". Gives -1 if the file or line is
// absent.
int64_t peakResidentKB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

} // namespace

TEST(OverlayMemory, EachOverlayHoldsAboutItsOwnSize) {
    const fs::path folder = korvel::testing::freshFolder("overlay-memory");
    const fs::path clip = folder / "clip.mp4";
    // Two seconds of 1080p at 30 fps with a key frame every 30 frames, so overlays decode real
    // full-size pictures.
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 "
                           "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30 '" + clip.string() + "'"));
    const std::string sources = R"({"a":{"path":")" + clip.string() + R"(","contentHash":")" + sha256sum(clip) + R"("}})";
    // Renders the whole two seconds in a fresh engine process, so VmHWM, a lifetime high-water
    // mark, measures only this run.
    auto peakWith = [&](int overlays) -> int64_t {
        std::string list;
        for (int k = 0; k < overlays; ++k) {
            if (k) list += ",";
            // Each overlay is a quarter-size window on the same asset over the full span; x steps
            // 0.12 per overlay, so overlay 5 sits at x=0.6 and ends at 0.85, inside the canvas.
            list += R"({"id":"o)" + std::to_string(k) + R"(","role":"broll","assetId":"a","srcStartUs":0,"srcEndUs":2000000,)"
                    R"("outStartUs":0,"outEndUs":2000000,"rect":{"x":)" + std::to_string(0.12 * k) +
                    R"(,"y":0.1,"w":0.25,"h":0.25},"opacity":1.0})";
        }
        const std::string plan =
            R"({"version":1,"canvas":{"format":"horizontal","width":1920,"height":1080,"fps":{"num":30,"den":1}},)"
            R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":2000000,"outStartUs":0,"outEndUs":2000000,)"
            R"("speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
            R"("transitionIn":null}],"videoOverlays":[)" + list + R"(],"textItems":[],"colorStack":[],)"
            R"("background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},)"
            R"("timeMap":{"entries":[]},"durationUs":2000000})";
        // A cache folder per overlay count keeps the second render from reusing the first's
        // output.
        EngineProcess engine({"--cache-dir", (folder / ("cache" + std::to_string(overlays))).string()});
        // A 64-character key whose last digit is overlays % 10, so runs with 0 and 6 overlays get
        // distinct keys.
        const std::string key = std::string(63, 'a') + std::to_string(overlays % 10);
        engine.sendLine(EngineProcess::request(
            1, "render.segment",
            R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after","key":")" + key +
                R"(","track":"video","outStartUs":0,"outEndUs":2000000,"outPath":")" +
                (folder / ("out" + std::to_string(overlays) + ".mp4")).string() + R"("})"));
        auto answer = engine.responseFor(1, nullptr, std::chrono::seconds(180));
        EXPECT_TRUE(answer && answer->member("result")) << (answer ? answer->canonical() : engine.stderrText());
        // Read before closing input, while the process and its /proc entry still exist.
        const int64_t peak = peakResidentKB(engine.pid());
        engine.closeInput();
        // Closing input is what lets the engine exit; a nonzero code fails the test.
        EXPECT_EQ(engine.wait(std::chrono::seconds(60)), 0);
        return peak;
    };
    const int64_t alone = peakWith(0);
    constexpr int overlays = 6;
    // The bound is 6 × 80 × 1024 = 491520 kB, about 80 MB per overlay above the no-overlay run.
    const int64_t with = peakWith(overlays);
    // A 1080p source in the working space is 33 MB, a decoder's full set of
    // frame threads tens more: either, per overlay and frame in flight, is
    // well past this.
    EXPECT_LT(with - alone, overlays * 80 * 1024)
        << overlays << " overlays peaked at " << with / 1024 << " MB, none at " << alone / 1024 << " MB";
}
