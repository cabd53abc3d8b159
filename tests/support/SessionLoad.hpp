/*
 * Drives one engine process through a mixed, random editing workload and checks every answer.
 * SessionMedia makes the source movies. SessionLoad builds each request in next; send writes it
 * and counts its source files in readers_. step reads lines back and passes answers to answer,
 * which runs the request's check, removes its output, and deletes re-imported sources once no
 * running request reads them. runUntil, runRequests and drain are the drivers, take reports the
 * counts since its last call, and EngineVitals samples the process from /proc.
 */
#pragma once

// An editor's session in miniature, shared by the session benchmark and its
// short black-box test: one engine kept busy with probes, thumbnails,
// preview windows copied and rendered, scrubbing on a plan that changes
// every few frames, text, mixes, sound and picture analyses and exports,
// up to four requests in flight and one in ten cancelled shortly after it
// is sent. Every answer is checked, and each output removed once checked.

#include "korvel-engine/JSONValue.hpp"
#include "tests/blackbox/EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// What the system says of one process, read from /proc.
struct EngineVitals {
    // Sizes are in kB, as the status file states them; descriptors is the number of entries in
    // /proc/<pid>/fd.
    int64_t residentKiB = 0, peakResidentKiB = 0, threads = 0, descriptors = 0;

    static EngineVitals of(int pid) {
        EngineVitals v;
        const std::string root = "/proc/" + std::to_string(pid);
        std::ifstream status(root + "/status");
        std::string key;
        // Only the first word of each line is looked at. After a known key its number is read, and
        // getline then drops the rest of the line, such as the " kB" unit.
        while (status >> key) {
            if (key == "VmRSS:") status >> v.residentKiB;
            else if (key == "VmHWM:") status >> v.peakResidentKiB;
            else if (key == "Threads:") status >> v.threads;
            std::string rest;
            std::getline(status, rest);
        }
        std::error_code ec;
        // The error_code forms end the count quietly when the process or its fd folder is gone.
        for (auto it = std::filesystem::directory_iterator(root + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            ++v.descriptors;
        return v;
    }

    // With nothing asked of it: the least the engine holds over a short
    // window, once the work that just answered has let go (the heap is given
    // back half a second after a render ends).
    static EngineVitals settled(int pid, std::chrono::milliseconds window = std::chrono::seconds(3)) {
        // The sample with the lowest resident size is kept whole, so its threads and descriptors
        // come from that same moment. With the default window about 30 samples are taken, 100 ms
        // apart.
        EngineVitals least = of(pid);
        const auto until = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const EngineVitals now = of(pid);
            if (now.residentKiB < least.residentKiB) least = now;
        }
        return least;
    }
};

// Counts files of any kind but folders, recursively; an error ends the walk with the count so far.
inline int64_t filesIn(const std::filesystem::path& folder) {
    int64_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory(ec)) ++n;
    return n;
}

// Sums the sizes of regular files under folder, recursively.
inline int64_t bytesUnder(const std::filesystem::path& folder) {
    int64_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) n += static_cast<int64_t>(it->file_size(sizeError));
    }
    return n;
}

// The 1, 5 and 15 minute load averages, as text separated by spaces.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A source an editor imported: H.264 + AAC movies made with ffmpeg. A
// second import of the same clip (a remux with other metadata) has other
// bytes, so the engine meets it as new content.
struct SessionShape {
    std::string name;
    // gop is the key frame interval in frames, at the sources' 30 fps.
    int64_t width = 0, height = 0, seconds = 0, gop = 30;
};

struct SessionSource : SessionShape {
    std::filesystem::path path;
    std::string hash;
    // The number of times this source was imported again; it numbers the file names of the copies.
    int imports = 0;
};

struct SessionMedia {
    std::filesystem::path folder;
    std::vector<SessionSource> sources;
    std::filesystem::path mix; // the sound an export is given, as long as an export
    // The length of every export and of mix: 2 s.
    static constexpr int64_t exportUs = 2'000'000;

    // Key frames every `gop` frames and no B-frames, so the plain windows of a
    // GOP of 30 or 60 copy; the sound has pauses for the silence finder.
    static std::optional<SessionMedia> make(const std::filesystem::path& folder, const std::vector<SessionShape>& shapes) {
        // Any ffmpeg failure gives nullopt. The sources keep the order of shapes, and the s<index>
        // asset ids in the plans refer to that order.
        SessionMedia m;
        m.folder = folder;
        std::filesystem::create_directories(folder);
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        for (const auto& shape : shapes) {
            SessionSource s;
            // Copies the shape's fields into the source before its path and hash are filled in.
            static_cast<SessionShape&>(s) = shape;
            s.path = folder / (s.name + ".mp4");
            const std::string seconds = std::to_string(s.seconds);
            // The tone is gated by gt(mod(t,3),0.6), so it is silent for the first 0.6 s of every
            // 3 s; these are the pauses the silence analysis finds.
            if (!runCommand(ff + "-f lavfi -i testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
                            ":rate=30:duration=" + seconds +
                            " -f lavfi -i \"aevalsrc='0.3*sin(2*PI*330*t)*gt(mod(t,3),0.6)':s=48000:d=" + seconds +
                            "\" -c:v libx264 -preset veryfast -pix_fmt yuv420p -g " + std::to_string(s.gop) +
                            " -bf 0 -color_primaries bt709 -color_trc bt709 -colorspace bt709 -c:a aac -b:a 128k -shortest '" +
                            s.path.string() + "'"))
                return std::nullopt;
            // The hash is taken from the bytes written, so each import gets its own.
            s.hash = sha256sum(s.path);
            m.sources.push_back(s);
        }
        m.mix = folder / "mix.wav";
        // mix is a 330 Hz stereo float WAV lasting exportUs, 2 s.
        if (!runCommand(ff + "-f lavfi -i sine=frequency=330:sample_rate=48000:duration=" +
                        std::to_string(exportUs / 1'000'000) + " -ac 2 -c:a pcm_f32le '" + m.mix.string() + "'"))
            return std::nullopt;
        return m;
    }

    // The clip imported once more; the old file goes once nothing reads it.
    bool importAgain(size_t index) {
        SessionSource& s = sources[index];
        // The counter goes up before the copy, so a failed copy still uses up its number; the
        // second import of "a" writes a-2.mp4.
        const auto next = folder / (s.name + "-" + std::to_string(++s.imports) + ".mp4");
        // A stream copy with a new comment tag changes the bytes but not the streams.
        if (!runCommand("ffmpeg -nostdin -v error -y -i '" + s.path.string() + "' -map 0 -c copy -metadata comment=import-" +
                        std::to_string(s.imports) + " '" + next.string() + "'"))
            return false;
        // From here the source points at the copy even if hashing fails; next retires the old path
        // only when this returns true.
        s.path = next;
        s.hash = sha256sum(next);
        return !s.hash.empty();
    }
};

// The answers of one stretch of the session.
struct SessionCounts {
    // cancelled counts -32800 answers that were expected; cancelsSent counts $/cancel notices
    // written.
    int64_t sent = 0, answered = 0, failed = 0, cancelled = 0, cancelsSent = 0;
    std::map<std::string, int64_t> failures; // "<code> <method>: <message>"

    // Sums another stretch's counts into this one, failure kind by failure kind.
    void add(const SessionCounts& o) {
        sent += o.sent;
        answered += o.answered;
        failed += o.failed;
        cancelled += o.cancelled;
        cancelsSent += o.cancelsSent;
        for (const auto& [k, n] : o.failures) failures[k] += n;
    }
    std::string failureLines() const {
        std::string out;
        // One line per failure kind, as "  3 x <kind>".
        for (const auto& [k, n] : failures) out += "  " + std::to_string(n) + " x " + k + "\n";
        return out;
    }
};

// Holds the session's state between driver calls: the running requests, queued windows, the
// current drag, file reader counts and the answer counts.
class SessionLoad {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // At most this many requests are outstanding at once.
        size_t inFlight = 4;
        // Each request has one chance in this many of being cancelled.
        int cancelOneIn = 10;
        int64_t importEvery = 150; // requests between two imports; 0: never
        // Every random draw, from request kinds to cancel delays, comes from one generator seeded
        // with this.
        uint64_t seed = 29;
        std::chrono::seconds silence{300}; // no answer for this long: the engine is stuck
    };

    SessionLoad(EngineProcess& engine, SessionMedia& media, std::filesystem::path outputs, Options options)
        : engine_(engine), media_(media), outputs_(std::move(outputs)), options_(options), random_(options.seed) {
        // outputs is created up front, since every output file is named inside it.
        std::filesystem::create_directories(outputs_);
    }

    // Keeps the requests going until `until`; false once the engine stops answering.
    bool runUntil(Clock::time_point until) {
        while (Clock::now() < until) {
            // fill tops running_ up to inFlight before each wait, so the load stays constant until
            // the deadline.
            fill();
            // A wait ends at the deadline or at the next due cancel, whichever comes first, so
            // cancels go out on time.
            if (!step(std::min(until, nextCancel()))) return false;
        }
        return true;
    }

    // Sends `count` more requests and waits for every answer.
    bool runRequests(int64_t count) {
        // With 100 already sent and count 20, the loop sends up to 120 requests, never more than
        // inFlight at once, then waits until running_ is empty.
        const int64_t target = counts_.sent + count;
        while (counts_.sent < target || !running_.empty()) {
            while (counts_.sent < target && running_.size() < options_.inFlight) send(next());
            if (!step(nextCancel())) return false;
        }
        return true;
    }

    // Waits for every request still running, sending no new ones.
    bool drain() {
        while (!running_.empty())
            if (!step(nextCancel())) return false;
        return true;
    }

    // The counts since the last call.
    SessionCounts take() {
        SessionCounts c = counts_;
        // Failure kinds only grow, so subtracting the last snapshot gives each kind's new count;
        // kinds with nothing new are dropped below.
        for (auto& [k, n] : c.failures) n -= taken_.failures[k];
        c.sent -= taken_.sent;
        c.answered -= taken_.answered;
        c.failed -= taken_.failed;
        c.cancelled -= taken_.cancelled;
        c.cancelsSent -= taken_.cancelsSent;
        std::erase_if(c.failures, [](const auto& f) { return f.second == 0; });
        // The snapshot moves on, so the next call starts counting from here.
        taken_ = counts_;
        return c;
    }
    const SessionCounts& total() const { return counts_; }
    size_t running() const { return running_.size(); }
    // Why the last driver call returned false.
    std::string lastStall() const { return stall_; }

private:
    // Checks a result; empty when it is right.
    using Check = std::function<std::string(const JSONValue&)>;
    struct Request {
        std::string method, params;
        std::filesystem::path outPath;
        Check check;
        // The source files the request reads; readers_ counts them while it runs.
        std::vector<std::filesystem::path> reads;
        std::string label = ""; // the method, and the track of a window
        // An audio window's mix gives way to a newer plan's of the same
        // variant, and its waiting requests answer "Cancelled." with nothing
        // written: the editor has moved on.
        bool supersedable = false;
    };
    struct Running {
        Request request;
        // When to send $/cancel for this request, if it drew a cancel.
        std::optional<Clock::time_point> cancelAt;
        bool cancelSent = false;
    };
    struct Clip {
        // All times are in µs: srcStartUs and srcEndUs cut the source, and outStartUs places the
        // cut on the plan's timeline.
        size_t source = 0;
        int64_t srcStartUs = 0, srcEndUs = 0, outStartUs = 0;
        double scale = 1.0, centerX = 0.5;
    };
    struct Plan {
        int64_t width = 1280, height = 720, durationUs = 0;
        std::vector<Clip> clips;
        // colorStack is JSON array text; textItems and tracks are comma-separated object text
        // without brackets. planJSON splices all three in as they are.
        std::string colorStack = "[]", textItems, tracks;
        // Either "null" or a number, as text.
        std::string targetLufs = "null";
    };
    // A window a listing named, waiting to be fetched as the editor's viewer reaches it.
    struct Window {
        // The request params without outPath and without the closing brace, both of which window
        // adds.
        std::string params;
        std::vector<std::filesystem::path> reads;
    };
    // A slider drag: the plan changes every few frames.
    struct Drag {
        Plan plan;
        // kind picks what the drag moves: 0 the clip's scale, 1 its horizontal centre, 2 the
        // colour stack.
        int kind = 0, framesLeft = 0, frame = 0;
        int64_t atUs = 0;
    };

    EngineProcess& engine_;
    SessionMedia& media_;
    std::filesystem::path outputs_;
    Options options_;
    std::mt19937_64 random_;
    // Outstanding requests by id; ids rise, so begin() is the oldest.
    std::map<int64_t, Running> running_;
    // Ids answered before, so a repeat answer can be told apart from one with an unknown id.
    std::set<int64_t> answered_;
    // Up to 12 windows from listings, oldest first.
    std::vector<Window> windows_;
    std::optional<Drag> drag_;
    // Maps a path to the number of running requests that read it, counting a path once per clip
    // that uses it.
    std::map<std::filesystem::path, int> readers_;
    // Replaced source files that are still being read; answer deletes each one once its count
    // reaches zero.
    std::vector<std::filesystem::path> retired_;
    SessionCounts counts_, taken_;
    int64_t nextId_ = 0;
    // The time of the last answer, used for the silence limit in step.
    Clock::time_point lastAnswer_ = Clock::now();
    std::string stall_;

    static std::string str(int64_t v) { return std::to_string(v); }
    static std::string num(double v) {
        char text[32];
        // Four significant digits: 1.05 stays "1.05" and 0.505 stays "0.505".
        std::snprintf(text, sizeof text, "%.4g", v);
        return text;
    }
    // Both bounds are included.
    int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random_); }
    // True with probability 1/oneIn.
    bool chance(int oneIn) { return pick(1, oneIn) == 1; }
    const SessionSource& source(size_t i) const { return media_.sources[i]; }
    // Needs at least one source.
    size_t anySource() { return static_cast<size_t>(pick(0, static_cast<int64_t>(media_.sources.size()) - 1)); }

    std::string planJSON(const Plan& p) const {
        std::string segments;
        for (const auto& c : p.clips) {
            // assetId is s plus the source index, matching sourcesJSON; outEndUs is outStartUs
            // plus the cut's length, since speed is 1.
            segments += (segments.empty() ? "" : ",") + std::string(R"({"assetId":"s)") + str(static_cast<int64_t>(c.source)) +
                        R"(","srcStartUs":)" + str(c.srcStartUs) + R"(,"srcEndUs":)" + str(c.srcEndUs) +
                        R"(,"outStartUs":)" + str(c.outStartUs) + R"(,"outEndUs":)" +
                        str(c.outStartUs + c.srcEndUs - c.srcStartUs) +
                        R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":)" + num(c.centerX) +
                        R"(,"y":0.5},"scale":)" + num(c.scale) + R"(}]},"transitionIn":null})";
        }
        return R"({"version":1,"canvas":{"format":"horizontal","width":)" + str(p.width) + R"(,"height":)" + str(p.height) +
               R"(,"fps":{"num":30,"den":1}},"segments":[)" + segments + R"(],"videoOverlays":[],"textItems":[)" +
               p.textItems + R"(],"colorStack":)" + p.colorStack + R"(,"background":null,"audioMix":{"tracks":[)" + p.tracks +
               R"(],"targetLufs":)" + p.targetLufs + R"(,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" +
               str(p.durationUs) + "}";
    }
    std::string sourcesJSON(const Plan& p) const {
        // Each source used by a clip is listed once, with the path and hash it has now, so a
        // re-import changes the sources of later requests.
        std::set<size_t> used;
        for (const auto& c : p.clips) used.insert(c.source);
        std::string s;
        for (size_t i : used)
            s += (s.empty() ? "" : ",") + std::string("\"s") + str(static_cast<int64_t>(i)) + R"(":{"path":")" +
                 source(i).path.string() + R"(","contentHash":")" + source(i).hash + R"("})";
        return "{" + s + "}";
    }
    std::vector<std::filesystem::path> readsOf(const Plan& p) const {
        std::vector<std::filesystem::path> r;
        // One entry per clip, so a source used twice is counted twice by send and released twice
        // by answer.
        for (const auto& c : p.clips) r.push_back(source(c.source).path);
        return r;
    }

    // A plain cut at a source's own size from key frame to key frame: its windows copy.
    Plan cutPlan() {
        Plan p;
        const size_t s = anySource();
        p.width = source(s).width;
        p.height = source(s).height;
        // One GOP in µs at 30 fps: gop 30 gives 1 000 000 and gop 60 gives 2 000 000.
        const int64_t gopUs = source(s).gop * 1'000'000 / 30;
        // The number of whole GOPs in the source, at least one; 10 s at gop 60 gives 5.
        const int64_t pieces = std::max<int64_t>(1, source(s).seconds * 1'000'000 / gopUs);
        const int64_t clips = pick(1, 2);
        for (int64_t i = 0; i < clips; ++i) {
            // One or two GOPs, no more than the source holds.
            const int64_t length = std::min<int64_t>(pieces, pick(1, 2)) * gopUs;
            // start stays on a key frame and leaves room for the cut: with 5 pieces and a 2 GOP
            // cut, start is 0 to 3 GOPs.
            const int64_t start = pick(0, pieces - length / gopUs) * gopUs;
            // The clips follow each other on the timeline, each starting at the duration so far.
            p.clips.push_back({s, start, start + length, p.durationUs});
            p.durationUs += length;
        }
        return p;
    }

    // A graded plan at 720p or 1080p: a look, sometimes grain and matched gains.
    Plan gradedPlan() {
        Plan p;
        // Half the plans are 1920x1080; the rest keep the default 1280x720.
        if (chance(2)) {
            p.width = 1920;
            p.height = 1080;
        }
        const size_t s = anySource();
        // The cut is 2 to 6 s long, but no longer than the source.
        const int64_t length = std::min<int64_t>(source(s).seconds * 1'000'000, pick(2, 6) * 1'000'000);
        // start sits on a 100 ms grid within what is left: a 10 s source with a 4 s cut gives a
        // start of 0 to 6 s.
        const int64_t start = pick(0, (source(s).seconds * 1'000'000 - length) / 100'000) * 100'000;
        // The clip is centred, at a scale of 1.0 to 1.2 in steps of 0.05.
        p.clips.push_back({s, start, start + length, 0, 1.0 + 0.05 * static_cast<double>(pick(0, 4)), 0.5});
        p.durationUs = length;
        static const char* looks[] = {"warm_cinema", "cool_film"};
        // The look's strength is 0.4 to 1.0 in steps of 0.2.
        p.colorStack = std::string(R"([{"kind":"look","look":")") + looks[pick(0, 1)] + R"(","strength":)" +
                       num(0.4 + 0.2 * static_cast<double>(pick(0, 3))) + "}";
        if (chance(2)) p.colorStack += R"(,{"kind":"grain","strength":0.3,"seed":)" + str(pick(1, 4)) + "}";
        if (chance(3)) p.colorStack += R"(,{"kind":"match","gains":{"r":1.02,"g":1,"b":0.97}})";
        p.colorStack += "]";
        return p;
    }

    std::string track(const std::string& id, const std::string& role, const std::string& source, int64_t srcStart,
                      int64_t srcEnd, int64_t outStart) const {
        // source is raw member text, either an assetId or a generated recipe, placed between role
        // and srcStartUs; the track has no gain points and no isolation.
        return R"({"id":")" + id + R"(","role":")" + role + "\"," + source + R"(,"srcStartUs":)" + str(srcStart) +
               R"(,"srcEndUs":)" + str(srcEnd) + R"(,"outStartUs":)" + str(outStart) + R"(,"outEndUs":)" +
               str(outStart + srcEnd - srcStart) + R"(,"speed":1.0,"gain":[],"isolation":null})";
    }
    // The clips' own sound as voice, and sometimes a bed under it.
    void addSound(Plan& p) {
        // Each clip's own sound becomes a voice track at the clip's place on the timeline.
        for (size_t i = 0; i < p.clips.size(); ++i) {
            const Clip& c = p.clips[i];
            p.tracks += (p.tracks.empty() ? "" : ",") +
                        track("v" + str(static_cast<int64_t>(i)), "voice",
                              R"("assetId":"s)" + str(static_cast<int64_t>(c.source)) + R"(","generated":null)",
                              c.srcStartUs, c.srcEndUs, c.outStartUs);
        }
        // One plan in three also gets a generated music bed spanning the whole plan.
        if (chance(3))
            p.tracks += "," + track("bed", "music", R"("assetId":null,"generated":{"recipe":"soft_bed","seed":)" + str(pick(1, 3)) + "}",
                                    0, p.durationUs, 0);
        // Half the plans with sound ask for loudness levelling to -14.
        if (chance(2)) p.targetLufs = "-14";
    }

    static std::string textItem(const std::string& id, const std::string& text, const std::string& style, int sizePct,
                                double y) {
        // Every item shows from 0 to 1 s as a single run, in a box 0.8 wide and 0.2 high at the
        // given y.
        return R"({"id":")" + id + R"(","role":"caption","outStartUs":0,"outEndUs":1000000,"lines":[{"runs":[{"text":")" +
               text + R"(","outStartUs":0,"outEndUs":1000000,"keyword":false}]}],"box":{"x":0.1,"y":)" + num(y) +
               R"(,"w":0.8,"h":0.2},"style":{)" + style + R"(,"sizePct":)" +
               std::to_string(sizePct) +
               R"(,"lineHeight":1.2,"letterSpacingEm":0,"color":"#ffffff","shadow":null},"activeWordHighlight":false})";
    }
    Plan textPlan(int64_t* items) {
        static const char* texts[] = {"Short caption", "A longer caption that has to wrap onto a second line",
                                      "Every window counts", "Noch ein Satz mit Umlauten: \xC3\xA4\xC3\xB6\xC3\xBC",
                                      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 world"};
        // Faces in the weights and slants they are bundled in.
        static const char* styles[] = {R"("font":"inter","weight":700,"italic":false)",
                                       R"("font":"montserrat","weight":800,"italic":false)",
                                       R"("font":"bebas_neue","weight":400,"italic":false)",
                                       R"("font":"playfair_display","weight":700,"italic":true)",
                                       R"("font":"poppins","weight":700,"italic":false)"};
        Plan p;
        p.durationUs = 3'000'000;
        *items = pick(1, 4);
        // 1 to 4 items, with the count written back through items for the callers' checks. They
        // stack down the frame at y 0.1, 0.3, 0.5 and 0.7, and each picks a text, a face and a
        // size of 4 to 9 percent.
        for (int64_t i = 0; i < *items; ++i)
            p.textItems += (i ? "," : "") + textItem("t" + str(i), texts[pick(0, 4)], styles[pick(0, 4)],
                                                     static_cast<int>(pick(4, 9)), 0.1 + 0.2 * static_cast<double>(i));
        return p;
    }

    std::filesystem::path output(const std::string& extension) const {
        // Named after the id send will give the request (nextId_ + 1), so each request has to be
        // sent before the next is built.
        return outputs_ / ("out-" + str(nextId_ + 1) + extension);
    }
    static std::string outPathCheck(const JSONValue& r, const std::filesystem::path& out) {
        // byteLength may be absent, but when present it must equal the size of the file on disk.
        const JSONValue* bytes = r.member("byteLength");
        std::error_code ec;
        const auto size = std::filesystem::file_size(out, ec);
        if (ec) return "no file at outPath";
        if (bytes && bytes->intValue() != static_cast<int64_t>(size)) return "byteLength is not the file's size";
        return "";
    }

    Request probe() {
        const size_t s = anySource();
        // A copy, so the check still compares with this import's size after a later import
        // replaces the source.
        const SessionSource src = source(s);
        return {"asset.probe", R"({"path":")" + src.path.string() + "\"}", {},
                [src](const JSONValue& r) -> std::string {
                    if (r.member("width") == nullptr || r.member("width")->intValue() != src.width ||
                        r.member("height")->intValue() != src.height)
                        return "wrong size";
                    // Besides the size, a probe must report sound; every source is made with
                    // sound.
                    return r.member("hasAudio") && r.member("hasAudio")->boolValue() == true ? "" : "no sound";
                },
                {src.path}};
    }
    Request thumbnail() {
        const SessionSource& src = source(anySource());
        // Half the thumbnails ask for a 160 pixel long edge and half for 320.
        const int64_t edge = chance(2) ? 160 : 320;
        const auto out = output(".jpg");
        return {"asset.thumbnail",
                R"({"source":{"path":")" + src.path.string() + R"(","contentHash":")" + src.hash + R"("},"atUs":)" +
                    str(pick(0, src.seconds * 1'000'000 - 1)) + R"(,"maxLongEdge":)" + str(edge) + R"(,"outPath":")" +
                    out.string() + "\"}",
                out,
                [edge, out](const JSONValue& r) -> std::string {
                    const JSONValue* w = r.member("width");
                    // The width must equal maxLongEdge exactly.
                    if (!w || w->intValue() != edge) return "wrong width";
                    return outPathCheck(r, out);
                },
                {src.path}};
    }
    Request listing() {
        Plan p = chance(2) ? cutPlan() : gradedPlan();
        if (chance(2)) addSound(p);
        // One listing in four is of the before variant.
        const std::string variant = chance(4) ? "before" : "after";
        const std::string plan = planJSON(p), sources = sourcesJSON(p);
        const bool sound = !p.tracks.empty();
        const auto reads = readsOf(p);
        const int64_t duration = p.durationUs;
        // The check has a side effect: when the listing is right, it queues its windows for window
        // to fetch later.
        return {"render.segments", R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":")" + variant + "\"}", {},
                [this, plan, sources, variant, sound, reads, duration](const JSONValue& r) -> std::string {
                    const JSONValue* list = r.member("segments");
                    if (!list || !list->arrayPtr() || list->arrayPtr()->empty()) return "no windows";
                    int64_t end = 0;
                    for (const auto& w : *list->arrayPtr()) {
                        // The windows must tile the plan from 0 without gaps, each starting where
                        // the last ended.
                        if (!w.member("outStartUs") || w.member("outStartUs")->intValue() != end || !w.member("outEndUs"))
                            return "windows that do not follow each other";
                        end = w.member("outEndUs")->intValue().value_or(0);
                    }
                    // For a 2 s plan, windows from 0 to 1 000 000 and 1 000 000 to 2 000 000 pass;
                    // a missing last window fails here.
                    if (end != duration) return "windows that do not end with the plan";
                    // The viewer fetches the first windows of the listing, picture and sound.
                    for (const auto& w : *list->arrayPtr()) {
                        // Only the 12 newest windows are kept, the oldest dropped first.
                        if (windows_.size() >= 12) windows_.erase(windows_.begin());
                        const std::string common = R"({"plan":)" + plan + R"(,"sources":)" + sources + R"(,"variant":")" +
                                                   variant + R"(","key":")" + w.member("key")->stringValue().value_or("") +
                                                   R"(","outStartUs":)" + w.member("outStartUs")->canonical() +
                                                   R"(,"outEndUs":)" + w.member("outEndUs")->canonical();
                        windows_.push_back({common + R"(,"track":"video")", reads});
                        // A sound window is queued only when the plan has tracks.
                        if (sound) windows_.push_back({common + R"(,"track":"audio")", reads});
                    }
                    return "";
                },
                reads};
    }
    Request window() {
        // Takes the oldest queued window; next only calls this when windows_ is not empty.
        Window w = windows_.front();
        windows_.erase(windows_.begin());
        const bool audio = w.params.find(R"("track":"audio")") != std::string::npos;
        const auto out = output(".m4s");
        // outPath is appended and the object closed here, since the out file depends on this
        // request's id. Only audio windows are marked supersedable.
        return {"render.segment", w.params + R"(,"outPath":")" + out.string() + "\"}", out,
                [out, audio](const JSONValue& r) -> std::string {
                    const JSONValue* d = r.member("durationUs");
                    if (audio && (!d || d->intValue().value_or(0) <= 0)) return "no duration";
                    return outPathCheck(r, out);
                },
                w.reads, audio ? "render.segment (audio)" : "render.segment (video)", audio};
    }
    // A frame of the drag under way; the plan moves every four frames, as
    // a slider sends while it is dragged.
    Request scrub() {
        // A new drag starts when none is under way or the last has run its 16 to 60 frames; it is
        // always a graded plan, starting at time 0.
        if (!drag_ || drag_->framesLeft <= 0) {
            drag_ = Drag{gradedPlan(), static_cast<int>(pick(0, 2)), static_cast<int>(pick(16, 60)), 0, 0};
            drag_->atUs = drag_->plan.clips[0].outStartUs;
        }
        Drag& d = *drag_;
        // On frames 0, 4, 8 and so on the drag moves by 0.005 per step taken: 0.005 at frame 0 and
        // 0.010 at frame 4. The centre stops at 0.9.
        if (d.frame % 4 == 0) {
            const double step = 0.005 * static_cast<double>(d.frame / 4 + 1);
            if (d.kind == 0) d.plan.clips[0].scale = 1.0 + step;
            else if (d.kind == 1) d.plan.clips[0].centerX = std::min(0.9, 0.5 + step);
            else
                d.plan.colorStack = R"([{"kind":"match","gains":{"r":)" + num(1.0 + step) +
                                    R"(,"g":1,"b":)" + num(1.0 - step / 2) + R"(}},{"kind":"look","look":"warm_cinema","strength":0.8}])";
        }
        ++d.frame;
        --d.framesLeft;
        // Time advances by one to three frames of 33 333 µs, stopping just short of the plan's
        // end.
        d.atUs = std::min(d.plan.durationUs - 1, d.atUs + 33'333 * pick(1, 3));
        const int64_t edge = chance(3) ? 1280 : 960;
        const auto out = output(chance(4) ? ".png" : ".jpg");
        const int64_t longEdge = std::max(d.plan.width, d.plan.height);
        // Graded plans are never taller than wide, so the expected width is the smaller of the
        // asked edge and the plan's width: 960 for a 720p plan asked for 960, and 1280 for a 1080p
        // plan asked for 1280.
        const int64_t expected = std::min(edge, longEdge);
        return {"render.frame",
                R"({"plan":)" + planJSON(d.plan) + R"(,"sources":)" + sourcesJSON(d.plan) + R"(,"variant":"after","atUs":)" +
                    str(d.atUs) + R"(,"maxLongEdge":)" + str(edge) + R"(,"outPath":")" + out.string() + "\"}",
                out,
                [out, expected](const JSONValue& r) -> std::string {
                    const JSONValue* w = r.member("width");
                    if (!w || w->intValue() != expected) return "wrong width";
                    return outPathCheck(r, out);
                },
                readsOf(d.plan)};
    }
    Request measure() {
        int64_t items = 0;
        Plan p = textPlan(&items);
        // The answer must hold one item per text item.
        return {"render.measureText", R"({"plan":)" + planJSON(p) + "}", {},
                [items](const JSONValue& r) -> std::string {
                    const JSONValue* list = r.member("items");
                    return list && list->arrayPtr() && static_cast<int64_t>(list->arrayPtr()->size()) == items
                               ? ""
                               : "wrong number of items";
                },
                {}};
    }
    Request layout() {
        int64_t items = 0;
        Plan p = textPlan(&items);
        std::string ids;
        // Asks for the layout of every item, from t0 up to t<items-1>.
        for (int64_t i = 0; i < items; ++i) ids += (i ? "," : "") + std::string("\"t") + str(i) + "\"";
        return {"render.textLayout", R"({"plan":)" + planJSON(p) + R"(,"ids":[)" + ids + "]}", {},
                [items](const JSONValue& r) -> std::string {
                    const JSONValue* list = r.member("items");
                    return list && list->arrayPtr() && static_cast<int64_t>(list->arrayPtr()->size()) == items
                               ? ""
                               : "wrong number of items";
                },
                {}};
    }
    Request mix() {
        // Always a plain cut with its sound; the check expects the mix to report the plan's
        // duration.
        Plan p = cutPlan();
        addSound(p);
        // One mix in three is m4a, the rest wav.
        const auto out = output(chance(3) ? ".m4a" : ".wav");
        const int64_t duration = p.durationUs;
        return {"audio.mix", R"({"outPath":")" + out.string() + R"(","plan":)" + planJSON(p) + R"(,"sources":)" + sourcesJSON(p) + "}",
                out,
                [out, duration](const JSONValue& r) -> std::string {
                    const JSONValue* d = r.member("durationUs");
                    if (!d || d->intValue() != duration) return "wrong duration";
                    return outPathCheck(r, out);
                },
                readsOf(p)};
    }
    Request analysis(bool picture) {
        static const char* sound[] = {"silences", "loudness", "waveform"};
        static const char* pictures[] = {"scenes", "color_stats"};
        const std::string kind = picture ? pictures[pick(0, 1)] : sound[pick(0, 2)];
        const SessionSource& src = source(anySource());
        // An asset id unique to this request, so the check can tell that the answer carries it
        // back.
        const std::string asset = "asset-" + str(nextId_ + 1);
        return {"analysis.run",
                R"({"assetId":")" + asset + R"(","source":{"path":")" + src.path.string() + R"(","contentHash":")" + src.hash +
                    R"("},"kind":")" + kind + "\"}",
                {},
                [asset](const JSONValue& r) -> std::string {
                    const JSONValue* a = r.member("assetId");
                    return a && a->stringValue() == asset ? "" : "wrong assetId";
                },
                {src.path}};
    }
    // A short export, rendered or (a plain cut at the source's size) copied.
    Request exportMovie() {
        Plan p;
        // One export in three is a single-clip plain cut at the source's size; the rest are
        // graded.
        if (chance(3)) {
            p = cutPlan();
            p.clips.resize(1);
        } else {
            p = gradedPlan();
        }
        Clip& c = p.clips[0];
        // The clip is made exactly exportUs long and kept inside the source: in a 10 s source, a
        // cut starting at 9 s becomes 8 s to 10 s.
        c.srcEndUs = std::min(c.srcStartUs + SessionMedia::exportUs, source(c.source).seconds * 1'000'000);
        c.srcStartUs = c.srcEndUs - SessionMedia::exportUs;
        p.durationUs = SessionMedia::exportUs;
        const auto out = output(".mp4");
        return {"render.export",
                R"({"plan":)" + planJSON(p) + R"(,"sources":)" + sourcesJSON(p) +
                    R"(,"codec":"h264","videoBitrate":8000000,"outPath":")" + out.string() + R"(","audioPath":")" +
                    media_.mix.string() + "\"}",
                out,
                [out](const JSONValue& r) -> std::string {
                    const JSONValue* frames = r.member("frameCount");
                    // 2 s at 30 fps gives 60 frames.
                    if (!frames || frames->intValue() != SessionMedia::exportUs * 30 / 1'000'000) return "wrong frame count";
                    return outPathCheck(r, out);
                },
                readsOf(p)};
    }

    // The editor's mix of requests; an export now and then.
    Request next() {
        // Every importEvery requests sent, one source is imported again before the next request is
        // built; the old file is retired only when the import worked.
        if (options_.importEvery > 0 && counts_.sent > 0 && counts_.sent % options_.importEvery == 0) {
            const size_t s = anySource();
            const auto old = source(s).path;
            if (media_.importAgain(s)) retire(old);
        }
        // Shares out of 100: probe 8, thumbnail 8, listing 8, window 18, scrub 24, text measure 7,
        // layout 5, mix 4, sound analysis 8, picture analysis 7, export 3.
        const int64_t roll = pick(1, 100);
        if (roll <= 8) return probe();
        if (roll <= 16) return thumbnail();
        if (roll <= 24) return listing();
        // With no window queued, a listing goes instead, and it may queue some.
        if (roll <= 42) return windows_.empty() ? listing() : window();
        if (roll <= 66) return scrub();
        if (roll <= 73) return measure();
        if (roll <= 78) return layout();
        if (roll <= 82) return mix();
        if (roll <= 90) return analysis(false);
        if (roll <= 97) return analysis(true);
        return exportMovie();
    }

    // Windows listed for the old file are not the viewer's any more.
    void retire(const std::filesystem::path& old) {
        // Queued windows that read the old file are dropped.
        std::erase_if(windows_, [&](const Window& w) { return std::count(w.reads.begin(), w.reads.end(), old) > 0; });
        // The old file is removed at once when no running request reads it; otherwise answer
        // removes it later.
        if (readers_[old] == 0) std::filesystem::remove(old);
        else retired_.push_back(old);
    }

    // Builds and sends requests until inFlight are outstanding.
    void fill() {
        while (running_.size() < options_.inFlight) send(next());
    }

    void send(Request request) {
        // Ids start at 1 and rise by one per request.
        const int64_t id = ++nextId_;
        // Reads are counted before the request goes out, so retire will not delete a file the
        // request needs.
        for (const auto& r : request.reads) ++readers_[r];
        Running r{std::move(request), std::nullopt, false};
        // The cancel is due 20 to 400 ms after sending.
        if (chance(options_.cancelOneIn)) r.cancelAt = Clock::now() + std::chrono::milliseconds(pick(20, 400));
        engine_.sendLine(EngineProcess::request(id, r.request.method, r.request.params));
        running_.emplace(id, std::move(r));
        ++counts_.sent;
    }

    Clock::time_point nextCancel() const {
        // Never more than 5 s ahead, so step wakes at least that often.
        Clock::time_point t = Clock::now() + std::chrono::seconds(5);
        for (const auto& [id, r] : running_)
            if (r.cancelAt && !r.cancelSent) t = std::min(t, *r.cancelAt);
        return t;
    }

    void sendDueCancels() {
        const auto now = Clock::now();
        for (auto& [id, r] : running_) {
            // Each due cancel is sent once; requests already answered have left running_ and get
            // none.
            if (!r.cancelAt || r.cancelSent || *r.cancelAt > now) continue;
            // A JSON-RPC notification naming the request's id.
            engine_.sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":)" + str(id) + "}}");
            r.cancelSent = true;
            ++counts_.cancelsSent;
        }
    }

    void fail(const std::string& what) {
        ++counts_.failed;
        ++counts_.failures[what];
    }

    // Reads what comes until `until`; false once the engine has gone quiet.
    bool step(Clock::time_point until) {
        sendDueCancels();
        const auto now = Clock::now();
        // The wait is at least 1 ms, even when the deadline has passed.
        const auto wait = std::max(std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        auto line = engine_.readLine(wait);
        if (!line) {
            // Back well before its time (it rounds to milliseconds): the output is closed.
            if (Clock::now() - lastAnswer_ > options_.silence || Clock::now() + std::chrono::milliseconds(5) < now + wait) {
                // The reason names the oldest request still waiting.
                stall_ = running_.empty() ? "the engine closed its output"
                                          : "no answer for " + std::to_string(running_.size()) + " requests, first " +
                                                running_.begin()->second.request.method;
                return false;
            }
            return true;
        }
        JSONValue message;
        try {
            message = JSONValue::parsing(*line);
        } catch (...) {
            // An unreadable line counts as a failure but does not end the run.
            fail("unreadable line");
            return true;
        }
        const JSONValue* idValue = message.member("id");
        // Lines with a method are the engine's own messages, progress among them; lines with no id
        // are skipped too.
        if (!idValue || message.member("method")) return true; // progress
        // Only answers reset the silence clock.
        lastAnswer_ = Clock::now();
        // An id that is not an integer becomes -1, which matches no request.
        answer(idValue->intValue().value_or(-1), message);
        return true;
    }

    void answer(int64_t id, const JSONValue& message) {
        auto it = running_.find(id);
        if (it == running_.end()) {
            // An id answered before is a second answer; any other is an answer to no request.
            fail(answered_.count(id) ? "a second answer" : "an answer to no request");
            return;
        }
        // The entry is moved out and then erased, so r outlives its place in running_.
        Running r = std::move(it->second);
        running_.erase(it);
        answered_.insert(id);
        ++counts_.answered;
        const Request& q = r.request;
        // label, when set, keeps audio and video windows apart in the failure list.
        const std::string& what = q.label.empty() ? q.method : q.label;
        std::error_code ec;
        if (const JSONValue* result = message.member("result")) {
            // A result must pass the request's own check.
            if (std::string wrong = q.check(*result); !wrong.empty()) fail("wrong result " + what + ": " + wrong);
        } else if (const JSONValue* error = message.member("error")) {
            const int64_t code = error->member("code") ? error->member("code")->intValue().value_or(0) : 0;
            const std::string text = error->member("message") ? error->member("message")->stringValue().value_or("") : "";
            // -32800 is an expected cancel only after a $/cancel was sent or for a supersedable
            // window, and a cancelled request must leave nothing at outPath.
            if (code == -32800 && (r.cancelSent || q.supersedable)) {
                if (!q.outPath.empty() && std::filesystem::exists(q.outPath, ec))
                    fail("-32800 " + what + ": answered Cancelled. with its output left at outPath");
                else
                    ++counts_.cancelled;
            } else {
                // Any other error is a failure, its message cut to 120 characters.
                fail(std::to_string(code) + " " + what + ": " + text.substr(0, 120));
            }
        } else {
            fail("an answer with neither result nor error");
        }
        // The output is removed whatever the answer was.
        if (!q.outPath.empty()) std::filesystem::remove(q.outPath, ec);
        // The last reader of a retired file deletes it and drops its entries from retired_ and
        // readers_.
        for (const auto& p : q.reads)
            if (--readers_[p] == 0 && std::count(retired_.begin(), retired_.end(), p)) {
                std::filesystem::remove(p, ec);
                std::erase(retired_, p);
                readers_.erase(p);
            }
    }
};

} // namespace korvel::testing
