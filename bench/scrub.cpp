// A user scrubbing an edit, alone and beside an export, in one engine: a
// 30 s cut between three 1080p30 H.264 sources (nine cuts, a push-in, a
// dissolve, a look), `render.frame` at a long edge of 960 in JPEG, one jump
// after another at random times. Printed, medians over rounds whose steps
// run in rotated order: the scrub's p50 and p95 idle and beside an export
// sent without priority, the export alone and beside the scrub (the trade
// both ways); the first jump into each source after an export and after a
// pause, against the same jump warm; and what the engine holds with
// nothing running (resident memory, threads).
// Usage: bench_scrub [engine binary] [--rounds N] [--jumps N] [--pause S]
#include "Rounds.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "tests/blackbox/EngineProcess.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::JSONValue;
using korvel::testing::EngineProcess;

namespace {

constexpr int64_t pieceUs = 3'000'000, pieces = 10, durationUs = pieces * pieceUs;

struct Sources {
    fs::path files[3];
    std::string json;
};

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Three 12 s 1080p30 sources with 2 s GOPs, B-frames and moving noise, as a
// camera's clips code, each with a tone.
std::optional<Sources> makeSources(const fs::path& folder) {
    Sources s;
    fs::create_directories(folder);
    for (int i = 0; i < 3; ++i) {
        s.files[i] = folder / ("clip" + std::to_string(i) + ".mp4");
        if (!fs::exists(s.files[i])) {
            const fs::path made = folder / (".made-" + std::to_string(getpid()) + ".mp4");
            const std::string command =
                "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=12 -f lavfi -i "
                "sine=f=" + std::to_string(330 + 110 * i) + ":d=12 -vf hue=h=" + std::to_string(120 * i) +
                ",noise=alls=10:allf=t -c:v libx264 -preset veryfast -g 60 -bf 2 -pix_fmt yuv420p -c:a aac -shortest '" +
                made.string() + "'";
            if (!shell(command)) return std::nullopt;
            fs::rename(made, s.files[i]);
        }
    }
    s.json = "{";
    for (int i = 0; i < 3; ++i) {
        s.json += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\":{\"path\":\"" + s.files[i].string() +
                  "\",\"contentHash\":\"" + korvel::FileDigest::sha256(s.files[i]) + "\"}";
    }
    s.json += "}";
    return s;
}

// Piece k shows source k % 3 from (k / 3) * 2.5 s + 0.3 s on; the third is
// pushed in, the sixth enters by a dissolve.
std::string plan() {
    std::string segments;
    for (int64_t k = 0; k < pieces; ++k) {
        const int64_t from = (k / 3) * 2'500'000 + 300'000, out = k * pieceUs;
        std::string transform = R"({"keyframes":[]})";
        if (k == 2) {
            transform = R"({"keyframes":[{"outUs":)" + std::to_string(out) + R"(,"center":{"x":0.5,"y":0.5},"scale":1.0},)"
                        R"({"outUs":)" + std::to_string(out + pieceUs) + R"(,"center":{"x":0.55,"y":0.45},"scale":1.3}]})";
        }
        const std::string transition = k == 5 ? R"({"style":"smooth","durationUs":500000})" : "null";
        segments += std::string(k ? "," : "") + R"({"assetId":"s)" + std::to_string(k % 3) + R"(","srcStartUs":)" +
                    std::to_string(from) + R"(,"srcEndUs":)" + std::to_string(from + pieceUs) + R"(,"outStartUs":)" +
                    std::to_string(out) + R"(,"outEndUs":)" + std::to_string(out + pieceUs) +
                    R"(,"speed":1.0,"transform":)" + transform + R"(,"transitionIn":)" + transition + "}";
    }
    return R"({"version":1,"canvas":{"format":"horizontal","width":1920,"height":1080,"fps":{"num":30,"den":1}},"segments":[)" +
           segments +
           R"(],"videoOverlays":[],"textItems":[],"colorStack":[{"kind":"look","look":"warm_cinema","strength":0.8}],)"
           R"("background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
           std::to_string(durationUs) + "}";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

class Session {
public:
    Session(EngineProcess& engine, const Sources& sources, const fs::path& folder, uint64_t seed)
        : engine_(engine), sources_(sources), folder_(folder), random_(seed) {}

    void send(int64_t id, const std::string& method, const std::string& params) {
        engine_.sendLine(EngineProcess::request(id, method, params));
    }
    std::string frameParams(int64_t atUs) {
        return R"({"plan":)" + plan_ + R"(,"sources":)" + sources_.json + R"(,"variant":"after","atUs":)" +
               std::to_string(atUs) + R"(,"maxLongEdge":960,"outPath":")" + (folder_ / "frame.jpg").string() + "\"}";
    }
    std::string exportParams() {
        return R"({"plan":)" + plan_ + R"(,"sources":)" + sources_.json +
               R"(,"codec":"h264","videoBitrate":8000000,"outPath":")" + (folder_ / "export.mp4").string() + "\"}";
    }
    // Reads until the answer to `id`; another answer that comes first is the export's.
    bool answer(int64_t id, std::optional<Clock::time_point>* exportDone = nullptr) {
        for (;;) {
            auto message = engine_.readJSON(std::chrono::minutes(10));
            if (!message) return false;
            const JSONValue* got = message->member("id");
            if (!got || !got->intValue()) continue; // progress
            if (message->member("error")) std::fprintf(stderr, "error: %s\n", message->canonical().c_str());
            if (*got->intValue() == id) return true;
            if (exportDone && *got->intValue() == exportId_) *exportDone = Clock::now();
        }
    }
    double jump(int64_t atUs) {
        const int64_t id = ++next_;
        const auto t0 = Clock::now();
        send(id, "render.frame", frameParams(atUs));
        answer(id);
        return seconds(Clock::now() - t0);
    }
    int64_t anywhere() { return std::uniform_int_distribution<int64_t>(0, durationUs - 1)(random_); }
    void think() {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(random_)));
    }

    std::vector<double> scrub(int jumps) {
        std::vector<double> out;
        for (int i = 0; i < jumps; ++i) {
            out.push_back(jump(anywhere()));
            think();
        }
        return out;
    }
    double exportAlone() {
        exportId_ = ++next_;
        const auto t0 = Clock::now();
        send(exportId_, "render.export", exportParams());
        answer(exportId_);
        return seconds(Clock::now() - t0);
    }
    // The export's seconds, and the scrub's jumps while it ran.
    double exportBesideScrub(std::vector<double>& jumps) {
        exportId_ = ++next_;
        const auto t0 = Clock::now();
        send(exportId_, "render.export", exportParams());
        std::optional<Clock::time_point> done;
        while (!done) {
            const int64_t id = ++next_;
            const auto j0 = Clock::now();
            send(id, "render.frame", frameParams(anywhere()));
            answer(id, &done);
            if (!done) jumps.push_back(seconds(Clock::now() - j0));
            if (!done) think();
        }
        return seconds(*done - t0);
    }
    // Untimed jumps into each source away from the frames firstAgainstWarm
    // asks for, so that none of them is the frame its reader holds.
    void leave() {
        for (int64_t at : elsewhere_) jump(at);
    }
    // A jump into each source (pieces 0, 1, 2) right now, then the same
    // jumps warm: each after a jump elsewhere in the same source (pieces 3,
    // 4, 5), so the reader starts again from the key frame as the first did.
    std::pair<double, double> firstAgainstWarm() {
        double first = 0, warm = 0;
        for (int64_t at : into_) first += jump(at);
        for (int i = 0; i < 3; ++i) {
            jump(elsewhere_[i]);
            warm += jump(into_[i]);
        }
        return {first, warm};
    }

private:
    EngineProcess& engine_;
    const Sources& sources_;
    fs::path folder_;
    std::mt19937_64 random_;
    std::string plan_ = plan();
    int64_t next_ = 0, exportId_ = -1;
    const int64_t into_[3] = {1'400'000, 4'400'000, 7'400'000}, elsewhere_[3] = {10'900'000, 13'900'000, 16'900'000};
};

struct Vitals {
    double residentMiB = 0;
    int threads = 0;
};
Vitals vitalsOf(int pid) {
    Vitals v;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; status >> key;) {
        if (key == "VmRSS:") status >> v.residentMiB, v.residentMiB /= 1024;
        else if (key == "Threads:") status >> v.threads;
        std::string rest;
        std::getline(status, rest);
    }
    return v;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace

int main(int argc, char** argv) {
    using korvel::bench::median;
    const int rounds = korvel::bench::roundsFrom(argc, argv);
    const int jumps = std::max(4, korvel::bench::takeOption(argc, argv, "--jumps").value_or(30));
    const int pause = std::max(0, korvel::bench::takeOption(argc, argv, "--pause").value_or(12));
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: bench_scrub [engine] [--rounds N] [--jumps N] [--pause S]\n");
        return 2;
    }
    const std::string binary = argc > 1 ? argv[1] : KORVEL_ENGINE_PATH;
    const fs::path folder = fs::temp_directory_path() / "korvel-bench-scrub";
    auto sources = makeSources(folder / "media");
    if (!sources) {
        std::fprintf(stderr, "ffmpeg could not make the sources\n");
        return 1;
    }
    const fs::path work = folder / ("work-" + std::to_string(getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "cache");
    std::printf("Scrubbing a 30 s cut of three 1080p30 H.264 sources (render.frame, long edge 960, JPEG), %d jumps a "
                "step, %d rounds in rotated order; engine %s; load average %s, %u cores.\n",
                jumps, rounds, binary.c_str(), loadAverage().c_str(), std::thread::hardware_concurrency());

    // Another build's engine is started in place of this one's.
    std::vector<std::string> launcher;
    if (binary != KORVEL_ENGINE_PATH) launcher = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", binary};
    EngineProcess engine({"--cache-dir", (work / "cache").string()}, {}, false, launcher);
    Session session(engine, *sources, work, 69);
    // As an editor imports them, then a few untimed frames.
    for (int i = 0; i < 3; ++i) {
        session.send(100000 + i, "asset.probe", "{\"path\":\"" + sources->files[i].string() + "\"}");
        session.answer(100000 + i);
    }
    session.scrub(4);

    std::vector<double> alone, shared, duty, firstRatio, pauseRatio;
    std::vector<double> idleP50, idleP95, besideP50, besideP95;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> exportJumps;
        for (int step = 0; step < 3; ++step) {
            switch ((step + r) % 3) {
            case 0: {
                auto j = session.scrub(jumps);
                idleP50.push_back(percentile(j, 0.5));
                idleP95.push_back(percentile(j, 0.95));
                break;
            }
            case 1: {
                session.leave();
                alone.push_back(session.exportAlone());
                auto [first, warm] = session.firstAgainstWarm();
                firstRatio.push_back(first / warm);
                std::printf("round %d: export alone %.1f s; first jumps after it %.0f ms against %.0f ms warm\n", r + 1,
                            alone.back(), first * 1000, warm * 1000);
                break;
            }
            case 2: {
                shared.push_back(session.exportBesideScrub(exportJumps));
                besideP50.push_back(percentile(exportJumps, 0.5));
                besideP95.push_back(percentile(exportJumps, 0.95));
                double busy = 0;
                for (double j : exportJumps) busy += j;
                duty.push_back(busy / shared.back());
                std::printf("round %d: export beside the scrub %.1f s, %zu jumps meanwhile (p50 %.0f ms, p95 %.0f ms; a "
                            "jump in flight %.0f%% of the time)\n",
                            r + 1, shared.back(), exportJumps.size(), besideP50.back() * 1000, besideP95.back() * 1000,
                            100 * duty.back());
                session.firstAgainstWarm(); // the readers as the scrub left them
                break;
            }
            }
            std::fflush(stdout);
        }
    }
    session.leave();
    std::this_thread::sleep_for(std::chrono::seconds(pause));
    const Vitals kept = vitalsOf(engine.pid());
    auto [afterPause, warm] = session.firstAgainstWarm();
    pauseRatio.push_back(afterPause / warm);

    const double i50 = median(idleP50), i95 = median(idleP95), b50 = median(besideP50), b95 = median(besideP95);
    std::printf("\n%-34s %9s %9s\n", "scrub", "p50 ms", "p95 ms");
    std::printf("%-34s %9.0f %9.0f\n", "idle", i50 * 1000, i95 * 1000);
    std::printf("%-34s %9.0f %9.0f   (p95 %.2fx idle; aim <= 1.5x)\n", "beside an export without priority", b50 * 1000,
                b95 * 1000, b95 / i95);
    std::printf("export alone %.1f s, beside the scrub %.1f s: %.2fx (aim <= 1.2x), a jump in flight %.0f%% of its time\n",
                median(alone), median(shared), median(shared) / median(alone), 100 * median(duty));
    std::printf("first jumps into the three sources after an export: %.2fx warm (aim <= 1.1x); after a %d s pause: "
                "%.2fx (%.0f ms against %.0f ms)\n",
                median(firstRatio), pause, pauseRatio.front(), afterPause * 1000, warm * 1000);
    std::printf("held with nothing running, %d s after the last answer: %.0f MiB resident, %d threads\n", pause,
                kept.residentMiB, kept.threads);
    engine.closeInput();
    engine.wait(std::chrono::seconds(20));
    fs::remove_all(work);
    return 0;
}
