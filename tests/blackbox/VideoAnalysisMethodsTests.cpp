// The picture kinds of analysis.run and matte.build through the real engine,
// on clips made with the ffmpeg tool.

#include "EngineProcess.hpp"
#include "Core/Analysis/Fingerprint.hpp"
#include "tests/support/Shell.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// Three clips are made once. three.mp4 joins three unlike one-second pictures: a test pattern,
// colour bars and a plain colour. astronaut.mp4 is the scikit-image astronaut still held for one
// second. captions.mp4 is two seconds of plain colour with white text near the bottom.
struct Clips {
    fs::path folder, three, astronaut, captions;
    Clips() {
        folder = korvel::testing::freshFolder("analysis-clips");
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        // Leading and trailing spaces let this string sit between the input options and the quoted
        // output path.
        const std::string x264 = " -c:v libx264 -pix_fmt yuv420p -preset veryfast ";
        three = folder / "three.mp4";
        // Three different pictures joined at 1 s and 2 s.
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -f lavfi -i "
                                    "smptebars=size=320x240:rate=25:duration=1 -f lavfi -i "
                                    "color=c=0x803020:size=320x240:rate=25:duration=1 -filter_complex "
                                    "'[0:v][1:v][2:v]concat=n=3:v=1,format=yuv420p'" + x264 + "'" + three.string() + "'"));
        // -loop 1 repeats the one still image, and -t 1 at 25 fps gives 25 frames, the frameCount
        // the matte test expects. The image is scaled to 512×512.
        astronaut = folder / "astronaut.mp4";
        EXPECT_TRUE(runCommand(ff + "-loop 1 -framerate 25 -i /usr/lib/python3/dist-packages/skimage/data/astronaut.png "
                                    "-t 1 -vf scale=512:512" + x264 + "'" + astronaut.string() + "'"));
        captions = folder / "captions.mp4";
        // drawtext centres the text across the frame and puts its top at y = h - 80. On a 360-high
        // frame that is 280, about 0.78 of the height. The text-region test only needs the box's y
        // to be above 0.6.
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i color=c=0x305070:size=640x360:rate=25:duration=2 -vf "
                                    "\"drawtext=text='SUBSCRIBE NOW':fontcolor=white:fontsize=40:x=(w-text_w)/2:y=h-80:"
                                    "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf\"" + x264 + "'" +
                               captions.string() + "'"));
    }
};

// The function-local static builds the clips on the first call and shares them with every test in
// the process.
const Clips& clips() {
    static Clips c;
    return c;
}

// Builds params for analysis.run and matte.build: the asset id, the source's path and hash, then
// rest. rest is pasted in as one or more JSON members without braces, so it must not be empty or
// the comma before it leaves invalid JSON.
std::string sourceParams(const std::string& assetId, const fs::path& file, const std::string& rest) {
    return R"({"assetId":")" + assetId + R"(","source":{"path":")" + file.string() + R"(","contentHash":")" +
           sha256sum(file) + R"("},)" + rest + "}";
}

// Sends one request and waits for its answer. When progress is given it goes to responseFor, and
// the tests read it as the progress lines seen before the answer. A missing answer is reported
// with the engine's stderr and gives an empty value, so the test fails at its checks instead of
// here.
JSONValue answer(EngineProcess& engine, int64_t id, const std::string& method, const std::string& params,
                 std::vector<JSONValue>* progress = nullptr) {
    engine.sendLine(EngineProcess::request(id, method, params));
    auto response = engine.responseFor(id, progress);
    EXPECT_TRUE(response) << engine.stderrText();
    return response ? *response : JSONValue();
}

// Returns the result member, or a static empty value when the answer was an error. The reference
// points into response, so a temporary response must be copied within the same statement, as each
// test does.
const JSONValue& result(const JSONValue& response) {
    static const JSONValue none;
    const JSONValue* r = response.member("result");
    EXPECT_TRUE(r) << response.canonical();
    return r ? *r : none;
}

} // namespace

TEST(VideoAnalysisMethods, ScenesCutAtTheJoinsAndTheScanIsKept) {
    const fs::path cache = fs::path(korvel::testing::freshFolder("video-scenes")) / "cache";
    EngineProcess engine({"--cache-dir", cache.string()});
    // concat joins the three pictures at 1 s and 2 s, so exactly three scenes are expected.
    const JSONValue scenes = result(answer(engine, 1, "analysis.run", sourceParams("a", clips().three, R"("kind":"scenes")")));
    const auto& list = *scenes.member("scenes")->arrayPtr();
    ASSERT_EQ(list.size(), 3u) << scenes.canonical();
    // The first scene's score must be exactly 1.
    EXPECT_EQ(*list[0].member("score"), JSONValue(1));
    // The second and third scenes must start exactly at the joins, 1,000,000 and 2,000,000 µs.
    EXPECT_EQ(*list[1].member("span")->member("startUs"), JSONValue(1000000));
    EXPECT_EQ(*list[2].member("span")->member("startUs"), JSONValue(2000000));
    // Colour takes start from the kept scan; one scan record is on disk.
    const JSONValue color =
        result(answer(engine, 2, "analysis.run", sourceParams("a", clips().three, R"("kind":"color_stats")")));
    // There must be at least one colour take per scene, so at least three.
    EXPECT_GE(color.member("takes")->arrayPtr()->size(), 3u);
    EXPECT_EQ(color.member("takes")->arrayPtr()->front().member("lumaLayout")->arrayPtr()->size(), 144u);
    // Three records beside the stamp of the one-time sound sweep.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache / "analysis"), fs::directory_iterator()), 4);
    EXPECT_TRUE(fs::is_regular_file(cache / "analysis" / "sound-records-swept"));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// A scan of every frame reports a few lines a second, not one per frame, and
// its last line says the whole is done.
TEST(VideoAnalysisMethods, PictureAnalysisProgressIsPacedAndEndsDone) {
    const fs::path cache = fs::path(korvel::testing::freshFolder("video-progress")) / "cache";
    EngineProcess engine({"--cache-dir", cache.string()});
    std::vector<JSONValue> progress;
    // The clock starts before the request is sent, so tenths covers the whole run in 100 ms steps,
    // rounded down by the integer division.
    const auto began = std::chrono::steady_clock::now();
    result(answer(engine, 1, "analysis.run", sourceParams("a", clips().three, R"("kind":"color_stats")"), &progress));
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began) /
                        std::chrono::milliseconds(100);
    ASSERT_FALSE(progress.empty());
    // A run of 1.35 s gives 13 tenths, so at most 15 progress lines are allowed.
    EXPECT_LE(static_cast<int64_t>(progress.size()), tenths + 2); // the first, one a tenth, the last
    const JSONValue& last = *progress.back().member("params");
    ASSERT_TRUE(last.member("total")) << last.canonical();
    EXPECT_EQ(*last.member("done"), *last.member("total")) << last.canonical();
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// Each picture kind counts its progress in one unit, whether the scene pass
// runs first or is already known: faces and colour split their work with the
// scene pass, so they count per mille of the whole.
TEST(VideoAnalysisMethods, EachPictureKindCountsProgressInOneUnit) {
    // The unit each kind must report. The two "items" kinds also have a fixed total.
    const struct {
        const char* kind;
        const char* unit;
    } kinds[] = {{"scenes", "microseconds"},      {"faces", "items"},         {"color_stats", "items"},
                 {"frame_scores", "microseconds"}, {"text_regions", "microseconds"}};
    // Each kind runs twice: first with nothing known, then after a scenes request in the same
    // engine, so the scene pass is already done.
    for (const bool sceneKnown : {false, true}) {
        for (const auto& k : kinds) {
            if (sceneKnown && std::string(k.kind) == "scenes") continue; // answered from the cache
            SCOPED_TRACE(std::string(k.kind) + (sceneKnown ? ", after the scene pass" : ", first"));
            // Each run gets its own fresh cache and engine, so nothing from an earlier kind is
            // known.
            const fs::path cache = fs::path(korvel::testing::freshFolder("video-units")) / "cache";
            EngineProcess engine({"--cache-dir", cache.string()});
            // The scenes request uses id 1, and its progress is not collected. Only the lines of
            // id 2 are checked.
            if (sceneKnown) result(answer(engine, 1, "analysis.run", sourceParams("a", clips().three, R"("kind":"scenes")")));
            std::vector<JSONValue> progress;
            result(answer(engine, 2, "analysis.run",
                          sourceParams("a", clips().three, std::string(R"("kind":")") + k.kind + "\""), &progress));
            EXPECT_FALSE(progress.empty());
            for (const JSONValue& line : progress) {
                const JSONValue& params = *line.member("params");
                // The unit is compared as canonical JSON text, so it must arrive as that exact
                // string.
                EXPECT_EQ(params.member("unit")->canonical(), JSONValue(k.unit).canonical());
                if (std::string(k.unit) == "items") {
                    // Kinds counted per mille report a total of 1000, whether or not the scene
                    // pass ran first.
                    EXPECT_EQ(params.member("total")->canonical(), "1000");
                }
            }
            engine.closeInput();
            EXPECT_EQ(engine.wait(), 0);
        }
    }
}

// A damaged scene-scan record is replaced like any other record, so later
// processes start from the scan instead of reading every frame again.
TEST(VideoAnalysisMethods, ADamagedSceneScanRecordIsReplaced) {
    const fs::path cache = fs::path(korvel::testing::freshFolder("video-scan-damaged")) / "cache";
    const std::string hash = sha256sum(clips().three);
    // The test relies on this being the name the engine gives its scan record for this clip.
    // Otherwise the damaged file would be left alone, and the checks below would read it unchanged
    // and fail.
    const std::string fingerprint = Fingerprint::of({"scene_scan", "2", hash, "0.1.0"});
    const fs::path record = cache / "analysis" / (fingerprint + ".json");
    fs::create_directories(record.parent_path());
    // The record breaks off inside the spans array, so it is not valid JSON.
    std::ofstream(record) << R"({"kind":"scene_scan","contentHash":")" << hash << R"(","fingerprint":")" << fingerprint
                          << R"(","spans":[{"startUs":0)";
    EngineProcess engine({"--cache-dir", cache.string()});
    // Asking for scenes must make the engine reject that record and write a whole one in its
    // place.
    result(answer(engine, 1, "analysis.run", sourceParams("a", clips().three, R"("kind":"scenes")")));
    std::ifstream in(record);
    const JSONValue stored = JSONValue::parsing(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(*stored.member("kind"), JSONValue("scene_scan"));
    ASSERT_TRUE(stored.member("spans") && stored.member("spans")->arrayPtr());
    // The rewritten scan holds one span per joined picture, and colorSteps must be an array as
    // well.
    EXPECT_EQ(stored.member("spans")->arrayPtr()->size(), 3u);
    EXPECT_TRUE(stored.member("colorSteps")->arrayPtr());
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(VideoAnalysisMethods, AFaceIsFoundAndScoredAndCaptionsAreFoundAsText) {
    const fs::path cache = fs::path(korvel::testing::freshFolder("video-faces")) / "cache";
    EngineProcess engine({"--cache-dir", cache.string()});
    const JSONValue faces =
        result(answer(engine, 1, "analysis.run", sourceParams("a", clips().astronaut, R"("kind":"faces")")));
    // Each sample lists the faces found in its frame, and the first sample must list at least one.
    const auto& samples = *faces.member("samples")->arrayPtr();
    ASSERT_FALSE(samples.empty());
    ASSERT_FALSE(samples[0].member("faces")->arrayPtr()->empty()) << faces.canonical();
    const JSONValue& box = *samples[0].member("faces")->arrayPtr()->front().member("box");
    // value_or(0) turns a missing or non-number width into 0, so the check fails instead of
    // crashing.
    EXPECT_GT(box.member("w")->doubleValue().value_or(0), 0.05);
    // There must be exactly one track: the single face followed across the clip.
    EXPECT_EQ(faces.member("tracks")->arrayPtr()->size(), 1u);

    const JSONValue scores =
        result(answer(engine, 2, "analysis.run", sourceParams("a", clips().astronaut, R"("kind":"frame_scores")")));
    const auto& scored = *scores.member("samples")->arrayPtr();
    // A one-second clip gives two scored samples. Only the first is checked for a face-quality
    // score.
    ASSERT_EQ(scored.size(), 2u);
    EXPECT_TRUE(scored[0].member("faceQuality"));

    const JSONValue text =
        result(answer(engine, 3, "analysis.run", sourceParams("a", clips().captions, R"("kind":"text_regions")")));
    const auto& found = *text.member("samples")->arrayPtr();
    ASSERT_FALSE(found.empty());
    ASSERT_FALSE(found[0].member("regions")->arrayPtr()->empty()) << text.canonical();
    const JSONValue& region = *found[0].member("regions")->arrayPtr()->front().member("box");
    // The caption sits in the lower part of the frame.
    EXPECT_GT(region.member("y")->doubleValue().value_or(0), 0.6);
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// The automatic adjustments balance the skin of the faces in the picture,
// and propose no face balance where there is no face.
TEST(VideoAnalysisMethods, FaceBalanceIsProposedForAFace) {
    const fs::path cache = fs::path(korvel::testing::freshFolder("video-face-balance")) / "cache";
    EngineProcess engine({"--cache-dir", cache.string()});
    const JSONValue face =
        result(answer(engine, 1, "analysis.run", sourceParams("a", clips().astronaut, R"("kind":"color_stats")")));
    const JSONValue& adjusted = *face.member("takes")->arrayPtr()->front().member("autoAdjustments");
    // The key name is used as the engine reports it.
    ASSERT_TRUE(adjusted.member("CIFaceBalance.inputOrigI")) << adjusted.canonical();
    // The astronaut's skin is warm: I well above grey's 0.
    EXPECT_GT(adjusted.member("CIFaceBalance.inputOrigI")->doubleValue().value_or(0), 0.03);
    EXPECT_TRUE(adjusted.member("CIFaceBalance.inputOrigQ"));
    const JSONValue none =
        result(answer(engine, 2, "analysis.run", sourceParams("a", clips().three, R"("kind":"color_stats")")));
    // three.mp4 has no face, so no take may propose this value.
    for (const auto& take : *none.member("takes")->arrayPtr())
        EXPECT_FALSE(take.member("autoAdjustments")->member("CIFaceBalance.inputOrigI")) << none.canonical();
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

namespace {

// A movie's sidecar is the file at the movie's path with ".json" added.
JSONValue sidecarOf(const fs::path& movie) {
    std::ifstream in(movie.string() + ".json");
    return JSONValue::parsing(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The sidecar is the answer and the digest of the movie built with it.
JSONValue keptAnswer(const fs::path& movie) {
    // Dropping movieSha256 leaves what is compared with the answer. A sidecar that is not an
    // object is returned unchanged.
    JSONValue kept = sidecarOf(movie);
    if (auto* object = kept.objectPtr()) object->erase("movieSha256");
    return kept;
}

// Returns an empty string when the digest is missing or is not a string.
std::string keptDigest(const fs::path& movie) {
    const JSONValue kept = sidecarOf(movie);
    const JSONValue* digest = kept.member("movieSha256");
    return digest && digest->stringPtr() ? *digest->stringPtr() : std::string();
}

} // namespace

TEST(VideoAnalysisMethods, MatteMovieAndSidecarAreWrittenAndReused) {
    const fs::path folder = korvel::testing::freshFolder("video-matte");
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    const fs::path out = folder / "mattes" / "person.mov";
    // rest for sourceParams: the hybrid method, a long edge of 256, and the output movie.
    const std::string request = R"("method":"hybrid","longEdge":256,"outPath":")" + out.string() + "\"";
    std::vector<JSONValue> progress;
    const JSONValue built = result(answer(engine, 1, "matte.build", sourceParams("a", clips().astronaut, request), &progress));
    EXPECT_EQ(*built.member("kind"), JSONValue("matte"));
    EXPECT_EQ(*built.member("path"), JSONValue(out.string()));
    // The astronaut clip is 512×512, so a long edge of 256 makes both sides 256.
    EXPECT_EQ(*built.member("width"), JSONValue(256));
    // One second at 25 fps gives 25 frames.
    EXPECT_EQ(*built.member("frameCount"), JSONValue(25));
    EXPECT_TRUE(built.member("quality")->member("greenScreen"));
    // ffprobe prints the first video stream's codec name alone on one line, hence the trailing
    // newline in the check.
    auto codec = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" +
                            out.string() + "'");
    ASSERT_TRUE(codec);
    EXPECT_EQ(*codec, "hevc\n");
    // The sidecar without its digest must equal the answer, and its digest must be the hash of the
    // movie's bytes.
    EXPECT_EQ(keptAnswer(out), built);
    EXPECT_EQ(keptDigest(out), sha256sum(out));

    // A repeat answers the sidecar without building, each asker with its
    // own asset id; the sidecar keeps the one it was built for.
    int64_t repeat = 100;
    // Asking b first shows that the sidecar built for a is not rewritten by a repeat from another
    // asker.
    for (const char* asset : {"b", "a", "c"}) {
        progress.clear();
        const JSONValue again =
            result(answer(engine, ++repeat, "matte.build", sourceParams(asset, clips().astronaut, request), &progress));
        JSONValue expected = built;
        // A repeat must equal the built answer with only assetId changed to the asker's.
        expected.objectPtr()->insert_or_assign("assetId", JSONValue(std::string(asset)));
        EXPECT_EQ(again.canonical(), expected.canonical()) << asset;
        // No progress lines means no build ran.
        EXPECT_TRUE(progress.empty()) << asset;
        EXPECT_EQ(keptAnswer(out), built) << asset;
    }

    // A movie cut short, or another put in its place, is no longer the one
    // the record describes: the matte is built again.
    const fs::path stranger = folder / "other.mp4";
    // This copy of three.mp4 is renamed over the movie by the second spoil.
    fs::copy_file(clips().three, stranger);
    const struct {
        const char* how;
        std::function<void()> spoil;
    } spoiled[] = {{"truncated", [&] { fs::resize_file(out, fs::file_size(out) / 2); }},
                   {"replaced", [&] { fs::rename(stranger, out); }},
                   // As an earlier build kept a movie a pixel past an odd bound.
                   {"past its bound", [&] {
                        JSONValue kept = sidecarOf(out);
                        // The sidecar now claims a width of 258, while the request still asks for
                        // 256.
                        kept.objectPtr()->insert_or_assign("width", JSONValue(258));
                        std::ofstream(out.string() + ".json", std::ios::trunc) << kept.canonical();
                    }}};
    int64_t id = 10;
    for (const auto& s : spoiled) {
        // The spoils are applied in turn to the same movie. Each rebuild restores a good movie and
        // sidecar before the next spoil.
        s.spoil();
        progress.clear();
        const JSONValue rebuilt =
            result(answer(engine, ++id, "matte.build", sourceParams("a", clips().astronaut, request), &progress));
        // Progress lines show that this time a build ran.
        EXPECT_FALSE(progress.empty()) << s.how;
        EXPECT_EQ(*rebuilt.member("frameCount"), JSONValue(25)) << s.how;
        EXPECT_EQ(*rebuilt.member("width"), JSONValue(256)) << s.how;
        EXPECT_EQ(keptDigest(out), sha256sum(out)) << s.how;
        EXPECT_EQ(keptAnswer(out), rebuilt) << s.how;
    }

    // Another method builds again; the same at once from two requests builds once.
    const std::string other = R"("method":"foreground","longEdge":256,"outPath":")" + out.string() + "\"";
    // Both requests are sent before anything is read, so both are in flight at once.
    engine.sendLine(EngineProcess::request(3, "matte.build", sourceParams("a", clips().astronaut, other)));
    engine.sendLine(EngineProcess::request(4, "matte.build", sourceParams("a", clips().astronaut, other)));
    std::set<int64_t> building;
    std::map<int64_t, JSONValue> answers;
    // Reads until both answers arrive. A line with params is progress, and its params id names the
    // request being built. Any other line is an answer, stored under its id.
    while (answers.size() < 2) {
        auto line = engine.readJSON();
        ASSERT_TRUE(line);
        if (const JSONValue* params = line->member("params")) building.insert(*params->member("id")->intValue());
        else answers[*line->member("id")->intValue()] = *line;
    }
    // Progress came for only one request id, so one build served both.
    EXPECT_EQ(building.size(), 1u);
    EXPECT_EQ(result(answers[3]), result(answers[4]));
    EXPECT_EQ(*result(answers[3]).member("method"), JSONValue("foreground"));
    // The foreground answer carries no personCoverage in its quality.
    EXPECT_FALSE(result(answers[3]).member("quality")->member("personCoverage"));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(VideoAnalysisMethods, MatteRefusals) {
    const fs::path folder = korvel::testing::freshFolder("video-matte-refusals");
    const fs::path source = folder / "clip.mp4";
    // The over-its-own-source case runs against a copy, and the check at the end shows that the
    // copy was not touched.
    fs::copy_file(clips().three, source);
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    const std::string out = (folder / "m.mov").string();
    struct Case {
        std::string rest;
        std::string message;
    };
    // The cases are: a method named with a capital letter; a zero long edge; an outPath equal to
    // the source; and a missing longEdge. The first case also has a zero long edge, so the method
    // must be checked before the size.
    const Case cases[] = {
        {R"("method":"Hybrid","longEdge":0,"outPath":")" + out + "\"", "Unknown matte method: Hybrid."},
        {R"("method":"hybrid","longEdge":0,"outPath":")" + out + "\"", "A matte needs a size."},
        {R"("method":"hybrid","longEdge":64,"outPath":")" + source.string() + "\"", "A matte can't be written over its own source."},
        {R"("method":"hybrid","outPath":")" + out + "\"", "Params do not match the contract: "},
    };
    int64_t id = 1;
    for (const Case& c : cases) {
        const JSONValue response = answer(engine, id++, "matte.build", sourceParams("a", source, c.rest));
        const JSONValue* error = response.member("error");
        ASSERT_TRUE(error) << response.canonical();
        EXPECT_EQ(*error->member("code"), JSONValue(-32602));
        // Only a prefix is compared. The contract message goes on with details the test does not
        // fix.
        EXPECT_EQ(error->member("message")->stringPtr()->substr(0, c.message.size()), c.message);
    }
    EXPECT_EQ(sha256sum(source), sha256sum(clips().three));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(VideoAnalysisMethods, ANewBuildTakesTheOldSidecarAwayFirst) {
    const fs::path folder = korvel::testing::freshFolder("video-matte-order");
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    const fs::path out = folder / "person.mov";
    const fs::path sidecar = out.string() + ".json";
    // Params for a build with the given method, at long edge 128, into out.
    const auto request = [&](const std::string& method) {
        return sourceParams("a", clips().astronaut,
                            R"("method":")" + method + R"(","longEdge":128,"outPath":")" + out.string() + "\"");
    };
    result(answer(engine, 1, "matte.build", request("hybrid")));
    ASSERT_TRUE(fs::exists(sidecar));
    // Another build starts and is cancelled before it commits: the old movie
    // stays, and no sidecar is left claiming to describe it as the new one.
    engine.sendLine(EngineProcess::request(2, "matte.build", request("foreground")));
    // Waits for the first line with params, a progress line, so the second build has started
    // before the cancel is sent. If the output ends first, the test stops.
    for (;;) {
        auto line = engine.readJSON();
        ASSERT_TRUE(line);
        if (line->member("params")) break; // building
    }
    // The cancel is a notification with no id of its own. It names request 2 in its params.
    engine.sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":2}})");
    const auto cancelled = engine.responseFor(2);
    ASSERT_TRUE(cancelled);
    // Either outcome is accepted, since the build may finish before the cancel reaches it.
    if (cancelled->member("error")) {
        EXPECT_EQ(*cancelled->member("error")->member("code"), JSONValue(-32800));
        // Once the new build has started and is cancelled, the old sidecar must be gone as well.
        EXPECT_FALSE(fs::exists(sidecar));
    } else {
        // The build finished first: movie and sidecar are the new ones.
        EXPECT_EQ(keptAnswer(out), *cancelled->member("result"));
        EXPECT_EQ(keptDigest(out), sha256sum(out));
    }
    // A movie must exist in either case.
    EXPECT_TRUE(fs::exists(out));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(VideoAnalysisMethods, TheHandshakeListsFourteenMethodsWithTheAnalysisTable) {
    EngineProcess engine({"--cache-dir", (fs::path(korvel::testing::freshFolder("video-hello")) / "cache").string()});
    // The handshake is asked with contract version 9.
    const JSONValue hello = result(answer(engine, 1, "engine.hello", R"({"contractVersion":9})"));
    std::set<std::string> names;
    for (const JSONValue& n : *hello.member("capabilities")->arrayPtr()) names.insert(*n.stringPtr());
    for (const char* method : {"analysis.run", "analysis.known", "matte.build", "audio.mix", "models.status", "models.install"})
        EXPECT_TRUE(names.count(method)) << method;
    // The names go into a set, so a name listed twice counts once toward the 14.
    EXPECT_EQ(names.size(), 14u) << hello.canonical();
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}
