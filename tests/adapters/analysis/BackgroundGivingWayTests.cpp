// Background work nobody waits for gives way to the foreground at the points
// every background analysis does: isolating a source's voice (its decode and
// the isolation itself), reading an isolated voice back, and building a
// matte. Each runs while a foreground request is held, is seen waiting in
// the gate, and goes on once the foreground has ended.

#include "Adapters/Analysis/MatteService.hpp"
#include "Adapters/Audio/IsolatedVoices.hpp"
#include "Adapters/Audio/SoundIsolationAdapter.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "tests/adapters/vision/VisionFixtures.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

fs::path folder() {
    const fs::path f = fs::path(KORVEL_TEST_TMP) / ("giving-way-" + std::to_string(::getpid()));
    fs::create_directories(f);
    return f;
}

// Long enough for the decoder to reach its give-way points.
fs::path talk() {
    static const fs::path file = [] {
        const fs::path f = folder() / "talk.wav";
        EXPECT_TRUE(korvel::testing::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i "
                                                "'sine=frequency=220:sample_rate=48000:duration=20' -af "
                                                "'tremolo=f=3:d=0.9' -ac 1 -c:a pcm_s16le '" + f.string() + "'"));
        return f;
    }();
    return file;
}

EngineSource sourceOf(const fs::path& file) { return EngineSource{file.string(), FileDigest::sha256(file)}; }

// The job runs in the background while a foreground request is held: it must
// be found waiting in the gate, not done, and finish once the request ends.
void givesWay(const std::function<void(BackgroundGate&)>& job) {
    BackgroundGate gate(0.0);
    gate.began();
    std::atomic<bool> done{false};
    auto running = std::async(std::launch::async, [&] {
        job(gate);
        done = true;
    });
    while (gate.waiting() == 0 && !done) std::this_thread::yield();
    EXPECT_FALSE(done) << "ran through without giving way";
    EXPECT_EQ(gate.waiting(), 1);
    gate.ended();
    running.get();
    EXPECT_EQ(gate.waiting(), 0);
}

// A context of background work, as a shared measurement nobody waits for has.
JobContext backgroundJob(BackgroundGate& gate) {
    return gate.jobContext([](const EngineProgress&) {}, std::make_shared<RaisedFlag>());
}

} // namespace

TEST(BackgroundGivingWay, EveryBackgroundJobWaitsForTheForeground) {
    const fs::path root = folder() / "cache";
    fs::remove_all(root);
    auto library = std::make_shared<SourceLibrary>();
    auto isolator = std::make_shared<SoundIsolationAdapter>(SoundIsolationAdapter::Mode::voice,
                                                            IsolationCalibration::shared());
    IsolatedVoices voices(isolator, root, library, "test");
    const std::vector<float> tone(96'000, 0.25f);
    const fs::path movie = VisionFixtures::path("astronaut.mp4");
    const MatteService matte{std::make_shared<const MatteBuilder>(), library, AnalysisVersions{"test"},
                             root / "journal"};
    MatteRequest request{"a", sourceOf(movie), "hybrid", 128, (folder() / "person.mov").string()};

    const struct {
        const char* name;
        std::function<void(BackgroundGate&)> job;
    } cases[] = {
        {"isolating a source", [&](BackgroundGate& gate) { voices.voice(sourceOf(talk()), backgroundJob(gate)); }},
        {"reading the isolated voice back", [&](BackgroundGate& gate) {
             ASSERT_TRUE(fs::exists(voices.file(sourceOf(talk()))));
             voices.voice(sourceOf(talk()), backgroundJob(gate));
         }},
        {"the isolation itself", [&](BackgroundGate& gate) { isolator->isolate(tone, 1.0, backgroundJob(gate)); }},
        {"building a matte", [&](BackgroundGate& gate) {
             MatteService service = matte;
             service.gate = &gate;
             service.build(request, true, JobContext::silent());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        givesWay(c.job);
    }
}

// A foreground build for the path a background build holds would wait for it
// while it waits for the foreground: the foreground one raises it, so both
// are answered while the foreground request still runs.
TEST(BackgroundGivingWay, AForegroundMatteRaisesTheBackgroundBuildOfItsPath) {
    const fs::path root = folder() / "raised";
    fs::remove_all(root);
    auto library = std::make_shared<SourceLibrary>();
    BackgroundGate gate(0.0);
    const MatteService service{std::make_shared<const MatteBuilder>(), library, AnalysisVersions{"test"},
                               root / "journal", &gate};
    const MatteRequest request{"a", sourceOf(VisionFixtures::path("astronaut.mp4")), "hybrid", 128,
                               (root / "person.mov").string()};
    gate.began(); // the foreground build's own request
    auto background = std::async(std::launch::async, [&] { return service.build(request, true, JobContext::silent()); });
    while (gate.waiting() == 0) std::this_thread::yield();
    MatteRequest other = request;
    other.assetId = "b";
    auto foreground = std::async(std::launch::async, [&] { return service.build(other, false, JobContext::silent()); });
    // Patience only against a hang: both end long before it.
    ASSERT_EQ(foreground.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_EQ(*background.get().member("assetId"), JSONValue("a"));
    EXPECT_EQ(*foreground.get().member("assetId"), JSONValue("b"));
    gate.ended();
}
