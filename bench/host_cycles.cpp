// A host that links the engine and, N times, opens it, asks it one round of
// requests and closes it, printing after each cycle what the process holds:
// resident memory (after malloc_trim), threads and mappings. The aim: the
// cycles level off well under 64 MB above the first one. With the C
// library's default heap settings a round of every kind still creeps up a
// megabyte or two a cycle, kept in the heaps of threads (see the README);
// with MALLOC_ARENA_MAX=4 in the host's environment it levels off.
// Usage: bench_host_cycles [--cycles N] [--request NAMES] [--size WxH] [--folder F]
//   NAMES: all (the default) or a comma-separated list of probe, thumbnail,
//   frame, mix, export (with its mix), faces, text_regions, color_stats, measure;
//   WxH: the source video's size, 640x360 unless given.
#include "korvel-engine/EngineABI.h"
#include "tests/support/Shell.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;

namespace {

// Returns the number after the first /proc/self/status line starting with `field`. That is
// kilobytes for VmRSS: and a count for Threads:, and -1 if no line matches.
long statusKB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// /proc/self/maps has one line per mapping, so its line count is the number of mappings.
long mappings() {
    std::ifstream maps("/proc/self/maps");
    long n = 0;
    std::string line;
    while (std::getline(maps, line)) ++n;
    return n;
}

// The answer lines of one engine, by id.
struct Answers {
    // The engine's line callback fills byId while main waits, possibly on another thread. The lock
    // guards the map, and `arrived` wakes waiters after each insert.
    std::mutex lock;
    std::condition_variable arrived;
    std::map<long, std::string> byId;

    // Keeps only lines with "id": and no "method", dropping lines that carry a method. The id is
    // read right after those five characters, so {"id":3,"result":…} is stored under 3. A later
    // line with the same id replaces the earlier one.
    static void heard(void* context, const char* line, size_t length) {
        auto* self = static_cast<Answers*>(context);
        std::string text(line, length);
        const auto at = text.find("\"id\":");
        if (at == std::string::npos || text.find("\"method\"") != std::string::npos) return;
        std::lock_guard g(self->lock);
        self->byId[std::strtol(text.c_str() + at + 5, nullptr, 10)] = std::move(text);
        self->arrived.notify_all();
    }

    std::optional<std::string> wait(long id) {
        std::unique_lock g(lock);
        // Waits at most five minutes for the id to appear; on timeout it returns nullopt.
        if (!arrived.wait_for(g, std::chrono::minutes(5), [&] { return byId.count(id) > 0; })) return std::nullopt;
        return byId[id];
    }
};

// `name` is what --request matches; `method` and `params` go into the JSON-RPC line.
struct Request {
    std::string name, method, params;
};

} // namespace

int main(int argc, char** argv) {
    int cycles = 20;
    std::string only = "all";
    std::string size = "640x360";
    fs::path folder = fs::temp_directory_path() / "korvel-bench-host";
    // Options come in pairs. A lone trailing argument is ignored, and any unknown option prints
    // usage and exits with status 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--cycles")) cycles = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--request")) only = argv[i + 1];
        else if (!std::strcmp(argv[i], "--folder")) folder = argv[i + 1];
        else if (!std::strcmp(argv[i], "--size")) size = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: bench_host_cycles [--cycles N] [--request NAMES] [--size WxH] [--folder F]\n");
            return 2;
        }
    }
    // A count of zero or less, including a non-number read by atoi, ends with status 2.
    if (cycles <= 0) return 2;
    // The folder is emptied first, so earlier runs leave nothing behind.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path clip = folder / "clip.mp4", still = folder / "still.png", mix = folder / "mix.wav";
    // A two-second clip of the chosen size with a 440 Hz tone, and an 800x600 still.
    if (!runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=30:duration=2 -f lavfi -i "
                    "sine=frequency=440:duration=2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest '" +
                    clip.string() + "'") ||
        !runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=800x600 -frames:v 1 '" + still.string() + "'")) {
        std::fprintf(stderr, "ffmpeg could not make the sources\n");
        return 1;
    }
    // A source is its path plus the SHA-256 of its content.
    const std::string source = R"({"path":")" + clip.string() + R"(","contentHash":")" + sha256sum(clip) + R"("})";
    // A 640x360 one-second plan with the clip "a" as both video and voice, one caption, and the
    // warm_cinema look.
    const std::string plan =
        R"({"version":1,"canvas":{"format":"horizontal","width":640,"height":360,"fps":{"num":30,"den":1}},)"
        R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,"speed":1,)"
        R"("transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],)"
        R"("videoOverlays":[],"textItems":[{"id":"t","role":"caption","outStartUs":0,"outEndUs":1000000,"lines":[{"runs":)"
        R"([{"text":"Hello there","outStartUs":0,"outEndUs":1000000,"keyword":false}]}],"box":{"x":0.1,"y":0.7,"w":0.8,)"
        R"("h":0.2},"style":{"font":"inter","weight":700,"italic":false,"sizePct":6,"lineHeight":1.2,"letterSpacingEm":0,)"
        R"("color":"#ffffff","shadow":null},"activeWordHighlight":false}],)"
        R"("colorStack":[{"kind":"look","look":"warm_cinema","strength":1.0}],"background":null,)"
        R"("audioMix":{"tracks":[{"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":0,)"
        R"("srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,"speed":1.0,"gain":[],"isolation":null}],)"
        R"("targetLufs":-16,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":1000000})";
    // Maps asset id "a" to the clip, as every plan request needs.
    const std::string sources = R"({"a":)" + source + "}";
    const std::string out = (folder / "out").string();
    // The export reads the mix's output as its audio, so mix is listed before it; the filter below
    // keeps this order.
    const std::vector<Request> all = {
        {"probe", "asset.probe", R"({"path":")" + clip.string() + "\"}"},
        {"thumbnail", "asset.thumbnail",
         R"({"source":{"path":")" + still.string() + R"(","contentHash":")" + sha256sum(still) +
             R"("},"atUs":0,"maxLongEdge":256,"outPath":")" + out + R"(-thumb.jpg"})"},
        {"frame", "render.frame",
         R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after","atUs":400000,"maxLongEdge":640,)"
             R"("outPath":")" + out + R"(-frame.png"})"},
        {"mix", "audio.mix", R"({"outPath":")" + mix.string() + R"(","plan":)" + plan + R"(,"sources":)" + sources + "}"},
        {"export", "render.export",
         R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"codec":"h264","videoBitrate":1000000,"audioPath":")" +
             mix.string() + R"(","outPath":")" + out + R"(-export.mp4"})"},
        {"faces", "analysis.run", R"({"assetId":"a","source":)" + source + R"(,"kind":"faces"})"},
        {"text_regions", "analysis.run", R"({"assetId":"a","source":)" + source + R"(,"kind":"text_regions"})"},
        {"color_stats", "analysis.run", R"({"assetId":"a","source":)" + source + R"(,"kind":"color_stats"})"},
        {"measure", "render.measureText", R"({"plan":)" + plan + "}"},
    };
    std::vector<Request> round;
    // The list is wrapped in commas, so "faces,measure" becomes ",faces,measure," and matches
    // ",faces," but not part of a name. "export" alone also brings in mix.
    for (const Request& r : all)
        if (only == "all" || ("," + only + ",").find("," + r.name + ",") != std::string::npos ||
            (only == "export" && r.name == "mix"))
            round.push_back(r);
    // Names that match no request end with status 2.
    if (round.empty()) return 2;

    std::printf("%d cycles of korvel_engine_open, one round of requests (%s), korvel_engine_close; each cycle a fresh "
                "cache folder, so analyses are measured again; a %s source. Resident memory after malloc_trim(0).\n",
                cycles, only.c_str(), size.c_str());
    std::printf("%6s %9s %10s %8s %9s\n", "cycle", "RSS MiB", "growth MiB", "threads", "mappings");
    long first = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        // A new cache folder each cycle, removed after close.
        const fs::path cache = folder / ("cache-" + std::to_string(cycle));
        Answers answers;
        // `answers` outlives the engine within the cycle, because close comes before it goes out
        // of scope.
        korvel_engine* engine = korvel_engine_open(cache.c_str(), (folder / "models").c_str());
        korvel_engine_on_line(engine, &Answers::heard, &answers);
        long id = 0;
        for (const Request& r : round) {
            // Ids start at 1 for each engine. Each request waits for its answer before the next is
            // sent, so only one is ever pending.
            const std::string line = R"({"id":)" + std::to_string(++id) + R"(,"jsonrpc":"2.0","method":")" + r.method +
                                     R"(","params":)" + r.params + "}";
            if (korvel_engine_send(engine, line.data(), line.size()) != 0) return 1;
            auto answer = answers.wait(id);
            // No answer within the wait, or an answer without "result", ends the run with status
            // 1.
            if (!answer || answer->find("\"result\"") == std::string::npos) {
                std::fprintf(stderr, "%s failed: %s\n", r.name.c_str(), answer ? answer->c_str() : "no answer");
                return 1;
            }
        }
        korvel_engine_close(engine);
        fs::remove_all(cache);
        ::malloc_trim(0);
        const long rss = statusKB("VmRSS:");
        // Growth is measured from the first cycle's resident memory.
        if (cycle == 1) first = rss;
        std::printf("%6d %9.1f %10.1f %8ld %9ld\n", cycle, rss / 1024.0, (rss - first) / 1024.0, statusKB("Threads:"),
                    mappings());
        std::fflush(stdout);
    }
    return 0;
}
