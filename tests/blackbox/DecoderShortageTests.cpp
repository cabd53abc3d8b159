// A decoder refused memory on one of its frame threads answers as a damaged
// stream would: a good file is never called damaged for the machine's
// shortage, and a damaged one still is.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

const std::string damagedSentence = "Part of this video can't be read. The file may be damaged.";

// Large enough for frame threads (720p and up), with B-frames, a key frame
// every ten frames.
fs::path madeClip(const fs::path& dir) {
    const fs::path clip = dir / "clip.mp4";
    EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=1 "
                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 10 -bf 2 -movflags +faststart '" +
                           clip.string() + "'"));
    return clip;
}

std::string frameParams(const fs::path& clip, int64_t atUs, const fs::path& out) {
    const std::string segment =
        R"({"assetId":"a","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,"speed":1.0,)"
        R"("transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null})";
    const std::string plan =
        R"({"version":1,"canvas":{"format":"horizontal","width":1280,"height":720,"fps":{"num":30,"den":1}},)"
        R"("segments":[)" + segment + R"(],"videoOverlays":[],"textItems":[],)"
        R"("colorStack":[{"kind":"look","look":"warm_cinema","strength":1.0}],"background":null,)"
        R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":1000000})";
    return R"({"plan":)" + plan + R"(,"sources":{"a":{"path":")" + clip.string() + R"(","contentHash":")" +
           sha256sum(clip) + R"("}},"variant":"after","atUs":)" + std::to_string(atUs) +
           R"(,"maxLongEdge":1280,"outPath":")" + out.string() + "\"}";
}

std::string errorMessage(const JSONValue& answer) {
    const JSONValue* error = answer.member("error");
    return error ? error->member("message")->stringValue().value_or("") : "";
}

// One request in an engine whose heap refuses its `at`th allocation of at
// least `bytes` (0: none), counted into `countFile` when given; the counts
// once greeted and once answered. Nothing answered when the refusal met the
// engine's start.
struct Replayed {
    std::optional<JSONValue> answer;
    long greeted = 0, answered = 0;
    std::string stderrText;
    int status = -1;
};

// Where a request writes: emptied before each replay, as the cache is, so
// that no replay finds what an earlier one left (a matte's stored answer is
// answered without walking).
fs::path outputs(const fs::path& dir) { return dir / "out"; }

// With `from`, only the request's allocations count: the count starts when
// that file appears, once the engine has greeted and answered `warmUp`, the
// same method's params for another file, when given.
Replayed replayed(long at, const std::string& bytes, const std::string& method, const std::string& params,
                  const fs::path& dir, const fs::path& countFile = {}, const fs::path& from = {},
                  const std::string& warmUp = {}) {
    std::vector<std::string> env{std::string("LD_PRELOAD=") + KORVEL_FAIL_HEAP_LIBRARY, "KORVEL_FAIL_HEAP_BYTES=" + bytes,
                                 "KORVEL_FAIL_HEAP_AT=" + std::to_string(at)};
    if (!countFile.empty()) env.push_back("KORVEL_FAIL_HEAP_COUNT=" + countFile.string());
    if (!from.empty()) {
        fs::remove(from);
        env.push_back("KORVEL_FAIL_HEAP_FROM=" + from.string());
    }
    auto count = [&] {
        long n = 0;
        std::ifstream(countFile) >> n;
        return n;
    };
    fs::remove_all(dir / "cache");
    fs::remove_all(outputs(dir));
    fs::create_directories(outputs(dir));
    EngineProcess engine({"--cache-dir", (dir / "cache").string()}, env);
    engine.offTheRecord();
    Replayed out;
    engine.sendLine(EngineProcess::request(1, "engine.hello", "{}"));
    if (!engine.responseFor(1)) return out;
    if (!warmUp.empty()) {
        engine.sendLine(EngineProcess::request(3, method, warmUp));
        const auto warm = engine.responseFor(3, nullptr, std::chrono::seconds(60));
        EXPECT_TRUE(warm && warm->member("result")) << (warm ? warm->canonical() : "none");
    }
    out.greeted = count();
    if (!from.empty()) std::ofstream{from};
    engine.sendLine(EngineProcess::request(2, method, params));
    out.answer = engine.responseFor(2, nullptr, std::chrono::seconds(60));
    out.answered = count();
    engine.closeInput();
    out.status = engine.wait();
    out.stderrText = engine.stderrText();
    return out;
}

const std::string outOfMemory = "The system is out of memory.";

// Whether the replay ended, unanswered, as a library that ends the process
// by design when it is refused says it does (every piece of `said` on
// standard error): the one ending the engine can't answer.
bool endedAsALibraryEnds(const Replayed& r, const std::vector<std::string>& said) {
    if (r.answer || said.empty()) return false;
    return std::all_of(said.begin(), said.end(),
                       [&](const std::string& piece) { return r.stderrText.find(piece) != std::string::npos; });
}

// GLib, through which libvips codes a still, when it is refused.
const std::vector<std::string> glibEnding{"korvel-engine: GLib: ", "failed to allocate"};

} // namespace

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_A_SANITIZED_HEAP() GTEST_SKIP() << "the sanitizer owns the heap"
#else
#define SKIP_UNDER_A_SANITIZED_HEAP() (void)0
#endif

// Each large allocation a frame of a good 720p clip takes, refused in turn
// (a decoder's context and tables, its frame threads' pictures, the frame's
// own buffers): the frame is drawn as a clean run draws it, byte for byte,
// or the answer is that the memory ran out, never that the clip is damaged,
// and the engine goes on to end cleanly.
TEST(DecoderShortage, ARefusalInAFramesDecodeNeverCallsAGoodFileDamaged) {
    SKIP_UNDER_A_SANITIZED_HEAP();
    const fs::path dir = freshFolder("decoder-shortage");
    const fs::path clip = madeClip(dir), drawn = outputs(dir) / "frame.png";
    // Half way through the second group of pictures: several frames are
    // decoded for it, on the decoder's frame threads.
    const std::string params = frameParams(clip, 500000, drawn);
    const std::string bytes = "262144";
    const Replayed clean = replayed(0, bytes, "render.frame", params, dir, dir / "count", dir / "from");
    ASSERT_TRUE(clean.answer && clean.answer->member("result")) << (clean.answer ? clean.answer->canonical() : "none");
    ASSERT_EQ(clean.status, 0) << clean.stderrText;
    // The picture is coded alike every time: its bytes are compared.
    const std::string picture = sha256sum(drawn);
    ASSERT_FALSE(picture.empty());
    const long counted = clean.answered;
    ASSERT_GT(counted, 0);
    ASSERT_LT(counted, 200);
    int refusedInside = 0;
    for (long at = 1; at <= counted; ++at) {
        const Replayed r = replayed(at, bytes, "render.frame", params, dir, {}, dir / "from");
        const std::string where = "refused at " + std::to_string(at) + " of " + std::to_string(counted);
        // Any ending but GLib's, or none, fails.
        if (endedAsALibraryEnds(r, glibEnding)) continue;
        ASSERT_TRUE(r.answer) << where << " (exit " << r.status << ")" << r.stderrText;
        EXPECT_EQ(r.status, 0) << where << r.stderrText;
        if (const JSONValue* result = r.answer->member("result")) {
            EXPECT_EQ(result->canonical(), clean.answer->member("result")->canonical()) << where;
            EXPECT_EQ(sha256sum(drawn), picture) << where;
            continue;
        }
        ++refusedInside;
        EXPECT_EQ(errorMessage(*r.answer), outOfMemory) << where << ": " << r.answer->canonical() << r.stderrText;
        EXPECT_FALSE(fs::exists(drawn)) << where;
    }
    // The replays did refuse something inside the request.
    EXPECT_GT(refusedInside, 0);
}

// The requests that walk a video's pictures: the picture analyses, and the
// matte's walk.
struct Walk {
    std::string name, method;
    std::function<std::string(const fs::path& clip, const fs::path& dir)> params;
};

std::string sourceOf(const fs::path& clip) {
    return R"({"path":")" + clip.string() + R"(","contentHash":")" + sha256sum(clip) + R"("})";
}

Walk analysis(const std::string& kind) {
    return {kind, "analysis.run", [kind](const fs::path& clip, const fs::path&) {
                return R"({"assetId":"a","source":)" + sourceOf(clip) + R"(,"kind":")" + kind + "\"}";
            }};
}

const Walk matte{"matte", "matte.build", [](const fs::path& clip, const fs::path& dir) {
                     return R"({"assetId":"a","source":)" + sourceOf(clip) +
                            R"(,"method":"foreground","longEdge":64,"outPath":")" +
                            (outputs(dir) / (clip.stem().string() + ".mov")).string() + "\"}";
                 }};

const std::vector<Walk> walks{analysis("scenes"), analysis("faces"), analysis("color_stats"), matte};

// Nine 720p frames in one group of pictures, with B-frames, some of them
// referred to: a picture a walk loses leaves the ones made from it wrong.
// With a face over them, for the face model to find.
fs::path madeShortClip(const fs::path& dir, bool withAFace = false) {
    const fs::path clip = dir / "short.mp4";
    const std::string face = withAFace ? "-loop 1 -i /usr/lib/python3/dist-packages/skimage/data/astronaut.png "
                                         "-filter_complex '[1]scale=-2:560[face];[0][face]overlay=360:80' "
                                       : "";
    EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 " + face +
                           "-frames:v 9 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 250 -bf 2 "
                           "-movflags +faststart '" + clip.string() + "'"));
    return clip;
}

// The allocations of at least `bytes` that one walk of a good 720p clip
// takes, refused one at a time (at most `tries` of them, spread evenly).
struct Refusals {
    std::string name;
    Walk walk;
    std::string bytes;
    // The picture models have run once, on another clip, before the count
    // starts, so that the count is the walk's own; otherwise their loading
    // and first run are among the refusals.
    bool warmed;
    long tries;
    // The machine's sentences the walk may answer.
    std::set<std::string> shortages;
    // Where a sample keeps what the row's model found ("faces",
    // "regions"): the clean run finds something there, on a clip that
    // shows it, so the model did run. Empty for a walk.
    std::string found = {};
    // What a library that ends the process by design when it is refused
    // on its own threads says then; empty for none.
    std::vector<std::string> ending = {};
};

std::vector<Refusals> refusalRows() {
    // A picture's size and up: the decoders' pictures and their frame
    // threads' tables, and the walks' own buffers.
    const std::string picture = "1048576";
    const std::set<std::string> machine{outOfMemory, "The system refused to start another thread."};
    // libx265, the mask movie's coder, throws on its own threads.
    const std::vector<std::string> x265Ending{"terminate called after throwing an instance of 'std::bad_alloc'"};
    std::vector<Refusals> rows;
    for (const Walk& walk : walks) {
        rows.push_back({walk.name + "_walk", walk, picture, true, 30, machine, "",
                        walk.method == "matte.build" ? x265Ending : std::vector<std::string>{}});
    }
    // The face model, the text regions' two, and the text regions' pictures
    // of the frame's size (three bytes a pixel) and up alone.
    rows.push_back({"faces_model", analysis("faces"), "262144", false, 20, {outOfMemory}, "faces"});
    rows.push_back({"text_regions_models", analysis("text_regions"), "262144", false, 20, {outOfMemory}, "regions"});
    rows.push_back({"text_regions_pictures", analysis("text_regions"), std::to_string(1280 * 720 * 3), false, 20,
                    {outOfMemory}, "regions"});
    return rows;
}

void PrintTo(const Refusals& row, std::ostream* out) { *out << row.name; }

class RefusalsInAWalk : public ::testing::TestWithParam<Refusals> {};

// Each refusal gives the result a clean run gives, or the answer is the
// shortage, never that the clip is damaged, and the engine goes on to end
// cleanly. Before, a picture lost on a decoder's frame thread was left out
// without a word, and the pictures made from it were measured as they came
// out, concealed; and the runtime of the picture models was handed a null
// block by the engine's allocator, which it does not check: its kernels
// wrote to it, and the engine crashed or aborted. OpenCV's refusal of a
// picture of the frame's size was answered in its own words ("OpenCV(4.6.0)
// ... Insufficient memory ...").
TEST_P(RefusalsInAWalk, GiveTheCleanResultOrTheShortage) {
    SKIP_UNDER_A_SANITIZED_HEAP();
    const Refusals& row = GetParam();
    const fs::path dir = freshFolder("decoder-shortage-" + row.name);
    const fs::path clip = madeShortClip(dir, row.found == "faces");
    std::string warmUp;
    if (row.warmed) {
        const fs::path other = dir / "warm.mp4";
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 3 "
                               "-c:v libx264 -pix_fmt yuv420p '" + other.string() + "'"));
        warmUp = row.walk.params(other, dir);
    }
    const std::string params = row.walk.params(clip, dir);
    const Replayed clean = replayed(0, row.bytes, row.walk.method, params, dir, dir / "count", dir / "from", warmUp);
    ASSERT_TRUE(clean.answer && clean.answer->member("result"))
        << (clean.answer ? clean.answer->canonical() : "none") << clean.stderrText;
    ASSERT_EQ(clean.status, 0) << clean.stderrText;
    if (!row.found.empty()) {
        const JSONValue* samples = clean.answer->member("result")->member("samples");
        ASSERT_TRUE(samples && samples->arrayPtr()) << clean.answer->canonical();
        const bool seen = std::any_of(samples->arrayPtr()->begin(), samples->arrayPtr()->end(), [&](const JSONValue& s) {
            const JSONValue* found = s.member(row.found);
            return found && found->arrayPtr() && !found->arrayPtr()->empty();
        });
        ASSERT_TRUE(seen) << "the model found nothing: " << clean.answer->canonical();
    }
    const long counted = clean.answered;
    ASSERT_GT(counted, 0);
    const long tries = std::min(counted, row.tries);
    int refusedInside = 0;
    for (long i = 0; i < tries; ++i) {
        const long at = 1 + i * counted / tries;
        const Replayed r = replayed(at, row.bytes, row.walk.method, params, dir, {}, dir / "from", warmUp);
        const std::string where = "refused at " + std::to_string(at) + " of " + std::to_string(counted);
        if (endedAsALibraryEnds(r, row.ending)) continue;
        ASSERT_TRUE(r.answer) << where << " (exit " << r.status << ")" << r.stderrText;
        EXPECT_EQ(r.status, 0) << where << r.stderrText;
        if (const JSONValue* result = r.answer->member("result")) {
            // Every frame the clean walk measured, as it decoded there.
            EXPECT_EQ(result->canonical(), clean.answer->member("result")->canonical()) << where;
            continue;
        }
        ++refusedInside;
        EXPECT_EQ(row.shortages.count(errorMessage(*r.answer)), 1u)
            << where << ": " << r.answer->canonical() << r.stderrText;
    }
    // The replays did refuse something inside the request: a walk that
    // took every refusal in its stride would pass the loop untried.
    EXPECT_GT(refusedInside, 0);
}

INSTANTIATE_TEST_SUITE_P(DecoderShortage, RefusalsInAWalk, ::testing::ValuesIn(refusalRows()),
                         [](const ::testing::TestParamInfo<Refusals>& info) { return info.param.name; });

// A group of pictures whose every sample is noise: its frames are damaged
// whichever decoder reads them, and the answer says so.
TEST(DecoderShortage, AFrameOfDamagedSamplesIsStillDamaged) {
    const fs::path dir = freshFolder("decoder-damage");
    const fs::path clip = madeClip(dir);
    // The samples of the second group: from its key frame to the next one's.
    const auto packets = runCommand("ffprobe -v error -select_streams v -show_entries packet=pos,flags -of csv=p=0 '" +
                                    clip.string() + "'");
    ASSERT_TRUE(packets);
    std::vector<long> keys;
    std::istringstream lines(*packets);
    for (std::string line; std::getline(lines, line);) {
        if (line.find('K') == std::string::npos) continue;
        keys.push_back(std::stol(line.substr(0, line.find(','))));
    }
    std::sort(keys.begin(), keys.end());
    ASSERT_GE(keys.size(), 3u);
    {
        std::fstream file(clip, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(keys[1]);
        std::mt19937 noise(7);
        for (long i = keys[1]; i < keys[2]; ++i) file.put(static_cast<char>(noise() & 0xFF));
    }
    EngineProcess engine({"--cache-dir", (dir / "cache").string()});
    engine.offTheRecord();
    engine.sendLine(EngineProcess::request(1, "render.frame", frameParams(clip, 500000, dir / "damaged.png")));
    const auto answer = engine.responseFor(1, nullptr, std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    EXPECT_EQ(errorMessage(*answer), damagedSentence) << answer->canonical();
    EXPECT_FALSE(fs::exists(dir / "damaged.png"));
    // The frames of a good group of the same file are drawn.
    engine.sendLine(EngineProcess::request(2, "render.frame", frameParams(clip, 100000, dir / "good.png")));
    const auto good = engine.responseFor(2, nullptr, std::chrono::seconds(60));
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->member("result")) << good->canonical();
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0) << engine.stderrText();
}

// Every time the gate of a walk's samples takes from `shown` (ascending):
// the first frame at or after each point of a grid `intervalUs` apart.
std::vector<int64_t> sampledTimes(const std::vector<int64_t>& shown, int64_t intervalUs) {
    std::vector<int64_t> taken;
    int64_t next = 0;
    for (int64_t t : shown) {
        if (t < next) continue;
        taken.push_back(t);
        next = (t / intervalUs + 1) * intervalUs;
    }
    return taken;
}

// `key` of each member of the array `list`, and of `inner` in it when given.
std::vector<int64_t> timesIn(const JSONValue& result, const std::string& list, const std::string& key,
                             const std::string& inner = {}) {
    std::vector<int64_t> times;
    const JSONValue* items = result.member(list);
    if (!items || !items->arrayPtr()) return times;
    for (const JSONValue& item : *items->arrayPtr()) {
        const JSONValue* holder = inner.empty() ? &item : item.member(inner);
        const JSONValue* value = holder ? holder->member(key) : nullptr;
        times.push_back(value ? value->intValue().value_or(-1) : -1);
    }
    return times;
}

// The walks of a damaged clip answer as they did before their frames were
// confirmed: a damaged group is left out of a walk that goes on to the good
// groups after it. The clip turns to a plain picture half way through its
// fifth group, a cut well past the damaged second one.
TEST(DecoderShortage, TheWalksOfADamagedClipLeaveOutWhatIsDamaged) {
    const fs::path dir = freshFolder("decoder-damage-walks");
    const fs::path clip = dir / "clip.mp4";
    constexpr int cutFrame = 45;
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=1280x720:rate=30:duration=2,"
                           "drawbox=color=red:t=fill:enable='gte(n," + std::to_string(cutFrame) + ")'\" "
                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 10 -bf 2 -movflags +faststart '" +
                           clip.string() + "'"));
    const auto packets = runCommand("ffprobe -v error -select_streams v -show_entries packet=pts_time,pos,size,flags "
                                    "-of csv=p=0:nk=0 '" + clip.string() + "'");
    ASSERT_TRUE(packets);
    struct Packet {
        long pos = 0, size = 0;
        int64_t shownUs = 0;
        bool key = false;
    };
    std::vector<Packet> stored;
    std::istringstream lines(*packets);
    for (std::string line; std::getline(lines, line);) {
        Packet packet;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) {
            const std::string key = field.substr(0, field.find('=')), value = field.substr(field.find('=') + 1);
            if (key == "pos") packet.pos = std::stol(value);
            if (key == "size") packet.size = std::stol(value);
            if (key == "pts_time") packet.shownUs = std::llround(std::stod(value) * 1e6);
            if (key == "flags") packet.key = value.find('K') != std::string::npos;
        }
        stored.push_back(packet);
    }
    std::sort(stored.begin(), stored.end(), [](const Packet& a, const Packet& b) { return a.pos < b.pos; });
    std::vector<size_t> keys;
    for (size_t i = 0; i < stored.size(); ++i)
        if (stored[i].key) keys.push_back(i);
    ASSERT_GE(keys.size(), 3u);
    // The samples from `from` to `to` (in the file's order) made damaged.
    auto noised = [&](const std::string& name, size_t from, size_t to) {
        const fs::path copy = dir / name;
        fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
        // Every length of a unit in them too long for the sample.
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        for (size_t p = from; p < to; ++p) {
            file.seekp(stored[p].pos);
            for (long i = 0; i < stored[p].size; ++i) file.put(static_cast<char>(0xFF));
        }
        return copy;
    };
    const fs::path middle = noised("middle.mp4", keys[1], keys[2]);
    // When the damaged group is shown, and the times of every other frame.
    std::vector<int64_t> all, good;
    int64_t damagedFrom = INT64_MAX, damagedTo = INT64_MIN;
    for (size_t p = 0; p < stored.size(); ++p) {
        all.push_back(stored[p].shownUs);
        if (p >= keys[1] && p < keys[2]) {
            damagedFrom = std::min(damagedFrom, stored[p].shownUs);
            damagedTo = std::max(damagedTo, stored[p].shownUs);
        } else {
            good.push_back(stored[p].shownUs);
        }
    }
    std::sort(all.begin(), all.end());
    std::sort(good.begin(), good.end());
    ASSERT_GT(all.size(), size_t(cutFrame));
    const int64_t cutUs = all[cutFrame];
    ASSERT_GT(cutUs, damagedTo);
    const std::string group =
        " (damaged from " + std::to_string(damagedFrom) + " to " + std::to_string(damagedTo) + ")";
    // What each walk's answer says of the frames it read, past the damaged
    // group: the faces and the colour samples are taken of the good frames
    // alone, every 200 and 500 ms, the scenes cut where the picture turns
    // plain, and the matte has a frame for each good picture.
    using Check = std::function<void(const JSONValue& result)>;
    const std::map<std::string, Check> checks{
        {"scenes",
         [&](const JSONValue& result) {
             const std::vector<int64_t> starts = timesIn(result, "scenes", "startUs", "span");
             EXPECT_EQ(std::count(starts.begin(), starts.end(), cutUs), 1) << "a cut at " << cutUs << group;
             for (int64_t t : starts) EXPECT_FALSE(t >= damagedFrom && t <= damagedTo) << "a cut at " << t << group;
         }},
        {"faces",
         [&](const JSONValue& result) {
             EXPECT_EQ(timesIn(result, "samples", "atUs"), sampledTimes(good, 200000)) << group;
         }},
        {"color_stats",
         [&](const JSONValue& result) {
             EXPECT_EQ(timesIn(result, "samples", "atUs"), sampledTimes(good, 500000)) << group;
         }},
        {"matte",
         [&](const JSONValue& result) {
             EXPECT_EQ(result.member("frameCount")->intValue().value_or(-1), static_cast<int64_t>(good.size())) << group;
         }},
    };
    fs::create_directories(outputs(dir));
    EngineProcess engine({"--cache-dir", (dir / "cache").string()});
    engine.offTheRecord();
    int id = 0;
    for (const Walk& walk : walks) {
        SCOPED_TRACE(walk.name);
        engine.sendLine(EngineProcess::request(++id, walk.method, walk.params(middle, dir)));
        const auto answer = engine.responseFor(id, nullptr, std::chrono::seconds(60));
        ASSERT_TRUE(answer);
        const JSONValue* result = answer->member("result");
        ASSERT_TRUE(result) << answer->canonical();
        const auto check = checks.find(walk.name);
        ASSERT_NE(check, checks.end()) << "a walk without a check of what it read";
        check->second(*result);
    }
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0) << engine.stderrText();
}
