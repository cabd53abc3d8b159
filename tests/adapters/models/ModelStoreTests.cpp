/*
 * Tests ModelStore and the model sources against a local HttpServer whose routes reply with
 * crafted bodies, lengths, failures and stalls. Each test builds a store over a fresh root from
 * hand-made ModelEntry values, whose checksum and size come from the body that will be served. It
 * then drives install, startInstallingIfNeeded, stopBackground or status. It checks the thrown
 * text, request counts, recorded retry waits, status and that no staging folder is left in the
 * root. The retry wait is swapped through Settings, so retries run without sleeping but still see
 * cancellation.
 */
#include "Adapters/Models/ModelStore.hpp"

#include "Adapters/Methods/ModelMethods.hpp"
#include "Adapters/Models/ModelSources.hpp"
#include "Core/Digest.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;

// Deterministic filler: each byte is seed plus i mod 7, so seed 'a' gives "abcdefgabc...", and two
// seeds give bodies of equal length with different checksums.
std::string bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 7);
    return s;
}

// The file name defaults to id + ".bin", and checksum and byte length come from body, so serving
// another body of the same length fails only the checksum.
ModelEntry entryFor(const std::string& id, const std::string& body,
                    ModelEntry::Archive archive = ModelEntry::Archive::none, std::string fileName = "") {
    return {id, fileName.empty() ? id + ".bin" : fileName, Digest::sha256(body), static_cast<int64_t>(body.size()), "MIT",
            archive};
}

// Only removes the folder and never creates it, which the fresh-status test relies on; clearing
// the proxy variables sends requests straight to the local test server.
fs::path freshRoot(const std::string& name) {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    fs::path p = fs::path(KORVEL_TEST_TMP) / "model-store" / name;
    fs::remove_all(p);
    return p;
}

ModelStore::Settings quick() {
    ModelStore::Settings s;
    // Retries are not delayed, but a requested stop is still seen where the store would wait.
    s.download.sleep = [](std::chrono::seconds) { Task::checkCancellation(); };
    return s;
}

// Collects every progress report of one job, appending under the mutex.
struct Recorder {
    std::vector<EngineProgress> reports;
    std::mutex lock;
    JobContext job() {
        return JobContext([this](const EngineProgress& p) {
            std::lock_guard g(lock);
            reports.push_back(p);
        });
    }
};

// Fakes an installed model with the file and a verified.sha256 marker whose contents the caller
// picks, so markers unlike the checksum can be tried.
void install(const fs::path& folder, const ModelEntry& entry, const std::string& body, const std::string& marker) {
    fs::create_directories(folder / entry.id);
    std::ofstream(folder / entry.id / entry.fileName, std::ios::binary) << body;
    std::ofstream(folder / entry.id / "verified.sha256", std::ios::binary) << marker;
}

// Turns an EngineFailure into "code message" so tests compare one string; returns "no failure"
// when body completes.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EngineFailure& f) {
        return std::to_string(f.code) + " " + f.message;
    }
    return "no failure";
}

TEST(ModelSources, ServiceAppendsTheIdAndDirectServesOnlyItsOwn) {
    KorvelAPIModelSource api("https://models.example.org/v1/models");
    // The service source appends the model id as the last path segment; the next line shows that a
    // trailing slash on the base is not doubled.
    EXPECT_EQ(api.url(ModelCatalog::ctcLv60()), "https://models.example.org/v1/models/ctc_wav2vec2_lv60_q8");
    EXPECT_EQ(KorvelAPIModelSource("http://h/v1/models/").url(ModelCatalog::sileroVad()), "http://h/v1/models/silero_vad_v5_1_2");
    // The direct source answers only ids in its map and gives nullopt for the rest, for every id
    // when the map is empty.
    DirectModelSource direct(std::map<std::string, std::string>{{"silero_vad_v5_1_2", "file:///tmp/vad.bin"}});
    EXPECT_EQ(direct.url(ModelCatalog::sileroVad()), "file:///tmp/vad.bin");
    EXPECT_EQ(direct.url(ModelCatalog::ctcLv60()), std::nullopt);
    EXPECT_EQ(DirectModelSource(std::map<std::string, std::string>{}).url(ModelCatalog::whisperLargeV3()), std::nullopt);
}

TEST(ModelStore, InstalledNeedsTheExactMarkerAndSize) {
    const std::string body = bytes(100, 'a');
    const ModelEntry plain = entryFor("alpha", body);
    const ModelEntry zipped = entryFor("pkg", body, ModelEntry::Archive::zip, "pkg.mlpackage");
    struct Case {
        const char* what;
        std::string body;
        std::string marker;
        bool installed;
    };
    // installedPath needs the marker to equal the checksum exactly, with no line break and no
    // changed character, and the file to have exactly the entry's byte length; one byte short or
    // long fails.
    for (const Case& c : std::vector<Case>{{"exact", body, plain.sha256, true},
                                           {"marker with a line break", body, plain.sha256 + "\n", false},
                                           {"upper-case marker", body, "X" + plain.sha256.substr(1), false},
                                           {"one byte short", body.substr(1), plain.sha256, false},
                                           {"one byte long", body + "x", plain.sha256, false}}) {
        const fs::path root = freshRoot("installed");
        install(root, plain, c.body, c.marker);
        auto store = ModelStore::make(root, {plain}, std::make_shared<DirectModelSource>(std::map<std::string, std::string>()));
        EXPECT_EQ(store->installedPath(plain).has_value(), c.installed) << c.what;
    }
    // A marker that is no plain file is read as no marker, at once.
    for (const auto& [what, place] : std::vector<std::pair<const char*, std::function<void(const fs::path&)>>>{
             {"a FIFO", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0644), 0); }},
             {"a link to /dev/zero", [](const fs::path& m) { fs::create_symlink("/dev/zero", m); }}}) {
        const fs::path root = freshRoot("installed-marker");
        install(root, plain, body, plain.sha256);
        // A good file and marker are installed first and then only the marker is swapped. A FIFO
        // with no writer would block a read and /dev/zero never ends, so the check must not read
        // these.
        fs::remove(root / "alpha" / "verified.sha256");
        place(root / "alpha" / "verified.sha256");
        auto store = ModelStore::make(root, {plain}, std::make_shared<DirectModelSource>(std::map<std::string, std::string>()));
        EXPECT_FALSE(store->installedPath(plain)) << what;
    }
    // A package folder counts by its marker alone.
    const fs::path root = freshRoot("installed-zip");
    fs::create_directories(root / "pkg" / "pkg.mlpackage");
    std::ofstream(root / "pkg" / "verified.sha256") << zipped.sha256;
    auto store = ModelStore::make(root, {zipped}, std::make_shared<DirectModelSource>(std::map<std::string, std::string>()));
    // For an archive entry the installed path is the package folder inside the id folder, with no
    // file size to compare.
    EXPECT_EQ(store->installedPath(zipped), root / "pkg" / "pkg.mlpackage");
}

TEST(ModelStore, FreshStatusAnswersEveryModelMissing) {
    const fs::path root = freshRoot("fresh");
    auto store = ModelStore::make(root, ModelCatalog::all(), std::make_shared<KorvelAPIModelSource>("http://127.0.0.1:9/v1/models"));
    // Status lists the catalog in order with byte lengths and licences. Every model is
    // downloadable because the service source gives each id a URL, and ready is false.
    EXPECT_EQ(ModelMethods::status(*store).canonical(),
              R"({"models":[{"byteLength":1081140203,"downloadable":true,"id":"whisper_large_v3_q5_0","installed":false,"license":"MIT"},)"
              R"({"byteLength":885098,"downloadable":true,"id":"silero_vad_v5_1_2","installed":false,"license":"MIT"},)"
              R"({"byteLength":268909236,"downloadable":true,"id":"ctc_wav2vec2_lv60_q8","installed":false,"license":"Apache-2.0"}],"ready":false})");
    EXPECT_FALSE(fs::exists(root)); // nothing is made on disk by asking
}

TEST(ModelStore, InstallsInOrderWithByteProgressOverAllMissingModels) {
    HttpServer server;
    const std::string a = bytes(100, 'a'), b = bytes(300, 'b');
    server.route("alpha", HttpServer::Reply(200, a));
    server.route("beta", HttpServer::Reply(200, b));
    const fs::path root = freshRoot("progress");
    // Two missing models of 100 and 300 bytes make one byte count with a total of 400.
    auto store = ModelStore::make(root, {entryFor("alpha", a), entryFor("beta", b)},
                                  std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    Recorder recorder;
    store->install(std::nullopt, recorder.job());
    EXPECT_TRUE(store->status().ready());
    ASSERT_FALSE(recorder.reports.empty());
    bool sawHundred = false;
    int64_t last = 0;
    // Each report is a byte count in the analyze phase over both models; done never falls, hits
    // exactly 100 as alpha ends and finishes at 400.
    for (const EngineProgress& p : recorder.reports) {
        EXPECT_EQ(p.unit, EngineProgress::Unit::bytes);
        EXPECT_EQ(p.phase, EngineProgress::Phase::analyze);
        EXPECT_EQ(p.total, 400);
        EXPECT_GE(p.done, last);
        last = p.done;
        sawHundred = sawHundred || p.done == 100;
    }
    EXPECT_TRUE(sawHundred);
    EXPECT_EQ(last, 400);
    // The folder holds the file and a whole marker, nothing half-written.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "alpha")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha.bin", "verified.sha256"}));
    // The marker holds exactly the hex checksum of the served body.
    EXPECT_EQ(SpeechModels::bytesOf(root / "alpha" / "verified.sha256"), Digest::sha256(a));
    // No staging folder may outlive a successful install.
    for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(ModelStore::isStagingName(e.path().filename().string()));

    // Everything installed: nothing is fetched and nothing reported.
    Recorder again;
    store->install(std::nullopt, again.job());
    EXPECT_TRUE(again.reports.empty());
    // Still two requests: the second install found both models installed.
    EXPECT_EQ(server.allRequests(), 2);
}

TEST(ModelStore, TheFirstFailureWinsAndLaterModelsStillInstall) {
    HttpServer server;
    const std::string a = bytes(100, 'a'), b = bytes(300, 'b');
    // alpha is served 100 bytes of other content, matching its size but not its checksum; gamma
    // gets no URL from the direct source.
    server.route("alpha", HttpServer::Reply(200, bytes(100, 'z')));
    server.route("beta", HttpServer::Reply(200, b));
    const fs::path root = freshRoot("first-failure");
    auto store = ModelStore::make(root, {entryFor("alpha", a), entryFor("beta", b), entryFor("gamma", a)},
                                  std::make_shared<DirectModelSource>(std::map<std::string, std::string>{
                                      {"alpha", server.url("alpha")}, {"beta", server.url("beta")}}),
                                  quick());
    // Only the first failure, alpha's, is thrown, though beta after it is still installed.
    EXPECT_EQ(failureOf([&] { store->install(std::nullopt, JobContext::silent()); }),
              "-32603 The download of alpha failed its checksum.");
    const auto status = store->status();
    EXPECT_FALSE(status.models[0].installed);
    EXPECT_TRUE(status.models[1].installed);
    // gamma is not downloadable since nothing serves it, and lastError keeps the thrown message
    // without its code.
    EXPECT_FALSE(status.models[2].downloadable);
    EXPECT_EQ(status.lastError, "The download of alpha failed its checksum.");
    // Naming a model that nothing serves fails with its own message.
    EXPECT_EQ(failureOf([&] { store->install(std::vector<std::string>{"gamma"}, JobContext::silent()); }),
              "-32603 Nothing serves the model gamma yet.");
    // A later install that succeeds clears the error.
    store->install(std::vector<std::string>{"beta"}, JobContext::silent());
    // beta was already installed, so an install that fetches nothing still counts as a success
    // here.
    EXPECT_EQ(store->status().lastError, std::nullopt);
}

// A model named twice in one install is tried once: a failing one does not
// cost its tries over again.
TEST(ModelStore, AModelNamedTwiceIsTriedOnce) {
    HttpServer server;
    const std::string a = bytes(100, 'a');
    server.route("alpha", HttpServer::Reply(200, bytes(100, 'z')));
    const fs::path root = freshRoot("named-twice");
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    EXPECT_EQ(failureOf([&] { store->install(std::vector<std::string>{"alpha", "alpha", "alpha"}, JobContext::silent()); }),
              "-32603 The download of alpha failed its checksum.");
    // once is however many requests one failing install makes; naming alpha a single time must
    // cost the same again, so the threefold list made one set of tries.
    const int once = server.requests("alpha");
    EXPECT_GE(once, 1);
    EXPECT_EQ(failureOf([&] { store->install(std::vector<std::string>{"alpha"}, JobContext::silent()); }),
              "-32603 The download of alpha failed its checksum.");
    EXPECT_EQ(server.requests("alpha"), 2 * once);
}

TEST(ModelStore, UnknownIdsFailBeforeAnyDownload) {
    HttpServer server;
    const std::string a = bytes(100, 'a');
    server.route("alpha", HttpServer::Reply(200, a));
    const fs::path root = freshRoot("unknown");
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    // The unknown id is caught before alpha, listed first, is fetched, and it fails with -32602
    // rather than the transfer code.
    EXPECT_EQ(failureOf([&] { store->install(std::vector<std::string>{"alpha", "nope"}, JobContext::silent()); }),
              "-32602 Unknown model: nope.");
    EXPECT_EQ(server.allRequests(), 0);
    Recorder recorder;
    // An empty list installs nothing and reports nothing, unlike nullopt, which took every missing
    // model above.
    store->install(std::vector<std::string>{}, recorder.job());
    EXPECT_TRUE(recorder.reports.empty());
    EXPECT_EQ(server.allRequests(), 0);
}

TEST(ModelStore, TransferFailuresAreWordedForTheUser) {
    const std::string a = bytes(100, 'a');
    struct Case {
        const char* what;
        HttpServer::Reply reply;
        std::string failure;
        int requests;
    };
    // Answers are tried once: a body over 100 bytes, announced as 101 or sent as 101 without a
    // length, and any HTTP error status. Lost connections are tried three times. A 404's
    // error.message is shown only when it is a non-empty string; otherwise the status number is
    // worded.
    const std::vector<Case> cases{
        {"announced too long", HttpServer::Reply(200, a).announce(101), "-32603 The download of alpha is larger than the model is.", 1},
        {"longer without length", HttpServer::Reply(200, a + "x").withoutLength(), "-32603 The download of alpha is larger than the model is.", 1},
        {"404 with a message", HttpServer::Reply(404, R"({"error":{"message":"No such model here."}})"), "-32603 No such model here.", 1},
        {"404 with an empty message", HttpServer::Reply(404, R"({"error":{"message":""}})"), "-32603 The model server answered 404.", 1},
        {"404 with a number", HttpServer::Reply(404, R"({"error":{"message":7}})"), "-32603 The model server answered 404.", 1},
        {"404 not JSON", HttpServer::Reply(404, "<html>gone</html>"), "-32603 The model server answered 404.", 1},
        {"503 bare", HttpServer::Reply(503, ""), "-32603 The model server answered 503.", 1},
        {"cut off three times", HttpServer::Reply(200, a).cutAfterBytes(40), "-32603 Could not download the model: the connection was lost", 3},
        {"refused three times", HttpServer::Reply(200, a).refusingFirst(3), "-32603 Could not download the model: the connection was lost", 3},
    };
    for (const Case& c : cases) {
        HttpServer server;
        server.route("alpha", c.reply);
        const fs::path root = freshRoot("transfer");
        std::vector<std::chrono::seconds> waits;
        ModelStore::Settings settings;
        // Records each wait instead of sleeping, so the backoff can be compared.
        settings.download.sleep = [&](std::chrono::seconds s) { waits.push_back(s); };
        auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), settings);
        const std::string failure = failureOf([&] { store->install(std::nullopt, JobContext::silent()); });
        EXPECT_EQ(failure, c.failure) << c.what;
        EXPECT_EQ(server.requests("alpha"), c.requests) << c.what;
        // Three attempts mean two waits, doubling from 1 to 2 seconds.
        if (c.requests == 3) {
            EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2)})) << c.what;
        }
        EXPECT_FALSE(store->status().models[0].installed) << c.what;
        // A failed download also leaves no staging folder.
        for (const auto& e : fs::directory_iterator(root)) {
            EXPECT_FALSE(ModelStore::isStagingName(e.path().filename().string())) << c.what;
        }
    }
}

TEST(ModelStore, ABodyOfExactlyTheSizeAndTransientFailuresThatPassInstall) {
    const std::string a = bytes(100, 'a');
    HttpServer server;
    server.route("alpha", HttpServer::Reply(200, a).withoutLength().refusingFirst(2)); // refused twice, then whole without a length
    const fs::path root = freshRoot("retried");
    std::vector<std::chrono::seconds> waits;
    ModelStore::Settings settings;
    settings.download.sleep = [&](std::chrono::seconds s) { waits.push_back(s); };
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), settings);
    // Two refusals are retried, and the third answer of exactly 100 bytes with no length header is
    // accepted after waits of 1 and 2 seconds.
    store->install(std::nullopt, JobContext::silent());
    EXPECT_TRUE(store->status().ready());
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
}

TEST(ModelStore, AStalledServerCountsAsATransientFailure) {
    const std::string a = bytes(100, 'a');
    HttpServer server;
    server.route("alpha", HttpServer::Reply(200, a).cutAfterBytes(10).stalling());
    const fs::path root = freshRoot("stalled");
    ModelStore::Settings settings = quick();
    // With stalledAfter at 1 second, ten bytes then silence counts as a lost connection: three
    // requests, worded with the wait.
    settings.download.stalledAfter = std::chrono::seconds(1);
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), settings);
    const std::string failure = failureOf([&] { store->install(std::nullopt, JobContext::silent()); });
    EXPECT_EQ(failure, "-32603 Could not download the model: no data arrived for 1 seconds");
    EXPECT_EQ(server.requests("alpha"), 3);
}

TEST(ModelStore, CancellationEndsWithoutFurtherAttemptsAndLeavesNoError) {
    const std::string a = bytes(100, 'a');
    HttpServer server;
    server.route("alpha", HttpServer::Reply(200, a).refusingFirst(5));
    const fs::path root = freshRoot("cancelled");
    std::stop_source stop;
    ModelStore::Settings settings;
    // Cancelled while waiting for the second attempt.
    settings.download.sleep = [&](std::chrono::seconds) {
        // The first attempt was refused; stopping during the wait for the second makes
        // checkCancellation throw out of the store.
        stop.request_stop();
        Task::checkCancellation();
    };
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), settings);
    {
        // Within this scope the install sees the stop token.
        Task::Scope scope(stop.get_token());
        EXPECT_THROW(store->install(std::nullopt, JobContext::silent()), Cancelled);
    }
    EXPECT_EQ(server.requests("alpha"), 1);
    // Cancellation is no error: lastError stays empty and the staging folder is removed.
    EXPECT_EQ(store->status().lastError, std::nullopt);
    for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(ModelStore::isStagingName(e.path().filename().string()));

    // Cancelled before anything started: no network access at all.
    std::stop_source early;
    // Stopped before the install starts: Cancelled is thrown and the request count stays at 1.
    early.request_stop();
    Task::Scope scope(early.get_token());
    EXPECT_THROW(store->install(std::nullopt, JobContext::silent()), Cancelled);
    EXPECT_EQ(server.requests("alpha"), 1);
}

TEST(ModelStore, LeftoverStagingFoldersAreRemovedUnlessHeld) {
    const std::string a = bytes(100, 'a');
    HttpServer server;
    server.route("alpha", HttpServer::Reply(200, a));
    const fs::path root = freshRoot("staging");
    // Install sweeps names of the shape .staging-<upper-case UUID> unless the folder is locked; a
    // name of another shape is left alone.
    const fs::path dead = root / ".staging-0B7E1C3A-0000-4000-8000-000000000001";
    const fs::path held = root / ".staging-0B7E1C3A-0000-4000-8000-000000000002";
    const fs::path other = root / ".staging-not-a-uuid";
    for (const fs::path& p : {dead, held, other}) {
        fs::create_directories(p);
        std::ofstream(p / "download") << "half a model";
    }
    // An exclusive non-blocking flock on the folder, held until the end, marks it as a live
    // download.
    const int holder = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    store->install(std::nullopt, JobContext::silent());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(held / "download"));
    EXPECT_TRUE(fs::exists(other / "download"));
    ::close(holder);
}

// Building the model methods sweeps what downloads of ended engines left:
// only unheld folders of the staging name's exact shape, never through a link.
TEST(ModelStore, TheStartSweepRemovesOnlyUnheldStagingFolders) {
    const fs::path root = freshRoot("start-sweep");
    // A folder outside the root whose keep file must survive every link case.
    const fs::path outside = freshRoot("start-sweep-outside");
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "the user's";
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const fs::path&)> make;
        bool removed;
    };
    auto folder = [](const fs::path& p) {
        fs::create_directories(p);
        std::ofstream(p / "download") << "half a model";
    };
    // The last digit is missing; each case appends one, giving distinct names of the exact staging
    // shape unless the case changes it.
    const std::string uuid = "0B7E1C3A-0000-4000-8000-00000000000";
    // Set when the live-download case's make runs, and closed at the end so the lock lasts through
    // the sweep.
    int holder = -1;
    const std::vector<Case> cases{
        {"a dead download's folder", ".staging-" + uuid + "1", folder, true},
        {"an empty one", ".staging-" + uuid + "2", [](const fs::path& p) { fs::create_directories(p); }, true},
        {"one holding a link out", ".staging-" + uuid + "3",
         [&](const fs::path& p) {
             fs::create_directories(p);
             fs::create_directory_symlink(outside, p / "download");
         },
         true},
        {"a live download's folder", ".staging-" + uuid + "4",
         [&](const fs::path& p) {
             folder(p);
             holder = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
             ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
         },
         false},
        {"a link named like one", ".staging-" + uuid + "5", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); },
         false},
        {"a file named like one", ".staging-" + uuid + "6", [](const fs::path& p) { std::ofstream(p) << "a file"; }, false},
        {"lower-case", ".staging-0b7e1c3a-0000-4000-8000-000000000007", folder, false},
        {"a longer name", ".staging-" + uuid + "8-old", folder, false},
        {"another prefix", ".Staging-" + uuid + "9", folder, false},
        {"no dot", "staging-" + uuid + "1", folder, false},
    };
    // Every folder exists before the store does, as leftovers of ended engines.
    for (const Case& c : cases) c.make(root / c.name);
    auto store = ModelStore::make(root, {}, std::make_shared<DirectModelSource>(std::map<std::string, std::string>{}));
    // Building the method table runs the sweep; the store has no models, so nothing is installed.
    ModelMethods::table(store);
    // symlink_status checks the name itself, so a kept link counts as present whatever it points
    // at.
    for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(root / c.name)), !c.removed) << c.what;
    // Removing the folder that held a link out did not follow the link into outside.
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(root / (".staging-" + uuid + "4") / "download"));
    ::close(holder);
}

// An engine that stops takes its background download with it.
TEST(ModelStore, StoppingTheBackgroundInstallRemovesItsStaging) {
    const std::string a = bytes(100, 'a');
    HttpServer server;
    server.route("alpha", HttpServer::Reply(200, a).cutAfterBytes(10).stalling()); // stalls until cancelled
    const fs::path root = freshRoot("background-stop");
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    // Starts a background install and returns; the loop waits until its request reaches the
    // server.
    store->startInstallingIfNeeded();
    while (server.requests("alpha") == 0) std::this_thread::yield();
    auto staged = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(root)) n += ModelStore::isStagingName(e.path().filename().string());
        return n;
    };
    // Exactly one staging folder exists while the stalled download runs.
    EXPECT_EQ(staged(), 1);
    // stopBackground cancels the stalled download before the deadline and returns true; its
    // staging is gone and no error is kept.
    EXPECT_TRUE(store->stopBackground(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(store->status().lastError, std::nullopt);
    EXPECT_TRUE(store->stopBackground(std::chrono::steady_clock::now())); // nothing runs: at once
}

TEST(ModelStore, InstallsOfOneModelRunOneAtATimeAndFetchItOnce) {
    const std::string a = bytes(100, 'a');
    HttpServer server;
    server.route("alpha", HttpServer::Reply(200, a));
    const fs::path root = freshRoot("serialised");
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    std::vector<std::future<void>> installs;
    for (int i = 0; i < 4; ++i) {
        // Four concurrent installs, each naming alpha twice, must fetch it once: one downloads and
        // the others then see it installed.
        installs.push_back(std::async(std::launch::async, [&] {
            store->install(std::vector<std::string>{"alpha", "alpha"}, JobContext::silent());
        }));
    }
    for (auto& f : installs) f.get();
    EXPECT_EQ(server.requests("alpha"), 1);
    EXPECT_TRUE(store->status().ready());
}

TEST(ModelStore, BackgroundInstallStartsOnceAndARequestedInstallTakesOver) {
    const std::string a = bytes(100, 'a');
    HttpServer server;
    server.route("alpha", HttpServer::Reply(200, a).cutAfterBytes(10).stalling()); // stalls until cancelled
    const fs::path root = freshRoot("background");
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    store->startInstallingIfNeeded();
    // A second start while the first runs starts nothing, as the single request shows.
    store->startInstallingIfNeeded();
    while (server.requests("alpha") == 0) std::this_thread::yield();
    EXPECT_EQ(server.requests("alpha"), 1);
    // The route now answers in full for the requested install.
    server.route("alpha", HttpServer::Reply(200, a));
    store->install(std::nullopt, JobContext::silent()); // cancels the stalled one and waits for it
    EXPECT_TRUE(store->status().ready());
    EXPECT_EQ(store->status().lastError, std::nullopt);
    store->startInstallingIfNeeded(); // nothing missing: nothing starts
    store->waitForBackground();
    // Two requests in all: the stalled one and the requested install's.
    EXPECT_EQ(server.requests("alpha"), 2);
}

TEST(ModelStore, AFailedBackgroundInstallLeavesItsError) {
    const std::string a = bytes(100, 'a');
    HttpServer server;
    server.route("alpha", HttpServer::Reply(200, bytes(100, 'q')));
    const fs::path root = freshRoot("background-error");
    auto store = ModelStore::make(root, {entryFor("alpha", a)}, std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    // The q-seeded body fails the checksum on a background task, and the error is kept for status.
    store->startInstallingIfNeeded();
    store->waitForBackground();
    EXPECT_EQ(store->status().lastError, "The download of alpha failed its checksum.");
}

TEST(ModelStore, ArchivesUnpackIntoTheModelFolder) {
    // Both entries get the same real package zip and pass the checksum; they differ only in the
    // package name they expect inside.
    const std::string zip = SpeechModels::bytesOf(SpeechModels::path("emission-package.zip"));
    HttpServer server;
    server.route("pkg", HttpServer::Reply(200, zip));
    server.route("wrong", HttpServer::Reply(200, zip));
    const fs::path root = freshRoot("archive");
    const ModelEntry pkg = entryFor("pkg", zip, ModelEntry::Archive::zip, "w2v_en_lv60_15s_q8.mlpackage");
    const ModelEntry wrong = entryFor("wrong", zip, ModelEntry::Archive::zip, "other.mlpackage");
    auto store = ModelStore::make(root, {pkg, wrong}, std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    // pkg is installed although wrong, later in the list, fails because its archive holds no
    // other.mlpackage.
    EXPECT_EQ(failureOf([&] { store->install(std::nullopt, JobContext::silent()); }),
              "-32603 The archive of wrong does not hold other.mlpackage.");
    ASSERT_EQ(store->installedPath(pkg), root / "pkg" / "w2v_en_lv60_15s_q8.mlpackage");
    EXPECT_TRUE(fs::is_regular_file(root / "pkg" / "w2v_en_lv60_15s_q8.mlpackage" / "model.onnx"));
    // No file named download stays in the model folder after unpacking.
    EXPECT_FALSE(fs::exists(root / "pkg" / "download"));
}

} // namespace
} // namespace korvel

namespace korvel {
namespace {

TEST(ModelStore, AStagingFolderThatCannotBeMadeIsAWriteFailure) {
    const std::string a = bytes(100, 'a');
    testing::HttpServer server;
    server.route("alpha", testing::HttpServer::Reply(200, a));
    const fs::path base = freshRoot("unwritable");
    fs::create_directories(base);
    // A regular file standing where a folder is needed makes creating the store root fail.
    std::ofstream(base / "file") << "not a folder";
    auto store = ModelStore::make(base / "file" / "models", {entryFor("alpha", a)},
                                  std::make_shared<KorvelAPIModelSource>(server.base()), quick());
    const std::string failure = failureOf([&] { store->install(std::nullopt, JobContext::silent()); });
    // The write failure has its own code and is thrown before any request is made.
    EXPECT_EQ(failure, "-32003 The speech models could not be written.");
    EXPECT_EQ(server.allRequests(), 0);
}

} // namespace
} // namespace korvel
