// A C++ host of every installed header, built with strict warnings: what a
// header declares must compile in a host's code and link from the library
// alone. Speech is configured from the catalogue's own entries, as a host
// that ships fewer models does. The clip is 320x240 at 30 fps, a second or
// more.
//   host-api clip.mp4 work-folder

#include <korvel-engine/EngineABI.h>
#include <korvel-engine/EngineAssembly.hpp>
#include <korvel-engine/EngineFolders.hpp>
#include <korvel-engine/FrameTimings.hpp>
#include <korvel-engine/InProcessEngine.hpp>
#include <korvel-engine/JSONValue.hpp>
#include <korvel-engine/Jobs.hpp>
#include <korvel-engine/LiveAsset.hpp>
#include <korvel-engine/LivePlayer.hpp>
#include <korvel-engine/LiveVideo.hpp>
#include <korvel-engine/ModelCatalog.hpp>
#include <korvel-engine/Picture.hpp>
#include <korvel-engine/TickTime.hpp>

#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <string>

namespace {

// Count of failed checks; main returns 1 when any expect call failed, 0 otherwise.
int failures = 0;

// Prints "ok  " or "FAIL" and the check's name, adding ": " and the detail only when a detail is
// given; a false check adds one to failures.
void expect(const char* what, bool ok, const std::string& detail = "") {
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
    failures += !ok;
}

// Not called: naming each function makes the linker find it in the library.
template <class... F> int named(F... functions) { return ((functions != nullptr) + ...); }

// Taking each function's address makes the link resolve every one from the library; the returned
// count of non-null addresses is only checked to be above zero.
int everyFunction() {
    using namespace korvel;
    return named(&korvel_engine_open, &korvel_engine_on_line, &korvel_engine_send, &korvel_engine_stop,
                 &korvel_engine_close, &EngineAssembly::inProcess, &EngineSpeech::phone, &EngineSpeech::standard,
                 &ModelCatalog::whisperLargeV3, &ModelCatalog::whisperSmallEn, &ModelCatalog::sileroVad,
                 &ModelCatalog::ctcLv60, &ModelCatalog::all, &EngineFolders::from, &EngineFolders::named,
                 &EngineFolders::environment, &EngineFolders::make, &EngineFolders::claim, &InProcessEngine::call,
                 &InProcessEngine::callAsync, &InProcessEngine::send, &InProcessEngine::onLine,
                 &InProcessEngine::stop, &InProcessEngine::liveVideo, &LiveVideo::frameStart,
                 &LiveVideo::playerItem, &LiveVideo::frame, &LiveVideo::still, &LiveTiming::frameIndex,
                 &PlayerItem::frame, &LivePlayer::show, &Picture::oriented, &TickTime::in, &FrameTimings::note,
                 &FrameTimings::add, &FrameTimings::meanMilliseconds, &FramesOfARun::note,
                 &EngineProgress::phaseNamed, &EngineProgress::unitNamed, &Task::currentToken, &Task::isCancelled,
                 &Task::checkCancellation, &JobContext::report, &JobContext::giveWay, &JobContext::mustGiveWay,
                 &JobContext::part, &JobContext::silent, &JSONValue::parsing, &JSONValue::member,
                 &JSONValue::intValue, &JSONValue::stringValue, &JSONValue::boolValue, &JSONValue::doubleValue,
                 &JSONValue::canonical, &JSONValue::appendCanonical, &JSONValue::plain, &appendJSONString);
}

// A player that shows nothing: enough for LivePlayer to drive.
class StillPort : public korvel::PlayerPort {
public:
    // The item that replaceCurrentItem last stored, so the test can see what LivePlayer::show
    // handed to the port.
    std::shared_ptr<korvel::PlayerItem> currentItem() const override { return item_; }
    // A rate and time of zero keep this port paused at the start.
    double rate() const override { return 0; }
    double currentTimeSeconds() const override { return 0; }
    void replaceCurrentItem(std::shared_ptr<korvel::PlayerItem> item) override { item_ = std::move(item); }
    // Every seek completes at once, successfully, on the calling thread.
    void seek(korvel::TickTime, std::function<void(bool)> completion) override { completion(true); }
    void play() override {}
    void pause() override {}

private:
    std::shared_ptr<korvel::PlayerItem> item_;
};

} // namespace

int main(int argc, char** argv) {
    using korvel::JSONValue;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CLIP WORK-FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path clip = argv[1], work = argv[2];
    expect("every function is in the library", everyFunction() > 0);

    namespace catalog = korvel::ModelCatalog;
    // A two-entry catalogue taken from the library's own entries, with whisperSmallEn as the
    // speech model, no download map and English-only set, in the struct's field order.
    const korvel::EngineSpeech speech{{catalog::whisperSmallEn(), catalog::sileroVad()}, catalog::whisperSmallEn(),
                                      std::nullopt, true};
    // Entries outside the configured pair must still carry an id and a hash.
    expect("the catalogue holds its models", catalog::all().size() >= 3 && !catalog::ctcLv60().id.empty() &&
                                                 !catalog::whisperLargeV3().sha256.empty());
    // Cache and models go in subfolders of the work folder, so the engine writes nowhere else.
    auto engine = korvel::EngineAssembly::inProcess(work / "cache", work / "models", speech);
    // The check needs only an engineVersion member in the answer; the full answer is printed as
    // the detail.
    JSONValue hello = engine->call("engine.hello", JSONValue::parsing(R"({"contractVersion":9})"));
    expect("an engine of the catalogue's entries answers", hello.member("engineVersion") != nullptr,
           hello.canonical());

    JSONValue::Object path{{"path", JSONValue(clip.string())}};
    JSONValue probe = engine->call("asset.probe", JSONValue(path));
    // A probe without a contentHash string leaves the hash empty instead of throwing, and the
    // empty hash is sent as it is.
    const std::string hash = probe.member("contentHash") ? probe.member("contentHash")->stringValue().value_or("") : "";
    std::string sources;
    // The path is escaped as a JSON string, so quotes or backslashes in it keep sources valid; the
    // hash is spliced in unescaped.
    korvel::appendJSONString(sources, clip.string());
    // Builds {"a":{"path":...,"contentHash":"..."}}, where "a" is the asset id that the plan's one
    // segment names.
    sources = R"({"a":{"path":)" + sources + R"(,"contentHash":")" + hash + R"("}})";
    // One segment maps source microseconds 0 to 1000000 onto output 0 to 1000000 at speed 1, so
    // the clip must last at least a second.
    const std::string plan =
        R"({"version":1,"canvas":{"format":"horizontal","width":320,"height":240,"fps":{"num":30,"den":1}},)"
        R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,)"
        R"("speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
        R"("transitionIn":null}],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
        R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":1000000})";
    JSONValue live = engine->call("render.live", JSONValue::parsing(R"({"plan":)" + plan + R"(,"sources":)" + sources + "}"));
    // A missing id asks for the empty name; liveVideo takes a composition off the shelf once, so
    // this is the only call for that id.
    auto video = engine->liveVideo(live.member("id") ? live.member("id")->stringValue().value_or("") : "");
    expect("render.live leaves a live video", video.has_value(), live.canonical());
    if (video) {
        StillPort port;
        korvel::LivePlayer player(port);
        player.show(*video);
        expect("the player shows the live video", port.currentItem() != nullptr && player.shown().has_value());
        // Frame 0 through the player's item; its size must match the plan's 320x240 canvas.
        const korvel::Picture picture = port.currentItem()->frame(0).oriented(1);
        expect("a frame is drawn", picture.width == 320 && picture.height == 240);
        try {
            // frameCount is one past the last index, so this call must throw; reaching the next
            // line counts as a failure.
            video->frame(video->frameCount);
            expect("a frame past the end is refused", false);
        } catch (const korvel::EngineFailure& failure) {
            // -32602 is the JSON-RPC invalid-params code.
            expect("a frame past the end is refused", failure.code == -32602, failure.message);
        }
        // Drawing frame 0 above must have been counted in the video's timings.
        expect("the drawing is timed", video->drawn().frames >= 1);
    }

    // The progress listener discards every report; part and report are only exercised, nothing is
    // checked.
    korvel::JobContext job([](const korvel::EngineProgress&) {});
    job.part(0, 0.5).report({});
    // Stopped before use, so any token from this source already reports cancellation.
    std::stop_source cancelled;
    cancelled.request_stop();
    {
        // The scope lasts only until the closing brace, which the check after the block relies on.
        korvel::Task::Scope scope(cancelled.get_token());
        expect("a task's thread sees its cancellation", korvel::Task::isCancelled());
    }
    expect("a host thread runs no cancelled task", !korvel::Task::isCancelled());
    // True only when every running job ended within stop's wait.
    expect("stop ends the running jobs", engine->stop());
    std::printf("host-api: %s\n", failures == 0 ? "every answer as expected" : "some answers were wrong");
    return failures == 0 ? 0 : 1;
}
