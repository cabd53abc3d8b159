// An editing session as one: a warm engine, a 30 s edit cut between three
// 1080p30 H.264+AAC clips (nine cuts, a push-in, a dissolve, a look), the
// user scrubbing (render.frame, long edge 960, JPEG, one request after
// another at random times) and asking for preview windows, idle and beside a
// foreground export, a background export and two background analyses. It
// prints the scrub's and the window's p50 and p95 in each case, the first
// jump after an export and after a pause beside a warm one, the export's
// time alone and beside the scrubbing, and the share of each request's
// processor time that ran at the wrong priority (read per thread from
// /proc, each request alone, the first render of a fresh engine being a
// background export). Medians of the rounds; each round a new engine.
// Usage: bench_editing [--rounds N] [--load N] [--pause S] [--scrubs N] [--seconds N]
#include "BackgroundLoad.hpp"
#include "Rounds.hpp"
#include "tests/support/SessionLoad.hpp"
#include "tests/support/ThreadTimes.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <random>

namespace fs = std::filesystem;
using namespace korvel::testing;
using korvel::JSONValue;
using Clock = std::chrono::steady_clock;

namespace {

// The edit's length: 30 s unless `--seconds` says otherwise (a loaded
// machine starves the background export for a long while).
int64_t editUs = 30'000'000;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// Ten shots over the three clips: a push-in on the third, a dissolve into
// the sixth, a look over all. `strength` changes the look a little, so
// each case draws windows of its own instead of finding them cached.
std::string plan(double strength) {
    std::string segments;
    const int64_t shot = editUs / 10;
    for (int i = 0; i < 10; ++i) {
        const int64_t out = i * shot, from = (i * 1'100'000) % (12'000'000 - shot);
        std::string transform = R"({"keyframes":[]})";
        if (i == 2) {
            transform = R"({"keyframes":[{"outUs":)" + std::to_string(out) +
                        R"(,"center":{"x":0.5,"y":0.5},"scale":1.0},{"outUs":)" + std::to_string(out + shot) +
                        R"(,"center":{"x":0.55,"y":0.45},"scale":1.3}]})";
        }
        const std::string transition = i == 5 ? R"({"style":"smooth","durationUs":500000})" : "null";
        segments += std::string(i ? "," : "") + R"({"assetId":"c)" + std::to_string(i % 3) + R"(","srcStartUs":)" +
                    std::to_string(from) + R"(,"srcEndUs":)" + std::to_string(from + shot) + R"(,"outStartUs":)" +
                    std::to_string(out) + R"(,"outEndUs":)" + std::to_string(out + shot) +
                    R"(,"speed":1.0,"transform":)" + transform + R"(,"transitionIn":)" + transition + "}";
    }
    char look[96];
    std::snprintf(look, sizeof look, R"([{"kind":"look","look":"warm_cinema","strength":%.3f}])", strength);
    return R"({"version":1,"canvas":{"format":"horizontal","width":1920,"height":1080,"fps":{"num":30,"den":1}},"segments":[)" +
           segments + R"(],"videoOverlays":[],"textItems":[],"colorStack":)" + look +
           R"(,"background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
           std::to_string(editUs) + "}";
}

struct Media {
    SessionMedia clips;
    std::vector<SessionSource> analysed; // remuxes of the first clip, one per analysis of a round
    std::string sources() const {
        std::string s;
        for (size_t i = 0; i < 3; ++i)
            s += std::string(i ? "," : "") + "\"c" + std::to_string(i) + R"(":{"path":")" + clips.sources[i].path.string() +
                 R"(","contentHash":")" + clips.sources[i].hash + "\"}";
        return "{" + s + "}";
    }
};

std::optional<Media> makeMedia(const fs::path& folder) {
    auto clips = SessionMedia::make(folder, {{"clip-a", 1920, 1080, 12, 60}, {"clip-b", 1920, 1080, 12, 60},
                                             {"clip-c", 1920, 1080, 12, 60}});
    if (!clips) return std::nullopt;
    Media m{*clips, {}};
    for (int i = 0; i < 4; ++i) {
        SessionSource copy = m.clips.sources[0];
        copy.path = folder / ("analysed-" + std::to_string(i) + ".mp4");
        if (!runCommand("ffmpeg -nostdin -v error -y -i '" + m.clips.sources[0].path.string() +
                        "' -map 0 -c copy -metadata comment=analysed-" + std::to_string(i) + " '" + copy.path.string() + "'"))
            return std::nullopt;
        copy.hash = sha256sum(copy.path);
        m.analysed.push_back(copy);
    }
    return m;
}

// One engine and the requests in flight on it; answers are read as they
// come, whichever request they answer, and the threads are sampled meanwhile.
class Session {
public:
    Session(const fs::path& folder, const Media& media)
        : folder_(folder), media_(media), engine_({"--cache-dir", (folder / "cache").string()}),
          ledger_(engine_.pid(), ::getpriority(PRIO_PROCESS, 0)) {}

    int64_t send(const std::string& method, const std::string& params) {
        const int64_t id = ++next_;
        sent_[id] = Clock::now();
        engine_.sendLine(EngineProcess::request(id, method, params));
        return id;
    }
    bool answered(int64_t id) const { return answers_.count(id) > 0; }
    // Reads lines until the answer to `id`; its milliseconds from its sending.
    double wait(int64_t id) {
        while (!answered(id)) pump();
        return std::chrono::duration<double, std::milli>(answers_[id].at - sent_[id]).count();
    }
    const JSONValue& result(int64_t id) { return answers_[id].result; }
    void pump() {
        ledger_.sample();
        auto line = engine_.readJSON(std::chrono::milliseconds(20));
        if (!line) {
            if (++silent_ > 30'000) {
                std::ifstream state("/proc/" + std::to_string(engine_.pid()) + "/stat");
                std::string stat;
                std::getline(state, stat);
                throw std::runtime_error("the engine stopped answering (" + stat.substr(0, 60) + "): " + engine_.stderrText());
            }
            return;
        }
        silent_ = 0;
        const JSONValue* id = line->member("id");
        if (!id || !id->intValue() || (!line->member("result") && !line->member("error"))) return;
        if (line->member("error"))
            std::fprintf(stderr, "request %lld failed: %s\n", static_cast<long long>(*id->intValue()), line->canonical().c_str());
        answers_[*id->intValue()] = {Clock::now(), line->member("result") ? *line->member("result") : JSONValue()};
    }

    int64_t startScrub(double strength, std::mt19937& random) {
        const int64_t at = std::uniform_int_distribution<int64_t>(0, editUs - 40'000)(random);
        return send("render.frame", R"({"plan":)" + plan(strength) + R"(,"sources":)" + media_.sources() +
                                        R"(,"variant":"after","atUs":)" + std::to_string(at) +
                                        R"(,"maxLongEdge":960,"outPath":")" + (folder_ / "scrub.jpg").string() + "\"}");
    }
    double scrub(double strength, std::mt19937& random) { return wait(startScrub(strength, random)); }

    // A rendered window of the edit at random, never one asked before; -1
    // when none is left.
    double window(double strength, std::mt19937& random) {
        const std::string p = plan(strength);
        const int64_t listing = send("render.segments", R"({"plan":)" + p + R"(,"sources":)" + media_.sources() +
                                                            R"(,"variant":"after"})");
        wait(listing);
        std::vector<JSONValue> open;
        if (const JSONValue* segments = result(listing).member("segments"); segments && segments->arrayPtr()) {
            for (const auto& w : *segments->arrayPtr()) {
                if (!asked_.count(*w.member("key")->stringValue()) && !w.member("copied")) open.push_back(w);
            }
        }
        if (open.empty()) return -1;
        const JSONValue w = open[std::uniform_int_distribution<size_t>(0, open.size() - 1)(random)];
        const std::string key = *w.member("key")->stringValue();
        asked_.insert(key);
        return wait(send("render.segment", R"({"plan":)" + p + R"(,"sources":)" + media_.sources() +
                                               R"(,"variant":"after","key":")" + key +
                                               R"(","track":"video","outStartUs":)" +
                                               std::to_string(*w.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
                                               std::to_string(*w.member("outEndUs")->intValue()) + R"(,"outPath":")" +
                                               (folder_ / ("window-" + key.substr(0, 12) + ".mp4")).string() + "\"}"));
    }

    std::vector<int64_t> startExport(bool background, const std::string& name) {
        return {send("render.export", R"({"plan":)" + plan(1.0) + R"(,"sources":)" + media_.sources() +
                                          R"(,"codec":"h264","videoBitrate":12000000,"outPath":")" +
                                          (folder_ / (name + ".mp4")).string() + "\"" +
                                          (background ? R"(,"priority":"background")" : "") + "}")};
    }
    // Two background analyses of sources not analysed yet.
    std::vector<int64_t> startAnalyses(size_t first) {
        std::vector<int64_t> ids;
        for (size_t i = first; i < first + 2; ++i) {
            const auto& s = media_.analysed[i];
            ids.push_back(send("analysis.run", R"({"assetId":"x)" + std::to_string(i) + R"(","source":{"path":")" +
                                                   s.path.string() + R"(","contentHash":")" + s.hash +
                                                   R"("},"kind":"scenes","priority":"background"})"));
        }
        return ids;
    }
    bool allAnswered(const std::vector<int64_t>& ids) const {
        return std::all_of(ids.begin(), ids.end(), [&](int64_t id) { return answered(id); });
    }
    // The milliseconds from the first sent to the last answered.
    double waitAll(const std::vector<int64_t>& ids) {
        double most = 0;
        for (int64_t id : ids) most = std::max(most, wait(id));
        return most;
    }

    PriorityLedger& ledger() { return ledger_; }

private:
    struct Answer {
        Clock::time_point at;
        JSONValue result;
    };
    fs::path folder_;
    const Media& media_;
    EngineProcess engine_;
    PriorityLedger ledger_;
    int64_t next_ = 0;
    int silent_ = 0;
    std::map<int64_t, Clock::time_point> sent_;
    std::map<int64_t, Answer> answers_;
    std::set<std::string> asked_;
};

struct Latencies {
    std::vector<double> scrubs, windows;
};

// One round's figures; the medians of the rounds are printed.
struct Round {
    std::map<std::string, Latencies> cases; // idle, foreground export, background export, background analyses
    double exportAlone = 0, exportBesideForeground = 0, exportBesideBackground = 0;
    double firstAfterForeground = 0, firstAfterBackground = 0, firstAfterPause = 0;
    std::map<std::string, double> wrongShare; // per request, in percent
};

double share(int64_t part, int64_t whole) { return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0; }

const char* const idle = "idle";
const char* const caseNames[] = {"idle", "beside a foreground export", "beside a background export",
                                 "beside two background analyses"};

Round round(const fs::path& folder, const Media& media, int scrubs, int windows, int pauseSeconds, unsigned seed) {
    Round r;
    Session s(folder, media);
    std::mt19937 random(seed);
    PriorityLedger& ledger = s.ledger();
    // Each request alone, the first render of the engine a background export,
    // so the threads it makes are made lowered if they ever are.
    auto alone = [&](const char* name, bool background, const std::function<void()> work) {
        std::fprintf(stderr, "%s alone\n", name);
        ledger.restart();
        work();
        ledger.sample();
        r.wrongShare[name] = share(background ? ledger.normalTicks() : ledger.loweredTicks(), ledger.ticks());
    };
    alone("background export", true, [&] { s.waitAll(s.startExport(true, "background-alone")); });
    alone("background analyses", true, [&] { s.waitAll(s.startAnalyses(0)); });
    alone("scrubs", false, [&] {
        for (int i = 0; i < scrubs; ++i) r.cases[idle].scrubs.push_back(s.scrub(0.90, random));
    });
    alone("windows", false, [&] {
        for (int i = 0; i < windows; ++i)
            if (double ms = s.window(0.90, random); ms >= 0) r.cases[idle].windows.push_back(ms);
    });
    alone("foreground export", false, [&] { r.exportAlone = s.waitAll(s.startExport(false, "foreground-alone")); });

    // Scrubbing beside other work: a window every fourth request.
    auto beside = [&](const char* name, double strength, std::vector<int64_t> others, bool untilDone) {
        std::fprintf(stderr, "%s\n", name);
        Latencies& l = r.cases[name];
        for (int i = 0; untilDone ? !s.allAnswered(others) : i < scrubs + windows; ++i) {
            if (i % 4 == 3) {
                if (double ms = s.window(strength, random); ms >= 0) l.windows.push_back(ms);
            } else {
                l.scrubs.push_back(s.scrub(strength, random));
            }
        }
        return s.waitAll(others);
    };
    r.exportBesideForeground = beside(caseNames[1], 0.91, s.startExport(false, "foreground-beside"), true);
    r.firstAfterForeground = s.scrub(0.91, random);
    r.exportBesideBackground = beside(caseNames[2], 0.92, s.startExport(true, "background-beside"), true);
    r.firstAfterBackground = s.scrub(0.92, random);
    beside(caseNames[3], 0.93, s.startAnalyses(2), false);
    std::this_thread::sleep_for(std::chrono::seconds(pauseSeconds));
    r.firstAfterPause = s.scrub(0.93, random);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    korvel::bench::BackgroundLoad load(argc, argv);
    const int rounds = korvel::bench::roundsFrom(argc, argv);
    const int pauseSeconds = korvel::bench::takeOption(argc, argv, "--pause").value_or(12);
    const int scrubs = std::max(4, korvel::bench::takeOption(argc, argv, "--scrubs").value_or(24));
    const int windows = std::max(2, scrubs / 4);
    editUs = std::clamp(korvel::bench::takeOption(argc, argv, "--seconds").value_or(30), 10, 100) * int64_t{1'000'000};
    if (argc > 1) {
        std::fprintf(stderr, "usage: bench_editing [--rounds N] [--load N] [--pause S] [--scrubs N] [--seconds N]\n");
        return 2;
    }
    const fs::path folder = fs::temp_directory_path() / "korvel-bench-editing";
    fs::remove_all(folder);
    auto media = makeMedia(folder / "media");
    if (!media) {
        std::fprintf(stderr, "ffmpeg could not make the sources\n");
        return 1;
    }
    std::printf("A %lld s edit of three 1920x1080 30 fps H.264+AAC clips (nine cuts, a push-in, a dissolve, a look), "
                "scrubbed with render.frame (long edge 960, JPEG, one after another at random times) and asked for "
                "rendered preview windows; %d scrubs and %d windows a case, %d rounds (medians), each with a new "
                "engine; %u cores, load average at the start %s, %s.\n",
                static_cast<long long>(editUs / 1'000'000), scrubs, windows, rounds, std::thread::hardware_concurrency(), loadAverage().c_str(),
                load.described().c_str());
    std::fflush(stdout);
    std::vector<Round> all;
    for (int i = 0; i < rounds; ++i) {
        const fs::path at = folder / ("round-" + std::to_string(i));
        fs::create_directories(at);
        all.push_back(round(at, *media, scrubs, windows, pauseSeconds, 7u + static_cast<unsigned>(i)));
        fs::remove_all(at);
    }
    using korvel::bench::median;
    auto over = [&](auto of) {
        std::vector<double> v;
        for (const auto& r : all) v.push_back(of(r));
        return median(v);
    };
    auto ofCase = [&](const char* name, bool windowsOf, double p) {
        return over([&](const Round& r) {
            const Latencies& l = r.cases.at(name);
            return percentile(windowsOf ? l.windows : l.scrubs, p);
        });
    };
    std::printf("\n%-32s %9s %9s %11s %11s\n", "ms", "scrub p50", "scrub p95", "window p50", "window p95");
    for (const char* name : caseNames) {
        std::printf("%-32s %9.0f %9.0f %11.0f %11.0f\n", name, ofCase(name, false, 0.5), ofCase(name, false, 0.95),
                    ofCase(name, true, 0.5), ofCase(name, true, 0.95));
    }
    const double warm = ofCase(idle, false, 0.5);
    const double alone = over([](const Round& r) { return r.exportAlone; });
    const double fg = over([](const Round& r) { return r.exportBesideForeground; });
    const double bg = over([](const Round& r) { return r.exportBesideBackground; });
    std::printf("\nscrub p95 over idle: beside a foreground export %.2fx, beside a background export %.2fx, beside "
                "background analyses %.2fx\n",
                ofCase(caseNames[1], false, 0.95) / ofCase(idle, false, 0.95),
                ofCase(caseNames[2], false, 0.95) / ofCase(idle, false, 0.95),
                ofCase(caseNames[3], false, 0.95) / ofCase(idle, false, 0.95));
    std::printf("export of the edit: alone %.1f s; beside the scrubbing, foreground %.1f s (%.2fx), background %.1f s "
                "(%.2fx)\n",
                alone / 1000, fg / 1000, fg / alone, bg / 1000, bg / alone);
    std::printf("first jump: after a foreground export %.0f ms (%.2fx a warm one), after a background export %.0f ms "
                "(%.2fx), after a %d s pause %.0f ms (%.2fx); a warm one (idle p50) %.0f ms\n",
                over([](const Round& r) { return r.firstAfterForeground; }),
                over([](const Round& r) { return r.firstAfterForeground; }) / warm,
                over([](const Round& r) { return r.firstAfterBackground; }),
                over([](const Round& r) { return r.firstAfterBackground; }) / warm, pauseSeconds,
                over([](const Round& r) { return r.firstAfterPause; }), over([](const Round& r) { return r.firstAfterPause; }) / warm,
                warm);
    std::printf("processor time at the wrong priority, each request alone (background at normal, foreground lowered):");
    for (const char* name : {"background export", "background analyses", "scrubs", "windows", "foreground export"}) {
        std::printf(" %s %.1f%%;", name, over([&](const Round& r) { return r.wrongShare.at(name); }));
    }
    std::printf("\nload average at the end %s\n", loadAverage().c_str());
    return 0;
}
