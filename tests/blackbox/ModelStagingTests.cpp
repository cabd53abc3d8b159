// What a model download leaves in the models folder when its engine ends:
// nothing, however the engine ends, while the download of another engine
// sharing the folder goes on untouched.

#include "EngineProcess.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::HttpServer;
namespace fs = std::filesystem;

namespace {

const char* const modelIds[] = {"whisper_large_v3_q5_0", "silero_vad_v5_1_2", "ctc_wav2vec2_lv60_q8"};

// Every model's download sends a few bytes and then stalls until the server goes.
void stallEveryModel(HttpServer& server) {
    for (const char* id : modelIds) server.route(id, HttpServer::Reply(200, std::string(2000, 'x')).cutAfterBytes(1000).stalling());
}

std::unique_ptr<EngineProcess> engineOver(const fs::path& root, const HttpServer& server) {
    auto engine = std::make_unique<EngineProcess>(
        std::vector<std::string>{"--models-dir", (root / "models").string(), "--cache-dir", (root / "cache").string()},
        std::vector<std::string>{"KORVEL_MODELS_URL=" + server.base(), "http_proxy=", "https_proxy=", "HTTP_PROXY=",
                                 "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY=", "no_proxy=*"});
    engine->offTheRecord();
    return engine;
}

std::vector<fs::path> stagingFolders(const fs::path& models) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(".staging-")) found.push_back(it->path());
    return found;
}

// Waits (a hang guard only) until the server has seen a download begin.
bool downloadBegan(HttpServer& server) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        int began = 0;
        for (const char* id : modelIds) began += server.requests(id);
        if (began > 0) return true;
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The engine has built its method tables once it answers.
void answers(EngineProcess& engine, int64_t id) {
    engine.sendLine(EngineProcess::request(id, "models.status", "{}"));
    const auto answer = engine.responseFor(id, nullptr, std::chrono::seconds(60));
    ASSERT_TRUE(answer && answer->member("result")) << (answer ? answer->canonical() : "no answer");
}

// A transcript that misses its models starts their download in the
// background; the engine that ends meanwhile takes that download with it.
TEST(ModelStaging, AnEngineThatEndsTakesItsBackgroundDownloadWithIt) {
    HttpServer server;
    stallEveryModel(server);
    const fs::path root = korvel::testing::freshFolder("staging-background");
    const fs::path sound = root / "hello.wav";
    ASSERT_TRUE(korvel::testing::runCommand("espeak-ng -v en-us -w '" + sound.string() + "' 'Hello world.'"));
    const std::string hash = korvel::testing::sha256sum(sound);
    auto engine = engineOver(root, server);
    engine->sendLine(EngineProcess::request(1, "analysis.run",
                                            R"({"assetId":"a","kind":"transcript","language":"en","source":{"path":")" +
                                                sound.string() + R"(","contentHash":")" + hash + R"("}})"));
    ASSERT_TRUE(downloadBegan(server));
    ASSERT_EQ(stagingFolders(root / "models").size(), 1u); // the control: the download stages where it is looked for
    const auto transcript = engine->responseFor(1, nullptr, std::chrono::seconds(120));
    ASSERT_TRUE(transcript && transcript->member("result")) << (transcript ? transcript->canonical() : "no answer");
    engine->closeInput();
    EXPECT_EQ(engine->wait(std::chrono::seconds(60)), 0) << engine->stderrText();
    EXPECT_EQ(stagingFolders(root / "models"), std::vector<fs::path>{});
}

// A killed engine cleans up nothing; the next one to start does, but never
// the staging folder of a live engine sharing the models folder.
TEST(ModelStaging, TheNextStartSweepsAKilledEnginesStagingButNotALiveOnes) {
    HttpServer server;
    stallEveryModel(server);
    const fs::path root = korvel::testing::freshFolder("staging-killed");
    auto downloading = engineOver(root, server);
    downloading->sendLine(EngineProcess::request(1, "models.install", R"({"ids":["silero_vad_v5_1_2"]})"));
    ASSERT_TRUE(downloadBegan(server));
    const std::vector<fs::path> staged = stagingFolders(root / "models");
    ASSERT_EQ(staged.size(), 1u);

    // Another engine over the same folders leaves the live download alone.
    auto beside = engineOver(root, server);
    answers(*beside, 1);
    EXPECT_EQ(stagingFolders(root / "models"), staged);
    beside->closeInput();
    EXPECT_EQ(beside->wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(stagingFolders(root / "models"), staged);

    downloading->killNow(SIGKILL);
    EXPECT_EQ(stagingFolders(root / "models"), staged); // what a killed engine leaves
    auto next = engineOver(root, server);
    answers(*next, 1);
    EXPECT_EQ(stagingFolders(root / "models"), std::vector<fs::path>{});
    next->closeInput();
    EXPECT_EQ(next->wait(std::chrono::seconds(60)), 0);
}

} // namespace
