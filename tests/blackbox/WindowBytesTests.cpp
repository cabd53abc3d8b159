// A rendered preview window is bytes named by its key: two engines render
// one window of one plan into one file, whatever their cores and load, and
// a window an earlier build cached is never served once the drawing moved on.

#include "EngineProcess.hpp"
#include "Core/Digest.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

struct Media {
    fs::path folder, clip, logo;
    Media() {
        folder = korvel::testing::freshFolder("window-bytes-media");
        clip = folder / "clip.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=30:d=3 -f lavfi -i "
                               "sine=f=440:d=3 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest '" +
                               clip.string() + "'"));
        logo = folder / "logo.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i mandelbrot=s=160x120:r=30 -t 3 -c:v libx264 "
                               "-pix_fmt yuv420p '" + logo.string() + "'"));
    }
};

const Media& media() {
    static Media m;
    return m;
}

std::string sources() {
    auto one = [](const char* id, const fs::path& file) {
        return "\"" + std::string(id) + R"(":{"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + "\"}";
    };
    return "{" + one("clip", media().clip) + "," + one("logo", media().logo) + "}";
}

// Two cuts, the second entered by a smooth transition and pushed in; a logo;
// a caption that pops in word by word; a look, a correction and grain.
std::string plan() {
    return R"({"version":1,"canvas":{"format":"horizontal","width":1280,"height":720,"fps":{"num":30,"den":1}},)"
           R"("durationUs":2000000,"segments":[)"
           R"({"assetId":"clip","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,"speed":1.0,)"
           R"("transform":{"keyframes":[]},"transitionIn":null},)"
           R"({"assetId":"clip","srcStartUs":1500000,"srcEndUs":2500000,"outStartUs":1000000,"outEndUs":2000000,"speed":1.0,)"
           R"("transform":{"keyframes":[{"outUs":1000000,"center":{"x":0.5,"y":0.5},"scale":1.0},)"
           R"({"outUs":2000000,"center":{"x":0.55,"y":0.45},"scale":1.2}]},)"
           R"("transitionIn":{"style":"smooth","durationUs":300000}}],)"
           R"("videoOverlays":[{"id":"logo","role":"logo","assetId":"logo","srcStartUs":0,"srcEndUs":2000000,)"
           R"("outStartUs":0,"outEndUs":2000000,"rect":{"x":0.78,"y":0.05,"w":0.18,"h":0.13},"opacity":0.9,"cornerRadiusPct":10}],)"
           R"("textItems":[{"id":"words","role":"caption","outStartUs":0,"outEndUs":2000000,)"
           R"("lines":[{"runs":[{"text":"Every","outStartUs":0,"outEndUs":700000,"keyword":false,"enterUs":0},)"
           R"({"text":" word","outStartUs":700000,"outEndUs":1400000,"keyword":true,"enterUs":700000},)"
           R"({"text":" counts","outStartUs":1400000,"outEndUs":2000000,"keyword":false,"enterUs":1400000}]}],)"
           R"("box":{"x":0.08,"y":0.72,"w":0.84,"h":0.2},)"
           R"("style":{"font":"montserrat","weight":800,"italic":false,"sizePct":8,"lineHeight":1.15,"letterSpacingEm":0.01,)"
           R"("color":"#ffffff","shadow":{"offsetYPct":0.4,"blurPct":1.2,"color":"#000000","opacity":0.6}},)"
           R"("activeWordHighlight":true,"highlight":{"background":"#ffd400","color":"#111111"},"entrance":"pop"}],)"
           R"("textEntrances":{"pop":{"durationUs":250000,"easing":{"x1":0.2,"y1":0.9,"x2":0.3,"y2":1.2},)"
           R"("from":{"opacity":0,"shiftYShare":0.3,"scale":0.8,"blurPct":0.5},)"
           R"("fade":{"durationUs":150000,"easing":{"x1":0.2,"y1":0.9,"x2":0.3,"y2":1.2}}}},)"
           R"("colorStack":[{"kind":"look","look":"warm_cinema","strength":0.8,"outStartUs":null,"outEndUs":null},)"
           R"({"kind":"correct","adjustments":{"exposure":0.2,"contrast":1.1,"vibrance":0.3},"outStartUs":null,"outEndUs":null},)"
           R"({"kind":"grain","strength":0.2,"seed":7}],)"
           R"("background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]}})";
}

struct Window {
    std::string key;
    int64_t outStartUs = 0, outEndUs = 0;
    bool cached = false;
};

std::string common() { return R"({"plan":)" + plan() + R"(,"sources":)" + sources() + R"(,"variant":"after")"; }

std::string segmentParams(const std::string& key, const Window& w, const fs::path& out) {
    return common() + R"(,"key":")" + key + R"(","track":"video","outStartUs":)" + std::to_string(w.outStartUs) +
           R"(,"outEndUs":)" + std::to_string(w.outEndUs) + R"(,"outPath":")" + out.string() + "\"}";
}

JSONValue answer(EngineProcess& engine, int64_t id) {
    auto r = engine.responseFor(id, nullptr, std::chrono::seconds(240));
    const JSONValue* value = r ? r->member("result") : nullptr;
    EXPECT_TRUE(value) << (r ? r->canonical() : "no answer");
    return value ? *value : JSONValue();
}

std::vector<Window> listed(EngineProcess& engine, int64_t id) {
    engine.sendLine(EngineProcess::request(id, "render.segments", common() + "}"));
    JSONValue r = answer(engine, id);
    std::vector<Window> out;
    const JSONValue* segments = r.member("segments");
    if (!segments || !segments->arrayPtr()) return out;
    for (const auto& s : *segments->arrayPtr()) {
        const JSONValue* cached = s.member("cached");
        out.push_back({*s.member("key")->stringValue(), *s.member("outStartUs")->intValue(),
                       *s.member("outEndUs")->intValue(), cached && cached->boolValue().value_or(false)});
    }
    return out;
}

bool cachedOf(const JSONValue& r) {
    const JSONValue* cached = r.member("cached");
    return cached && cached->boolValue().value_or(false);
}

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// Each window three times, by engines with caches of their own at the same
// time: one on every core, one held to a single core while the other takes
// the rest, and one asked for every window at once, so that its renders
// share the cores. Encoder threads sized by the cores or the renders
// running, a rate buffer held across threads by how far each has got, or
// tiles cut by the free workers would each give the files other bytes.
TEST(WindowBytes, ThreeEnginesRenderOneWindowIntoOneFile) {
    const fs::path dir = korvel::testing::freshFolder("window-bytes-twice");
    EngineProcess wide({"--cache-dir", (dir / "wide").string()});
    EngineProcess narrow({"--cache-dir", (dir / "narrow").string()}, {}, false, {"/usr/bin/taskset", "-c", "0"});
    EngineProcess busy({"--cache-dir", (dir / "busy").string()});
    const std::vector<Window> windows = listed(wide, 1);
    ASSERT_GE(windows.size(), 2u);
    EXPECT_EQ(listed(narrow, 1).size(), windows.size());
    auto together = [&](const Window& w) { return dir / ("together-" + std::to_string(w.outStartUs) + ".mp4"); };
    for (size_t i = 0; i < windows.size(); ++i) {
        busy.sendLine(EngineProcess::request(static_cast<int64_t>(100 + i), "render.segment",
                                             segmentParams(windows[i].key, windows[i], together(windows[i]))));
    }
    // Answers come as the renders end, in any order.
    for (size_t answered = 0; answered < windows.size(); ++answered) {
        auto r = busy.readJSON(std::chrono::seconds(240));
        ASSERT_TRUE(r);
        while (r && !r->member("id")) r = busy.readJSON(std::chrono::seconds(240));
        ASSERT_TRUE(r && r->member("result")) << (r ? r->canonical() : "no answer");
        EXPECT_FALSE(cachedOf(*r->member("result")));
    }
    int64_t id = 10;
    for (const Window& w : windows) {
        const fs::path a = dir / ("wide-" + std::to_string(w.outStartUs) + ".mp4");
        const fs::path b = dir / ("narrow-" + std::to_string(w.outStartUs) + ".mp4");
        ++id;
        wide.sendLine(EngineProcess::request(id, "render.segment", segmentParams(w.key, w, a)));
        narrow.sendLine(EngineProcess::request(id, "render.segment", segmentParams(w.key, w, b)));
        EXPECT_FALSE(cachedOf(answer(wide, id)));
        EXPECT_FALSE(cachedOf(answer(narrow, id)));
        ASSERT_TRUE(fs::exists(a) && fs::exists(b)) << "window at " << w.outStartUs;
        EXPECT_GT(fs::file_size(a), 1000u);
        EXPECT_EQ(sha256sum(a), sha256sum(b)) << "window at " << w.outStartUs;
        EXPECT_EQ(sha256sum(a), sha256sum(together(w))) << "window at " << w.outStartUs;
    }
}

// Builds before the drawing revision was in the key named a window by its
// fingerprint with the render id "0.1.0.r1". Such an entry, left in the
// cache with bytes the drawing no longer makes, is neither listed as cached
// nor handed out to a client that still holds its key.
TEST(WindowBytes, AWindowCachedByAnEarlierDrawingIsNotServed) {
    const fs::path dir = korvel::testing::freshFolder("window-bytes-revision");
    EngineProcess engine({"--cache-dir", (dir / "cache").string()});
    const std::vector<Window> windows = listed(engine, 1);
    ASSERT_FALSE(windows.empty());
    const Window& w = windows.front();
    const fs::path fresh = dir / "fresh.mp4";
    engine.sendLine(EngineProcess::request(2, "render.segment", segmentParams(w.key, w, fresh)));
    answer(engine, 2);
    const JSONValue record = JSONValue::parsing(bytesOf(dir / "cache" / "after" / (w.key + ".json")));
    std::string fingerprint = *record.member("fingerprint")->stringValue();
    ASSERT_NE(fingerprint.find(R"("engine":")"), std::string::npos);
    fingerprint = std::regex_replace(fingerprint, std::regex(R"("engine":"[^"]*")"), R"("engine":"0.1.0.r1")");
    const std::string oldKey = Digest::sha256(fingerprint);

    // The earlier build's entry, in a cache of its own.
    const fs::path old = dir / "old";
    fs::create_directories(old / "after");
    const std::string stale(4096, 's');
    std::ofstream(old / "after" / (oldKey + ".m4s"), std::ios::binary) << stale;
    std::string quoted;
    for (char c : fingerprint) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    std::ofstream(old / "after" / (oldKey + ".json"))
        << R"({"fingerprint":")" << quoted << R"(","byteLength":4096,"frameCount":)"
        << *record.member("frameCount")->intValue() << R"(,"durationUs":)" << *record.member("durationUs")->intValue()
        << R"(,"firstPtsUs":0})";

    EngineProcess later({"--cache-dir", old.string()});
    const std::vector<Window> now = listed(later, 1);
    ASSERT_EQ(now.size(), windows.size());
    EXPECT_NE(now.front().key, oldKey);
    EXPECT_FALSE(now.front().cached);
    const fs::path asked = dir / "asked-by-old-key.mp4";
    later.sendLine(EngineProcess::request(2, "render.segment", segmentParams(oldKey, w, asked)));
    JSONValue r = answer(later, 2);
    EXPECT_FALSE(cachedOf(r));
    EXPECT_TRUE(bytesOf(asked) != stale) << "the earlier build's bytes were served";
    EXPECT_EQ(sha256sum(asked), sha256sum(fresh));
}
