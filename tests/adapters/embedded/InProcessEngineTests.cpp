// The in-process engine: the carrier's lines, answers, progress and
// cancellation, the once shelf, the assembled tables, live timing, the
// player that keeps its item when only the drawing changes, and what a host
// keeps of engines it opened and closed.

#include "Adapters/Live/LiveStructure.hpp"
#include "korvel-engine/LivePlayer.hpp"
#include "korvel-engine/LiveVideo.hpp"
#include "Adapters/Live/OnceShelf.hpp"
#include "Adapters/Models/ModelStore.hpp"
#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Render/Sources/OpenReaders.hpp"
#include "korvel-engine/EngineABI.h"
#include "Embedded/EngineTables.hpp"
#include "korvel-engine/InProcessEngine.hpp"
#include "Embedded/LineCarrier.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"
#include "tests/blackbox/EngineProcess.hpp"

extern "C" {
#include <libavutil/log.h>
}
#include <glib.h>
#include <vips/vips.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <limits>
#include <malloc.h>
#include <set>
#include <thread>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// Runs until its request is cancelled.
JSONValue untilCancelled(const JSONValue&, const JobContext&) {
    while (!Task::isCancelled()) std::this_thread::yield();
    // The engine turns this into the call's failure -32800 "Cancelled.".
    throw Cancelled();
}

// The lines a host's listener heard, in order.
class HeardLines {
public:
    // The listener is called from the engine's job threads, so keep takes the lock.
    explicit HeardLines(InProcessEngine& engine) {
        engine.onLine([this](std::string_view line) { keep(line); });
    }
    void keep(std::string_view line) {
        std::lock_guard g(lock_);
        lines_.emplace_back(line);
    }
    // A copy under the lock, so the caller reads lines while jobs may still add more.
    std::vector<std::string> lines() const {
        std::lock_guard g(lock_);
        return lines_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// Four methods: echo answers its params, progress reports twice then answers true, wait runs until
// cancelled, fail throws invalid params, which a caller sees as -32602.
Engine testEngine() {
    Engine engine;
    engine.methods["test.echo"] = [](const JSONValue& params, const JobContext&) { return params; };
    engine.methods["test.progress"] = [](const JSONValue&, const JobContext& context) {
        context.report({EngineProgress::Phase::render, EngineProgress::Unit::frames, 1, 3});
        context.report({EngineProgress::Phase::edit, EngineProgress::Unit::items, 2, std::nullopt});
        return JSONValue(true);
    };
    engine.methods["test.wait"] = untilCancelled;
    engine.methods["test.fail"] = [](const JSONValue&, const JobContext&) -> JSONValue {
        throw EngineFailure::invalidParams("Nope.");
    };
    return engine;
}

JSONValue object(std::initializer_list<std::pair<const char*, JSONValue>> members) {
    JSONValue::Object o;
    for (const auto& [k, v] : members) o[k] = v;
    return JSONValue(std::move(o));
}

// The Failure a call threw; with none, a test failure is recorded and {0, ""} returned, so the
// comparison after it fails too.
template <class F> InProcessEngine::Failure failureOf(F&& f) {
    try {
        f();
    } catch (const InProcessEngine::Failure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no failure";
    return {0, ""};
}

} // namespace

// The request line's keys come in sorted order, and the slash in "a/b" is left unescaped.
TEST(LineCarrier, RequestLinesHaveSortedKeysAndIdsCountFromOne) {
    EXPECT_EQ(LineCarrier::requestLine(1, "render.frame", object({{"a/b", 1}})),
              R"({"id":1,"jsonrpc":"2.0","method":"render.frame","params":{"a/b":1}})");
    InProcessEngine engine = InProcessAssembly::of(testEngine());
    HeardLines heard(engine);
    EXPECT_EQ(engine.call("test.echo", object({{"x", 7}})), object({{"x", 7}}));
    EXPECT_EQ(engine.call("test.echo", JSONValue("two")), JSONValue("two"));
    const auto lines = heard.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The first call takes id 1, and an answer line ends with a newline.
    EXPECT_EQ(lines[0], "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"x\":7}}\n");
    EXPECT_EQ(JSONValue::parsing(lines[1]).member("id")->intValue(), 2);
}

TEST(LineCarrier, ErrorAnswersBecomeFailures) {
    InProcessEngine engine = InProcessAssembly::of(testEngine());
    EXPECT_EQ(failureOf([&] { engine.call("test.fail"); }), InProcessEngine::Failure(-32602, "Nope."));
    EXPECT_EQ(failureOf([&] { engine.call("no.such"); }).code, -32601);
    // NaN has no JSON form, so the call throws before anything answers; it still uses up id 3.
    EXPECT_THROW(engine.call("test.echo", JSONValue(std::nan(""))), JSONEncodingError);

    // Answers as the session could write them, routed to a waiting call.
    struct Case {
        std::string answer;
        std::optional<JSONValue> result;
        InProcessEngine::Failure failure;
    } cases[] = {
        {R"({"id":ID,"result":5,"error":{"code":1,"message":"m"}})", JSONValue(5), {0, ""}},
        {R"({"id":ID,"result":null})", JSONValue(), {0, ""}},
        {R"({"id":ID,"error":{"message":"m"}})", std::nullopt, {-32603, "m"}},
        {R"({"id":ID,"error":{"code":-32001,"message":7}})", std::nullopt, {-32001, "No message."}},
        {R"({"id":ID})", std::nullopt, {-32603, "No message."}},
    };
    int64_t next = 4; // ids so far: 1 failed, 2 unknown, 3 unencodable; then one per case
    // One call per case: a result wins over an error beside it, a null result is a result, an
    // error without a code is -32603, a message that is no string becomes "No message.", and an
    // answer with neither is -32603 "No message.".
    for (const auto& c : cases) {
        std::stop_source stop;
        auto answer = engine.callAsync("test.wait", JSONValue::Object{}, {}, stop.get_token());
        std::string line = c.answer;
        // The placeholder becomes the id of the call just made, so the line is routed to it.
        line.replace(line.find("ID"), 2, std::to_string(next++));
        // Hands the line to the engine as if the session had written it, ahead of the job's own
        // answer.
        engine.session().arrived(line);
        if (c.result) {
            EXPECT_EQ(answer.get(), *c.result) << c.answer;
        } else {
            EXPECT_EQ(failureOf([&] { answer.get(); }), c.failure) << c.answer;
        }
        stop.request_stop(); // ends the job; its real answer finds nobody waiting
    }
    engine.stop();
}

TEST(LineCarrier, ProgressReachesTheCallAndBadNotificationsAreDropped) {
    InProcessEngine engine = InProcessAssembly::of(testEngine());
    std::vector<EngineProgress> seen;
    EXPECT_EQ(engine.call("test.progress", JSONValue::Object{}, [&](const EngineProgress& p) { seen.push_back(p); }),
              JSONValue(true));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (EngineProgress{EngineProgress::Phase::render, EngineProgress::Unit::frames, 1, 3}));
    EXPECT_EQ(seen[1], (EngineProgress{EngineProgress::Phase::edit, EngineProgress::Unit::items, 2, std::nullopt}));

    seen.clear();
    std::stop_source stop;
    // Second request of this engine, so its id is 2.
    auto answer = engine.callAsync("test.wait", JSONValue::Object{}, [&](const EngineProgress& p) { seen.push_back(p); },
                                   stop.get_token());
    // Each note is wrong in one way: unknown phase, unknown unit, fractional done, id 9 that no
    // call has, text that is no JSON; only the export note with a null total is valid.
    for (const char* note : {
             R"({"jsonrpc":"2.0","method":"$/progress","params":{"id":2,"phase":"dance","unit":"frames","done":1}})",
             R"({"jsonrpc":"2.0","method":"$/progress","params":{"id":2,"phase":"render","unit":"miles","done":1}})",
             R"({"jsonrpc":"2.0","method":"$/progress","params":{"id":2,"phase":"render","unit":"frames","done":1.5}})",
             R"({"jsonrpc":"2.0","method":"$/progress","params":{"id":9,"phase":"render","unit":"frames","done":1}})",
             R"({"jsonrpc":"2.0","method":"$/progress","params":{"id":2,"phase":"export","unit":"bytes","done":4,"total":null}})",
             "not json",
         })
        engine.session().arrived(note);
    ASSERT_EQ(seen.size(), 1u);
    // A null total arrives as no total.
    EXPECT_EQ(seen[0], (EngineProgress{EngineProgress::Phase::export_, EngineProgress::Unit::bytes, 4, std::nullopt}));
    stop.request_stop();
    EXPECT_EQ(failureOf([&] { answer.get(); }), InProcessEngine::Failure(-32800, "Cancelled."));
}

TEST(LineCarrier, AStopTokenSendsCancelAndTheCallEndsCancelled) {
    InProcessEngine engine = InProcessAssembly::of(testEngine());
    HeardLines heard(engine);
    std::stop_source running;
    auto answer = engine.callAsync("test.wait", JSONValue::Object{}, {}, running.get_token());
    // Stopping the token ends the waiting job, and its answer comes back as the cancelled failure.
    running.request_stop();
    EXPECT_EQ(failureOf([&] { answer.get(); }), InProcessEngine::Failure(-32800, "Cancelled."));

    // Cancelled before its line was sent: the job still starts, then is cancelled.
    std::stop_source early;
    // The token is already stopped when the call is made.
    early.request_stop();
    EXPECT_EQ(failureOf([&] { engine.call("test.wait", JSONValue::Object{}, {}, early.get_token()); }),
              InProcessEngine::Failure(-32800, "Cancelled."));
    EXPECT_EQ(engine.call("test.echo", JSONValue(3)), JSONValue(3)); // the session still serves
}

TEST(LineCarrier, ALineSentFromTheListenerIsAnsweredAfterIt) {
    InProcessEngine engine = InProcessAssembly::of(testEngine());
    HeardLines heard(engine);
    std::atomic<bool> sent{false};
    engine.onLine([&](std::string_view line) {
        heard.keep(line);
        // Answered at once by the session, on this very thread.
        if (!sent.exchange(true)) engine.send(R"({"jsonrpc":"2.0","id":99,"method":"no.such","params":{}})");
    });
    EXPECT_EQ(engine.call("test.echo", JSONValue(1)), JSONValue(1));
    engine.send(R"({"jsonrpc":"2.0","id":98,"method":"no.such","params":{}})");
    const auto lines = heard.lines();
    // The echo's answer id 1, then the answer to 99 heard after the line whose listener sent it,
    // then the answer to 98.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(JSONValue::parsing(lines[0]).member("id")->intValue(), 1);
    EXPECT_EQ(JSONValue::parsing(lines[1]).member("id")->intValue(), 99);
    EXPECT_EQ(JSONValue::parsing(lines[1]).member("error")->member("code")->intValue(), -32601);
    EXPECT_EQ(JSONValue::parsing(lines[2]).member("id")->intValue(), 98);
}

// A host callback that throws is the host's fault: it is said on stderr,
// and the answer still reaches its call.
TEST(LineCarrier, AThrowingCallbackLosesNoAnswer) {
    struct Case {
        std::string method;
        std::function<void()> listener, progress;
        std::string said;
    };
    // Each case names what stderr must hold: the listener throwing an exception, the listener
    // throwing a non-exception, or the progress callback throwing, once for each of its two
    // reports.
    auto hostBug = [] { throw std::runtime_error("host bug"); };
    const Case cases[] = {
        {"test.echo", hostBug, {}, "korvel-engine: could not hand a line to the host: its line listener threw: host bug\n"},
        {"test.echo", [] { throw 7; }, {},
         "korvel-engine: could not hand a line to the host: its line listener threw: unknown error\n"},
        {"test.progress", {}, hostBug,
         "korvel-engine: could not report progress to the host: its progress callback threw: host bug\n"
         "korvel-engine: could not report progress to the host: its progress callback threw: host bug\n"},
    };
    for (const auto& c : cases) {
        InProcessEngine engine = InProcessAssembly::of(testEngine());
        if (c.listener) engine.onLine([&](std::string_view) { c.listener(); });
        InProcessEngine::Progress progress;
        if (c.progress) progress = [&](const EngineProgress&) { c.progress(); };
        ::testing::internal::CaptureStderr();
        auto answer = engine.callAsync(c.method, JSONValue(1), progress);
        // A lost answer would leave the future unready; ten seconds keep that from hanging the
        // test.
        const bool ready = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ready) << c.said;
        EXPECT_EQ(answer.get(), c.method == "test.echo" ? JSONValue(1) : JSONValue(true));
        EXPECT_EQ(said, c.said);
    }
}

// A callback runs on the thread of the job whose line it sees: stop() there
// cancels every job and waits for all but that one.
TEST(LineCarrier, StopFromACallbackCancelsTheOthersAndReturns) {
    InProcessEngine engine = InProcessAssembly::of(testEngine());
    // This one takes id 1, so the echo below is id 2.
    auto waiting = engine.callAsync("test.wait"); // id 1
    std::atomic<int> stopped{-1};
    engine.onLine([&](std::string_view line) {
        const JSONValue answer = JSONValue::parsing(line);
        const auto* id = answer.member("id");
        // Only the answer to id 2 stops, and only once; the listener runs on that job's thread, so
        // stop must not wait for it.
        if (id && id->intValue() == 2 && stopped == -1) stopped = engine.stop();
    });
    EXPECT_EQ(engine.call("test.echo", JSONValue(2)), JSONValue(2));
    // Both stops, from the listener and from a progress callback, answer 1.
    EXPECT_EQ(stopped, 1);
    // The job waiting until cancelled has ended under that stop.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(failureOf([&] { waiting.get(); }), InProcessEngine::Failure(-32800, "Cancelled."));

    // From a progress callback; the job goes on to its result.
    int fromProgress = -1;
    EXPECT_EQ(engine.call("test.progress", JSONValue::Object{},
                          [&](const EngineProgress&) {
                              if (fromProgress == -1) fromProgress = engine.stop();
                          }),
              JSONValue(true));
    EXPECT_EQ(fromProgress, 1);
    EXPECT_EQ(engine.call("test.echo", JSONValue(3)), JSONValue(3)); // still serves
}

// The process skips an empty line; in process it is skipped the same way.
TEST(LineCarrier, AnEmptyLineIsSkipped) {
    // An empty line gets no answer and takes no id, so the echo is still id 1.
    InProcessEngine engine = InProcessAssembly::of(testEngine());
    HeardLines heard(engine);
    engine.send("");
    EXPECT_EQ(engine.call("test.echo", JSONValue(1)), JSONValue(1));
    const auto lines = heard.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(JSONValue::parsing(lines[0]).member("id")->intValue(), 1);
}

namespace {

// A C host's listener: what it saw and whether its context outlived the swap.
struct HostListener {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    korvel_engine* engine = nullptr;
    // Null once the swap was made, so only the first heard line swaps.
    HostListener* next = nullptr; // swapped in from another thread, or from inside
    bool swapInside = false;
    std::thread swapper;
    bool freed = false;
    bool usedAfterFree = false;

    // The C callback: its context is the listener, and for the first line it swaps in next, inside
    // the callback or from a thread while the callback waits.
    static void heard(void* context, const char* line, size_t length) {
        auto* self = static_cast<HostListener*>(context);
        std::unique_lock g(self->lock);
        self->lines.emplace_back(line, length);
        if (!self->next) return;
        HostListener* next = std::exchange(self->next, nullptr);
        if (self->swapInside) {
            // The lock is not held across the call into the engine.
            g.unlock();
            korvel_engine_on_line(self->engine, heard, next);
            return;
        }
        // A host frees the old context as soon as the swap returns.
        self->swapper = std::thread([self, next] {
            korvel_engine_on_line(self->engine, heard, next);
            std::lock_guard g(self->lock);
            self->freed = true;
            self->changed.notify_all();
        });
        // Still running: the swap must not have returned meanwhile.
        self->changed.wait_for(g, std::chrono::milliseconds(250), [self] { return self->freed; });
        self->usedAfterFree = self->freed;
    }
};

} // namespace

// For each way of swapping, the first line reaches the old listener and the second the new, and
// the swap never returns while the old one runs.
TEST(EngineABI, ASwapReturnsOnlyOnceTheOldListenerIsDone) {
    fs::path root = korvel::testing::freshFolder("abi-swap");
    korvel_engine* engine = korvel_engine_open((root / "cache").c_str(), (root / "models").c_str());
    const std::string line = R"({"id":1,"jsonrpc":"2.0","method":"no.such","params":{}})";
    for (bool inside : {false, true}) {
        HostListener first, second;
        first.engine = engine;
        first.next = &second;
        first.swapInside = inside;
        korvel_engine_on_line(engine, HostListener::heard, &first);
        // "no.such" is answered with an error line, enough to call the listener.
        ASSERT_EQ(korvel_engine_send(engine, line.data(), line.size()), 0);
        // The swapper is joined before its verdict is read.
        if (first.swapper.joinable()) first.swapper.join();
        EXPECT_FALSE(first.usedAfterFree) << inside;
        ASSERT_EQ(korvel_engine_send(engine, line.data(), line.size()), 0);
        EXPECT_EQ(first.lines.size(), 1u) << inside;
        EXPECT_EQ(second.lines.size(), 1u) << inside;
    }
    korvel_engine_close(engine);
}

// NULL or empty folders are the process's own defaults, never the host's
// current folder.
TEST(EngineABI, MissingFoldersAreTheProcessDefaults) {
    struct Case {
        const char* folder;
        bool xdg;
    };
    // Null and empty folders with the XDG variables set, then null with them unset, which falls
    // back to HOME/.cache and HOME/.local/share.
    const Case cases[] = {{nullptr, true}, {"", true}, {nullptr, false}};
    const fs::path before = fs::current_path();
    // The variables are saved here and put back at the end, so later tests find them as they were.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
        const char* value = std::getenv(name);
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    int n = 0;
    for (const auto& c : cases) {
        const fs::path root = korvel::testing::freshFolder("abi-defaults-" + std::to_string(++n));
        const fs::path cwd = root / "cwd";
        fs::create_directories(cwd);
        ::setenv("HOME", (root / "home").c_str(), 1);
        if (c.xdg) {
            ::setenv("XDG_CACHE_HOME", (root / "xdg-cache").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
            ::unsetenv("XDG_DATA_HOME");
        }
        const fs::path cache = c.xdg ? root / "xdg-cache/korvel-engine" : root / "home/.cache/korvel-engine";
        const fs::path models =
            c.xdg ? root / "xdg-data/korvel-engine/models" : root / "home/.local/share/korvel-engine/models";
        // An installed model in the default models folder shows that folder is read.
        const ModelEntry& ctc = ModelCatalog::ctcLv60();
        // A marker holding the model's sha256 beside its file makes models.status count it
        // installed, which proves the default models folder is the one read.
        fs::create_directories(models / ctc.id);
        std::ofstream(models / ctc.id / std::string(ModelStore::markerName)) << ctc.sha256;
        std::ofstream(models / ctc.id / ctc.fileName) << "package";
        // Working in an empty folder shows any relative path the engine used: the folder must stay
        // empty.
        ASSERT_EQ(::chdir(cwd.c_str()), 0);

        korvel_engine* engine = korvel_engine_open(c.folder, c.folder);
        struct Heard {
            std::mutex lock;
            std::condition_variable arrived;
            std::optional<std::string> line;
        } heard;
        korvel_engine_on_line(
            engine,
            [](void* context, const char* line, size_t length) {
                auto* h = static_cast<Heard*>(context);
                std::lock_guard g(h->lock);
                h->line.emplace(line, length);
                h->arrived.notify_all();
            },
            &heard);
        const std::string status = R"({"id":1,"jsonrpc":"2.0","method":"models.status","params":{}})";
        ASSERT_EQ(korvel_engine_send(engine, status.data(), status.size()), 0);
        {
            std::unique_lock g(heard.lock);
            // The answer arrives on an engine thread; waiting for it before close keeps it from
            // being lost.
            ASSERT_TRUE(heard.arrived.wait_for(g, std::chrono::seconds(20), [&] { return heard.line.has_value(); }));
        }
        korvel_engine_close(engine);
        ASSERT_EQ(::chdir(before.c_str()), 0);

        EXPECT_TRUE(fs::is_empty(cwd)) << n;
        // The default cache folder must have been made and used.
        EXPECT_TRUE(fs::exists(cache / "analysis")) << n;
        bool installed = false;
        const JSONValue answer = JSONValue::parsing(*heard.line);
        ASSERT_TRUE(answer.member("result")) << *heard.line;
        for (const auto& model : *answer.member("result")->member("models")->arrayPtr())
            if (model.member("id")->stringValue() == ctc.id) installed = *model.member("installed") == JSONValue(true);
        EXPECT_TRUE(installed) << n << " " << *heard.line;
    }
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

// Closing the engine ends every call still waiting, with code -32800, rather than leaving its
// future unready.
TEST(LineCarrier, DroppingTheEngineEndsEveryWaitingCall) {
    std::future<JSONValue> waiting;
    {
        InProcessEngine engine = InProcessAssembly::of(testEngine());
        waiting = engine.callAsync("test.wait");
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(failureOf([&] { waiting.get(); }).code, -32800);
}

TEST(OnceShelf, KeepsTheNewestAndHandsEachOutOnce) {
    // Keeps at most two; names are the prefix, an underscore and a count from 1.
    OnceShelf<int> shelf("live", 2);
    EXPECT_EQ(shelf.put(1), "live_1");
    EXPECT_EQ(shelf.put(2), "live_2");
    EXPECT_EQ(shelf.put(3), "live_3");
    // The third put pushed out the oldest, live_1.
    EXPECT_EQ(shelf.take("live_1"), std::nullopt);
    EXPECT_EQ(shelf.take("live_2"), 2);
    // take removes what it hands out, so a second take of live_2 finds nothing.
    EXPECT_EQ(shelf.take("live_2"), std::nullopt);
    EXPECT_EQ(shelf.take("live_3"), 3);
    // Names compare exactly, case included.
    EXPECT_EQ(shelf.take("LIVE_3"), std::nullopt);
    // A limit of zero still names each put but keeps nothing to take.
    OnceShelf<int> none("x", 0);
    EXPECT_EQ(none.put(5), "x_1");
    EXPECT_EQ(none.take("x_1"), std::nullopt);
}

TEST(EngineAssembly, TheStdioEngineLacksRenderLiveAndTheInProcessOneHasIt) {
    auto folders = EngineFolders::make(KORVEL_TEST_TMP "/assembly/cache", KORVEL_TEST_TMP "/assembly/models");
    Engine stdio = EngineAssembly::engine(folders, EngineSpeech::standard());
    auto names = stdio.capabilities();
    // The standalone engine's method names, sorted.
    EXPECT_EQ(names, (std::vector<std::string>{"analysis.known", "analysis.run", "asset.probe", "asset.thumbnail",
                                               "audio.mix", "matte.build", "models.install", "models.status",
                                               "render.export", "render.frame", "render.measureText",
                                               "render.segment", "render.segments", "render.textLayout"}));
    EXPECT_FALSE(stdio.methods.contains(std::string_view("render.live")));
    EXPECT_FALSE(stdio.methods.contains(std::string_view("engine.hello")));

    auto inProcess = EngineAssembly::inProcess(folders.cache, folders.models, EngineSpeech::standard());
    ASSERT_TRUE(inProcess->videos());
    EXPECT_EQ(inProcess->videos()->prefix(), "live");
    EXPECT_EQ(inProcess->videos()->limit(), 2);
    // engine.hello answers on the in-process engine, though it stays out of the 15 listed
    // capabilities, which add render.live to the 14.
    auto hello = inProcess->call("engine.hello", object({{"contractVersion", JSONValue(RPC::contractVersion)}}));
    const auto* caps = hello.member("capabilities");
    ASSERT_TRUE(caps && caps->isArray());
    std::vector<std::string> listed;
    for (const auto& c : *caps->arrayPtr()) listed.push_back(*c.stringValue());
    auto expected = names;
    expected.push_back("render.live");
    EXPECT_EQ(listed.size(), 15u);
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
    // Nothing was put on the shelf, so live_1 is unknown, as it is for a bare engine with no
    // shelf.
    EXPECT_EQ(inProcess->liveVideo("live_1"), std::nullopt);
    InProcessEngine bare = InProcessAssembly::of(testEngine());
    EXPECT_EQ(bare.liveVideo("live_1"), std::nullopt);
    EXPECT_EQ(EngineAssembly::engine(folders.cache, folders.models, EngineSpeech::standard()).capabilities(), names);
}

// A method name found in both tables ends the process, the message naming it.
TEST(EngineAssemblyDeathTest, ANameDefinedTwiceStopsAssembly) {
    MethodTable into{{"render.frame", Method()}};
    MethodTable from{{"render.frame", Method()}};
    EXPECT_DEATH(EngineAssembly::merge(into, std::move(from)), "render.frame is defined twice");
}

TEST(EngineSpeech, ThePhonePreset) {
    auto phone = EngineSpeech::phone();
    // The phone preset offers three models, English-only small Whisper among them, with no
    // download overrides unless a map is given.
    EXPECT_EQ(phone.catalog, (std::vector<ModelEntry>{ModelCatalog::whisperSmallEn(), ModelCatalog::sileroVad(),
                                                       ModelCatalog::ctcLv60()}));
    EXPECT_EQ(phone.whisper, ModelCatalog::whisperSmallEn());
    EXPECT_EQ(phone.downloads, std::nullopt);
    EXPECT_TRUE(phone.whisperIsEnglishOnly);
    std::map<std::string, std::string> map{{"silero-vad", "https://example.org/v"}};
    EXPECT_EQ(EngineSpeech::phone(map).downloads, map);
    auto standard = EngineSpeech::standard();
    EXPECT_EQ(standard.whisper, ModelCatalog::whisperLargeV3());
    EXPECT_FALSE(standard.whisperIsEnglishOnly);
}

TEST(LiveTiming, DurationsOnTheGrid) {
    struct Case {
        FrameRate fps;
        int64_t frames;
        int64_t us;
    } cases[] = {{{25, 1}, 3, 120000}, {{30000, 1001}, 1, 33367}, {{30, 1}, 1, 33333}, {{24000, 1001}, 24, 1001000}};
    for (const auto& c : cases) EXPECT_EQ(LivePreviewService::durationUs(FrameGrid(c.fps), c.frames), c.us) << c.frames;
}

TEST(LiveTiming, FrameStarts) {
    const TickTime ntsc{1001, 30000};
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        int64_t frame;
    } cases[] = {{1.001, 30}, {-2, 0}, {0, 0}, {0.0333, 0}, {0.0334, 1}, {100, 89}, {std::nan(""), 0},
                 {inf, 89}, {-inf, 0}, {1e300, 89}};
    for (const auto& c : cases) EXPECT_EQ(LiveTiming::frameIndex(c.seconds, ntsc, 90), c.frame) << c.seconds;
    // A frame's time as render.frame answers it, in whole microseconds,
    // names that frame in seconds too; a microsecond less, the one before.
    for (FrameRate fps : {FrameRate{30000, 1001}, FrameRate{24000, 1001}, FrameRate{30, 1}, FrameRate{60000, 1001}}) {
        const FrameGrid grid(fps);
        const TickTime frame{grid.ticksPerFrame, grid.timescale};
        for (int64_t f = 0; f < 600; ++f) {
            // A frame's start rounded to whole microseconds may land a hair before the exact
            // start, yet must still name that frame.
            const double answered = static_cast<double>(grid.us(f)) / 1e6;
            EXPECT_EQ(LiveTiming::frameIndex(answered, frame, 600), f) << fps.num << "/" << fps.den << " frame " << f;
            if (f > 0) {
                const double before = static_cast<double>(grid.us(f) - 1) / 1e6;
                EXPECT_EQ(LiveTiming::frameIndex(before, frame, 600), f - 1) << fps.num << "/" << fps.den << " frame " << f;
            }
        }
    }
    // With no frames the answer is 0; with a frame of no length it is none.
    EXPECT_EQ(LiveTiming::frameIndex(5, ntsc, 0), 0);
    EXPECT_EQ(LiveTiming::frameIndex(5, TickTime{0, 30000}, 90), std::nullopt);

    LiveVideo video;
    video.frameCount = 90;
    video.videoComposition = std::make_shared<LiveDrawing>(LiveDrawing{nullptr, ntsc, {}});
    // 1.001 s is frame 30, which starts at 30 × 1001 = 30030 ticks.
    EXPECT_EQ(video.frameStart(1.001), (TickTime{30030, 30000}));
    // A time past the end is held to the last frame, 89.
    EXPECT_EQ(video.frameStart(1e9), (TickTime{1001 * 89, 30000}));
}

namespace {

std::shared_ptr<BuiltComposition> composition(std::vector<CompositionTrack> tracks) {
    auto built = std::make_shared<BuiltComposition>();
    built->composition.tracks = std::move(tracks);
    return built;
}

// A clip of 3000 ticks on a 30000 timescale from sourceStart, after a gap edit of outStart ticks
// when outStart is above zero.
CompositionTrack track(int32_t id, int64_t outStart, int64_t sourceStart) {
    CompositionEdit gap;
    gap.outDuration = outStart;
    CompositionEdit clip{CompositionSource{CompositionSource::Kind::asset, "a"}, outStart, 3000, sourceStart, 3000, 30000};
    return CompositionTrack{id, outStart > 0 ? std::vector{gap, clip} : std::vector{clip}};
}

} // namespace

TEST(LiveStructure, CoversSizeGridAndTrackLayoutOnly) {
    FrameGrid grid(FrameRate{30, 1});
    RenderSize size{1920, 1080};
    LiveAsset empty;
    // With no composition the lines hold only the size and a frame's length on the grid,
    // 1000/30000 at 30 fps.
    EXPECT_EQ(LiveStructure::lines(empty, size, grid), (std::vector<std::string>{"1920x1080", "1000/30000"}));
    EXPECT_EQ(LiveStructure::of(empty, size, grid), LiveStructure::of(LiveAsset{}, size, grid));
    EXPECT_EQ(LiveStructure::lines(empty, size, FrameGrid(FrameRate{30000, 1001}))[1], "1001/30000");

    LiveAsset base{composition({track(1, 0, 0)}), std::nullopt, {}};
    const std::string fingerprint = LiveStructure::of(base, size, grid);
    // The fingerprint has 64 characters.
    EXPECT_EQ(fingerprint.size(), 64u);
    auto lines = LiveStructure::lines(LiveAsset{composition({track(1, 1000, 0)}), std::nullopt, {}}, size, grid);
    EXPECT_EQ(lines[2], "track 1 vide");
    EXPECT_EQ(lines[3], "nothing at 0/30000 for 1000/30000");
    EXPECT_EQ(lines[4], " track 0 from 0/30000 for 3000/30000 at 1000/30000 for 3000/30000");

    // The drawing is not part of it: a copy of the tracks gives the same value.
    EXPECT_EQ(LiveStructure::of(LiveAsset{composition({track(1, 0, 0)}), std::nullopt, {}}, size, grid), fingerprint);
    LiveSoundTrack sound;
    sound.asset = "/m/mix.wav";
    sound.duration = TickTime{3000, 30000};
    LiveSoundTrack otherSound = sound;
    otherSound.asset = "/m/source.mp4";
    const LiveAsset changed[] = {
        {composition({track(1, 0, 300)}), std::nullopt, {}},
        {composition({track(1, 1000, 0)}), std::nullopt, {}},
        {composition({track(1, 0, 0), track(2, 0, 0)}), std::nullopt, {}},
        {composition({track(2, 0, 0)}), std::nullopt, {}},
        {composition({track(1, 0, 0)}), sound, {}},
        {composition({track(1, 0, 0)}), otherSound, {}},
    };
    std::set<std::string> seen{fingerprint};
    // Each change, a source start, a gap, an extra track, another track id, a sound or another
    // sound file, must give a fingerprint not seen before.
    for (const auto& asset : changed) EXPECT_TRUE(seen.insert(LiveStructure::of(asset, size, grid)).second);
    // Size and grid are part of it too.
    EXPECT_NE(LiveStructure::of(base, RenderSize{1280, 720}, grid), fingerprint);
    EXPECT_NE(LiveStructure::of(base, size, FrameGrid(FrameRate{25, 1})), fingerprint);
}

namespace {

// A player with a clock the test moves; seeks complete when the test says so.
struct HeadlessPlayer : PlayerPort {
    std::shared_ptr<PlayerItem> item;
    double playRate = 0;
    double time = 0;
    int replaced = 0, drawingsSet = 0;
    std::vector<TickTime> seeks;
    std::function<void(bool)> pendingSeek;

    std::shared_ptr<PlayerItem> currentItem() const override { return item; }
    double rate() const override { return playRate; }
    double currentTimeSeconds() const override { return time; }
    void replaceCurrentItem(std::shared_ptr<PlayerItem> next) override {
        item = std::move(next);
        ++replaced;
    }
    void seek(TickTime to, std::function<void(bool)> completion) override {
        seeks.push_back(to);
        pendingSeek = std::move(completion);
    }
    void setVideoComposition(PlayerItem& on, std::shared_ptr<const LiveDrawing> drawing) override {
        ++drawingsSet;
        // The base is called too, so the item takes the drawing the test compares.
        PlayerPort::setVideoComposition(on, std::move(drawing));
    }
    void play() override { playRate = 1; }
    void pause() override { playRate = 0; }
    // Time moves only while playing.
    void advance(double seconds) {
        if (playRate != 0) time += seconds;
    }
    void completeSeek() {
        ASSERT_TRUE(pendingSeek);
        auto done = std::move(pendingSeek);
        pendingSeek = nullptr;
        // A completed seek puts the clock at the last seek's target before the player's completion
        // runs.
        if (!seeks.empty()) time = seeks.back().seconds();
        done(true);
    }
};

LiveVideo video(const std::string& structure) {
    LiveVideo v;
    v.asset = std::make_shared<LiveAsset>();
    // 300 frames of 1000/30000 s each, ten seconds in all.
    v.videoComposition = std::make_shared<LiveDrawing>(LiveDrawing{nullptr, TickTime{1000, 30000}, {}});
    v.frameCount = 300;
    v.structure = structure;
    return v;
}

} // namespace

TEST(LivePlayer, SwapsTheDrawingForTheSameStructureAndReplacesTheItemOtherwise) {
    HeadlessPlayer player;
    LivePlayer live(player);
    // The first show has no item of its own to keep: a new item, a seek to 0, and paused once that
    // seek completes.
    live.show(video("A"));
    EXPECT_EQ(player.replaced, 1);
    ASSERT_EQ(player.seeks.size(), 1u);
    EXPECT_EQ(player.seeks[0], (TickTime{0, 30000}));
    player.completeSeek();
    EXPECT_EQ(player.playRate, 0); // nothing of this player was on screen: paused
    auto first = player.item;

    player.play();
    player.advance(2.5);
    auto second = video("A");
    // Same structure and no time: the item stays, only its drawing is swapped, with no seek, and
    // playing goes on at 2.5 s.
    live.show(second);
    EXPECT_EQ(player.item, first);
    EXPECT_EQ(player.drawingsSet, 1);
    EXPECT_EQ(first->videoComposition(), second.videoComposition);
    EXPECT_EQ(player.seeks.size(), 1u); // no time given: no seek
    EXPECT_EQ(player.playRate, 1);
    EXPECT_EQ(player.time, 2.5);

    // Same structure with a time: seek, then play as before.
    live.show(video("A"), 1.001);
    ASSERT_EQ(player.seeks.size(), 2u);
    // 1.001 s at 1000 ticks a frame lands on frame 30, 30000 ticks.
    EXPECT_EQ(player.seeks[1], (TickTime{30000, 30000}));
    player.completeSeek();
    EXPECT_EQ(player.playRate, 1);

    // Another structure: a new item at the old item's time, paused on request.
    player.advance(1);
    live.show(video("B"), std::nullopt, false);
    EXPECT_EQ(player.replaced, 2);
    EXPECT_NE(player.item, first);
    ASSERT_EQ(player.seeks.size(), 3u);
    // The completed seek left the clock at 1 s, and a second of play makes 2 s, 60000 ticks, where
    // the new item starts.
    EXPECT_EQ(player.seeks[2], (TickTime{60000, 30000}));
    EXPECT_EQ(player.playRate, 1); // still playing until the seek completes
    player.completeSeek();
    EXPECT_EQ(player.playRate, 0);

    // The host put its own item in: nothing current, so replace and seek to 0.
    player.item = std::make_shared<PlayerItem>(nullptr, nullptr);
    player.time = 7;
    live.show(video("B"));
    EXPECT_EQ(player.replaced, 3);
    EXPECT_EQ(player.seeks.back(), (TickTime{0, 30000}));
}

namespace {

// Files of the engine's (its sources, folders and models) that it holds open
// without close-on-exec while it works: a child the host starts meanwhile
// would inherit them. Watched from a thread until `done`.
class InheritableFiles {
public:
    // Descriptors open before the watch are left out; the thread keeps looking until found is
    // called.
    InheritableFiles(std::vector<fs::path> ours) : ours_(std::move(ours)), before_(open()) {
        watcher_ = std::thread([this] {
            while (!done_) look();
        });
    }
    std::set<std::string> found() {
        // Stops the watcher and waits for it before handing over what it saw.
        done_ = true;
        watcher_.join();
        return found_;
    }

private:
    static std::set<std::string> open() {
        std::set<std::string> fds;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.insert(entry.path().filename());
        return fds;
    }
    void look() {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
            const std::string fd = entry.path().filename();
            if (before_.count(fd)) continue;
            const std::string target = fs::read_symlink(entry.path(), error).string();
            // A descriptor counts when it points under one of the given folders or at a path
            // holding "vision-models".
            const bool ours = target.find("vision-models") != std::string::npos ||
                              std::any_of(ours_.begin(), ours_.end(), [&](const fs::path& p) { return target.starts_with(p.string()); });
            if (error || !ours) continue;
            const int info = ::open(("/proc/self/fdinfo/" + fd).c_str(), O_RDONLY | O_CLOEXEC);
            if (info < 0) continue;
            char text[256] = {0};
            // fdinfo holds the descriptor's flags, in octal, and its inode.
            const ssize_t n = ::read(info, text, sizeof text - 1);
            ::close(info);
            // The number may have been closed and given to another file
            // meanwhile: only flags of the file named count.
            const char* flags = n > 0 ? std::strstr(text, "flags:") : nullptr;
            const char* inode = n > 0 ? std::strstr(text, "ino:") : nullptr;
            struct stat named {};
            // The inode must match the file named and the link must still name it, else the number
            // was reused between the reads.
            if (!flags || !inode || ::stat(target.c_str(), &named) != 0 ||
                std::strtoull(inode + 4, nullptr, 10) != static_cast<unsigned long long>(named.st_ino) ||
                fs::read_symlink(entry.path(), error).string() != target)
                continue;
            // Flags are octal; a descriptor without close-on-exec would pass to a child the host
            // starts.
            if (!(std::strtol(flags + 6, nullptr, 8) & O_CLOEXEC)) found_.insert(target);
        }
    }

    std::vector<fs::path> ours_;
    std::set<std::string> before_;
    std::set<std::string> found_;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

// The process's environment as it reads now.
std::vector<std::string> variablesNow() {
    std::vector<std::string> seen;
    // Copies each NAME=value string, so later changes show on comparison.
    for (char** at = environ; *at; ++at) seen.emplace_back(*at);
    return seen;
}

// A host keeps its process as it had it: its own GLib log writer (which GLib
// lets a process set once), FFmpeg's log handler and level, libvips' threads
// and cache, its environment, no runtime's telemetry files, no files of the
// engine's for its children to inherit, and once the engine is gone none of
// the frames, decoders and models it kept between requests, nor the threads
// that tended them. Runs in a process of its own,
// where the engine meets the libraries first; 0 when the host finds all as it
// set it.
int hostKeepsItsState(const fs::path& root) {
    const fs::path home = root / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    // What a host sets before its threads start, as embedding.md asks.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    // Set first, so the engine finds a writer already set.
    g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }, nullptr,
                          nullptr);
    // Static because a callback without captures is needed where a C function pointer goes.
    static std::atomic<int> heard{0}, codecLines{0};
    av_log_set_callback([](void* from, int level, const char*, va_list) {
        ++heard;
        // The level the host's own handler would weigh the line at.
        const auto* kind = from ? *static_cast<const AVClass* const*>(from) : nullptr;
        if (level <= AV_LOG_INFO && kind && std::string_view(kind->class_name) == "AVCodecContext") ++codecLines;
    });
    av_log_set_level(AV_LOG_INFO);
    if (VIPS_INIT("host") != 0) return 1;
    vips_concurrency_set(3);
    vips_cache_set_max(7);
    // Neither its table nor a variable in it changes under the host's threads.
    char** const table = environ;
    const std::vector<std::string> variables = variablesNow();
    std::set<std::string> inheritable;
    {
        // Canonical paths, so descriptor links, which name resolved paths, match these prefixes.
        InheritableFiles watch({fs::weakly_canonical(root), fs::weakly_canonical(MediaFixtures::folder())});
        auto engine = EngineAssembly::inProcess(root / "cache", root / "models", EngineSpeech::standard());
        const std::string h264 = MediaFixtures::path("h264.mp4").string(), still = MediaFixtures::path("still.png").string();
        auto source = [](const std::string& file) {
            return R"({"path":")" + file + R"(","contentHash":")" + korvel::testing::sha256sum(file) + R"("})";
        };
        engine->call("asset.probe", JSONValue::parsing(R"({"path":")" + h264 + "\"}"));
        engine->call("asset.probe", JSONValue::parsing(R"({"path":")" + still + "\"}"));
        engine->call("asset.thumbnail", JSONValue::parsing(R"({"source":)" + source(still) + R"(,"atUs":0,"maxLongEdge":64,"outPath":")" +
                                                           (root / "thumb.jpg").string() + "\"}"));
        engine->call("analysis.run", JSONValue::parsing(R"({"assetId":"a","source":)" + source(h264) + R"(,"kind":"faces"})"));
        // x264 and the AAC encoder report at the information level as they close.
        const std::string plan =
            R"({"version":1,"canvas":{"format":"horizontal","width":320,"height":240,"fps":{"num":30,"den":1}},)"
            R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,"speed":1,)"
            R"("transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],)"
            R"("videoOverlays":[],"textItems":[],"colorStack":[],"background":null,"audioMix":{"tracks":[{"id":"v",)"
            R"("role":"voice","assetId":"a","generated":null,"srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,)"
            R"("outEndUs":1000000,"speed":1.0,"gain":[],"isolation":null}],"targetLufs":-16,"truePeakDb":-1},)"
            R"("timeMap":{"entries":[]},"durationUs":1000000})";
        const std::string mix = (root / "mix.wav").string();
        engine->call("audio.mix", JSONValue::parsing(R"({"outPath":")" + mix + R"(","plan":)" + plan +
                                                     R"(,"sources":{"a":)" + source(h264) + "}}"));
        engine->call("render.export", JSONValue::parsing(R"({"plan":)" + plan + R"(,"sources":{"a":)" + source(h264) +
                                                         R"(},"codec":"h264","videoBitrate":1000000,"audioPath":")" +
                                                         mix + R"(","outPath":")" + (root / "out.mp4").string() + R"("})"));
        engine->call("render.frame", JSONValue::parsing(R"({"plan":)" + plan + R"(,"sources":{"a":)" + source(h264) +
                                                        R"(},"variant":"after","atUs":400000,"maxLongEdge":320,)"
                                                        R"("outPath":")" + (root / "frame.png").string() + R"("})"));
        inheritable = watch.found();
        // With no readers ever opened, finding none later would prove nothing.
        if (OpenReaders::shared().size() == 0) return 9; // nothing to let go of
    }
    // Once the engine is gone no frame buffers, mapped bytes or readers may be left.
    if (FrameMemory::keptBuffers() != 0 || FrameMemory::mappedBytes() != 0 || OpenReaders::shared().size() != 0) {
        std::fprintf(stderr, "kept after the engine: %zu frame buffers, %zu bytes mapped, %zu readers\n",
                     FrameMemory::keptBuffers(), FrameMemory::mappedBytes(), OpenReaders::shared().size());
        return 8;
    }
    for (const std::string& file : inheritable) std::fprintf(stderr, "inheritable: %s\n", file.c_str());
    if (!inheritable.empty()) return 6;
    const int before = heard.load();
    av_log(nullptr, AV_LOG_ERROR, "the host's own line\n");
    // The host's own line must still reach its callback once, and the level stay as the host set
    // it.
    if (heard.load() != before + 1 || av_log_get_level() != AV_LOG_INFO) return 2;
    // No codec context may have logged at the info level or below through the host's handler.
    if (codecLines.load() != 0) return 7;
    if (vips_concurrency_get() != 3 || vips_cache_get_max() != 7) return 3;
    if (environ != table || variablesNow() != variables) return 4;
    // No telemetry folder under HOME and no debug log named for this process may have been made.
    if (fs::exists(home / ".cache/Microsoft") || fs::exists("/tmp/mat-debug-" + std::to_string(::getpid()) + ".log")) return 5;
    return 0;
}

} // namespace

TEST(InProcessEngineDeathTest, AHostKeepsItsLibrariesSettingsAndEnvironment) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const fs::path root = korvel::testing::freshFolder("host-state");
    // The check runs in a child that leaves at once with its code, skipping destructors and exit
    // handlers; the threadsafe style starts that child afresh, so the engine meets the libraries
    // first.
    EXPECT_EXIT(std::_Exit(hostKeepsItsState(root)), ::testing::ExitedWithCode(0), "");
}

namespace {

// Resident memory now, after the heap has given back what it can.
long residentKB() {
    ::malloc_trim(0);
    // VmRSS is given in kB; -1 when the line is missing.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A host that opens an engine, asks it for the picture models' analyses and
// a text measure, and closes it, over and over. Runs in a process of its own
// so that only these cycles shape its heap; 0 when the cycles level off.
int cyclesLevelOff(const fs::path& root) {
    const std::string h264 = MediaFixtures::path("h264.mp4").string();
    const std::string source = R"({"path":")" + h264 + R"(","contentHash":")" + korvel::testing::sha256sum(h264) + R"("})";
    const std::string measure =
        R"({"plan":{"version":1,"canvas":{"format":"horizontal","width":640,"height":360,"fps":{"num":30,"den":1}},)"
        R"("segments":[],"videoOverlays":[],"textItems":[{"id":"t","role":"caption","outStartUs":0,"outEndUs":1000000,)"
        R"("lines":[{"runs":[{"text":"Hello there","outStartUs":0,"outEndUs":1000000,"keyword":false}]}],)"
        R"("box":{"x":0.1,"y":0.7,"w":0.8,"h":0.2},"style":{"font":"inter","weight":700,"italic":false,"sizePct":6,)"
        R"("lineHeight":1.2,"letterSpacingEm":0,"color":"#ffffff","shadow":null},"activeWordHighlight":false}],)"
        R"("colorStack":[],"background":null,"audioMix":{"tracks":[],"targetLufs":-14,"truePeakDb":-1},)"
        R"("timeMap":{"entries":[]},"durationUs":1000000}})";
    const std::pair<const char*, std::string> requests[] = {
        {"analysis.run", R"({"assetId":"a","source":)" + source + R"(,"kind":"faces"})"},
        {"analysis.run", R"({"assetId":"a","source":)" + source + R"(,"kind":"text_regions"})"},
        {"render.measureText", measure},
    };
    // Twelve cycles, each with a fresh cache, so the analyses run again every time.
    constexpr int cycles = 12;
    std::vector<long> resident;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // A cache of its own each time, so the analyses run again.
        const fs::path cache = root / ("cache-" + std::to_string(cycle));
        {
            auto engine = EngineAssembly::inProcess(cache, root / "models", EngineSpeech::standard());
            for (const auto& [method, params] : requests) {
                try {
                    engine->call(method, JSONValue::parsing(params));
                } catch (const InProcessEngine::Failure& failure) {
                    std::fprintf(stderr, "%s failed: %s\n", method, failure.message.c_str());
                    return 1;
                }
            }
        }
        fs::remove_all(cache);
        // Measured after the engine is gone and its cache removed.
        resident.push_back(residentKB());
    }
    for (int cycle = 0; cycle < cycles; ++cycle)
        std::fprintf(stderr, "cycle %d: %ld MB resident\n", cycle + 1, resident[cycle] / 1024);
    // The first cycles load the libraries and fill the heaps the later ones
    // reuse. Models that left a share of themselves in the heaps each cycle
    // grew the process by some 9 MB a cycle, 106 MB by the twelfth.
    const long settled = resident[1];
    const long most = *std::max_element(resident.begin() + 2, resident.end());
    // No later cycle may stand more than 40 MB above that base.
    if (most - settled > 40 * 1024) return 2;
    auto mean = [&](int from) { return (resident[from] + resident[from + 1] + resident[from + 2]) / 3; };
    // mean(9) averages cycles 10 to 12 and mean(5) cycles 6 to 8; the last may stand at most 16 MB
    // above the middle.
    if (mean(cycles - 3) - mean(5) > 16 * 1024) return 3;
    return 0;
}

} // namespace

TEST(InProcessEngineDeathTest, OpeningAndClosingEnginesLevelsOff) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own allocator holds memory by its own rules";
#endif
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const fs::path root = korvel::testing::freshFolder("host-cycles");
    EXPECT_EXIT(std::_Exit(cyclesLevelOff(root)), ::testing::ExitedWithCode(0), "");
}
