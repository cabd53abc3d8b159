// A scrubbing render.frame and one caption's render.textLayout through the
// real engine over its pipes, in plans of 1 and 1,000 and 10,000 cuts with
// as many captions, beside the floor every request pays: the JSON reader
// alone (ours, nlohmann's DOM and Python's json.loads) reading the same
// line. Each request is timed from its first byte sent to its answer, and
// the engine's processor time (all threads) is averaged per request. The
// frame is drawn small (480 px) from a 320x180 clip made here, so
// what grows with the plan is the plan's own cost.
// With --before, a second engine (an earlier build) answers the same
// requests, taking turns with this one, so both see the same load.
// Usage: bench_plan_requests [--rounds N] [--load N] [--before PATH]
#include "BackgroundLoad.hpp"
#include "Rounds.hpp"
#include "tests/blackbox/EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 360,000 µs makes each cut 0.36 s. clipUs must match the 4 s clip that main has ffmpeg make,
// because segment() keeps every source range inside it.
constexpr int64_t cutUs = 360000;
constexpr int64_t clipUs = 4000000;

// Wraps an initializer list of key and value pairs into an object JSONValue, so the nested plan
// literals below read like JSON.
JSONValue object(std::initializer_list<std::pair<const std::string, JSONValue>> members) {
    return JSONValue(JSONValue::Object(members));
}

// Segment i fills output [i·cutUs, (i+1)·cutUs). Its source start cycles modulo 3,640,000 µs
// (clipUs − cutUs), so the source end never passes 4 s. For i = 25: 4,250,000 mod 3,640,000 =
// 610,000, so the source range is 610,000 to 970,000. The two keyframes sit at the cut's start and
// its middle, moving the centre x from 0.45 to 0.5 and the scale from 1.0 to 1.1. Only every fifth
// segment (i % 5 == 0) has a 100 ms smooth transition; the rest carry null.
JSONValue segment(int i) {
    const int64_t out = int64_t{i} * cutUs;
    const int64_t src = (int64_t{i} * 170000) % (clipUs - cutUs);
    JSONValue::Array keyframes;
    for (int k = 0; k < 2; ++k) {
        keyframes.push_back(object({{"outUs", out + k * cutUs / 2},
                                    {"center", object({{"x", 0.45 + 0.05 * k}, {"y", 0.5}})},
                                    {"scale", 1.0 + 0.1 * k}}));
    }
    return object({{"assetId", "a"},
                   {"srcStartUs", src},
                   {"srcEndUs", src + cutUs},
                   {"outStartUs", out},
                   {"outEndUs", out + cutUs},
                   {"speed", 1.0},
                   {"transform", object({{"keyframes", JSONValue(std::move(keyframes))}})},
                   {"transitionIn", i % 5 == 0 ? object({{"style", "smooth"}, {"durationUs", 100000}}) : JSONValue()}});
}

// Caption i spans exactly segment i's output interval. Its two lines of three runs tile it in
// 60,000 µs steps, indexed l·3 + r. For i = 1, l = 1, r = 2: at = 360,000 + 5·60,000 = 660,000,
// and the run ends at 720,000, the caption's end. Only the middle run of each line is a keyword.
JSONValue caption(int i) {
    const int64_t start = int64_t{i} * cutUs;
    JSONValue::Array lines;
    for (int l = 0; l < 2; ++l) {
        JSONValue::Array runs;
        for (int r = 0; r < 3; ++r) {
            const int64_t at = start + (l * 3 + r) * (cutUs / 6);
            runs.push_back(object({{"text", "word" + std::to_string(r)},
                                   {"outStartUs", at},
                                   {"outEndUs", at + cutUs / 6},
                                   {"keyword", r == 1},
                                   {"enterUs", at}}));
        }
        lines.push_back(object({{"runs", JSONValue(std::move(runs))}}));
    }
    return object({{"id", "text-" + std::to_string(i)},
                   {"role", "caption"},
                   {"outStartUs", start},
                   {"outEndUs", start + cutUs},
                   {"lines", JSONValue(std::move(lines))},
                   {"box", object({{"x", 0.08}, {"y", 0.62}, {"w", 0.84}, {"h", 0.2}})},
                   {"style", object({{"font", "inter"},
                                     {"weight", 700},
                                     {"italic", false},
                                     {"sizePct", 6},
                                     {"lineHeight", 1.2},
                                     {"letterSpacingEm", 0},
                                     {"color", "#ffffff"},
                                     {"shadow", JSONValue()}})},
                   {"activeWordHighlight", true},
                   {"entrance", "pop"}});
}

// There are as many captions as cuts, so the duration is cuts·cutUs. At 10,000 cuts that is
// 3,600,000,000 µs, one hour. Both the entrance and its fade share one easing curve. Overlays,
// colour stack, audio tracks and time map stay empty, so the size grows only with segments and
// captions.
JSONValue plan(int cuts) {
    JSONValue::Array segments, captions;
    for (int i = 0; i < cuts; ++i) segments.push_back(segment(i));
    for (int i = 0; i < cuts; ++i) captions.push_back(caption(i));
    JSONValue easing = object({{"x1", 0.2}, {"y1", 0.9}, {"x2", 0.3}, {"y2", 1.2}});
    return object({
        {"version", 1},
        {"canvas", object({{"format", "vertical"}, {"width", 1080}, {"height", 1920},
                           {"fps", object({{"num", 30}, {"den", 1}})}})},
        {"segments", JSONValue(std::move(segments))},
        {"videoOverlays", JSONValue(JSONValue::Array{})},
        {"textItems", JSONValue(std::move(captions))},
        {"colorStack", JSONValue(JSONValue::Array{})},
        {"background", JSONValue()},
        {"audioMix", object({{"tracks", JSONValue(JSONValue::Array{})}, {"targetLufs", -14}, {"truePeakDb", -1}})},
        {"timeMap", object({{"entries", JSONValue(JSONValue::Array{})}})},
        {"durationUs", int64_t{cuts} * cutUs},
        {"textEntrances", object({{"pop", object({{"durationUs", 100000},
                                                  {"easing", easing},
                                                  {"from", object({{"opacity", 0}, {"shiftYShare", 0.3},
                                                                   {"scale", 0.8}, {"blurPct", 0}})},
                                                  {"fade", object({{"durationUs", 100000}, {"easing", easing}})}})}})},
    });
}

// Takes the first three fields of /proc/loadavg (1, 5 and 15 minute averages). If the file cannot
// be read, they stay empty and the result is just two spaces.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Exits with status 1 straight away, leaving the engines and the temporary folder as they are.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "plan_requests: %s\n", what.c_str());
    std::exit(1);
}

// Processor time the engine has used so far, all its threads.
double cpuMs(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself hold spaces or ')'. Reading from the
    // last ')' plus two characters (skipping ") ") makes the first token field 3, the state. The
    // loop counts on from there and adds fields 14 and 15. Clock ticks become ms through
    // _SC_CLK_TCK: 250 ticks at 100 per second give 2,500 ms.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field); // utime, stime
    return ticks * 1000 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One request's time from its first byte sent to its answer read.
double askMs(EngineProcess& engine, int64_t id, const std::string& method, const std::string& params) {
    // The request line is built before t0, so the cost of joining a multi-megabyte plan into the
    // line is not counted.
    const std::string line = EngineProcess::request(id, method, params);
    const auto t0 = Clock::now();
    engine.sendLine(line);
    // Any answer without a "result" member, such as an error, or no answer within 120 s, ends the
    // run. Only successful requests are ever timed.
    auto answer = engine.responseFor(id, nullptr, std::chrono::seconds(120));
    const double ms = msSince(t0);
    if (!answer || !answer->member("result")) die(method + " failed: " + (answer ? answer->canonical() : "no answer"));
    return ms;
}

// The body's result is kept in `kept` until after the time is taken. The parse cannot be
// discarded, and destroying the parsed tree falls outside the measurement.
template <class F> double medianMs(int rounds, F&& body) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        auto kept = body();
        times.push_back(msSince(t0));
    }
    return bench::median(times);
}

// The line goes through a file named by this process's id rather than the command line. Python
// times json.loads `rounds` times and prints the sorted middle entry in ms (the upper one for an
// even count). If popen fails or nothing numeric comes back, the result is -1.
double pythonMs(const std::string& text, int rounds) {
    const std::string file = "/tmp/korvel-bench-requests-" + std::to_string(::getpid()) + ".json";
    std::ofstream(file, std::ios::binary) << text;
    const std::string command = "python3 -c 'import json,sys,time\nt=open(sys.argv[1]).read()\nm=[]\nfor _ in range(" +
                                std::to_string(rounds) +
                                "):\n s=time.perf_counter(); json.loads(t); m.append(time.perf_counter()-s)\n"
                                "m.sort()\nprint(m[len(m)//2]*1000)' " + file;
    double ms = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1;
        ::pclose(pipe);
    }
    std::remove(file.c_str());
    return ms;
}

// Takes `--before PATH` out of argv.
std::optional<std::string> takeBefore(int& argc, char** argv) {
    // Compacts argv in place. A trailing "--before" with no path after it is kept as an ordinary
    // argument. Writing nullptr at argv[argc] keeps the list terminated as main received it.
    std::optional<std::string> path;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--before" && i + 1 < argc) {
            path = argv[++i];
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return path;
}

// Each side collects five frame times and one layout time per round. The CPU totals add up over
// all rounds and are divided into per-request averages only when printed.
struct Side {
    std::string name;
    std::unique_ptr<EngineProcess> engine;
    std::vector<double> frames, layouts;
    double frameCpu = 0, layoutCpu = 0;
};

} // namespace

int main(int argc, char** argv) {
    bench::BackgroundLoad load(argc, argv);
    const int rounds = bench::roundsFrom(argc, argv, 5);
    const std::optional<std::string> before = takeBefore(argc, argv);
    const fs::path folder = fs::temp_directory_path() / ("korvel-bench-requests-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path clip = folder / "clip.mp4";
    // The clip is 320x180 at 30 fps for 4 s, matching clipUs, with a key frame every 30 frames.
    if (!korvel::testing::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=30:duration=4 "
                                     "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 '" +
                                     clip.string() + "'")) {
        die("ffmpeg could not make the clip");
    }
    // Asset "a" is the id every segment names. Its content hash is the clip's SHA-256, sent with
    // every frame request.
    const std::string sources =
        R"({"a":{"path":")" + clip.string() + R"(","contentHash":")" + korvel::testing::sha256sum(clip) + R"("}})";
    std::vector<Side> sides;
    // Each side gets its own cache folder, so neither engine can find work the other has already
    // cached.
    sides.push_back({"this build", std::make_unique<EngineProcess>(std::vector<std::string>{"--cache-dir", (folder / "cache").string()}), {}, {}});
    if (before) {
        // The launcher runs the earlier build in place of this one, with the same arguments.
        sides.push_back({"before", std::make_unique<EngineProcess>(
                                       std::vector<std::string>{"--cache-dir", (folder / "cache-before").string()},
                                       std::vector<std::string>{}, false,
                                       std::vector<std::string>{"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", *before}),
                         {}, {}});
    }

    std::printf("plan_requests: render.frame (480 px, after, 5 instants scrubbed) and render.textLayout (one id) "
                "through korvel-engine's pipes, each request's time from its first byte sent to its answer, median of "
                "%d rounds%s; the floor is the JSON reader alone on the same line (in this process; python3 in its "
                "own). Load average %s at the start, %s, %u cores.\n",
                rounds, before ? ", this build and the one before taking turns" : "", loadAverage().c_str(),
                load.described().c_str(), std::thread::hardware_concurrency());
    std::printf("%-7s %-9s %-11s %6s %9s %9s %10s %10s %13s %12s %10s\n", "cuts", "captions", "engine", "MB",
                "frame ms", "(cpu ms)", "layout ms", "(cpu ms)", "JSONValue ms", "nlohmann ms", "python ms");
    // One id counter serves both engines and every request, so ids never repeat within a process.
    int64_t id = 1;
    // Fonts, decoders and pools are made on first use: not counted.
    const std::string small = plan(1).canonical();
    for (auto& side : sides) {
        askMs(*side.engine, id++, "render.frame",
              R"({"plan":)" + small + R"(,"sources":)" + sources + R"(,"variant":"after","atUs":0,"maxLongEdge":480,"outPath":")" +
                  (folder / "warm.png").string() + "\"}");
        askMs(*side.engine, id++, "render.textLayout", R"({"plan":)" + small + R"(,"ids":["text-0"]})");
    }
    for (int cuts : {1, 1000, 10000}) {
        const std::string planText = plan(cuts).canonical();
        const int64_t durationUs = int64_t{cuts} * cutUs;
        // The middle caption is asked for: text-500 at 1,000 cuts, and text-0 at 1 cut.
        const std::string ids = R"(["text-)" + std::to_string(cuts / 2) + R"("])";
        for (auto& side : sides) side.frames.clear(), side.layouts.clear(), side.frameCpu = side.layoutCpu = 0;
        // Within each round the sides take turns, so drift in machine load falls on both rather
        // than on whichever ran second.
        for (int r = 0; r < rounds; ++r) {
            for (auto& side : sides) {
                const int pid = side.engine->pid();
                double cpu0 = cpuMs(pid);
                for (int k = 0; k < 5; ++k) {
                    // The five instants sit at 10, 30, 50, 70 and 90 % of the plan. At 1,000 cuts
                    // (360 s) they are 36 s, 108 s, 180 s, 252 s and 324 s. The output files are
                    // overwritten every round.
                    const int64_t atUs = durationUs * (2 * k + 1) / 10;
                    const fs::path out = folder / ("frame-" + std::to_string(k) + ".png");
                    side.frames.push_back(askMs(*side.engine, id++, "render.frame",
                                                R"({"plan":)" + planText + R"(,"sources":)" + sources +
                                                    R"(,"variant":"after","atUs":)" + std::to_string(atUs) +
                                                    R"(,"maxLongEdge":480,"outPath":")" + out.string() + "\"}"));
                }
                // cpu1 splits the engine's ticks: before it they belong to the frames, after it to
                // the single layout request.
                double cpu1 = cpuMs(pid);
                side.frameCpu += cpu1 - cpu0;
                side.layouts.push_back(
                    askMs(*side.engine, id++, "render.textLayout", R"({"plan":)" + planText + R"(,"ids":)" + ids + "}"));
                side.layoutCpu += cpuMs(pid) - cpu1;
            }
        }
        // The floor parses the same bytes as the textLayout request, with id 0, which is the size
        // the MB column reports. The frame requests carry the sources and more besides.
        const std::string line =
            EngineProcess::request(0, "render.textLayout", R"({"plan":)" + planText + R"(,"ids":)" + ids + "}");
        const double ours = medianMs(rounds, [&] { return JSONValue::parsing(line); });
        const double dom = medianMs(rounds, [&] { return nlohmann::json::parse(line); });
        const double python = pythonMs(line, rounds);
        for (const auto& side : sides) {
            // Frame CPU is spread over 5·rounds requests and layout CPU over rounds. The three
            // reader columns repeat on every side's row because they do not depend on the engine.
            std::printf("%-7d %-9d %-11s %6.2f %9.1f %9.1f %10.1f %10.1f %13.1f %12.1f %10.1f\n", cuts, cuts,
                        side.name.c_str(), static_cast<double>(line.size()) / 1e6, bench::median(side.frames),
                        side.frameCpu / (5.0 * rounds), bench::median(side.layouts), side.layoutCpu / rounds, ours, dom,
                        python);
        }
        // Flushing after each plan size lets a row appear as soon as it is measured, even when
        // output goes to a pipe.
        std::fflush(stdout);
    }
    for (auto& side : sides) {
        // Closing input first lets each engine reach end of input and exit. The wait is limited to
        // 20 s before the folder with the clip and caches is removed.
        side.engine->closeInput();
        side.engine->wait(std::chrono::seconds(20));
    }
    fs::remove_all(folder);
    return 0;
}
