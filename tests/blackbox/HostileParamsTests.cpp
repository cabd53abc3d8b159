// Hostile params over the wire: each request is answered at once with the
// right code and sentence, or with a bounded answer, never with endless work,
// an overflowed number or a raw system text. Media made with the ffmpeg tool.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// Every ffmpeg command starts this way: nothing is read from stdin, only errors are printed, and
// existing outputs are overwritten, so reruns in the same folder do not stall.
const std::string ff = "ffmpeg -nostdin -v error -y ";
// The extreme 64-bit times are written as decimal text and spliced unquoted into the JSON, so the
// engine receives the exact integers, e.g. "9223372036854775807".
const std::string maxUs = std::to_string(INT64_MAX);
const std::string minUs = std::to_string(INT64_MIN);

// Three inputs shared by the tests: a 2 s 320x180 clip with sound, a one-pixel clip (2x2 gray
// scaled to 1x1, in 4:4:4 so chroma is not halved) and a 16384x16 strip for the matte limits.
struct Media {
    fs::path folder, clip, tiny, wide;
    Media() {
        folder = korvel::testing::freshFolder("hostile-media");
        clip = folder / "clip.mp4";
        tiny = folder / "tiny.mp4";
        wide = folder / "wide.mp4";
        for (const std::string& command :
             {ff + "-f lavfi -i testsrc2=size=320x180:rate=30:duration=2 -f lavfi -i sine=duration=2 -c:v libx264 "
                   "-preset veryfast -pix_fmt yuv420p -g 30 -c:a aac -shortest '" + clip.string() + "'",
              ff + "-f lavfi -i color=gray:size=2x2:rate=10:duration=0.5 -vf scale=1:1 -c:v libx264 -pix_fmt yuv444p '" +
                  tiny.string() + "'",
              ff + "-f lavfi -i color=gray:size=16384x16:rate=10:duration=0.5 -c:v libx264 -pix_fmt yuv420p '" +
                  wide.string() + "'"}) {
            // A failed command is reported with its full text and the loop goes on, so a missing
            // tool shows here and again in each test that uses the file.
            EXPECT_TRUE(runCommand(command)) << command;
        }
    }
};

// A function-local static is built only on the first call, so the media are made once per test
// binary and only by tests that ask for them.
const Media& media() {
    static Media m;
    return m;
}

// A source names the file and the SHA-256 of its current bytes; the hash is recomputed on each
// call by reading the whole file.
std::string source(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + R"("})";
}
// Maps asset id "a", the id every segment and voice below refer to, to the shared clip.
std::string sources() { return R"({"a":)" + source(media().clip) + "}"; }

// Times and speed are raw JSON text, not numbers, so a test can pass values that a double or int64
// would change, like "1e308" or INT64_MIN, byte for byte. The source span is fixed at the clip's
// full 2 s.
std::string segment(const std::string& outStartUs, const std::string& outEndUs, const std::string& speed = "1.0") {
    return R"({"assetId":"a","srcStartUs":0,"srcEndUs":2000000,"outStartUs":)" + outStartUs + R"(,"outEndUs":)" +
           outEndUs + R"(,"speed":)" + speed + R"(,"transform":{"keyframes":[]},"transitionIn":null})";
}

// An audio-mix track that reads the whole clip from 0 to 2 s; speed is raw JSON text for the same
// reason as in segment.
std::string voice(const std::string& speed = "1.0") {
    return R"({"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":0,"srcEndUs":2000000,)"
           R"("outStartUs":0,"outEndUs":2000000,"speed":)" +
           speed + R"(,"gain":[],"isolation":null})";
}

// A valid 2 s, 320x180, 30 fps plan whose fields are raw JSON fragments, so a test changes one
// fragment to bring in exactly one fault. tracks and textItems hold only the elements between the
// brackets that json() supplies, while colorStack holds the whole array.
struct Plan {
    std::string width = "320", height = "180", fps = R"({"num":30,"den":1})", durationUs = "2000000";
    std::string segments = segment("0", "2000000");
    std::string tracks = "";
    std::string textItems = "";
    std::string colorStack = "[]";

    // Fragments are spliced unchecked, so a fragment that is not JSON makes the whole plan fail to
    // parse instead of naming the field.
    std::string json() const {
        return R"({"version":1,"canvas":{"format":"horizontal","width":)" + width + R"(,"height":)" + height +
               R"(,"fps":)" + fps + R"(},"segments":[)" + segments + R"(],"videoOverlays":[],"textItems":[)" +
               textItems + R"(],"colorStack":)" + colorStack + R"(,"background":null,"audioMix":{"tracks":[)" +
               tracks + R"(],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
               durationUs + "}";
    }
};

// Each of these builders starts from the default plan and replaces one field, so every other field
// stays valid.
Plan withSegment(const std::string& s) {
    Plan p;
    p.segments = s;
    return p;
}
Plan withFps(const std::string& fps) {
    Plan p;
    p.fps = fps;
    return p;
}
Plan withTrack(const std::string& t) {
    Plan p;
    p.tracks = t;
    return p;
}

// Params for render.segments, the listing of a plan's windows, with the shared clip as the only
// source.
std::string listParams(const Plan& p) {
    return R"({"plan":)" + p.json() + R"(,"sources":)" + sources() + R"(,"variant":"after"})";
}

// The key is 64 '0' characters, which meets the 64-lowercase-hex rule tested further down, so only
// the track, window or output fault a case brings in is met. start and end are raw text like a
// segment's times.
std::string segmentParams(const Plan& p, const std::string& track, const std::string& start, const std::string& end,
                          const fs::path& out) {
    return R"({"plan":)" + p.json() + R"(,"sources":)" + sources() + R"(,"variant":"after","key":")" +
           std::string(64, '0') + R"(","track":")" + track + R"(","outStartUs":)" + start + R"(,"outEndUs":)" + end +
           R"(,"outPath":")" + out.string() + "\"}";
}

// A one-run caption over most of the canvas; color goes inside the quotes unchanged, so a test can
// make it as long as it likes.
std::string textItem(const std::string& color) {
    return R"({"id":"t","role":"caption","outStartUs":0,"outEndUs":1000000,"lines":[{"runs":[{"text":"hi",)"
           R"("outStartUs":0,"outEndUs":1000000,"keyword":false}]}],"box":{"x":0.1,"y":0.1,"w":0.8,"h":0.8},)"
           R"("style":{"font":"inter","weight":700,"italic":false,"sizePct":6,"lineHeight":1.2,"letterSpacingEm":0,)"
           R"("color":")" + color + R"(","shadow":null},"activeWordHighlight":false})";
}

// One engine process per test, with its own fresh folder holding the cache and models directories,
// so tests share no cached state.
class Engine {
public:
    explicit Engine(const std::string& name, std::vector<std::string> environment = {})
        : folder_(korvel::testing::freshFolder(name)),
          process_({"--cache-dir", (folder_ / "cache").string(), "--models-dir", (folder_ / "models").string()},
                   std::move(environment)) {}
    // Ids rise by one per request, so each answer is matched to its own request. No answer gives
    // an empty JSONValue, which errorOf reports as "no error".
    JSONValue ask(const std::string& method, const std::string& params) {
        const int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        auto r = process_.responseFor(id);
        return r ? *r : JSONValue();
    }
    const fs::path& folder() const { return folder_; }
    EngineProcess& process() { return process_; }
    // Takes an id from the same counter as ask, for requests written straight to the process, so
    // raw lines and ask never reuse an id.
    int64_t nextId() { return ++next_; }

private:
    // folder_ is declared before process_ so that it is built first: the process's constructor
    // arguments read folder_, and members are initialised in declaration order, not in
    // initialiser-list order.
    fs::path folder_;
    EngineProcess process_;
    int64_t next_ = 0;
};

// Flattens an error to "code message" for comparison with one expected string. A success yields
// "no error: " plus at most 300 characters of the response, which never equals an expected error
// and shows up in the failure message. The code and message members are dereferenced as if
// present.
std::string errorOf(const JSONValue& response) {
    const JSONValue* e = response.member("error");
    if (!e) return "no error: " + response.canonical().substr(0, 300);
    return std::to_string(*e->member("code")->intValue()) + " " + *e->member("message")->stringValue();
}

// The opening every schema refusal shares; the field path and the reason follow it, e.g. contract
// + "outPath: A file path can't be empty.".
const std::string contract = "-32602 Params do not match the contract: ";
const std::string outOfRange = ": Expected a value that keeps the plan's times within 64 bits but found ";

// One request and the exact "code message" text it must get back; what is printed on a mismatch.
struct Case {
    std::string what, method, params, error;
};

// Cases run in order on one engine, so a request that left state behind or hung the process also
// shows in the cases after it.
void expectErrors(Engine& engine, const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(errorOf(engine.ask(c.method, c.params)), c.error) << c.what;
}

} // namespace

// A segment that reaches far past the plan lists only the plan's windows; a
// plan longer than its sound can be is refused, as the sound refuses it.
TEST(HostileParams, SegmentListsStayInsideThePlan) {
    Engine engine("hostile-lists");
    // A duration of INT64_MAX microseconds is refused before any listing, with the 4-hour rule's
    // own sentence.
    Plan endless;
    endless.durationUs = maxUs;
    EXPECT_EQ(errorOf(engine.ask("render.segments", listParams(endless))),
              "-32602 The plan's duration must be between 0 and 4 hours.");
    // A segment ending at INT64_MAX, one starting at INT64_MIN, and one ending 10^13 us (about 115
    // days) out: each is accepted, yet the listed windows stay within the plan's 0 to 2 s.
    for (const Plan& p : {withSegment(segment("0", maxUs)), withSegment(segment(minUs, "2000000")),
                          withSegment(segment("0", "10000000000000"))}) {
        const JSONValue response = engine.ask("render.segments", listParams(p));
        const JSONValue* result = response.member("result");
        ASSERT_TRUE(result) << response.canonical().substr(0, 300);
        const auto& windows = *result->member("segments")->arrayPtr();
        ASSERT_FALSE(windows.empty());
        // At most two windows for a 2 s plan. The first starts at or after 0 and the last ends
        // exactly at the plan's 2000000 us end, whatever the segment claims.
        EXPECT_LE(windows.size(), 2u);
        EXPECT_GE(*windows.front().member("outStartUs")->intValue(), 0);
        EXPECT_EQ(*windows.back().member("outEndUs")->intValue(), 2000000);
    }
}

TEST(HostileParams, RatesSpeedsAndTimesOutOfRangeAreBadParams) {
    Engine engine("hostile-rates");
    // The engine echoes a rate as num/den, so half a frame a second reads "1/2." and is refused
    // like the high rates.
    const std::string rate = contract + "plan.canvas.fps: Expected a frame rate of 1 to 240 frames per second but found ";
    // Speeds of 1e308 and 1e300 are finite doubles but push times past 64 bits; the engine
    // reprints them in exponent form, "1e+308", so the expected text differs from what was sent.
    // The check holds on render.frame as on the listing.
    expectErrors(engine, {
        {"a million fps", "render.segments", listParams(withFps(R"({"num":1000000,"den":1})")), rate + "1000000/1."},
        {"fps 2^63-1", "render.segments", listParams(withFps(R"({"num":)" + maxUs + R"(,"den":1})")),
         rate + maxUs + "/1."},
        {"half a frame a second", "render.segments", listParams(withFps(R"({"num":1,"den":2})")), rate + "1/2."},
        {"speed 1e308", "render.segments", listParams(withSegment(segment("0", "2000000", "1e308"))),
         contract + "plan.segments.Index 0.speed" + outOfRange + "1e+308."},
        {"speed 1e300", "render.frame",
         R"({"plan":)" + withSegment(segment("0", "2000000", "1e300")).json() + R"(,"sources":)" + sources() +
             R"(,"variant":"after","atUs":0,"maxLongEdge":64,"outPath":")" + (engine.folder() / "f.png").string() + "\"}",
         contract + "plan.segments.Index 0.speed" + outOfRange + "1e+300."},
    });
    // A rate at the top of the range is served.
    const JSONValue fast = engine.ask("render.segments", listParams(withFps(R"({"num":240,"den":1})")));
    // 240 fps is the top of the 1 to 240 range and is served: over the 2 s plan the first window
    // holds 240 x 2 = 480 frames.
    ASSERT_TRUE(fast.member("result")) << fast.canonical();
    EXPECT_EQ(*fast.member("result")->member("segments")->arrayPtr()->front().member("frameCount"), JSONValue(480));
}

TEST(HostileParams, AudioWindowsAndSpeedsAreCheckedLikeVideoOnes) {
    Engine engine("hostile-audio");
    const fs::path out = engine.folder() / "a.m4s";
    const Plan sound = withTrack(voice());
    // Reversed, empty and INT64_MAX-to-INT64_MIN windows all get the same "no frames" answer on
    // audio as on video. Voice speeds of 0 and -1 are refused by the contract, with the number
    // echoed.
    expectErrors(engine, {
        {"reversed audio window", "render.segment", segmentParams(sound, "audio", "2000000", "0", out),
         "-32602 The segment holds no frames."},
        {"reversed video window", "render.segment", segmentParams(sound, "video", "2000000", "0", out),
         "-32602 The segment holds no frames."},
        {"empty audio window", "render.segment", segmentParams(sound, "audio", "1000000", "1000000", out),
         "-32602 The segment holds no frames."},
        {"audio window from the far end", "render.segment", segmentParams(sound, "audio", maxUs, minUs, out),
         "-32602 The segment holds no frames."},
        {"audio speed 0", "render.segment", segmentParams(withTrack(voice("0")), "audio", "0", "2000000", out),
         contract + "plan.audioMix.tracks.Index 0.speed: Expected a positive finite number but found 0."},
        {"audio speed -1", "render.segment", segmentParams(withTrack(voice("-1")), "audio", "0", "2000000", out),
         contract + "plan.audioMix.tracks.Index 0.speed: Expected a positive finite number but found -1."},
    });
    // Checked before the wide request below, which may write out: every refusal above must have
    // left no file.
    EXPECT_FALSE(fs::exists(out));
    // The widest window answers a length that did not overflow.
    const JSONValue wide = engine.ask("render.segment", segmentParams(sound, "audio", minUs, maxUs, out));
    // The window from INT64_MIN to INT64_MAX spans 2^64 - 1 us, more than int64 holds. The answer
    // must still be a positive duration, not a wrapped negative one.
    ASSERT_TRUE(wide.member("result")) << wide.canonical();
    EXPECT_GT(*wide.member("result")->member("durationUs")->intValue(), 0);
}

TEST(HostileParams, ListingStopsWhenCancelled) {
    Engine engine("hostile-cancel");
    // Millions of windows inside the plan: only cancelling ends the listing early.
    Plan huge = withSegment(segment("0", "10000000000000"));
    // 14400000000 us is 4 h x 3600 s x 10^6, the longest duration the plan allows, so the listing
    // is valid, only long.
    huge.durationUs = "14400000000";
    // Sent by hand rather than through ask, because ask would wait for the answer before the
    // cancel could be sent.
    const int64_t id = engine.nextId();
    engine.process().sendLine(EngineProcess::request(id, "render.segments", listParams(huge)));
    // $/cancel carries no id of its own, so it gets no answer. It names the listing by the id
    // taken above and is sent straight after it, while the listing still runs.
    engine.process().sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":)" + std::to_string(id) + "}}");
    auto response = engine.process().responseFor(id);
    ASSERT_TRUE(response);
    // "-32800 Cancelled." is the listing's own answer; a finished list here would mean the cancel
    // was ignored or came too late.
    EXPECT_EQ(errorOf(*response), "-32800 Cancelled.");
}

TEST(HostileParams, MattesTheMaskWriterCannotMakeAreRefusedFirst) {
    Engine engine("hostile-matte");
    const fs::path out = engine.folder() / "m.mov";
    // All cases write to the same out, so a leftover from any one of them fails the checks below.
    auto build = [&](const fs::path& file, int64_t longEdge) {
        return R"({"assetId":"a","source":)" + source(file) + R"(,"method":"hybrid","longEdge":)" +
               std::to_string(longEdge) + R"(,"outPath":")" + out.string() + "\"}";
    };
    // The 1x1 source at long edge 256 is refused as a 2x2 mask, and the strip as 16384x16. Long
    // edges 1 and 3 fall under the 16-pixel minimum, while 16 passes it yet is refused as a 16x10
    // mask from the 320x180 clip.
    expectErrors(engine, {
        {"1x1 source", "matte.build", build(media().tiny, 256), "-32602 A mask of 2x2 can't be written."},
        {"16384x16 source", "matte.build", build(media().wide, 16384), "-32602 A mask of 16384x16 can't be written."},
        {"long edge 1", "matte.build", build(media().clip, 1), "-32602 A matte needs a long edge of at least 16 pixels."},
        {"long edge 3", "matte.build", build(media().clip, 3), "-32602 A matte needs a long edge of at least 16 pixels."},
        {"long edge 16", "matte.build", build(media().clip, 16), "-32602 A mask of 16x10 can't be written."},
    });
    // Neither the movie nor its .json sidecar may exist: each refusal comes before any output.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".json"));
}

TEST(HostileParams, ClientStringsAreQuotedToSixtyFourCharacters) {
    Engine engine("hostile-strings");
    // Echoed whole, each error would be 100000 characters long; the engine quotes 64 of them
    // followed by an ellipsis (U+2026).
    const std::string huge(100000, 'k');
    const std::string quoted = std::string(64, 'k') + "\u2026";
    Plan colored;
    // The colour quote counts the '#', so it keeps '#' and 63 k's, 64 characters, then the
    // ellipsis.
    colored.textItems = textItem("#" + huge);
    Plan kinded;
    kinded.colorStack = R"([{"kind":")" + huge + R"("}])";
    // The tail of render.frame params for the colour case; it starts with a comma so it can follow
    // the plan.
    const std::string frame = R"(,"sources":)" + sources() + R"(,"variant":"after","atUs":0,"maxLongEdge":64,"outPath":")" +
                              (engine.folder() / "f.png").string() + "\"}";
    // Five places where a client string is echoed (a colour, a colour step kind, an analysis kind,
    // an enum value and a text item id), each cut to the same 64-character quote.
    expectErrors(engine, {
        {"colour", "render.frame", R"({"plan":)" + colored.json() + frame,
         "-32602 #" + std::string(63, 'k') + "\u2026 is not a color like #rrggbb."},
        {"colour step kind", "render.segments", listParams(kinded),
         contract + "plan.colorStack.Index 0.kind: Unknown color step " + quoted},
        {"analysis kind", "analysis.run", R"({"kind":")" + huge + R"(","assetId":"a","source":)" + source(media().clip) + "}",
         "-32602 Unknown analysis: " + quoted + "."},
        {"enum value", "render.segment",
         R"({"plan":)" + Plan().json() + R"(,"key":")" + std::string(64, '0') + R"(","variant":"after","track":")" + huge +
             R"(","outStartUs":0,"outEndUs":1,"outPath":"/tmp/x.m4s"})",
         contract + "track: Expected one of \"video\", \"audio\" but found \"" + quoted + "\"."},
        {"text item id", "render.textLayout", R"({"plan":)" + Plan().json() + R"(,"ids":[")" + huge + R"("]})",
         "-32602 The plan has no text item " + quoted + "."},
    });
}

// An output path that names no file, a name too long for the system or a
// place that holds no files is a file that could not be written, named as
// the client wrote it (quoted), never by the engine's partial folder and
// never as a failure of its own.
TEST(HostileParams, OutputsWithoutAFileNameAreWriteFailuresNamedAsWritten) {
    Engine engine("hostile-output-names");
    const fs::path folder = engine.folder();
    // Full export params around the one output path under test.
    auto exported = [&](const std::string& out) {
        return R"({"plan":)" + Plan().json() + R"(,"sources":)" + sources() +
               R"(,"codec":"h264","videoBitrate":1000000,"outPath":")" + out + "\"}";
    };
    // A 304-character name, quoted back as 64 y's and an ellipsis, like any other client string.
    const std::string longName = (folder / (std::string(300, 'y') + ".png")).string();
    // Each is -32003 naming the file by the last part the client wrote: x.mp4, both for the path
    // with a trailing separator and for the one in /proc.
    expectErrors(engine, {
        {"export path ending in a separator", "render.export", exported((folder / "x.mp4").string() + "/"),
         "-32003 x.mp4 could not be written."},
        // /proc has no blocks, and so no free ones: not a full disk.
        {"export into /proc", "render.export", exported("/proc/x.mp4"), "-32003 x.mp4 could not be written."},
        {"frame name too long", "render.frame",
         R"({"plan":)" + Plan().json() + R"(,"sources":)" + sources() +
             R"(,"variant":"after","atUs":0,"maxLongEdge":64,"outPath":")" + longName + "\"}",
         "-32003 " + std::string(64, 'y') + "\u2026 could not be written."},
    });
    // No file carrying the engine's ".korvel-partial-" marker may stay in the folder after the
    // failed writes.
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().filename().string().find(".korvel-partial-"), std::string::npos) << e.path();
}

// An empty path names no file: on every method, at every key that holds a
// path (a source's, a mask's, an output's, a mix's), it is bad params named
// by its key, as a path holding U+0000 is, before any work and never as a
// file that is gone or could not be written.
TEST(HostileParams, EmptyPathsAreBadParamsOnEveryMethod) {
    Engine engine("hostile-empty-paths");
    const fs::path folder = engine.folder();
    const std::string clip = source(media().clip);
    // The right hash with an empty path, so only the path is at fault.
    const std::string empty = R"({"path":"","contentHash":")" + sha256sum(media().clip) + R"("})";
    // A stem for outputs that would be valid; each case adds its extension.
    const std::string out = (folder / "out").string();
    // A plan with a voice track, for the audio window and the mix, which read sound.
    Plan sounding;
    sounding.tracks = voice();
    // Each builder takes the path under test as an argument and fills the rest with valid values,
    // so only that key is empty.
    auto window = [&](const std::string& track, const std::string& sources, const std::string& outPath) {
        return R"({"plan":)" + sounding.json() + R"(,"sources":)" + sources + R"(,"variant":"after","key":")" +
               std::string(64, '0') + R"(","track":")" + track + R"(","outStartUs":0,"outEndUs":1000000,"outPath":")" +
               outPath + "\"}";
    };
    auto frame = [&](const std::string& outPath) {
        return R"({"plan":)" + Plan().json() + R"(,"sources":{"a":)" + clip +
               R"(},"variant":"after","atUs":0,"maxLongEdge":64,"outPath":")" + outPath + "\"}";
    };
    auto exported = [&](const std::string& outPath, const std::string& audioPath) {
        return R"({"plan":)" + Plan().json() + R"(,"sources":{"a":)" + clip +
               R"(},"codec":"h264","videoBitrate":1000000,"outPath":")" + outPath + R"(","audioPath":")" + audioPath + "\"}";
    };
    auto mix = [&](const std::string& sources, const std::string& outPath) {
        return R"({"plan":)" + sounding.json() + R"(,"sources":)" + sources + R"(,"outPath":")" + outPath + "\"}";
    };
    auto matte = [&](const std::string& from, const std::string& outPath) {
        return R"({"assetId":"a","source":)" + from + R"(,"method":"foreground","longEdge":64,"outPath":")" + outPath + "\"}";
    };
    auto thumbnail = [&](const std::string& from, const std::string& outPath) {
        return R"({"source":)" + from + R"(,"atUs":0,"maxLongEdge":64,"outPath":")" + outPath + "\"}";
    };
    // Each case expects the contract opening, the key's path from the params root, and this
    // reason.
    const std::string reason = ": A file path can't be empty.";
    expectErrors(engine, {
        {"probe", "asset.probe", R"({"path":""})", contract + "path" + reason},
        {"thumbnail source", "asset.thumbnail", thumbnail(empty, out + ".png"), contract + "source.path" + reason},
        {"thumbnail output", "asset.thumbnail", thumbnail(clip, ""), contract + "outPath" + reason},
        {"listed source", "render.segments",
         R"({"plan":)" + Plan().json() + R"(,"sources":{"a":)" + empty + R"(},"variant":"after"})",
         contract + "sources.a.path" + reason},
        {"listed mask", "render.segments",
         R"({"plan":)" + Plan().json() + R"(,"sources":)" + sources() +
             R"(,"mattes":{"m":{"assetId":"a","path":""}},"variant":"after"})",
         contract + "mattes.m.path" + reason},
        {"picture window output", "render.segment", window("video", sources(), ""), contract + "outPath" + reason},
        {"sound window output", "render.segment", window("audio", sources(), ""), contract + "outPath" + reason},
        {"sound window source", "render.segment", window("audio", R"({"a":)" + empty + "}", out + ".mp4"),
         contract + "sources.a.path" + reason},
        {"frame output", "render.frame", frame(""), contract + "outPath" + reason},
        {"export output", "render.export", exported("", out + ".m4a"), contract + "outPath" + reason},
        {"export mix", "render.export", exported(out + ".mp4", ""), contract + "audioPath" + reason},
        {"mix output", "audio.mix", mix(sources(), ""), contract + "outPath" + reason},
        // The mix reads each source on its own, naming its faults from it.
        {"mix source", "audio.mix", mix(R"({"a":)" + empty + "}", out + ".wav"), contract + "path" + reason},
        {"analysis source", "analysis.run", R"({"assetId":"a","kind":"scenes","source":)" + empty + "}",
         contract + "source.path" + reason},
        {"known analysis source", "analysis.known", R"({"assetId":"a","kind":"scenes","source":)" + empty + "}",
         contract + "source.path" + reason},
        {"matte source", "matte.build", matte(empty, out + ".mov"), contract + "source.path" + reason},
        {"matte output", "matte.build", matte(clip, ""), contract + "outPath" + reason},
    });
    // Nothing was written beside the engine's own folders.
    for (const auto& e : fs::directory_iterator(folder)) {
        // Only the engine's cache and models folders may be here: no case created out, out.png or
        // any other file.
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "cache" || name == "models") << e.path();
    }
}

// A picture a few bytes long whose header claims 300000 by 300000 pixels is
// refused at once, not decoded row by missing row for minutes.
TEST(HostileParams, AStillClaimingAnEnormousSizeIsRefusedAtOnce) {
    Engine engine("hostile-still-size");
    const fs::path small = engine.folder() / "small.png", claim = engine.folder() / "claim.png";
    // A valid 16x16 gray PNG whose header chunk is then rewritten.
    ASSERT_TRUE(runCommand(ff + "-f lavfi -i color=gray:size=16x16 -frames:v 1 '" + small.string() + "'"));
    std::ifstream in(small, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header chunk runs from byte 8 (its length) to byte 32 (the end of its CRC), so at least
    // 33 bytes are needed before writing at 29.
    ASSERT_GT(bytes.size(), 33u);
    // Writes v big-endian, PNG's byte order: 300000 becomes 00 04 93 E0.
    auto put = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[at + static_cast<size_t>(k)] = static_cast<char>(v >> (24 - 8 * k));
    };
    // In a PNG, bytes 16-19 and 20-23 are the header's width and height. They follow the 8-byte
    // signature, the chunk's length (8-11) and its type (12-15).
    put(16, 300000);
    put(20, 300000);
    // The header chunk's CRC-32 over its type and data, so that it reads as whole.
    uint32_t crc = 0xFFFFFFFFu;
    // Bytes 12 to 28 are the type (4 bytes) and the 13 data bytes, the span the chunk's CRC
    // covers.
    for (size_t i = 12; i < 29; ++i) {
        crc ^= static_cast<uint8_t>(bytes[i]);
        // Bitwise CRC-32 with the reflected polynomial: 0u - (crc & 1u) is all ones when the low
        // bit is set and zero otherwise, so the polynomial is XORed in only then, without a
        // branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // The final inversion completes CRC-32. It is written at 29, right after the data, so the
    // chunk checks out and only the claimed size is wrong.
    put(29, ~crc);
    std::ofstream(claim, std::ios::binary) << bytes;
    expectErrors(engine, {{"probe", "asset.probe", R"({"path":")" + claim.string() + "\"}",
                           "-32002 claim.png is in a format that can't be opened."}});
}

TEST(HostileParams, NullParamsAndEmptyCanvasesAreRefused) {
    // No model service answers here: a request that starts a download fails another way.
    Engine engine("hostile-null", {"KORVEL_MODELS_URL=http://127.0.0.1:9/v1/models"});
    // The same sentence is expected from measureText and textLayout, methods that render no
    // frames.
    const std::string canvas = "-32602 The canvas must be 2 to 8192 pixels on each side.";
    Plan empty;
    empty.width = "0";
    empty.height = "0";
    // Null and array params for models.install fail the contract as a whole, before any download
    // could start.
    expectErrors(engine, {
        {"null install params", "models.install", "null", contract + ": Expected an object but found null instead."},
        {"array install params", "models.install", "[]", contract + ": Expected an object but found an array instead."},
        {"measure a 0x0 canvas", "render.measureText", R"({"plan":)" + empty.json() + "}", canvas},
        {"lay out on a 0x0 canvas", "render.textLayout", R"({"plan":)" + empty.json() + R"(,"ids":[]})", canvas},
    });
    // No lastError shows that neither refused install reached a download, which would have failed
    // against the unanswered address.
    const JSONValue status = engine.ask("models.status", "{}");
    ASSERT_TRUE(status.member("result"));
    EXPECT_FALSE(status.member("result")->member("lastError"));
}

// A canvas the renders refuse is refused at one moment of each method: after
// the params' own faults and the output's place, before the plan's sources,
// keys and text are looked at (render.live, served in process, is held so
// beside its own tests). Each case pairs the bad canvas with one other
// fault; the answer says which of the two is met first.
TEST(HostileParams, ACanvasRefusalKeepsItsPlaceAmongOtherFaults) {
    Engine engine("hostile-canvas-order");
    const fs::path folder = engine.folder();
    const std::string canvas = "-32602 The canvas must be 2 to 8192 pixels on each side.";
    Plan bad;
    bad.width = "0";
    // A copy of the bad plan with a voice track, so the export also needs an audioPath.
    Plan badWithSound = bad;
    badWithSound.tracks = voice();
    // A source whose file does not exist, for pairing with the bad canvas.
    const std::string missing = R"({"a":{"path":")" + (folder / "gone.mp4").string() + R"(","contentHash":")" +
                                std::string(64, '0') + R"("}})";
    const std::string out = (folder / "out.mp4").string();
    // Returns params left open after sources, without the closing brace; each caller appends its
    // remaining members and the brace.
    auto withSources = [](const Plan& p, const std::string& s) { return R"({"plan":)" + p.json() + R"(,"sources":)" + s; };
    auto exported = [&](const Plan& p, const std::string& s, const std::string& rest) {
        return withSources(p, s) + R"(,"codec":"h264","videoBitrate":1000000,"outPath":")" + out + "\"" + rest + "}";
    };
    auto framed = [&](const std::string& s, const std::string& outPath) {
        return withSources(bad, s) + R"(,"variant":"after","atUs":0,"maxLongEdge":64,"outPath":")" + outPath + "\"}";
    };
    auto windowed = [&](const std::string& key, const std::string& outPath) {
        return withSources(bad, sources()) + R"(,"variant":"after","key":")" + key +
               R"(","track":"video","outStartUs":0,"outEndUs":1000000,"outPath":")" + outPath + "\"}";
    };
    // The unknown variant, the output that is a folder, the bad key, HDR in H.264 and the missing
    // mix are each answered ahead of the canvas, as is the plan without a version (replace(1, 12,
    // "") cuts the 12 characters of "version":1,). A missing source or an unknown text item loses
    // to the canvas.
    expectErrors(engine, {
        {"list: unknown variant", "render.segments", withSources(bad, sources()) + R"(,"variant":"sideways"})",
         contract + "variant: Expected one of \"before\", \"after\" but found \"sideways\"."},
        {"list: missing source", "render.segments", withSources(bad, missing) + R"(,"variant":"after"})", canvas},
        {"window: output is a folder", "render.segment", windowed(std::string(64, '0'), folder.string()),
         "-32003 " + folder.filename().string() + " is a folder."},
        // The key names the window's file: it is refused first.
        {"window: bad key", "render.segment", windowed("../escape", out),
         "-32602 The segment key must be 64 lowercase hexadecimal characters."},
        {"frame: output is a folder", "render.frame", framed(sources(), folder.string()),
         "-32003 " + folder.filename().string() + " is a folder."},
        {"frame: missing source", "render.frame", framed(missing, (folder / "f.png").string()), canvas},
        {"export: HDR in H.264", "render.export", exported(bad, sources(), R"(,"dynamicRange":"keep_hdr")"),
         "-32602 Keeping HDR needs HEVC."},
        {"export: sound without its mix", "render.export", exported(badWithSound, sources(), ""),
         "-32602 This plan has sound, so the export needs the mix file in audioPath."},
        {"export: missing source", "render.export", exported(bad, missing, ""), canvas},
        {"measure: plan without a version", "render.measureText",
         R"({"plan":)" + bad.json().replace(1, 12, "") + "}", contract + "missing plan.version"},
        {"layout: unknown text item", "render.textLayout", R"({"plan":)" + bad.json() + R"(,"ids":["nobody"]})", canvas},
    });
}
