// The engine process as the editor sees it: lines in, lines out, exit status.

#include "EngineProcess.hpp"
#include "tests/support/ProcStatus.hpp"
#include "tests/support/Shell.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <cstdlib>
#include <iterator>
#include <sys/wait.h>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::statusKB;

namespace {
// Each engine gets its own newly made cache folder under the given name, so no test finds answers,
// journals or partial files that another test left in a shared cache.
std::vector<std::string> cacheArgs(const std::string& name) {
    return {"--cache-dir", korvel::testing::freshFolder(name)};
}
} // namespace

// The hello answer must echo the contract version and list the capabilities as strings in sorted
// order, without engine.hello itself; closing input then has to end the engine with status 0.
TEST(EngineProcess, HandshakeListsCapabilitiesSorted) {
    EngineProcess engine(cacheArgs("hello"));
    // Contract 9 is the version this engine speaks, as the mismatch case in the next test shows,
    // so this handshake is accepted.
    engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
    // readLine rather than responseFor: the hello answer has to be the very first line the engine
    // writes, with nothing before it.
    auto line = engine.readLine();
    ASSERT_TRUE(line);
    auto answer = JSONValue::parsing(*line);
    const auto* result = answer.member("result");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result->member("contractVersion"), JSONValue(9));
    EXPECT_EQ(*result->member("engineVersion"), JSONValue("0.1.0"));
    EXPECT_EQ(*result->member("renderRevision"), JSONValue(1));
    const auto* capabilities = result->member("capabilities")->arrayPtr();
    ASSERT_TRUE(capabilities);
    std::vector<std::string> names;
    // Every capability is taken as a string; a non-string entry would make stringValue empty, and
    // dereferencing it would end the test.
    for (const auto& c : *capabilities) names.push_back(*c.stringValue());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "engine.hello"), 0);
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// Each refused line gets exactly one answer line, compared byte for byte. The member order (error,
// id, jsonrpc) and the exact wording of each message are therefore part of what is tested, not
// just the error codes.
TEST(EngineProcess, DirectAnswersCarryExactSentences) {
    struct Case {
        std::string line;
        std::string answer;
    };
    // Codes as JSON-RPC defines them: -32602 for a contractVersion that is not an integer, -32600
    // for the wrong contract, -32601 for an unknown method, and -32700 for anything that is not a
    // usable message. Only answers to lines that carry a readable id repeat that id. The 100,000
    // unclosed brackets check that deep nesting is reported as invalid JSON like any other bad
    // line.
    const Case cases[] = {
        {EngineProcess::request(2, "engine.hello", R"({"contractVersion":"9"})"),
         R"({"error":{"code":-32602,"message":"engine.hello needs contractVersion"},"id":2,"jsonrpc":"2.0"})"},
        {EngineProcess::request(3, "engine.hello", R"({"contractVersion":8})"),
         R"({"error":{"code":-32600,"message":"Main speaks contract 8, this engine speaks 9."},"id":3,"jsonrpc":"2.0"})"},
        {EngineProcess::request(4, "render.nothing", "{}"),
         R"({"error":{"code":-32601,"message":"render.nothing is not built yet."},"id":4,"jsonrpc":"2.0"})"},
        {"{", R"({"error":{"code":-32700,"message":"Not valid JSON"},"jsonrpc":"2.0"})"},
        {std::string(100'000, '['), R"({"error":{"code":-32700,"message":"Not valid JSON"},"jsonrpc":"2.0"})"},
        {"[1,2]", R"({"error":{"code":-32700,"message":"Not a JSON-RPC 2.0 message"},"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"x"})",
         R"({"error":{"code":-32700,"message":"A request needs an integer id, a method and params"},"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"$/cancel"})",
         R"({"error":{"code":-32700,"message":"A notification needs a method and params"},"jsonrpc":"2.0"})"},
    };
    // One engine serves every case. Each answer is read before the next line goes out, so an
    // answer that is missing or extra shows up in its own case, not in a later one.
    EngineProcess engine(cacheArgs("direct"));
    for (const auto& c : cases) {
        engine.sendLine(c.line);
        // Only the first 80 characters of the sent line are printed, which keeps the 100,000-byte
        // case readable in a failure message.
        EXPECT_EQ(engine.readLine(), c.answer) << c.line.substr(0, 80);
    }
    // Notifications get no answer; the next request proves the engine moved on.
    engine.sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":99}})");
    // A notification with an unknown method and null params is silent too, like the $/cancel for
    // an id that was never asked.
    engine.sendLine(R"({"jsonrpc":"2.0","method":"something","params":null})");
    // Params of null are accepted in a request; only the unknown method is refused.
    engine.sendLine(EngineProcess::request(6, "x.y", "null"));
    EXPECT_EQ(engine.readLine(), R"({"error":{"code":-32601,"message":"x.y is not built yet."},"id":6,"jsonrpc":"2.0"})");
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
    // None of these inputs makes the engine write anything to stderr.
    EXPECT_EQ(engine.stderrText(), "");
}

TEST(EngineProcess, EndOfInputExitsZeroAndDropsUnfinishedLine) {
    EngineProcess engine(cacheArgs("eof"));
    // Without a newline the request is never a complete message. Closing input must discard it, so
    // stdout ends with no line at all.
    engine.send(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})")); // no newline
    engine.closeInput();
    EXPECT_EQ(engine.readLine(), std::nullopt);
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_EQ(engine.stderrText(), "");
}

TEST(EngineProcess, LinesSplitAcrossWritesAndCarriageReturns) {
    EngineProcess engine(cacheArgs("split"));
    std::string line = EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})");
    // The request arrives in two writes cut mid-line. The second write also ends in CR LF and two
    // empty lines, so the engine has to join the pieces, drop the carriage return and skip the
    // blank lines.
    engine.send(line.substr(0, 10));
    engine.send(line.substr(10) + "\r\n\n\n");
    auto answer = engine.readJSON();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer->member("id"), JSONValue(1));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// An empty line is no message: nothing answers it (the in-process engine
// skips it too).
TEST(EngineProcess, EmptyLinesGetNoAnswer) {
    EngineProcess engine(cacheArgs("empty-lines"));
    engine.send("\n\n");
    engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
    auto answer = engine.readJSON();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer->member("id"), JSONValue(1));
    engine.closeInput();
    // After input closes, the end of output proves the two leading empty lines produced no second
    // answer.
    EXPECT_EQ(engine.readLine(), std::nullopt);
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_EQ(engine.stderrText(), "");
}

TEST(EngineProcess, UnwritableOutputEndsWithStatusOne) {
    // With the reading end of stdout closed, the parse-error answer that "{" provokes cannot be
    // written. The engine has to notice this and exit with status 1.
    EngineProcess engine(cacheArgs("closed"), {}, /*closeStdout=*/true);
    engine.sendLine("{");
    EXPECT_EQ(engine.wait(), 1);
    auto err = engine.stderrText();
    // rfind with position 0 is a starts-with check: the message must begin with the program's
    // name.
    EXPECT_EQ(err.rfind("korvel-engine: ", 0), 0u) << err;
    EXPECT_NE(err.find("could not write to standard output"), std::string::npos) << err;
}

// Started with its standard output closed, the engine must not write its
// answers into whatever file it opens next.
TEST(EngineProcess, AClosedStandardOutputIsNeverTakenByAFile) {
    namespace fs = std::filesystem;
    // The engine is started through the shell here rather than through EngineProcess, so that
    // ">&-" closes descriptor 1 before the engine starts. Under POSIX the lowest free descriptor
    // goes to the next file opened.
    const fs::path cache = korvel::testing::freshFolder("closed-descriptor");
    // stderr goes to a file beside the cache folder, not inside it, so the scan of the cache below
    // does not read it.
    const fs::path err = cache.parent_path() / "closed-descriptor.err";
    const std::string hello = EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})");
    const std::string command = "printf '%s\\n' '" + hello + "' | '" KORVEL_ENGINE_PATH "' --cache-dir '" +
                                cache.string() + "' >&- 2>'" + err.string() + "'";
    // std::system returns a wait status: WIFEXITED confirms a normal exit before WEXITSTATUS is
    // read.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("could not write to standard output"), std::string::npos) << text;
    // The hello answer contains "contractVersion". Finding it in any cache file would mean the
    // answer was written through a descriptor 1 that a cache file had taken.
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path());
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("contractVersion"), std::string::npos) << entry.path();
    }
}

TEST(EngineProcess, StartupSweepsLeftoversOfDeadProcesses) {
    namespace fs = std::filesystem;
    auto cache = korvel::testing::freshFolder("sweep");
    auto out = korvel::testing::freshFolder("sweep-out");
    // The same UUID names both the partial folder and its journal entry; that link is what lets
    // the engine tie the two together.
    const std::string uuid = "0F3C2C1E-6B7A-4B8E-9C55-3D2A1B0C9E8F";
    fs::path partial = fs::path(out) / ("clip.mp4.korvel-partial-" + uuid);
    fs::create_directories(partial);
    std::ofstream(partial / "clip.mp4") << "half";
    fs::create_directories(fs::path(cache) / "journal");
    // A pid far above pid_max belongs to no process.
    std::ofstream(fs::path(cache) / "journal" / (uuid + ".json"))
        << R"({"path":")" << partial.string() << R"(","pid":2147483600})";

    // Input closes without any request, so the sweep has to happen at startup for both paths to be
    // gone by exit.
    EngineProcess engine({"--cache-dir", cache});
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(fs::path(cache) / "journal" / (uuid + ".json")));
}

// A line of 16 MB (eight million zeros) costs the engine a small multiple of
// its size, and the requests around it are answered.
TEST(EngineProcess, HugeLineCostsASmallMultipleOfItsSize) {
    EngineProcess engine(cacheArgs("huge"));
    engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
    ASSERT_TRUE(engine.responseFor(1));
    // The baseline resident size is read after the first answer, so startup memory is not counted
    // against the huge line.
    const int64_t before = statusKB(engine.pid(), "VmRSS");
    std::string zeros;
    // The eight million zeros are written as "0,0,...", which is 15,999,999 bytes. Reserving twice
    // the count keeps the test's own string from growing step by step.
    constexpr size_t count = 8'000'000;
    zeros.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) zeros += i ? ",0" : "0";
    // test.huge is not a built method, so the engine reads the whole line and then refuses it.
    // Request 3 follows at once to show the engine keeps serving afterwards.
    engine.sendLine(EngineProcess::request(2, "test.huge", "[" + zeros + "]"));
    engine.sendLine(EngineProcess::request(3, "engine.hello", R"({"contractVersion":9})"));
    auto huge = engine.responseFor(2);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->member("error")->member("message")->stringValue(), "test.huge is not built yet.");
    ASSERT_TRUE(engine.responseFor(3));
    const int64_t peak = statusKB(engine.pid(), "VmHWM");
    // lineKB is 15,999,999 / 1024 = 15,624, so the peak may rise by at most 14 × 15,624 = 218,736
    // kB over the baseline.
    const int64_t lineKB = static_cast<int64_t>(zeros.size() / 1024);
    EXPECT_LT(peak - before, 14 * lineKB) << "peak " << peak << " kB over " << before << " kB for a line of " << lineKB << " kB";
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// Requests cancelled by the end of input leave their shared hashes running on
// pool threads; the process must end under them, not run the libraries' exit
// handlers beneath them (that crashed in OpenSSL about one start in three).
TEST(EngineProcess, EndOfInputWhileHashesStillRunExitsCleanly) {
    namespace fs = std::filesystem;
    const fs::path folder = korvel::testing::freshFolder("hashes-at-exit");
    constexpr int files = 60;
    std::string lines;
    for (int i = 1; i <= files; ++i) {
        const fs::path file = folder / ("f" + std::to_string(i) + ".bin");
        // Sixty files of 1 MiB, each filled with its own byte value, so each file's contents
        // differ.
        std::ofstream(file, std::ios::binary) << std::string(1 << 20, static_cast<char>(i));
        lines += EngineProcess::request(i, "analysis.run",
                                        R"({"assetId":"a","kind":"silences","source":{"path":")" + file.string() +
                                            R"(","contentHash":")" + std::string(64, '0') + R"("}})") +
                 "\n";
    }
    // Sixteen starts over a single shared cache folder: at the stated failure rate of one start in
    // three, a run of 16 passes by chance with a probability of (2/3)^16, about 0.0015.
    for (int run = 0; run < 16; ++run) {
        EngineProcess engine({"--cache-dir", (folder / "cache").string()});
        // All 60 requests go out in one write, and input closes at once. End of input therefore
        // arrives while the analyses are still queued or running.
        engine.send(lines);
        engine.closeInput();
        ASSERT_EQ(engine.wait(), 0) << "start " << run << ": " << engine.stderrText();
    }
}

// Process monitors and pkill know the engine by its name, which starting it
// again through /proc/self/exe would make "exe".
TEST(EngineProcess, TheProcessIsNamedAfterItsProgram) {
    EngineProcess engine(cacheArgs("name"));
    engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
    // Waiting for the answer makes sure the process is already the running engine before its name
    // is read.
    ASSERT_TRUE(engine.readLine());
    // /proc/<pid>/comm holds the kernel's name for the process; "korvel-engine" is 13 characters,
    // within the 15 that comm keeps.
    std::ifstream comm("/proc/" + std::to_string(engine.pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "korvel-engine");
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// An engine installed without its picture models says which model is
// missing and where it looked, for faces and mattes alike.
TEST(EngineProcess, AMissingPictureModelIsNamedWithWhereItWasLookedFor) {
    namespace fs = std::filesystem;
    // weakly_canonical resolves the folder, so the paths built into the expected message are in
    // resolved form.
    const fs::path folder = fs::weakly_canonical(korvel::testing::freshFolder("models-missing"));
    // The copied program sits in a bin folder with no vision-models beside it and no share folder
    // above it, so every model lookup fails.
    const fs::path bin = folder / "bin", program = bin / "korvel-engine", movie = folder / "clip.mp4";
    fs::create_directories(bin);
    fs::copy_file(KORVEL_ENGINE_PATH, program);
    // ffmpeg makes a half-second 320x240 clip at 10 fps, which is five frames, enough for a
    // picture model to be asked for.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=10:duration=0.5 "
                           "-pix_fmt yuv420p '" + movie.string() + "'").c_str()),
              0);
    // The sh -c script gets the copy's path as $0. shift drops the next argument, and exec
    // replaces the shell with the copy, keeping the remaining arguments.
    EngineProcess engine({"--cache-dir", (folder / "cache").string()}, {}, false,
                         {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", program.string()});
    const std::string source =
        R"("source":{"path":")" + movie.string() + R"(","contentHash":")" + korvel::testing::sha256sum(movie) + R"("})";
    // The message has to name two places: share/korvel-engine/vision-models beside the bin folder,
    // and vision-models inside bin, joined by " and ".
    const std::string places = (folder / "share" / "korvel-engine" / "vision-models").string() + " and " +
                               (bin / "vision-models").string();
    // A faces analysis and a foreground matte each need a different model file, and each must be
    // named in its own error.
    const struct {
        std::string method, params;
        const char* model;
    } asked[] = {{"analysis.run", R"({"assetId":"a",)" + source + R"(,"kind":"faces"})", "face_detection_full_range.onnx"},
                 {"matte.build",
                  R"({"assetId":"a",)" + source + R"(,"method":"foreground","longEdge":64,"outPath":")" +
                      (folder / "m.mov").string() + "\"}",
                  "selfie_segmentation.onnx"}};
    int64_t id = 0;
    for (const auto& a : asked) {
        engine.sendLine(EngineProcess::request(++id, a.method, a.params));
        const auto answer = engine.responseFor(id, nullptr, std::chrono::seconds(120));
        ASSERT_TRUE(answer);
        const JSONValue* error = answer->member("error");
        ASSERT_TRUE(error) << answer->canonical();
        // -32603 is the JSON-RPC internal-error code.
        EXPECT_EQ(error->member("code")->intValue(), std::optional<int64_t>(-32603));
        EXPECT_EQ(*error->member("message")->stringPtr(),
                  std::string("The picture model ") + a.model + " is missing: it was looked for in " + places + ".");
    }
    // A matte that fails for lack of a model must leave no output file behind.
    EXPECT_FALSE(fs::exists(folder / "m.mov"));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// A package upgrade replaces the program while the editor keeps the engine
// running; the picture models beside it must still be found.
TEST(EngineProcess, AProgramReplacedWhileItRunsStillFindsItsModels) {
    namespace fs = std::filesystem;
    const fs::path folder = korvel::testing::freshFolder("replaced-program");
    const fs::path bin = folder / "bin", program = bin / "korvel-engine", movie = folder / "clip.mp4";
    fs::create_directories(bin);
    fs::copy_file(KORVEL_ENGINE_PATH, program);
    // The symlink gives the copy the build's real models beside it, so only the replacement can
    // make the lookup fail.
    fs::create_directory_symlink(fs::path(KORVEL_ENGINE_PATH).parent_path() / "vision-models", bin / "vision-models");
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=10:duration=0.5 "
                           "-pix_fmt yuv420p '" + movie.string() + "'").c_str()),
              0);
    // The launcher's shell gives way to the copy, with the engine's arguments.
    EngineProcess engine({"--cache-dir", (folder / "cache").string()}, {}, false,
                         {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", program.string()});
    engine.sendLine(EngineProcess::request(1, "engine.hello", R"({"contractVersion":9})"));
    ASSERT_TRUE(engine.responseFor(1));
    // Copying to a new name and then renaming it over the program replaces the file at that path
    // while the engine keeps running. The running process's own file is no longer the one at that
    // path, yet the models must still be found.
    fs::copy_file(KORVEL_ENGINE_PATH, bin / "korvel-engine.new");
    fs::rename(bin / "korvel-engine.new", program);
    engine.sendLine(EngineProcess::request(2, "analysis.run",
                                           R"({"assetId":"a","source":{"path":")" + movie.string() + R"(","contentHash":")" +
                                               korvel::testing::sha256sum(movie) + R"("},"kind":"faces"})"));
    const auto answer = engine.responseFor(2, nullptr, std::chrono::seconds(120));
    ASSERT_TRUE(answer);
    // A result member, not an error, shows the faces model loaded after the replacement.
    EXPECT_TRUE(answer->member("result")) << answer->canonical();
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// ONNX Runtime starts its telemetry as the first model loads unless its
// variable says no; the process decides it at its entry, before any thread.
// A user's own "0" stays, and shows that the same run leaves the files
// when nothing turns it off.
TEST(EngineProcess, TheModelRuntimeKeepsItsTelemetryOff) {
    namespace fs = std::filesystem;
    const fs::path folder = korvel::testing::freshFolder("runtime-telemetry");
    const fs::path movie = folder / "clip.mp4";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=10:duration=0.5 "
                           "-pix_fmt yuv420p '" + movie.string() + "'").c_str()),
              0);
    const struct {
        const char* label;
        std::vector<std::string> variable;
        bool telemetry;
    } runs[] = {{"the user's own 0", {"ORT_DISABLE_TELEMETRY=0"}, true}, {"nothing set", {}, false}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.label);
        // Each run gets its own HOME, so files from the first run cannot satisfy or fail the
        // second.
        const fs::path home = folder / (run.telemetry ? "home-on" : "home");
        fs::create_directories(home);
        // Nothing else that would turn it off: no variable of its own, no sign of a build machine.
        std::vector<std::string> launcher{"/usr/bin/env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin"};
        launcher.insert(launcher.end(), run.variable.begin(), run.variable.end());
        EngineProcess engine({"--cache-dir", (home / "cache").string()}, {}, false, launcher);
        engine.sendLine(EngineProcess::request(1, "analysis.run",
                                               R"({"assetId":"a","source":{"path":")" + movie.string() +
                                                   R"(","contentHash":")" + korvel::testing::sha256sum(movie) +
                                                   R"("},"kind":"faces"})"));
        const auto answer = engine.responseFor(1, nullptr, std::chrono::seconds(120));
        ASSERT_TRUE(answer) << engine.stderrText();
        EXPECT_TRUE(answer->member("result")) << answer->canonical();
        // The path includes the pid, so it is built before the process ends. It is expected only
        // in the run where telemetry is on, and it is removed afterwards so it does not linger in
        // /tmp.
        const std::string debugLog = "/tmp/mat-debug-" + std::to_string(engine.pid()) + ".log";
        engine.closeInput();
        EXPECT_EQ(engine.wait(), 0) << engine.stderrText();
        // The telemetry files are looked for under the run's own HOME, in its .cache folder.
        EXPECT_EQ(fs::exists(home / ".cache" / "Microsoft"), run.telemetry);
        EXPECT_EQ(fs::exists(debugLog), run.telemetry);
        fs::remove(debugLog);
    }
}
