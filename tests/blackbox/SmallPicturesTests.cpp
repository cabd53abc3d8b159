// Small pictures on every road that codes H.264 or HEVC: each size a request
// may ask for is served, or refused with its sentence, and never ends the
// engine. The codec libraries are built without the sanitizers, so the engine
// runs over glibc's checking allocator: a write past the end of a block aborts
// the process at that block's next free instead of going unseen.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// glibc's checking allocator, or nothing where this system has none.
std::vector<std::string> checkedHeap() {
    for (const char* library : {"/lib/x86_64-linux-gnu/libc_malloc_debug.so.0", "/usr/lib64/libc_malloc_debug.so.0",
                                "/lib/aarch64-linux-gnu/libc_malloc_debug.so.0"}) {
        if (fs::exists(library)) return {std::string("LD_PRELOAD=") + library, "GLIBC_TUNABLES=glibc.malloc.check=3"};
    }
    return {};
}

// A third of a second of 640x360, in standard range and in HLG.
struct Media {
    fs::path folder, clip, hlg;
    Media() {
        folder = korvel::testing::freshFolder("small-pictures-media");
        clip = folder / "clip.mp4";
        hlg = folder / "hlg.mp4";
        const std::string ff = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=0.3 ";
        for (const std::string& command :
             {ff + "-c:v libx264 -preset veryfast -pix_fmt yuv420p '" + clip.string() + "'",
              ff + "-c:v libx265 -x265-params log-level=none -pix_fmt yuv420p10le -color_primaries bt2020 "
                   "-color_trc arib-std-b67 -colorspace bt2020nc '" + hlg.string() + "'"}) {
            EXPECT_TRUE(runCommand(command)) << command;
        }
    }
};

const Media& media() {
    static Media m;
    return m;
}

std::string source(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + R"("})";
}

// Graded, so that windows and exports are drawn and coded, never copied.
std::string plan(int width, int height) {
    return R"({"version":1,"canvas":{"format":"horizontal","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) +
           R"(,"fps":{"num":30,"den":1}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":300000,"outStartUs":0,)"
           R"("outEndUs":300000,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
           R"("transitionIn":null}],"videoOverlays":[],"textItems":[],"colorStack":[{"kind":"look","look":"warm_cinema",)"
           R"("strength":1.0}],"background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},)"
           R"("timeMap":{"entries":[]},"durationUs":300000})";
}

struct Canvas {
    int width, height;
};

// Every even width from 16 to 128, each with another height from 128 down
// to 16, and a few odd sides.
std::vector<Canvas> canvases() {
    std::vector<Canvas> all;
    for (int width = 16; width <= 128; width += 2) all.push_back({width, 144 - width});
    for (Canvas odd : {Canvas{35, 21}, Canvas{49, 28}, Canvas{50, 17}, Canvas{127, 71}}) all.push_back(odd);
    return all;
}

struct Asked {
    std::string label;
    // The sentences that may refuse it; served otherwise.
    std::vector<std::string> refusals;
};

class Session {
public:
    Session() : process_({"--cache-dir", (fs::path(korvel::testing::freshFolder("small-pictures")) / "cache").string()}, checkedHeap()) {
        process_.offTheRecord();
    }
    EngineProcess& process() { return process_; }

    int64_t send(const std::string& method, const std::string& params, Asked asked) {
        const int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        asked_[id] = std::move(asked);
        return id;
    }

    // Every answer asked for, in whatever order they come, each served or
    // refused as it may be; the results by id.
    std::map<int64_t, JSONValue> answers() {
        std::map<int64_t, JSONValue> results;
        while (!asked_.empty()) {
            auto message = process_.readJSON(std::chrono::seconds(60));
            if (!message) {
                ADD_FAILURE() << asked_.begin()->second.label << " and " << asked_.size() - 1
                              << " more: no answer; the engine said: " << process_.stderrText();
                break;
            }
            const JSONValue* id = message->member("id");
            auto asked = id && id->intValue() ? asked_.find(*id->intValue()) : asked_.end();
            if (asked == asked_.end()) continue;
            if (const JSONValue* error = message->member("error")) {
                const std::string text = error->member("message")->stringValue().value_or("");
                bool allowed = false;
                for (const std::string& refusal : asked->second.refusals) allowed = allowed || text.starts_with(refusal);
                EXPECT_TRUE(allowed) << asked->second.label << ": " << message->canonical();
            } else {
                results[asked->first] = *message->member("result");
            }
            asked_.erase(asked);
        }
        asked_.clear();
        return results;
    }

private:
    EngineProcess process_;
    std::map<int64_t, Asked> asked_;
    int64_t next_ = 0;
};

} // namespace

TEST(SmallPictures, EveryCodingRoadServesEverySmallSize) {
    if (checkedHeap().empty()) GTEST_SKIP() << "this system has no glibc checking allocator";
    const Media& m = media();
    const fs::path out = korvel::testing::freshFolder("small-pictures-out");
    const std::string sdr = R"({"a":)" + source(m.clip) + "}", hlg = R"({"a":)" + source(m.hlg) + "}";
    const std::string oddExport = "An export needs an even canvas width and height.";
    Session session;

    // Exports, in standard range and kept HDR; and the windows' keys.
    struct Export {
        const char* codec;
        const char* range;
        const std::string& sources;
    };
    std::map<int64_t, Canvas> listed;
    for (Canvas c : canvases()) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const bool odd = c.width % 2 || c.height % 2;
        for (const Export& e : {Export{"h264", "sdr", sdr}, Export{"hevc", "sdr", sdr}, Export{"hevc", "keep_hdr", hlg}}) {
            const std::string label = std::string(e.codec) + " " + e.range + " export at " + size;
            const fs::path file = out / (std::string(e.codec) + "-" + e.range + "-" + size + ".mp4");
            session.send("render.export",
                         R"({"plan":)" + plan(c.width, c.height) + R"(,"sources":)" + e.sources + R"(,"codec":")" + e.codec +
                             R"(","dynamicRange":")" + e.range + R"(","videoBitrate":500000,"outPath":")" + file.string() + "\"}",
                         {label, odd ? std::vector<std::string>{oddExport} : std::vector<std::string>{}});
        }
        listed[session.send("render.segments", R"({"plan":)" + plan(c.width, c.height) + R"(,"sources":)" + sdr + R"(,"variant":"after"})",
                            {"windows of " + size, {}})] = c;
    }
    // Masks of every long edge; the 16:9 clip's short side is too short for
    // the encoder below 28.
    for (int edge = 16; edge <= 128; ++edge) {
        for (const char* method : {"foreground", "hybrid"}) {
            if (std::string(method) == "hybrid" && edge % 4) continue;
            const fs::path file = out / (std::string(method) + "-" + std::to_string(edge) + ".mov");
            session.send("matte.build",
                         R"({"assetId":"a","source":)" + source(m.clip) + R"(,"method":")" + method + R"(","longEdge":)" +
                             std::to_string(edge) + R"(,"outPath":")" + file.string() + "\"}",
                         {std::string(method) + " mask at " + std::to_string(edge), {"A mask of "}});
        }
    }
    const std::map<int64_t, JSONValue> first = session.answers();

    // Each canvas's first window, drawn and coded.
    for (const auto& [id, c] : listed) {
        auto found = first.find(id);
        if (found == first.end()) continue;
        const JSONValue* windows = found->second.member("segments");
        ASSERT_TRUE(windows && windows->arrayPtr() && !windows->arrayPtr()->empty()) << found->second.canonical();
        const JSONValue& w = windows->arrayPtr()->front();
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        session.send("render.segment",
                     R"({"plan":)" + plan(c.width, c.height) + R"(,"sources":)" + sdr + R"(,"variant":"after","key":")" +
                         *w.member("key")->stringValue() + R"(","track":"video","outStartUs":)" +
                         std::to_string(*w.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
                         std::to_string(*w.member("outEndUs")->intValue()) + R"(,"outPath":")" +
                         (out / ("window-" + size + ".mp4")).string() + "\"}",
                     {"window at " + size, {}});
    }
    session.answers();

    session.process().closeInput();
    EXPECT_EQ(session.process().wait(std::chrono::seconds(60)), 0) << session.process().stderrText();
}
