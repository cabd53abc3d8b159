// The in-process engine on media made here: render.live opened for a
// ten-minute plan, a frame pulled from the live video against render.frame
// of the same frame and size (both in this process, both decoding from the
// frame's sync sample), and 10,000 small calls through the in-memory carrier
// against the same calls over pipes to a child engine.
// Usage: bench_live [engine binary] [work folder]
#include "EngineChild.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "Core/Protocol/RPC.hpp"
#include "korvel-engine/EngineAssembly.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace korvel;

namespace {

// Returns the elapsed time in seconds as a double, fractions kept. Callers multiply by 1e3 for
// milliseconds or by 1e6 for microseconds.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Reads the first three whitespace-separated fields of /proc/loadavg, which are the 1, 5 and 15
// minute averages. If the file cannot be read, the three strings stay empty and the result is just
// two spaces.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Takes the vector by value so the sort leaves the caller's order alone. It needs at least one
// value. With an even count it returns the upper middle value, with no averaging: for four values
// index 2, the third smallest. With 7 opens it picks index 3; with 5 frames, index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The engine as a child with pipes, asked one line at a time.
class Child {
public:
    // Starts the engine binary with its own --cache-dir and wraps the two pipe descriptors in
    // stdio streams. child.in carries requests to the engine and child.out carries its answers
    // back.
    Child(const std::string& binary, const fs::path& cache) {
        const bench::EngineChild child = bench::EngineChild::start(binary, {"--cache-dir", cache.string()});
        pid_ = child.pid;
        to_ = fdopen(child.in, "w");
        from_ = fdopen(child.out, "r");
    }
    // The request stream is closed first so the child sees end of input before waitpid blocks for
    // it. The answer stream is closed only after the child has been reaped.
    ~Child() {
        fclose(to_);
        waitpid(pid_, nullptr, 0);
        fclose(from_);
    }
    // Writes one request line and flushes it so the child sees it at once, then blocks until
    // exactly one answer line arrives. The answer is thrown away, so only the round trip counts.
    // End of stream or a read error ends the whole program with status 1. getline allocates the
    // buffer, which is freed after each answer.
    void ask(const std::string& line) {
        std::fputs(line.c_str(), to_);
        std::fputc('\n', to_);
        std::fflush(to_);
        char* answer = nullptr;
        size_t cap = 0;
        if (getline(&answer, &cap, from_) <= 0) std::exit(1);
        free(answer);
    }

private:
    // The pid is kept only for waitpid. The two streams own the pipe descriptors from construction
    // on.
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Builds a plan with one segment of asset "a" covering durationUs in both source and output at
// speed 1, on a 640x360, 30 fps canvas with one look in the colour stack. All times are
// microseconds, so 600'000'000 is the full 600 s movie.
std::string plan(int64_t durationUs) {
    return R"({"version":1,"canvas":{"format":"horizontal","width":640,"height":360,"fps":{"num":30,"den":1}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":)" +
           std::to_string(durationUs) + R"(,"outStartUs":0,"outEndUs":)" + std::to_string(durationUs) +
           R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],"videoOverlays":[],"textItems":[],"colorStack":[{"kind":"look","look":"warm_cinema","strength":1.0}],"background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
           std::to_string(durationUs) + "}";
}

} // namespace

int main(int argc, char** argv) {
    // This program is the engine's own: the libraries log as in korvel-engine.
    korvel::Stderr::ownProcess();
    korvel::Stderr::routeLibraryLogs();
    // The work folder defaults to a fixed name under the temp directory. The generated movie
    // therefore survives between runs, and later runs skip ffmpeg.
    std::string binary = argc > 1 ? argv[1] : KORVEL_ENGINE_PATH;
    fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "korvel-bench-live";
    fs::create_directories(work);
    fs::path movie = work / "ten-minutes.mp4";
    // The movie is made only when it is missing. -g 60 caps the gap between sync samples at 60
    // frames (2 s at 30 fps), so frame 12345 decodes forward from frame 12300 or later.
    if (!fs::exists(movie)) {
        std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=600 "
                           "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 60 -color_primaries bt709 "
                           "-color_trc bt709 -colorspace bt709 '" + movie.string() + "'";
        if (std::system(make.c_str()) != 0) return 1;
    }
    // Maps the asset id "a" used by the plan to the movie path and its SHA-256 digest.
    const std::string sources =
        R"({"a":{"path":")" + movie.string() + R"(","contentHash":")" + FileDigest::sha256(movie) + R"("}})";
    const std::string livePlan = plan(600'000'000);
    auto engine = EngineAssembly::inProcess(work / "cache", work / "models", EngineSpeech::standard());
    JSONValue params = JSONValue::parsing(R"({"plan":)" + livePlan + R"(,"sources":)" + sources + "}");

    std::vector<double> opens;
    std::string name;
    // Opens the same plan seven times. The first time is printed on its own and also counts in the
    // median. The id from the last answer is the one handed to liveVideo.
    for (int i = 0; i < 7; ++i) {
        auto t0 = Clock::now();
        JSONValue answer = engine->call("render.live", params);
        opens.push_back(since(t0));
        name = *answer.member("id")->stringValue();
    }
    std::printf("render.live open of a 10-minute plan, in process (the answer, no frame drawn): first %.1f ms, "
                "then %.1f ms median of 7\n", opens[0] * 1e3, median(opens) * 1e3);

    auto video = engine->liveVideo(name);
    if (!video) return 1;
    std::printf("one 640x360 frame with a look, in process, same frame and size, each decoded from its sync sample: "
                "live pull against render.frame; load average %s\n", loadAverage().c_str());
    // These are frame indices at 30 fps, and 18000 frames is the 600 s movie. The set covers the
    // middle, its neighbour, an odd frame, one near the start and the last frame.
    const int64_t frames[] = {9000, 9001, 12345, 300, 17999};
    std::vector<double> pulls, renders;
    fs::path out = work / "frame.png";
    for (int64_t f : frames) {
        // Each side decodes from the frame's sync sample: an untimed pull
        // far away first, so neither finds the other's frame still decoded
        // in the kept reader.
        const int64_t away = (f + 9000) % 18000;
        // The far frame is half the movie away, wrapped at the end: 9000 goes to 0, 300 to 9300,
        // and 17999 to 8999.
        video->frame(away);
        auto t0 = Clock::now();
        Picture picture = video->frame(f);
        pulls.push_back(since(t0));
        // atUs uses integer division: frame 12345 gives 12345 * 1'000'000 / 30 = 411500000 µs.
        // maxLongEdge 640 matches the canvas, so both sides produce the same size.
        JSONValue frameParams = JSONValue::parsing(R"({"plan":)" + livePlan + R"(,"sources":)" + sources +
                                                   R"(,"variant":"after","atUs":)" + std::to_string(f * 1'000'000 / 30) +
                                                   R"(,"maxLongEdge":640,"outPath":")" + out.string() + "\"}");
        // The far pull is repeated so that render.frame's timing also starts right after an
        // untimed far pull, the same step the live pull had before it.
        video->frame(away);
        t0 = Clock::now();
        engine->call("render.frame", frameParams);
        renders.push_back(since(t0));
    }
    double pull = median(pulls), render = median(renders);
    // A ratio below 1 means the live pull was faster than render.frame.
    std::printf("  live frame %.1f ms, render.frame %.1f ms (it also writes the PNG): %.2fx\n", pull * 1e3,
                render * 1e3, pull / render);

    const int calls = 10000;
    const std::string hello = R"({"contractVersion":)" + std::to_string(RPC::contractVersion) + "}";
    std::printf("%d engine.hello round trips, one at a time: in-memory carrier against pipes to a child engine\n", calls);
    JSONValue helloParams = JSONValue::parsing(hello);
    auto t0 = Clock::now();
    // The in-process loop reuses one parsed params object. The pipe loop builds a fresh JSON-RPC
    // line per call with ids 1 to 10000, so building that text is counted on the pipe side only.
    for (int i = 0; i < calls; ++i) engine->call("engine.hello", helloParams);
    double inProcess = since(t0);
    // The child is started before t0 is taken, so spawning it stays out of the pipe timing.
    Child child(binary, work / "child-cache");
    t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
        child.ask(R"({"id":)" + std::to_string(i + 1) + R"(,"jsonrpc":"2.0","method":"engine.hello","params":)" + hello +
                  "}");
    double piped = since(t0);
    // The last figure is piped time divided by in-process time.
    std::printf("  in process %.1f ms (%.1f us a call), over pipes %.1f ms (%.1f us a call): %.1fx faster\n",
                inProcess * 1e3, inProcess * 1e6 / calls, piped * 1e3, piped * 1e6 / calls, piped / inProcess);
    return 0;
}
