// Reads and writes a large plan through the contract bridge and prints the
// times, at half, full and double size, to show that the cost stays linear;
// then the text reader's speed beside the reader it replaced (nlohmann's SAX
// parser into the former 56-byte variant value), nlohmann's own DOM and
// Python's json.loads, on the same plan text.

#include "Core/Plan/RenderPlan.hpp"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <map>
#include <string>
#include <variant>
#include <vector>

using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

// Wraps a brace list of key/value pairs into an Object-kind JSONValue, so the builders below read
// like the JSON they make.
JSONValue object(std::initializer_list<std::pair<const std::string, JSONValue>> members) {
    return JSONValue(JSONValue::Object(members));
}

JSONValue rect(double x, double y, double w, double h) { return object({{"x", x}, {"y", y}, {"w", w}, {"h", h}}); }

// Segment i fills second i, [i s, i+1 s), in both source and output, with microsecond bounds.
// Asset ids cycle through 40 names. Every 7th segment (0, 7, 14, …) runs at speed 1.5. Every 5th
// has a 300 ms smooth transition and the rest get null. The three keyframes are 400 ms apart: for
// i = 2 they fall at 2000000, 2400000 and 2800000 µs.
JSONValue segment(int i) {
    int64_t start = int64_t{i} * 1000000;
    JSONValue::Array keyframes;
    for (int k = 0; k < 3; ++k) {
        keyframes.push_back(object({{"outUs", start + k * 400000},
                                    {"center", object({{"x", 0.4 + 0.01 * k}, {"y", 0.5 - 0.02 * k}})},
                                    {"scale", 1.0 + 0.1 * k}}));
    }
    return object({{"assetId", "asset-" + std::to_string(i % 40)},
                   {"srcStartUs", start},
                   {"srcEndUs", start + 1000000},
                   {"outStartUs", start},
                   {"outEndUs", start + 1000000},
                   {"speed", i % 7 == 0 ? 1.5 : 1.0},
                   {"transform", object({{"keyframes", JSONValue(std::move(keyframes))}})},
                   {"transitionIn", i % 5 == 0 ? object({{"style", "smooth"}, {"durationUs", 300000}}) : JSONValue()}});
}

// Text item i covers 400 ms from i * 0.4 s. Each of its two lines holds four 50 ms runs. Run (l,
// r) starts at start + (l*4 + r) * 50000, so the eight runs tile the 400 ms exactly. The third run
// of each line is marked as a keyword.
JSONValue textItem(int i) {
    int64_t start = int64_t{i} * 400000;
    JSONValue::Array lines;
    for (int l = 0; l < 2; ++l) {
        JSONValue::Array runs;
        for (int r = 0; r < 4; ++r) {
            int64_t at = start + (l * 4 + r) * 50000;
            runs.push_back(object({{"text", "word" + std::to_string(r)},
                                   {"outStartUs", at},
                                   {"outEndUs", at + 50000},
                                   {"keyword", r == 2},
                                   {"enterUs", at}}));
        }
        lines.push_back(object({{"runs", JSONValue(std::move(runs))}}));
    }
    return object({{"id", "text-" + std::to_string(i)},
                   {"role", "caption"},
                   {"outStartUs", start},
                   {"outEndUs", start + 400000},
                   {"lines", JSONValue(std::move(lines))},
                   {"box", rect(0.08, 0.62, 0.84, 0.2)},
                   {"style", object({{"font", "montserrat"},
                                     {"weight", 800},
                                     {"italic", false},
                                     {"sizePct", 7.5},
                                     {"lineHeight", 1.15},
                                     {"letterSpacingEm", -0.01},
                                     {"color", "#ffffff"},
                                     {"shadow", object({{"offsetYPct", 0.4},
                                                        {"blurPct", 1.2},
                                                        {"color", "#000000"},
                                                        {"opacity", 0.6}})}})},
                   {"activeWordHighlight", true},
                   {"highlight", object({{"background", "#ffd400"}, {"color", "#111111"}})},
                   {"entrance", "pop"}});
}

// Each segment adds one second and each text item 0.4 s. At 2000 segments and 5000 items both the
// cuts and the captions span 2000 s. The time map repeats the segment bounds with an integer speed
// of 1.
JSONValue plan(int segments, int textItems) {
    JSONValue::Array segs, items, timeMap;
    for (int i = 0; i < segments; ++i) segs.push_back(segment(i));
    for (int i = 0; i < textItems; ++i) items.push_back(textItem(i));
    for (int i = 0; i < segments; ++i) {
        int64_t start = int64_t{i} * 1000000;
        timeMap.push_back(object({{"assetId", "asset-" + std::to_string(i % 40)},
                                  {"srcStartUs", start},
                                  {"srcEndUs", start + 1000000},
                                  {"outStartUs", start},
                                  {"outEndUs", start + 1000000},
                                  {"speed", 1}}));
    }
    // One easing value is placed in both the entrance and its fade, so it appears twice in the
    // text.
    JSONValue easing = object({{"x1", 0.2}, {"y1", 0.9}, {"x2", 0.3}, {"y2", 1.2}});
    return object({
        {"version", 3},
        {"canvas", object({{"format", "vertical"}, {"width", 1080}, {"height", 1920},
                           {"fps", object({{"num", 30}, {"den", 1}})}})},
        {"segments", JSONValue(std::move(segs))},
        {"videoOverlays", JSONValue(JSONValue::Array{})},
        {"textItems", JSONValue(std::move(items))},
        {"colorStack", JSONValue(JSONValue::Array{object({{"kind", "look"}, {"look", "warm"}, {"strength", 0.5}})})},
        {"background", JSONValue()},
        {"audioMix", object({{"tracks", JSONValue(JSONValue::Array{})}, {"targetLufs", -14}, {"truePeakDb", -1}})},
        {"timeMap", object({{"entries", JSONValue(std::move(timeMap))}})},
        {"durationUs", int64_t{segments} * 1000000},
        {"textEntrances", object({{"pop", object({{"durationUs", 250000},
                                                  {"easing", easing},
                                                  {"from", object({{"opacity", 0}, {"shiftYShare", 0.3},
                                                                   {"scale", 0.8}, {"blurPct", 0.5}})},
                                                  {"fade", object({{"durationUs", 150000}, {"easing", easing}})}})}})},
    });
}

// The value and reader the engine had before, kept here to measure against.
struct FormerValue {
    // An empty tag type stands for JSON null and is also the default content.
    struct Null {};
    std::variant<bool, int64_t, double, std::string, std::vector<FormerValue>, std::map<std::string, FormerValue, std::less<>>,
                 Null>
        storage = Null{};
};

// Builds a FormerValue tree from SAX callbacks. stack_ holds the containers still open and keys_
// holds, level for level, the key waiting for the next member. Every callback returns true to keep
// parsing, except parse_error, which returns false to stop.
class FormerReader : public nlohmann::json_sax<nlohmann::json> {
public:
    FormerValue root;
    bool null() override { return add({}); }
    bool boolean(bool v) override { return add({v}); }
    bool number_integer(number_integer_t v) override { return add({int64_t{v}}); }
    bool number_unsigned(number_unsigned_t v) override { return add({static_cast<int64_t>(v)}); }
    bool number_float(number_float_t v, const string_t&) override {
        // A float with an integral value is stored as int64, so 2.0 becomes 2 while 1.5 stays a
        // double.
        if (v == static_cast<double>(static_cast<int64_t>(v))) return add({static_cast<int64_t>(v)});
        return add({v});
    }
    bool string(string_t& v) override { return add({std::move(v)}); }
    // Binary values, which JSON text does not produce, become null.
    bool binary(binary_t&) override { return add({}); }
    bool start_object(std::size_t) override { return open({std::map<std::string, FormerValue, std::less<>>{}}); }
    // Overwrites the pending key of the innermost open container. add consumes it by moving it
    // out.
    bool key(string_t& k) override {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open({std::vector<FormerValue>{}}); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<FormerValue> stack_;
    std::vector<std::string> keys_;
    // With no container open, the value becomes the root. Otherwise it is appended to an open
    // array or stored in an open object under the pending key. insert_or_assign means a repeated
    // key keeps its last value.
    bool add(FormerValue v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        if (auto* array = std::get_if<std::vector<FormerValue>>(&stack_.back().storage)) array->push_back(std::move(v));
        else std::get<std::map<std::string, FormerValue, std::less<>>>(stack_.back().storage).insert_or_assign(std::move(keys_.back()), std::move(v));
        return true;
    }
    // Pushes a key slot along with each container so stack_ and keys_ always have the same length.
    bool open(FormerValue v) {
        stack_.push_back(std::move(v));
        keys_.emplace_back();
        return true;
    }
    // The finished container is moved out before pop_back, then added to its parent, or made the
    // root if it was the outermost.
    bool close() {
        FormerValue done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return add(std::move(done));
    }
};

FormerValue formerParse(const std::string& text) {
    FormerReader reader;
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    return std::move(reader.root);
}

// Best of a few rounds; each result is kept until after its clock stops, so
// freeing the previous round's tree is not counted.
template <class F> double bestMs(int rounds, F&& body) {
    // Starting from 1e300 lets the first round set the best time. If rounds is zero or less, 1e300
    // comes back unchanged.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto result = body();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main() {
    std::printf("plan_codec: the engine's plan reader and writer alone, then beside other JSON readers; load average %s "
                "at the start\n",
                loadAverage().c_str());
    std::printf("%-10s %-10s %12s %12s %12s %12s %14s\n", "segments", "textItems", "decode ms", "encode ms",
                "parse ms", "write ms", "bytes");
    // Each size sets the segment count (one second each) and the text item count (0.4 s each).
    struct Size {
        int segments, textItems;
    };
    // Half, full and double size, then an hour cut every 0.36 s with as many captions.
    for (Size size : {Size{1000, 2500}, Size{2000, 5000}, Size{4000, 10000}, Size{10000, 10000}, Size{20000, 20000}}) {
        int segments = size.segments;
        int textItems = size.textItems;
        JSONValue json = plan(segments, textItems);
        // The canonical text is used both for the parse timing and for the bytes column.
        std::string text = json.canonical();

        // Decoding is timed on the in-memory JSONValue, not on text. A second, untimed decode
        // supplies the plan for encoding and for the round-trip check.
        double decodeMs = bestMs(5, [&] { return decoded<RenderPlan>(json); });
        RenderPlan decodedPlan = decoded<RenderPlan>(json);
        double encodeMs = bestMs(5, [&] { return encoding(decodedPlan); });
        JSONValue written = encoding(decodedPlan);
        // The encoded plan must decode back to an equal plan. Any difference ends the run with
        // status 1 before that size's row is printed.
        if (decoded<RenderPlan>(written) != decodedPlan) {
            std::fprintf(stderr, "round trip changed the plan\n");
            return 1;
        }
        // The protocol's own text steps, for scale.
        double parseMs = bestMs(5, [&] { return JSONValue::parsing(text); });
        double writeMs = bestMs(5, [&] { return written.canonical(); });
        std::printf("%-10d %-10d %12.2f %12.2f %12.2f %12.2f %14zu\n", segments, textItems, decodeMs, encodeMs, parseMs,
                    writeMs, text.size());
    }

    // Text to value, the same plan text for all three readers, each the best
    // of five rounds in its own process's memory.
    std::string text = plan(2000, 5000).canonical();
    // Sizes are decimal megabytes. Speeds are megabytes divided by milliseconds, times 1000.
    const double mb = static_cast<double>(text.size()) / 1e6;
    double ours = bestMs(5, [&] { return JSONValue::parsing(text); });
    double former = bestMs(5, [&] { return formerParse(text); });
    double dom = bestMs(5, [&] { return nlohmann::json::parse(text); });
    // The process id in the file name keeps runs started at the same time from sharing one file.
    // Python reads the plan text from this file.
    std::string file = "/tmp/korvel-bench-plan-" + std::to_string(::getpid()) + ".json";
    std::ofstream(file, std::ios::binary) << text;
    // The script times five json.loads calls with perf_counter and prints the best one in
    // milliseconds, so its figure is comparable with bestMs.
    std::string command = "python3 -c 'import json,sys,time\nt=open(sys.argv[1]).read()\nb=1e9\nfor _ in range(5):\n"
                          " s=time.perf_counter(); json.loads(t); b=min(b,time.perf_counter()-s)\nprint(b*1000)' " + file;
    // -1 marks a missing or unreadable Python result, and the python row is printed only for a
    // positive time.
    double python = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf", &python) != 1) python = -1;
        ::pclose(pipe);
    }
    std::remove(file.c_str());
    std::printf("\nparse of one %.1f MB plan line into a tree (library vs library, best of 5, same text):\n", mb);
    std::printf("  JSONValue::parsing                 %8.2f ms  %6.0f MB/s\n", ours, mb / ours * 1000);
    // The bracketed figure is how many times longer the former reader took than
    // JSONValue::parsing.
    std::printf("  former reader (nlohmann SAX)       %8.2f ms  %6.0f MB/s  (%.1fx slower)\n", former, mb / former * 1000,
                former / ours);
    std::printf("  nlohmann::json::parse (its DOM)    %8.2f ms  %6.0f MB/s\n", dom, mb / dom * 1000);
    if (python > 0) std::printf("  python3 json.loads                 %8.2f ms  %6.0f MB/s\n", python, mb / python * 1000);
    return 0;
}
