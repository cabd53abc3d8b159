// A busy editing session held to clean answers: one engine serves every road
// at once on a few small files (scrub bursts of single frames, windows of
// both tracks, thumbnails, probes, mixes, exports, analyses), one request in
// ten cancelled, and every answer must be the one a fresh engine gives the
// same request alone: the same result and, where it writes one, the same
// file to the byte. The sources have B-frames in a pyramid and are large
// enough for frame threads, so pictures are sent out of the order they are
// shown and decoders hold several at once.
//
// KORVEL_SESSION_ROUNDS (1 unless set) multiplies the scrub bursts, for a
// longer run than a test suite affords.

#include "EngineProcess.hpp"
#include "korvel-engine/JSONValue.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

std::string str(int64_t v) { return std::to_string(v); }

// One request as the session sends it; `params` lacks its outPath, which
// each engine gets a fresh one of.
struct Ask {
    std::string method;
    std::string params;
    std::string extension; // of the file it writes; empty when it writes none
    // The fresh engine that answers it alone, and where in that engine's
    // turn: single frames go backward, so each decodes from its sync sample.
    std::string group = "other";
    int64_t order = 0;
    // An export's encoder runs on a share of the cores that the other
    // renders leave it, and its bytes follow the threads it had: its
    // pictures are compared as near as the encoder allows.
    bool lossy() const { return method == "render.export"; }
    bool operator<(const Ask& o) const { return std::tie(method, params) < std::tie(o.method, o.params); }
};

// What an answer says, beside where it was written: its result (or error)
// without the output's path and whether it came from a cache, and the
// digest of the file it wrote; an export's file is kept to be compared.
struct Answer {
    std::string said;
    std::string written;
    fs::path kept;
    bool operator==(const Answer& o) const { return said == o.said && written == o.written; }
};

JSONValue withoutPlaces(JSONValue v, bool lossy) {
    if (auto* object = v.objectPtr()) {
        object->erase("path");
        object->erase("cached");
        if (lossy) object->erase("byteLength");
        for (auto& [key, member] : *object) member = withoutPlaces(std::move(member), lossy);
    } else if (auto* array = v.arrayPtr()) {
        for (auto& item : *array) item = withoutPlaces(std::move(item), lossy);
    }
    return v;
}

// The least PSNR of the pictures of two movies, frame by frame; nothing
// when ffmpeg can't compare them. Two encodes of the same pictures on other
// threads stay above 40 dB; a picture one frame off falls to about 22.
std::optional<double> leastPSNR(const fs::path& a, const fs::path& b) {
    auto out = runCommand("ffmpeg -nostdin -v info -i '" + a.string() + "' -i '" + b.string() +
                          "' -lavfi '[0:v][1:v]psnr' -f null - 2>&1");
    if (!out) return std::nullopt;
    const size_t at = out->rfind(" min:");
    if (at == std::string::npos) return std::nullopt;
    return std::atof(out->c_str() + at + 5);
}
constexpr double encoderNoise = 35;

std::string sent(const Ask& ask, const fs::path& out) {
    if (ask.extension.empty()) return ask.params;
    return ask.params.substr(0, ask.params.size() - 1) + R"(,"outPath":")" + out.string() + "\"}";
}

Answer answerOf(const Ask& ask, const JSONValue& message, const fs::path& out) {
    Answer a;
    if (const JSONValue* result = message.member("result")) a.said = withoutPlaces(*result, ask.lossy()).canonical();
    else if (const JSONValue* error = message.member("error")) a.said = "error " + error->canonical();
    std::error_code ec;
    if (!out.empty() && fs::exists(out, ec)) {
        if (ask.lossy()) {
            a.kept = out;
            return a;
        }
        a.written = sha256sum(out);
        fs::remove(out, ec);
    }
    return a;
}

struct Source {
    std::string id;
    fs::path path;
    std::string hash;
};

class Session {
public:
    Session(const fs::path& folder, uint64_t seed, int rounds) : folder_(folder), random_(seed), rounds_(rounds) {}

    bool makeMedia() {
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        // x264's own B-frames (three, in a pyramid) with key frames a second
        // apart; a tone with pauses for the sound analyses.
        auto make = [&](const std::string& id, const std::string& size, int rate, int seconds, int gop) {
            const fs::path path = folder_ / (id + ".mp4");
            const std::string d = str(seconds);
            if (!runCommand(ff + "-f lavfi -i testsrc2=size=" + size + ":rate=" + str(rate) + ":duration=" + d +
                            " -f lavfi -i \"aevalsrc='0.3*sin(2*PI*330*t)*gt(mod(t,2),0.5)':s=48000:d=" + d +
                            "\" -c:v libx264 -preset veryfast -pix_fmt yuv420p -g " + str(gop) +
                            " -c:a aac -b:a 96k -shortest '" + path.string() + "'"))
                return false;
            sources_.push_back({id, path, sha256sum(path)});
            return !sources_.back().hash.empty();
        };
        mix_ = folder_ / "mix.wav";
        return make("clip", "1280x720", 30, 6, 30) && make("small", "640x360", 25, 4, 25) &&
               runCommand(ff + "-f lavfi -i sine=frequency=330:sample_rate=48000:duration=2 -ac 2 '" + mix_.string() + "'");
    }

    // Sends the session's requests to `engine`, one in flight a lane, until
    // the scrub bursts are done.
    void run(EngineProcess& engine);

    // Each request the session sent and saw answered, answered alone by
    // fresh engines, a group each.
    std::map<Ask, Answer> cleanAnswers(const fs::path& work) const;

    struct Served {
        Ask ask;
        Answer answer;
        bool cancelSent = false;
    };
    const std::vector<Served>& served() const { return served_; }
    int64_t cancelled() const { return cancelled_; }
    const std::string& stall() const { return stall_; }

private:
    struct Running {
        size_t lane = 0;
        Ask ask;
        fs::path out;
        int cancelAfter = -1; // answers to wait for before the cancel; -1: none
        bool cancelSent = false;
    };

    int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random_); }
    const Source& source(const std::string& id) const {
        return *std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.id == id; });
    }
    std::string sourceJSON(const Source& s) const {
        return R"({"path":")" + s.path.string() + R"(","contentHash":")" + s.hash + "\"}";
    }

    struct Cut {
        std::string source;
        int64_t srcStartUs, srcEndUs, outStartUs;
    };
    std::string planJSON(const std::vector<Cut>& cuts, int64_t fpsNum, int64_t fpsDen, double scale,
                         const std::string& colorStack, bool sound) const {
        std::string segments, tracks;
        int64_t end = 0;
        for (size_t i = 0; i < cuts.size(); ++i) {
            const Cut& c = cuts[i];
            const int64_t outEnd = c.outStartUs + c.srcEndUs - c.srcStartUs;
            end = std::max(end, outEnd);
            const std::string times = R"("srcStartUs":)" + str(c.srcStartUs) + R"(,"srcEndUs":)" + str(c.srcEndUs) +
                                      R"(,"outStartUs":)" + str(c.outStartUs) + R"(,"outEndUs":)" + str(outEnd);
            char scaled[32];
            std::snprintf(scaled, sizeof scaled, "%.3g", scale);
            segments += (i ? "," : "") + std::string(R"({"assetId":")") + c.source + "\"," + times +
                        R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":)" +
                        scaled + R"(}]},"transitionIn":null})";
            if (sound)
                tracks += (i ? "," : "") + std::string(R"({"id":"v)") + str(static_cast<int64_t>(i)) +
                          R"(","role":"voice","assetId":")" + c.source + R"(","generated":null,)" + times +
                          R"(,"speed":1.0,"gain":[],"isolation":null})";
        }
        return R"({"version":1,"canvas":{"format":"horizontal","width":1280,"height":720,"fps":{"num":)" + str(fpsNum) +
               R"(,"den":)" + str(fpsDen) + R"(}},"durationUs":)" + str(end) + R"(,"segments":[)" + segments +
               R"(],"videoOverlays":[],"textItems":[],"colorStack":)" + colorStack +
               R"(,"background":null,"audioMix":{"tracks":[)" + tracks +
               R"(],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]}})";
    }
    std::string sourcesJSON(const std::vector<Cut>& cuts) const {
        std::map<std::string, std::string> used;
        for (const auto& c : cuts) used[c.source] = sourceJSON(source(c.source));
        std::string out;
        for (const auto& [id, json] : used) out += (out.empty() ? "" : ",") + ("\"" + id + "\":" + json);
        return "{" + out + "}";
    }
    // The scrubbed plans: five seconds of the clip at NTSC's rate, drawn
    // three ways over the same timing; two sources one after the other.
    std::string scrubbed(int way, std::string* sources) const {
        static const char* stacks[] = {"[]", "[]", R"([{"kind":"look","look":"warm_cinema","strength":0.6}])"};
        const std::vector<Cut> cuts{{"clip", 500'000, 5'500'000, 0}};
        *sources = sourcesJSON(cuts);
        return planJSON(cuts, 30000, 1001, way == 1 ? 1.1 : 1.0, stacks[way], true);
    }
    std::string twoSources(std::string* sources) const {
        const std::vector<Cut> cuts{{"clip", 0, 2'000'000, 0}, {"small", 1'000'000, 3'000'000, 2'000'000}};
        *sources = sourcesJSON(cuts);
        return planJSON(cuts, 30, 1, 1.0, "[]", true);
    }

    // A burst of single frames, each asked when the last is answered, as a
    // playhead dragged a frame or a few at a time, now and then back.
    void burst(std::deque<Ask>& lane, bool second) {
        std::string sources;
        const int way = static_cast<int>(pick(0, 2));
        const std::string plan = second ? twoSources(&sources) : scrubbed(way, &sources);
        const int64_t length = second ? 4'000'000 : 5'000'000;
        int64_t at = pick(0, length - 1);
        static const int64_t steps[] = {33'367, 33'367, 33'367, 33'367, 33'367, 66'733, 100'100, 16'000, -33'367};
        for (int64_t n = pick(6, 20); n > 0; --n) {
            const std::string edge = second ? "320" : "480";
            lane.push_back({"render.frame",
                            R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":"after","atUs":)" + str(at) +
                                R"(,"maxLongEdge":)" + edge + "}",
                            second ? ".jpg" : ".png", second ? "frames of two sources" : "frames of the clip", -at});
            at = std::clamp<int64_t>(at + steps[pick(0, std::size(steps) - 1)], 0, length - 1);
        }
    }
    void windows(std::deque<Ask>& lane) {
        std::string sources;
        const std::string plan = pick(0, 2) == 0 ? twoSources(&sources) : scrubbed(static_cast<int>(pick(0, 2)), &sources);
        const std::string variant = pick(0, 1) ? "after" : "before";
        lane.push_back({"render.segments",
                        R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":")" + variant + "\"}", "",
                        "windows"});
    }
    // The windows a listing named, fetched picture and sound.
    void fetch(std::deque<Ask>& lane, const Ask& listing, const JSONValue& result) {
        const JSONValue* list = result.member("segments");
        if (!list || !list->arrayPtr()) return;
        const std::string common = listing.params.substr(0, listing.params.size() - 1);
        for (const auto& w : *list->arrayPtr())
            for (const char* track : {"video", "audio"})
                lane.push_front({"render.segment",
                                 common + R"(,"key":)" + w.member("key")->canonical() + R"(,"outStartUs":)" +
                                     w.member("outStartUs")->canonical() + R"(,"outEndUs":)" +
                                     w.member("outEndUs")->canonical() + R"(,"track":")" + track + "\"}",
                                 std::string(track) == "video" ? ".mp4" : ".m4a", "windows"});
    }
    void assets(std::deque<Ask>& lane) {
        const Source& s = sources_[static_cast<size_t>(pick(0, 1))];
        if (pick(0, 2) == 0) {
            lane.push_back({"asset.probe", R"({"path":")" + s.path.string() + "\"}", "", "assets"});
            return;
        }
        const int64_t length = s.id == "clip" ? 6'000'000 : 4'000'000;
        lane.push_back({"asset.thumbnail",
                        R"({"source":)" + sourceJSON(s) + R"(,"atUs":)" + str(pick(0, length - 1)) +
                            R"(,"maxLongEdge":)" + (pick(0, 1) ? "320" : "160") + "}",
                        ".jpg", "assets"});
    }
    void longer(std::deque<Ask>& lane) {
        const int64_t roll = pick(0, 3);
        std::string sources;
        if (roll == 0) {
            const std::string plan = pick(0, 1) ? twoSources(&sources) : scrubbed(0, &sources);
            lane.push_back({"audio.mix", R"({"plan":)" + plan + R"(,"sources":)" + sources + "}", ".wav"});
        } else if (roll == 1) {
            const int64_t start = pick(0, 30) * 100'000;
            const std::vector<Cut> cuts{{"clip", start, start + 2'000'000, 0}};
            const std::string plan = planJSON(cuts, 30, 1, pick(0, 1) ? 1.0 : 1.1, "[]", true);
            lane.push_back({"render.export",
                            R"({"plan":)" + plan + R"(,"sources":)" + sourcesJSON(cuts) +
                                R"(,"codec":"h264","videoBitrate":2000000,"audioPath":")" + mix_.string() + "\"}",
                            ".mp4"});
        } else {
            static const char* kinds[] = {"silences", "loudness", "scenes", "color_stats"};
            const Source& s = sources_[static_cast<size_t>(pick(0, 1))];
            lane.push_back({"analysis.run",
                            R"({"assetId":")" + s.id + R"(","source":)" + sourceJSON(s) + R"(,"kind":")" +
                                kinds[pick(0, 3)] + "\"}",
                            ""});
        }
    }

    // The next request of a lane; nothing once the session is over.
    std::optional<Ask> next(size_t lane) {
        std::deque<Ask>& q = lanes_[lane];
        if (q.empty()) {
            if (lane < 2) {
                if (bursts_[lane] == 0) return std::nullopt;
                --bursts_[lane];
                burst(q, lane == 1);
            } else if (bursts_[0] + bursts_[1] == 0 && !scrubbing()) {
                return std::nullopt; // the others keep the scrubbing company, no longer
            } else if (lane == 2) {
                windows(q);
            } else if (lane == 3) {
                assets(q);
            } else {
                longer(q);
            }
        }
        Ask ask = q.front();
        q.pop_front();
        return ask;
    }
    bool scrubbing() const {
        for (const auto& [id, r] : running_)
            if (r.lane < 2) return true;
        return !lanes_[0].empty() || !lanes_[1].empty();
    }

    fs::path folder_;
    std::mt19937_64 random_;
    int rounds_;
    std::vector<Source> sources_;
    fs::path mix_;
    static constexpr size_t laneCount = 5;
    std::deque<Ask> lanes_[laneCount];
    int64_t bursts_[2] = {0, 0};
    std::map<int64_t, Running> running_;
    std::vector<Served> served_;
    int64_t cancelled_ = 0;
    std::string stall_;
};

void Session::run(EngineProcess& engine) {
    bursts_[0] = 6 * rounds_;
    bursts_[1] = 4 * rounds_;
    const fs::path outputs = folder_ / "busy";
    fs::create_directories(outputs);
    bool busy[laneCount] = {};
    int64_t nextId = 0;
    auto sendDueCancels = [&] {
        for (auto& [id, r] : running_) {
            if (r.cancelAfter != 0 || r.cancelSent) continue;
            engine.sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":)" + str(id) + "}}");
            r.cancelSent = true;
        }
    };
    for (;;) {
        for (size_t lane = 0; lane < laneCount; ++lane) {
            if (busy[lane]) continue;
            auto ask = next(lane);
            if (!ask) continue;
            const int64_t id = ++nextId;
            const fs::path out = ask->extension.empty() ? fs::path() : outputs / (str(id) + ask->extension);
            engine.sendLine(EngineProcess::request(id, ask->method, sent(*ask, out)));
            const int cancelAfter = pick(1, 10) == 1 ? static_cast<int>(pick(0, 2)) : -1;
            running_[id] = Running{lane, std::move(*ask), out, cancelAfter, false};
            busy[lane] = true;
        }
        sendDueCancels();
        if (running_.empty()) return;
        auto line = engine.readLine(std::chrono::seconds(120));
        if (!line) {
            stall_ = "no answer to " + running_.begin()->second.ask.method;
            return;
        }
        JSONValue message = JSONValue::parsing(*line);
        const JSONValue* idValue = message.member("id");
        if (!idValue || message.member("method")) continue; // progress
        auto it = running_.find(idValue->intValue().value_or(-1));
        if (it == running_.end()) {
            stall_ = "an answer to no request: " + line->substr(0, 200);
            return;
        }
        Running r = std::move(it->second);
        running_.erase(it);
        busy[r.lane] = false;
        for (auto& [id, other] : running_)
            if (other.cancelAfter > 0) --other.cancelAfter;
        const JSONValue* error = message.member("error");
        if (error && r.cancelSent && error->member("code") && error->member("code")->intValue() == -32800) {
            std::error_code ec;
            if (!r.out.empty() && fs::exists(r.out, ec)) {
                served_.push_back({r.ask, {"a cancelled request left its output", "", {}}, true});
                fs::remove(r.out, ec);
            }
            ++cancelled_;
            continue;
        }
        if (r.ask.method == "render.segments" && !error) fetch(lanes_[r.lane], r.ask, *message.member("result"));
        served_.push_back({r.ask, answerOf(r.ask, message, r.out), r.cancelSent});
    }
}

std::map<Ask, Answer> Session::cleanAnswers(const fs::path& work) const {
    std::map<std::string, std::vector<Ask>> groups;
    std::map<Ask, Answer> answers;
    for (const auto& s : served_) {
        if (answers.emplace(s.ask, Answer{}).second) groups[s.ask.group].push_back(s.ask);
    }
    // Each group's engine answers one request at a time; the engines run
    // side by side, each started before any of them is asked anything.
    struct Clean {
        std::vector<Ask>* asks;
        fs::path folder;
        std::unique_ptr<EngineProcess> engine;
        std::vector<Answer> answers;
    };
    std::vector<Clean> cleans;
    for (auto& [group, asks] : groups) {
        std::stable_sort(asks.begin(), asks.end(), [](const Ask& a, const Ask& b) { return a.order < b.order; });
        const fs::path folder = work / ("clean-" + str(static_cast<int64_t>(cleans.size())));
        fs::create_directories(folder / "out");
        cleans.push_back({&asks, folder,
                          std::make_unique<EngineProcess>(std::vector<std::string>{"--cache-dir", (folder / "cache").string()}),
                          {}});
    }
    std::vector<std::thread> threads;
    for (Clean& c : cleans) {
        threads.emplace_back([&c] {
            int64_t id = 0;
            for (const Ask& ask : *c.asks) {
                const fs::path out = ask.extension.empty() ? fs::path() : c.folder / "out" / (str(++id) + ask.extension);
                c.engine->sendLine(EngineProcess::request(id, ask.method, sent(ask, out)));
                auto message = c.engine->responseFor(id, nullptr, std::chrono::seconds(120));
                c.answers.push_back(message ? answerOf(ask, *message, out) : Answer{"no answer", "", {}});
            }
            c.engine->closeInput();
            c.engine->wait();
        });
    }
    for (auto& t : threads) t.join();
    for (const Clean& c : cleans)
        for (size_t i = 0; i < c.answers.size(); ++i) answers[(*c.asks)[i]] = c.answers[i];
    return answers;
}

} // namespace

TEST(SessionAnswers, EveryAnswerOfABusySessionIsTheOneServedAlone) {
    const fs::path folder = freshFolder("session-answers");
    const char* rounds = std::getenv("KORVEL_SESSION_ROUNDS");
    Session session(folder, 71, rounds ? std::max(1, std::atoi(rounds)) : 1);
    ASSERT_TRUE(session.makeMedia());
    {
        EngineProcess engine({"--cache-dir", (folder / "cache").string()});
        session.run(engine);
        ASSERT_TRUE(session.stall().empty()) << session.stall() << engine.stderrText();
        engine.closeInput();
        EXPECT_EQ(engine.wait(), 0);
        EXPECT_EQ(engine.stderrText(), "");
    }
    const auto clean = session.cleanAnswers(folder);
    std::map<std::string, int64_t> compared;
    for (const auto& s : session.served()) {
        ++compared[s.ask.method];
        const Answer& alone = clean.at(s.ask);
        EXPECT_EQ(s.answer, alone) << s.ask.method << (s.cancelSent ? " (cancelled, then served)" : "") << "\n  busy:  "
                                   << s.answer.said << " " << s.answer.written << "\n  alone: " << alone.said << " "
                                   << alone.written << "\n  params: " << s.ask.params.substr(0, 400);
        if (s.answer == alone && !s.answer.kept.empty()) {
            EXPECT_GE(leastPSNR(s.answer.kept, alone.kept).value_or(0), encoderNoise)
                << "an export's pictures are not the ones exported alone: " << s.ask.params.substr(0, 400);
        }
    }
    std::string counts;
    for (const auto& [method, count] : compared) counts += " " + method + " " + str(count);
    std::printf("answers compared:%s; %lld cancelled\n", counts.c_str(), static_cast<long long>(session.cancelled()));
    EXPECT_GE(compared["render.frame"], 60);
    EXPECT_GT(session.cancelled(), 0);
}
