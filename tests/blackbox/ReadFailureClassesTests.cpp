// A good source that the machine fails to read (a refused permission, a
// failing disk, no descriptor or memory left) is named by what failed, with
// the same sentence on every road, never as a damaged file or one in a
// format that can't be opened. What a road serves in spite of a failed call
// is what a clean run serves, and a clean engine on the same cache afterwards
// serves it too: no record is kept of what was misread. The failures are
// injected into the engine's calls on the source files by a preloaded shim.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// A 2-second clip with sound, a picture and a sound file, in a folder of
// their own that the failures are aimed at.
struct Media {
    fs::path folder, clip, still, voice;
    std::string clipHash, stillHash, voiceHash;
    Media() {
        folder = freshFolder("read-failure-sources");
        clip = folder / "clip.mp4";
        still = folder / "logo.png";
        voice = folder / "voice.wav";
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i testsrc2=size=320x180:rate=30:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                                    "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 -bf 0 -c:a aac -shortest '" +
                               clip.string() + "'"));
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i testsrc2=size=400x300 -frames:v 1 '" + still.string() + "'"));
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i sine=frequency=300:duration=2 '" + voice.string() + "'"));
        clipHash = sha256sum(clip);
        stillHash = sha256sum(still);
        voiceHash = sha256sum(voice);
    }
    std::string source(const fs::path& file, const std::string& hash) const {
        return R"({"path":")" + file.string() + R"(","contentHash":")" + hash + R"("})";
    }
};

const Media& media() {
    static Media m;
    return m;
}

enum class Way { probe, thumbnail, stillThumbnail, frame, stillFrame, videoWindow, soundWindow, exportMovie, mix, scenes,
                 loudness, silences, matte };

struct WayCase {
    Way way;
    const char* label;
    const char* outName; // empty: the answer is all it serves
};

const std::vector<WayCase>& everyWay() {
    static const std::vector<WayCase> ways{
        {Way::probe, "probe", ""},
        {Way::thumbnail, "thumbnail", "thumb.jpg"},
        {Way::stillThumbnail, "still's thumbnail", "thumb.png"},
        {Way::frame, "frame", "frame.png"},
        {Way::stillFrame, "still's frame", "frame.png"},
        {Way::videoWindow, "video window", "window.mp4"},
        {Way::soundWindow, "sound window", "window.mp4"},
        {Way::exportMovie, "export", "export.mp4"},
        {Way::mix, "mix", "mix.wav"},
        {Way::scenes, "scenes", ""},
        {Way::loudness, "loudness", ""},
        {Way::silences, "silences", ""},
        {Way::matte, "matte", "matte.mov"},
    };
    return ways;
}

// A plan over the first second of asset "a", graded so its window is drawn;
// with the sound file as a voice track when asked.
std::string plan(bool voice) {
    const std::string segment =
        R"({"assetId":"a","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,"speed":1.0,)"
        R"("transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null})";
    const std::string tracks =
        voice ? R"([{"id":"v","role":"voice","assetId":"s","generated":null,"srcStartUs":0,"srcEndUs":1000000,)"
                R"("outStartUs":0,"outEndUs":1000000,"speed":1.0,"gain":[],"isolation":null}])"
              : "[]";
    return R"({"version":1,"canvas":{"format":"horizontal","width":320,"height":180,"fps":{"num":30,"den":1}},)"
           R"("segments":[)" + segment + R"(],"videoOverlays":[],"textItems":[],)"
           R"("colorStack":[{"kind":"look","look":"warm_cinema","strength":1.0}],"background":null,)"
           R"("audioMix":{"tracks":)" + tracks + R"(,"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":1000000})";
}

struct Request {
    std::string method, params;
    std::string name; // the source's file name, which the sentences name
};

class Engine {
public:
    explicit Engine(const fs::path& cache, std::vector<std::string> environment = {})
        : process_({"--cache-dir", cache.string()}, std::move(environment)) {
        process_.offTheRecord();
    }
    JSONValue ask(const std::string& method, const std::string& params) {
        const int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        auto answer = process_.responseFor(id, nullptr, std::chrono::seconds(120));
        return answer ? *answer : JSONValue();
    }
    EngineProcess& process() { return process_; }

private:
    EngineProcess process_;
    int64_t next_ = 0;
};

// The request of a way, writing to `out`. A window's key is asked of a clean
// engine of its own.
Request requestOf(Way way, const fs::path& out) {
    const Media& m = media();
    const std::string clip = m.source(m.clip, m.clipHash), still = m.source(m.still, m.stillHash);
    const std::string to = R"(,"outPath":")" + out.string() + "\"}";
    const std::string withClip = R"({"plan":)" + plan(false) + R"(,"sources":{"a":)" + clip + "}";
    auto analysis = [&](const char* kind) {
        return Request{"analysis.run", R"({"assetId":"a","kind":")" + std::string(kind) + R"(","source":)" + clip + "}", "clip.mp4"};
    };
    switch (way) {
    case Way::probe: return {"asset.probe", R"({"path":")" + m.clip.string() + "\"}", "clip.mp4"};
    case Way::thumbnail:
        return {"asset.thumbnail", R"({"source":)" + clip + R"(,"atUs":500000,"maxLongEdge":160)" + to, "clip.mp4"};
    case Way::stillThumbnail:
        return {"asset.thumbnail", R"({"source":)" + still + R"(,"atUs":0,"maxLongEdge":160)" + to, "logo.png"};
    case Way::frame:
        return {"render.frame", withClip + R"(,"variant":"after","atUs":500000,"maxLongEdge":320)" + to, "clip.mp4"};
    case Way::stillFrame:
        return {"render.frame", R"({"plan":)" + plan(false) + R"(,"sources":{"a":)" + still +
                                    R"(},"variant":"after","atUs":500000,"maxLongEdge":320)" + to,
                "logo.png"};
    case Way::videoWindow:
    case Way::soundWindow: {
        const bool sound = way == Way::soundWindow;
        const std::string sources = R"({"a":)" + clip + R"(,"s":)" + m.source(m.voice, m.voiceHash) + "}";
        const std::string listed = R"({"plan":)" + plan(sound) + R"(,"sources":)" + sources + R"(,"variant":"after"})";
        Engine clean(freshFolder("read-failure-keys"));
        const JSONValue answer = clean.ask("render.segments", listed);
        const JSONValue* list = answer.member("result") ? answer.member("result")->member("segments") : nullptr;
        if (!list || !list->arrayPtr() || list->arrayPtr()->empty()) {
            ADD_FAILURE() << "no window: " << answer.canonical();
            return {};
        }
        const JSONValue& w = list->arrayPtr()->front();
        return {"render.segment",
                R"({"plan":)" + plan(sound) + R"(,"sources":)" + sources + R"(,"variant":"after","key":")" +
                    *w.member("key")->stringValue() + R"(","track":")" + (sound ? "audio" : "video") +
                    R"(","outStartUs":)" + std::to_string(*w.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
                    std::to_string(*w.member("outEndUs")->intValue()) + to,
                sound ? "voice.wav" : "clip.mp4"};
    }
    case Way::exportMovie:
        return {"render.export", withClip + R"(,"codec":"h264","videoBitrate":1000000)" + to, "clip.mp4"};
    case Way::mix: {
        std::string voiced = plan(true);
        return {"audio.mix", R"({"plan":)" + voiced + R"(,"sources":{"a":)" + clip + R"(,"s":)" + clip + "}" + to, "clip.mp4"};
    }
    case Way::scenes: return analysis("scenes");
    case Way::loudness: return analysis("loudness");
    case Way::silences: return analysis("silences");
    case Way::matte:
        return {"matte.build", R"({"assetId":"a","source":)" + clip + R"(,"method":"hybrid","longEdge":64)" + to, "clip.mp4"};
    }
    return {};
}

struct FailureClass {
    const char* call;
    const char* error;
    int code;
    std::string (*sentence)(const std::string& name);
};

const FailureClass refused{"open", "EACCES", -32001,
                           [](const std::string& name) { return name + " can't be read, because this user may not read it."; }};
const FailureClass noDescriptor{"open", "EMFILE", -32603, [](const std::string&) { return std::string("Too many files are open."); }};
const FailureClass failingDisk{"read", "EIO", -32002,
                               [](const std::string& name) { return "Part of " + name + " can't be read. The file may be damaged."; }};
const FailureClass noMemory{"read", "ENOMEM", -32603, [](const std::string&) { return std::string("The system is out of memory."); }};

// The environment that makes the engine's `call`s on the sources fail with
// `error` at the given call (N, or N+ for that one and every later one), or
// only counts them into `countFile`.
std::vector<std::string> failing(const FailureClass& failure, const std::string& at, const fs::path& countFile = {}) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env{std::string("LD_PRELOAD=") + KORVEL_FAIL_CALLS_LIBRARY,
                                 std::string("KORVEL_FAIL_CALL=") + failure.call,
                                 std::string("KORVEL_FAIL_ERRNO=") + failure.error,
                                 "KORVEL_FAIL_PATH=" + media().folder.string() + "/",
                                 // A sanitized engine takes a preloaded library that is not its runtime.
                                 std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    if (!at.empty()) env.push_back("KORVEL_FAIL_AT=" + at);
    if (!countFile.empty()) env.push_back("KORVEL_FAIL_COUNT=" + countFile.string());
    return env;
}

// What a request served: its answer, without what differs from one clean
// run to the next (a coded window's length, whether it came from the cache),
// and a copy of its output.
struct Served {
    std::string answer;
    fs::path output;
};

Served served(const JSONValue& answer, const fs::path& out, const fs::path& keptAs) {
    JSONValue kept = answer;
    if (auto* object = kept.objectPtr()) {
        if (auto result = object->find("result"); result != object->end() && result->second.objectPtr()) {
            result->second.objectPtr()->erase("byteLength");
            result->second.objectPtr()->erase("cached");
        }
    }
    Served s{kept.canonical(), {}};
    std::error_code ec;
    if (!out.empty() && fs::exists(out) && fs::copy_file(out, keptAs, fs::copy_options::overwrite_existing, ec)) s.output = keptAs;
    return s;
}

// Whether two outputs show and sound the same: alike to the bit, or (for a
// coded movie, whose encoder's threads code a frame a little differently
// from run to run) alike in every frame to within coding noise.
bool alike(const fs::path& a, const fs::path& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    auto md5 = [](const fs::path& f) {
        return runCommand("ffmpeg -nostdin -v error -i '" + f.string() + "' -f md5 -").value_or("undecodable " + f.string());
    };
    if (md5(a) == md5(b)) return true;
    const auto psnr = runCommand("ffmpeg -nostdin -v info -i '" + a.string() + "' -i '" + b.string() +
                                 "' -lavfi '[0:v][1:v]psnr' -f null - 2>&1 | grep -o 'min:[0-9.inf]*' | tail -1");
    if (!psnr || psnr->size() < 5) return false;
    const std::string least = psnr->substr(4);
    return least.starts_with("inf") || std::atof(least.c_str()) >= 35.0;
}

// One way's request under one class of failure, run again and again in one
// folder, so that every run names the same paths.
class Replays {
public:
    Replays(const WayCase& way, const FailureClass& failure)
        : way_(way), failure_(failure),
          dir_(freshFolder(std::string("read-failure-") + std::to_string(static_cast<int>(way.way)) + "-" + failure.error)) {
        request_ = requestOf(way.way, out());
        clear();
        Engine clean(dir_ / "cache");
        clean_ = served(clean.ask(request_.method, request_.params), out(), dir_ / ("clean-" + std::string(way.outName)));
        EXPECT_NE(clean_.answer.find("\"result\""), std::string::npos) << way.label << ": " << clean_.answer;
    }

    // The number of the failure's calls the request makes on its sources.
    int calls() {
        clear();
        {
            Engine engine(dir_ / "cache", failing(failure_, "", dir_ / "count"));
            engine.ask(request_.method, request_.params);
        }
        int n = 0;
        std::ifstream(dir_ / "count") >> n;
        return n;
    }

    // The request with its failure at `at`: served as a clean run serves it,
    // or answered with the failure's sentence; then a clean engine on the
    // same cache serves what a clean run serves.
    void replay(const std::string& at) {
        const std::string label = std::string(way_.label) + ", " + failure_.call + " " + failure_.error + " at " + at;
        clear();
        {
            Engine engine(dir_ / "cache", failing(failure_, at));
            const JSONValue answer = engine.ask(request_.method, request_.params);
            if (const JSONValue* error = answer.member("error")) {
                EXPECT_EQ(error->member("code")->intValue().value_or(0), failure_.code) << label << ": " << answer.canonical();
                EXPECT_EQ(error->member("message")->stringValue().value_or(""), failure_.sentence(request_.name))
                    << label << ": " << answer.canonical();
            } else {
                const Served s = served(answer, out(), dir_ / ("served-" + std::string(way_.outName)));
                EXPECT_EQ(s.answer, clean_.answer) << label;
                EXPECT_TRUE(alike(s.output, clean_.output)) << label << ": served over a failed call";
            }
            engine.process().closeInput();
            EXPECT_EQ(engine.process().wait(), 0) << label << ": " << engine.process().stderrText();
        }
        std::error_code ec;
        if (!out().empty()) fs::remove(out(), ec);
        Engine again(dir_ / "cache");
        const Served s = served(again.ask(request_.method, request_.params), out(), dir_ / ("again-" + std::string(way_.outName)));
        EXPECT_EQ(s.answer, clean_.answer) << label << ", then clean";
        EXPECT_TRUE(alike(s.output, clean_.output)) << label << ", then clean";
    }

private:
    fs::path out() const { return *way_.outName ? dir_ / "out" / way_.outName : fs::path(); }
    // A fresh cache and no output.
    void clear() {
        fs::remove_all(dir_ / "cache");
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
    }

    WayCase way_;
    FailureClass failure_;
    fs::path dir_;
    Request request_;
    Served clean_;
};

// Each call alone for opens (a road makes few), and for reads the first, two
// along the way and the last alone, and every one from the middle on.
void everyWayUnder(const FailureClass& failure) {
    for (const WayCase& way : everyWay()) {
        Replays replays(way, failure);
        const int n = replays.calls();
        ASSERT_GT(n, 0) << way.label << ": no " << failure.call << " of its source was seen";
        std::set<int> singles;
        if (std::string(failure.call) == "open") {
            for (int i = 1; i <= n; ++i) singles.insert(i);
        } else {
            singles = {1, std::max(1, n / 3), std::max(1, 2 * n / 3), n};
        }
        for (int at : singles) replays.replay(std::to_string(at));
        replays.replay(std::to_string(std::max(1, n / 2)) + "+");
    }
}

} // namespace

TEST(ReadFailureClasses, ARefusedOpenIsNamedAsThePermissionOnEveryRoad) { everyWayUnder(refused); }

TEST(ReadFailureClasses, NoDescriptorLeftIsNamedAsSuchOnEveryRoad) { everyWayUnder(noDescriptor); }

TEST(ReadFailureClasses, AFailingDiskIsNamedAsAPartThatCantBeReadOnEveryRoad) { everyWayUnder(failingDisk); }

TEST(ReadFailureClasses, MemoryRefusedToAReadIsNamedAsSuchOnEveryRoad) { everyWayUnder(noMemory); }

// The road that gave six sentences for one failing disk: every read of its
// source fails once in turn.
TEST(ReadFailureClasses, EveryReadOfAWindowsSourceFailingInTurnIsNamedAlike) {
    const WayCase window = everyWay()[5];
    ASSERT_EQ(window.way, Way::videoWindow);
    Replays replays(window, failingDisk);
    const int n = replays.calls();
    ASSERT_GT(n, 0);
    for (int at = 1; at <= n; ++at) replays.replay(std::to_string(at));
}
