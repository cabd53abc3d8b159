// A disk that fails under an output never gets it reported as done: a write,
// close, sync or open that fails at any of its calls fails the request with
// the sentence of its error's class, and the final path keeps the old file. A
// record the engine keeps for itself is stored whole or not at all, and its
// request is served either way.

#include "OutputRoads.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// A 1-second 320x180 clip of 10 frames with sound: small outputs, a few
// writes each.
struct FaultMedia {
    fs::path clip;
    std::string hash;
    FaultMedia() {
        clip = fs::path(freshFolder("write-fault-media")) / "clip.mp4";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=10:duration=1 "
                               "-f lavfi -i sine=frequency=440:duration=1 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                               "-g 10 -bf 0 -c:a aac -shortest '" + clip.string() + "'"));
        hash = sha256sum(clip);
    }
};

const FaultMedia& media() {
    static FaultMedia m;
    return m;
}

std::string source() {
    return R"({"path":")" + media().clip.string() + R"(","contentHash":")" + media().hash + "\"}";
}

// Graded, or plain at the clip's own rate (its pictures then copied).
std::string plan(bool sound, bool graded = true) {
    const std::string tracks =
        sound ? R"([{"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":0,"srcEndUs":1000000,)"
                R"("outStartUs":0,"outEndUs":1000000,"speed":1.0,"gain":[],"isolation":null}])"
              : "[]";
    return R"({"version":1,"canvas":{"format":"horizontal","width":320,"height":180,"fps":{"num":)" +
           std::string(graded ? "30" : "10") + R"(,"den":1}},)"
           R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,)"
           R"("speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
           R"("transitionIn":null}],"videoOverlays":[],"textItems":[],)"
           R"("colorStack":)" + (graded ? R"([{"kind":"look","look":"warm_cinema","strength":1.0}])" : "[]") +
           R"(,"background":null,)"
           R"("audioMix":{"tracks":)" + tracks + R"(,"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},)"
           R"("durationUs":1000000})";
}

std::string planned(bool sound, bool graded = true) {
    return R"({"plan":)" + plan(sound, graded) + R"(,"sources":{"a":)" + source() + "}";
}

// An output at the client's path; a preview window there (rendered, or
// from the cache); a record the engine keeps in its cache, whose failure
// never fails the request.
enum class Kind { output, window, cachedWindow, record };

struct OutputCase {
    const char* label;
    const char* method;
    const char* outName; // empty for a record in the cache
    // What the sentences name: the file, or a phrase of ours.
    const char* subject;
    Kind kind;
    bool sideRecord; // a `<outPath>.json` record goes with the output
    // A part of the paths of the files the fault hits.
    const char* faultPath;
    // The params, writing to `out`; a window's key is asked of a clean engine.
    std::string (*params)(const fs::path& out);
    // A record's last name stands when the sync of its folder after it
    // fails: it is whole, and no second name is kept to go back to.
    bool lastNameStays = false;
};

std::string windowParams(const fs::path& out, const char* track) {
    EngineProcess engine({"--cache-dir", (out.parent_path() / "key-cache").string()});
    engine.offTheRecord();
    engine.sendLine(EngineProcess::request(1, "render.segments", planned(true) + R"(,"variant":"after"})"));
    const auto answer = engine.responseFor(1, nullptr, std::chrono::seconds(60));
    const JSONValue* list = answer && answer->member("result") ? answer->member("result")->member("segments") : nullptr;
    if (!list || !list->arrayPtr() || list->arrayPtr()->empty()) {
        ADD_FAILURE() << "no window: " << (answer ? answer->canonical() : "no answer");
        return "{}";
    }
    const JSONValue& w = list->arrayPtr()->front();
    return planned(true) + R"(,"variant":"after","key":")" + *w.member("key")->stringValue() + R"(","track":")" + track +
           R"(","outStartUs":)" + std::to_string(*w.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
           std::to_string(*w.member("outEndUs")->intValue()) + R"(,"outPath":")" + out.string() + "\"}";
}

std::string frameParams(const fs::path& out) {
    return planned(false) + R"(,"variant":"after","atUs":500000,"maxLongEdge":320,"outPath":")" + out.string() + "\"}";
}

const std::vector<OutputCase>& outputCases() {
    constexpr const char* partial = ".korvel-partial-";
    auto thumbnail = [](const fs::path& out) {
        return R"({"source":)" + source() + R"(,"atUs":0,"maxLongEdge":160,"outPath":")" + out.string() + "\"}";
    };
    auto window = [](const fs::path& out) { return windowParams(out, "video"); };
    static const std::vector<OutputCase> cases{
        {"FramePng", "render.frame", "frame.png", "frame.png", Kind::output, false, partial, frameParams},
        {"FrameJpeg", "render.frame", "frame.jpg", "frame.jpg", Kind::output, false, partial, frameParams},
        {"FrameHeic", "render.frame", "frame.heic", "frame.heic", Kind::output, false, partial, frameParams},
        {"Thumbnail", "asset.thumbnail", "thumb.jpg", "thumb.jpg", Kind::output, false, partial, thumbnail},
        {"Window", "render.segment", "window.mp4", "the preview", Kind::window, false, partial, window},
        {"CachedWindow", "render.segment", "window.mp4", "the preview", Kind::cachedWindow, false, partial, window},
        {"SoundWindow", "render.segment", "window.m4a", "window.m4a", Kind::window, false, partial,
         [](const fs::path& out) { return windowParams(out, "audio"); }},
        {"Export", "render.export", "export.mp4", "export.mp4", Kind::output, false, partial,
         [](const fs::path& out) {
             return planned(false) + R"(,"codec":"h264","videoBitrate":500000,"outPath":")" + out.string() + "\"}";
         }},
        {"CopiedExport", "render.export", "copied.mp4", "copied.mp4", Kind::output, false, partial,
         [](const fs::path& out) {
             return planned(false, false) + R"(,"codec":"h264","videoBitrate":500000,"outPath":")" + out.string() + "\"}";
         }},
        {"Mix", "audio.mix", "mix.wav", "mix.wav", Kind::output, false, partial,
         [](const fs::path& out) { return planned(true) + R"(,"outPath":")" + out.string() + "\"}"; }},
        {"Matte", "matte.build", "matte.mov", "matte.mov", Kind::output, true, partial,
         [](const fs::path& out) {
             return R"({"assetId":"a","source":)" + source() + R"(,"method":"hybrid","longEdge":64,"outPath":")" +
                    out.string() + "\"}";
         }},
        {"AnalysisRecord", "analysis.run", "", "", Kind::record, false, partial,
         [](const fs::path&) { return R"({"assetId":"a","source":)" + source() + R"(,"kind":"waveform"})"; }},
        // The window cache's own files, written beside their final names.
        {"WindowCache", "render.segment", "window.mp4", "", Kind::record, false, "/after/", window, true},
    };
    return cases;
}

// Every call of a short output; of a long one the first `ends` (headers,
// first samples), the last `ends` (the index, a moved movie box, the
// trailer) and about as many spread between them.
std::vector<long> replays(long count, long ends) {
    std::vector<long> at;
    const long step = std::max(1L, (count - 2 * ends) / (ends + 1));
    for (long i = 1; i <= count; ++i)
        if (count <= 30 || i <= ends || i > count - ends || (i - ends) % step == 0) at.push_back(i);
    return at;
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Records the engine keeps in its analysis and window caches, each of them
// whole, and a window's the size of the window it stands for.
size_t recordsIn(const fs::path& cache) {
    size_t n = 0;
    for (const char* folder : {"analysis", "after"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(cache / folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file() || it->path().extension() != ".json") continue;
            JSONValue record;
            EXPECT_NO_THROW(record = JSONValue::parsing(readAll(it->path()))) << it->path();
            if (const JSONValue* length = record.member("byteLength")) {
                fs::path window = it->path();
                window.replace_extension(".m4s");
                EXPECT_EQ(fs::file_size(window, ec), static_cast<uintmax_t>(*length->intValue())) << window;
            }
            ++n;
        }
    }
    return n;
}

// The output's folder holding the old file alone: a matte's record beside
// it would answer in its place.
void oldFileAt(const fs::path& out) {
    fs::remove_all(out.parent_path());
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << "old";
}

struct Fault {
    std::string call, error;
    long at = 0; // 0 counts only
    std::string path;
    fs::path countFile;
};

std::vector<std::string> environment(const Fault& f) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env{std::string("LD_PRELOAD=") + KORVEL_FAIL_CALLS_LIBRARY, "KORVEL_FAIL_CALL=" + f.call,
                                 "KORVEL_FAIL_PATH=" + f.path,
                                 // A sanitized engine takes a preloaded library that is not its runtime.
                                 std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                     "verify_asan_link_order=0"};
    if (!f.error.empty()) env.push_back("KORVEL_FAIL_ERRNO=" + f.error);
    if (f.at > 0) env.push_back("KORVEL_FAIL_AT=" + std::to_string(f.at));
    if (!f.countFile.empty()) env.push_back("KORVEL_FAIL_COUNT=" + f.countFile.string());
    return env;
}

class OutputWriteFaults : public ::testing::TestWithParam<OutputCase> {
protected:
    void SetUp() override {
        const OutputCase& c = GetParam();
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = freshFolder("write-fault-" + test.substr(0, test.find('/')) + "-" + c.label);
        out_ = dir_ / "out" / (*c.outName ? c.outName : "none");
        fs::create_directories(out_.parent_path());
        params_ = c.params(out_);
        if (c.kind == Kind::cachedWindow) {
            EXPECT_TRUE(ask({}, dir_ / "stocked").member("result")) << "the window to cache";
            fs::remove(out_);
        }
        if (c.kind == Kind::record) {
            // What a start writes in a cache once (the sound records' sweep
            // and its stamp) is no record: the records land in a cache an
            // engine has started on.
            EngineProcess engine({"--cache-dir", (dir_ / "started").string()});
            engine.offTheRecord();
            engine.sendLine(EngineProcess::request(1, "engine.hello", "{}"));
            EXPECT_TRUE(engine.responseFor(1)) << "a start on the records' cache";
            engine.closeInput();
            EXPECT_EQ(engine.wait(), 0);
        }
    }

    // The answer of one engine on a cache of its own, the fault preloaded,
    // and what it said on standard error until it ended. A cached window's
    // cache holds the window from the start, a record's what a start wrote.
    JSONValue ask(const Fault& fault, const fs::path& cache, std::string* said = nullptr) {
        const Kind kind = GetParam().kind;
        const fs::path stock = kind == Kind::cachedWindow ? dir_ / "stocked" : kind == Kind::record ? dir_ / "started" : fs::path();
        if (!stock.empty() && !fs::exists(cache) && fs::exists(stock)) {
            fs::copy(stock, cache, fs::copy_options::recursive);
        }
        EngineProcess engine({"--cache-dir", cache.string()}, environment(fault));
        engine.offTheRecord();
        engine.sendLine(EngineProcess::request(1, GetParam().method, params_));
        auto answer = engine.responseFor(1, nullptr, std::chrono::seconds(120));
        if (said) {
            engine.closeInput();
            engine.wait(std::chrono::seconds(60));
            *said = engine.stderrText();
        }
        return answer ? *answer : JSONValue();
    }

    // The number of calls that match, on a clean run that writes the output.
    long counted(Fault fault, const std::string& cache = "cache-count") {
        fault.countFile = dir_ / "count";
        fs::remove(fault.countFile);
        const JSONValue answer = ask(fault, dir_ / cache);
        EXPECT_TRUE(answer.member("result")) << fault.call << ": " << answer.canonical();
        long n = 0;
        std::ifstream(fault.countFile) >> n;
        return n;
    }

    static std::string sentence(std::string subject, const std::string& error) {
        if (error == "ENOSPC") return "There isn't enough room on the disk for " + subject + ".";
        if (subject == "the preview") subject = "The preview";
        return subject + " could not be written.";
    }
    // The sentence of the error's class, naming the output or its side record.
    bool named(const std::string& message, const std::string& error) const {
        const OutputCase& c = GetParam();
        return message == sentence(c.subject, error) ||
               (c.sideRecord && message == sentence(std::string(c.outName) + ".json", error));
    }
    bool holdsOld() const { return readAll(out_) == "old"; }

    // A failed answer leaves the old file at the output's path. A matte's
    // record that can't land fails its request with the movie already in
    // place, whole, and no record beside it.
    void leftAsItWas(const std::string& where) const {
        if (GetParam().sideRecord && !holdsOld()) {
            EXPECT_NE(streamKinds(out_), "") << where;
            EXPECT_FALSE(fs::exists(out_.string() + ".json")) << where;
            return;
        }
        EXPECT_TRUE(holdsOld()) << where;
    }

    // Replays a failure at each counted call: the mapped failure, the old
    // file kept and nothing left beside it; a record is left out and its
    // request served.
    void replayEach(const std::string& call, const std::vector<std::string>& errors) {
        const OutputCase& c = GetParam();
        const long n = counted({call, "", 0, c.faultPath, {}});
        ASSERT_GE(n, 1) << call << ": the file is written where the fault hits";
        const std::string clean = c.kind == Kind::record ? std::string() : readAll(out_);
        // A sound pass stores the records of its kinds together.
        const size_t records = c.kind == Kind::record ? recordsIn(dir_ / "cache-count") : 0;
        if (c.kind == Kind::record) {
            ASSERT_GE(records, 1u);
        }
        for (const std::string& error : errors) {
            // Which call fails matters more than with what: the later errors
            // take a sparser sample of a long output.
            for (long at : replays(n, error == errors.front() ? 8 : 3)) {
                const std::string where = call + " " + error + " at " + std::to_string(at) + " of " + std::to_string(n);
                const fs::path cache = dir_ / ("cache-" + call + error + std::to_string(at));
                if (c.kind != Kind::record) {
                    oldFileAt(out_);
                    const JSONValue answer = ask({call, error, at, c.faultPath, {}}, cache);
                    const JSONValue* e = answer.member("error");
                    if (!e) {
                        // A copy the kernel failed is made again through a buffer: done only when whole.
                        EXPECT_TRUE(answer.member("result")) << where << ": " << answer.canonical();
                        EXPECT_TRUE(readAll(out_) == clean) << where << ": a result over another file than a clean run's";
                        continue;
                    }
                    EXPECT_EQ(e->member("code")->intValue(), error == "ENOSPC" ? -32004 : -32003) << where;
                    EXPECT_TRUE(named(*e->member("message")->stringValue(), error)) << where << ": " << answer.canonical();
                    EXPECT_TRUE(holdsOld()) << where;
                } else {
                    const JSONValue answer = ask({call, error, at, c.faultPath, {}}, cache);
                    EXPECT_TRUE(answer.member("result")) << where << ": " << answer.canonical();
                    EXPECT_EQ(recordsIn(cache), records - 1) << where;
                    if (*c.outName) {
                        EXPECT_NE(streamKinds(out_), "") << where;
                    }
                }
                EXPECT_EQ(leftoversIn(dir_), std::vector<std::string>()) << where;
                fs::remove_all(cache);
            }
        }
    }

    fs::path dir_, out_;
    std::string params_;
};

TEST_P(OutputWriteFaults, AFailedWriteIsNeverDone) { replayEach("write", {"ENOSPC", "EIO"}); }

TEST_P(OutputWriteFaults, AFailedCloseIsNeverDone) { replayEach("close", {"ENOSPC", "EIO"}); }

// The output's data is synced before its rename and its folder after it;
// a sync that fails fails the request. Windows are made again when lost and
// are not synced at the client's path: the cache's copy, served again, is.
// A record whose sync fails is said on standard error and costs its record,
// as a failed write does, unless its last name already stands.
TEST_P(OutputWriteFaults, TheAnswerWaitsForTheDisk) {
    const OutputCase& c = GetParam();
    if (c.kind == Kind::window || c.kind == Kind::cachedWindow) {
        EXPECT_EQ(counted({"fsync", "", 0, out_.parent_path().string(), {}}, "cache-unsynced"), 0);
        return;
    }
    const fs::path synced = c.kind == Kind::output ? out_.parent_path() : dir_ / "cache-count";
    const long n = counted({"fsync", "", 0, synced.string(), {}});
    // The file, then its folder; a cache stores a window and its record so.
    ASSERT_GE(n, 2);
    const size_t records = c.kind == Kind::record ? recordsIn(dir_ / "cache-count") : 0;
    for (long at = 1; at <= n; ++at) {
        const std::string where = "fsync EIO at " + std::to_string(at) + " of " + std::to_string(n);
        oldFileAt(out_);
        const fs::path cache = dir_ / ("cache-sync" + std::to_string(at));
        const fs::path failing = c.kind == Kind::output ? synced : cache;
        std::string said;
        const JSONValue answer = ask({"fsync", "EIO", at, failing.string(), {}}, cache, c.kind == Kind::record ? &said : nullptr);
        if (c.kind == Kind::record) {
            // The failure is said and the request served; the record is
            // left out, unless the sync failed once its last name stood,
            // and then it is whole.
            EXPECT_TRUE(answer.member("result")) << where << ": " << answer.canonical();
            EXPECT_NE(said.find("korvel-engine: could not write: POSIX 5\n"), std::string::npos) << where << ": " << said;
            const bool stood = c.lastNameStays && at == n;
            EXPECT_EQ(recordsIn(cache), stood ? records : records - 1) << where;
            EXPECT_EQ(leftoversIn(cache), std::vector<std::string>()) << where;
            fs::remove_all(cache);
            continue;
        }
        const JSONValue* e = answer.member("error");
        ASSERT_TRUE(e) << where << ": " << answer.canonical();
        EXPECT_TRUE(named(*e->member("message")->stringValue(), "EIO")) << where << ": " << answer.canonical();
        // The folder's sync after the rename takes the rename back.
        leftAsItWas(where);
        EXPECT_EQ(leftoversIn(dir_), std::vector<std::string>()) << where;
        fs::remove_all(cache);
    }
}

// Every open in the output's folder refused in turn, for want of a
// descriptor or of permission: the folder's own, the file's for its sync,
// the folder's for its sync. Each is met before the rename, or the request
// is served with the whole file: a folder this user may not read can't be
// synced by it.
TEST_P(OutputWriteFaults, ARefusedOpenLeavesTheOldFile) {
    const OutputCase& c = GetParam();
    if (c.kind == Kind::record) {
        GTEST_SKIP() << "the engine's own records are written in its cache, not in the output's folder";
    }
    const std::string folder = out_.parent_path().string();
    const long n = counted({"open", "", 0, folder, {}});
    // A window, made again when it is lost, opens its folder once: it is
    // committed without syncs.
    ASSERT_GE(n, c.kind == Kind::output ? 3 : 1);
    const std::string clean = readAll(out_);
    for (const std::string error : {"EMFILE", "EACCES"}) {
        for (long at = 1; at <= n; ++at) {
            const std::string where = "open " + error + " at " + std::to_string(at) + " of " + std::to_string(n);
            oldFileAt(out_);
            const fs::path cache = dir_ / ("cache-open" + error + std::to_string(at));
            const JSONValue answer = ask({"open", error, at, folder, {}}, cache);
            if (const JSONValue* e = answer.member("error")) {
                const std::string message = *e->member("message")->stringValue();
                const std::string place = " can't be saved there, because that place can't be written to.";
                EXPECT_TRUE(error == "EMFILE" ? message == "Too many files are open."
                                              : message == std::string(c.outName) + place ||
                                                    (c.sideRecord && message == std::string(c.outName) + ".json" + place))
                    << where << ": " << answer.canonical();
                leftAsItWas(where);
            } else {
                EXPECT_TRUE(answer.member("result")) << where << ": " << answer.canonical();
                EXPECT_TRUE(readAll(out_) == clean) << where << ": a result over another file than a clean run's";
            }
            EXPECT_EQ(leftoversIn(dir_), std::vector<std::string>()) << where;
            fs::remove_all(cache);
        }
    }
}

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.label; }

INSTANTIATE_TEST_SUITE_P(EveryOutput, OutputWriteFaults, ::testing::ValuesIn(outputCases()),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.label); });

} // namespace
